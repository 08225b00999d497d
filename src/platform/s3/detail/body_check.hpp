// What a GetObject body must hold, checked as it passes: the byte count that Content-Length,
// Content-Range and the caller's known size promise, the range asked for, and the MD5 of a
// single-part ETag where the service computes it from the bytes.
#pragma once
#include "base/sha256.hpp"
#include "platform/s3/s3.hpp"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

namespace av::s3::detail {

class BodyCheck {
public:
    BodyCheck(std::optional<std::pair<std::uint64_t, std::uint64_t>> range, std::optional<std::uint64_t> expected_size);

    // A new answer's head (each attempt starts over). Throws S3StreamError when the head itself
    // promises something else than was asked.
    void start(const ObjectHead& head);
    void add(std::string_view piece);
    // After the whole body: throws S3StreamError when it is not what was promised.
    void finish();
    // Whether the answer or the caller gave the size, or an MD5 to check the bytes against; when
    // not, a body cut short cannot be told from the whole object.
    bool proven() const { return expected_bytes_ || expected_md5_; }
    std::uint64_t received() const { return received_; }

private:
    std::optional<std::pair<std::uint64_t, std::uint64_t>> range_;
    std::optional<std::uint64_t> expected_size_;
    std::optional<std::uint64_t> expected_bytes_;
    std::optional<std::string> expected_md5_;
    std::uint64_t received_ = 0;
    Md5 md5_;
};

}  // namespace av::s3::detail

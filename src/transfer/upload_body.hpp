// The body of an upload request: a byte range of the local file, counted into the job's speed
// meter as it is sent, paced to the job's bandwidth limit, and stopped once the job is cancelled.
#pragma once
#include "base/sha256.hpp"
#include "platform/http/http.hpp"
#include "transfer/local_paths.hpp"
#include "transfer/speed.hpp"

#include <cstdint>
#include <ctime>
#include <filesystem>
#include <memory>

namespace av {

struct UploadBodySpec {
    std::filesystem::path path;
    std::uint64_t offset = 0;
    std::uint64_t length = 0;
    std::shared_ptr<SpeedMeter> meter;
    std::uint64_t base = 0;               // bytes of the job that count before this body's own
    std::uint64_t limit = 0;              // bytes per second, 0 unlimited
    std::shared_ptr<PartProgress> parts;  // multipart uploads only
    std::size_t part_index = 0;
    // Fails the request before its last bytes go out when the file's size or modification time
    // differs from what they were when the body was opened, or its bytes now differ from those
    // sent (a writer that puts the time back): the service then stores nothing.
    bool check_unchanged = false;
    // A file from a folder scan is opened below its folder and must still be the file scanned.
    std::shared_ptr<const ScannedOrigin> origin;
};

// MD5 of `length` bytes of an open file from `offset`, in lower-case hexadecimal. Blocking; IoError
// when the file cannot be read or ends before the range.
std::string file_range_md5(int fd, std::uint64_t offset, std::uint64_t length);

class ThrottledFileBody : public http::BodySource {
public:
    // Opens the file; IoError with the system's text when it cannot.
    explicit ThrottledFileBody(UploadBodySpec spec);
    ~ThrottledFileBody() override;

    std::uint64_t size() const override { return spec_.length; }
    std::size_t read(char* buffer, std::size_t capacity) override;
    // A resent request counts and paces again from the start of the range.
    void rewind() override;

    // Holds the transfer back while it is ahead of the limit.
    http::Pacer pacer();

private:
    struct Shared;
    void check_unchanged();
    UploadBodySpec spec_;
    Md5 sent_md5_;  // of the bytes this attempt sent, when the file is checked at the end
    int fd_ = -1;
    std::uint64_t sent_ = 0;
    std::int64_t opened_size_ = 0;
    struct timespec opened_mtime_ {};
    std::shared_ptr<Shared> shared_;
};

}  // namespace av

// gRPC's framing of messages on an HTTP/2 stream: each message follows a 5-byte prefix, a flag
// (compressed or not) and its length in 4 bytes, most significant first. Requests are framed here;
// replies are cut out of a stream's bytes however they arrive, under a size limit judged on the
// prefix alone, and a compressed one is expanded only when taken.
#pragma once
#include "platform/grpc/status.hpp"

#include <cstddef>
#include <cstdint>
#include <deque>
#include <string>
#include <string_view>
#include <variant>

namespace av::grpc {

inline constexpr std::size_t kPrefixBytes = 5;

struct FramedRequest {
    std::string bytes;  // prefix and message
    bool compressed = false;
};

// `message` behind its prefix: compressed with zstd when `zstd` is set and compressing works,
// plain otherwise.
FramedRequest framed_request(std::string message, bool zstd);

// One message of a reply, as it came.
struct Framed {
    std::uint8_t flag = 0;  // 0 plain, 1 compressed; any other is refused when opened
    std::string payload;
    std::size_t wire = 0;  // its bytes on the wire, prefix included
};

// Gathers the bytes of one reply stream into whole messages.
class FrameReader {
public:
    explicit FrameReader(std::size_t limit) : limit_(limit) {}

    enum class Fed { Ok, TooLarge };
    // Appends `bytes` and moves each message they complete to `done`. TooLarge as soon as a prefix
    // states more than the limit, before that message is gathered; its bytes stay held.
    Fed feed(std::string_view bytes, std::deque<Framed>& done);
    // Bytes of a message still arriving.
    std::size_t held() const { return partial_.size(); }
    void clear() { partial_.clear(); }

private:
    std::size_t limit_;
    std::string partial_;
};

// A taken message's content: decompressed with the reply's grpc-encoding into at most `limit`
// bytes when it is flagged compressed, as it came when plain; or the status the call fails with.
std::variant<std::string, StatusError> opened_message(Framed framed, std::string_view encoding, std::size_t limit);

}  // namespace av::grpc

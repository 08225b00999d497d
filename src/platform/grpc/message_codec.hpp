// gRPC message compression: the encodings this client reads (zstd, gzip, deflate), each
// decompressed under a size limit that holds while it runs, and zstd for requests.
#pragma once
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace av::grpc {

// What this side lists in grpc-accept-encoding.
inline constexpr std::string_view kAcceptedEncodings = "identity, zstd, gzip, deflate";

enum class Inflate { Done, TooLarge, Damaged, UnknownEncoding };

struct Inflated {
    Inflate result = Inflate::Done;
    std::string message;  // when Done
};

// `frame` compressed with `encoding` ("zstd", "gzip" or "deflate"), into at most `limit` bytes.
Inflated decompress(std::string_view encoding, std::string_view frame, std::size_t limit);

// zstd at level 1; nothing when it fails.
std::optional<std::string> zstd_compress(std::string_view message);

// Whether a grpc-accept-encoding value lists `encoding`.
bool lists_encoding(std::string_view header, std::string_view encoding);

}  // namespace av::grpc

/*
 * Predicts a joined object's ETag by decoding each part's hexadecimal ETag into 16 raw bytes and
 * hashing the bytes of all parts in order.
 */
#include "platform/s3/multipart_etag.hpp"

#include "base/encoding.hpp"
#include "base/sha256.hpp"

#include <charconv>

namespace av::s3 {

std::optional<std::string> expected_multipart_etag(const std::vector<CompletedPart>& parts) {
    std::string joined;
    for (const auto& p : parts) {
        std::string_view hex = p.etag;
        if (hex.size() == 34 && hex.front() == '"' && hex.back() == '"') hex = hex.substr(1, 32);
        if (hex.size() != 32) return std::nullopt;
        for (std::size_t i = 0; i < 32; i += 2) {
            unsigned value = 0;
            auto [end, ec] = std::from_chars(hex.data() + i, hex.data() + i + 2, value, 16);
            // from_chars accepts a single digit, so "4g" would pass as 4 without the end check;
            // both characters must be hexadecimal.
            if (ec != std::errc() || end != hex.data() + i + 2) return std::nullopt;
            joined += static_cast<char>(value);
        }
    }
    return "\"" + to_hex(md5_digest(joined)) + "-" + std::to_string(parts.size()) + "\"";
}

}  // namespace av::s3

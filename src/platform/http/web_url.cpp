#include "transfer/web.hpp"

#include "commands/storage_context.hpp"
#include "error.hpp"

#include <curl/curl.h>

#include <algorithm>
#include <cstdint>
#include <memory>

namespace av {
namespace {

struct UrlFree {
    void operator()(CURLU* url) const { curl_url_cleanup(url); }
};

std::optional<std::string> url_part(CURLU* url, CURLUPart part) {
    char* value = nullptr;
    if (curl_url_get(url, part, &value, 0) != CURLUE_OK || !value) return std::nullopt;
    std::string text(value);
    curl_free(value);
    return text;
}

bool is_white_space(char32_t c) {
    return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
           (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F || c == 0x3000;
}

// The code point at `pos` and its length in bytes; a broken sequence counts as one byte that is
// not white space.
std::pair<char32_t, std::size_t> decode_at(std::string_view text, std::size_t pos) {
    auto c = static_cast<unsigned char>(text[pos]);
    std::size_t len = c < 0x80 ? 1 : (c & 0xE0) == 0xC0 ? 2 : (c & 0xF0) == 0xE0 ? 3 : (c & 0xF8) == 0xF0 ? 4 : 0;
    if (len == 0 || pos + len > text.size()) return {0xFFFD, 1};
    char32_t cp = len == 1 ? c : c & (0x7F >> len);
    for (std::size_t k = 1; k < len; ++k) {
        auto cc = static_cast<unsigned char>(text[pos + k]);
        if ((cc & 0xC0) != 0x80) return {0xFFFD, 1};
        cp = (cp << 6) | (cc & 0x3F);
    }
    return {cp, len};
}

bool in_v4(std::uint32_t a, std::uint32_t net, int bits) {
    std::uint32_t mask = bits == 0 ? 0 : ~std::uint32_t{0} << (32 - bits);
    return (a & mask) == net;
}

std::uint32_t v4(int a, int b, int c, int d) {
    return static_cast<std::uint32_t>(a) << 24 | static_cast<std::uint32_t>(b) << 16 |
           static_cast<std::uint32_t>(c) << 8 | static_cast<std::uint32_t>(d);
}

}  // namespace

bool contains_white_space(std::string_view text) {
    for (std::size_t pos = 0; pos < text.size();) {
        auto [cp, len] = decode_at(text, pos);
        if (is_white_space(cp)) return true;
        pos += len;
    }
    return false;
}

// Control characters of Unicode: U+0000 to U+001F and U+007F to U+009F (C2 80 to C2 9F in UTF-8).
bool contains_control_character(std::string_view text) {
    for (std::size_t i = 0; i < text.size(); ++i) {
        auto c = static_cast<unsigned char>(text[i]);
        if (c < 0x20 || c == 0x7F) return true;
        if (c == 0xC2 && i + 1 < text.size()) {
            auto next = static_cast<unsigned char>(text[i + 1]);
            if (next >= 0x80 && next <= 0x9F) return true;
        }
    }
    return false;
}

bool is_public_ip(const boost::asio::ip::address& address) {
    if (address.is_v4()) {
        std::uint32_t a = address.to_v4().to_uint();
        static const std::pair<std::uint32_t, int> refused[] = {
            {v4(0, 0, 0, 0), 8},     {v4(10, 0, 0, 0), 8},      {v4(100, 64, 0, 0), 10}, {v4(127, 0, 0, 0), 8},
            {v4(169, 254, 0, 0), 16}, {v4(172, 16, 0, 0), 12},  {v4(192, 0, 0, 0), 24},  {v4(192, 0, 2, 0), 24},
            {v4(192, 168, 0, 0), 16}, {v4(198, 18, 0, 0), 15},  {v4(198, 51, 100, 0), 24}, {v4(203, 0, 113, 0), 24},
            {v4(224, 0, 0, 0), 3},
        };
        return std::none_of(std::begin(refused), std::end(refused),
                            [a](const auto& range) { return in_v4(a, range.first, range.second); });
    }
    auto b = address.to_v6().to_bytes();
    if ((b[0] & 0xE0) != 0x20) return false;                                // outside 2000::/3
    if (b[0] == 0x20 && b[1] == 0x01 && (b[2] & 0xFE) == 0x00) return false;  // 2001::/23
    if (b[0] == 0x20 && b[1] == 0x01 && b[2] == 0x0d && b[3] == 0xb8) return false;  // 2001:db8::/32
    if (b[0] == 0x20 && b[1] == 0x02) return false;                         // 2002::/16
    return true;
}

WebUrl validate_web_url(std::string_view text) {
    if (text.size() > 16384 || contains_control_character(text) || trim_white_space(text).size() != text.size())
        throw AppError::config("URL is too long or contains whitespace/control characters.");

    std::unique_ptr<CURLU, UrlFree> url(curl_url());
    std::string input(text);
    // Blanks and other bytes a URL cannot carry are percent-encoded, as browsers do.
    if (!url || curl_url_set(url.get(), CURLUPART_URL, input.c_str(), CURLU_NON_SUPPORT_SCHEME | CURLU_URLENCODE) !=
                    CURLUE_OK)
        throw AppError::config("Enter an absolute HTTP or HTTPS URL.");

    WebUrl parsed;
    parsed.scheme = url_part(url.get(), CURLUPART_SCHEME).value_or("");
    parsed.host = url_part(url.get(), CURLUPART_HOST).value_or("");
    auto user = url_part(url.get(), CURLUPART_USER);
    auto password = url_part(url.get(), CURLUPART_PASSWORD);
    if ((parsed.scheme != "http" && parsed.scheme != "https") || parsed.host.empty() || (user && !user->empty()) ||
        password)
        throw AppError::config("Use HTTP or HTTPS without embedded credentials.");
    parsed.port = url_part(url.get(), CURLUPART_PORT);
    parsed.path = url_part(url.get(), CURLUPART_PATH).value_or("/");
    parsed.query = url_part(url.get(), CURLUPART_QUERY);
    parsed.fragment = url_part(url.get(), CURLUPART_FRAGMENT);
    parsed.text = url_part(url.get(), CURLUPART_URL).value_or(input);
    return parsed;
}

}  // namespace av

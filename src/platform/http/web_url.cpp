/*
 * Parses, checks and rewrites URL text with libcurl's URL parser, and decides which IP addresses
 * count as public. The checks give the parser the whole text and read single parts back through
 * url_part, so they mostly judge what libcurl understood rather than the raw string.
 * validate_web_url throws on bad input, while is_valid_endpoint_url answers false. Host names are
 * not resolved here, so is_public_ip needs an address that is already resolved.
 */
#include "platform/http/web_url.hpp"

#include "base/error.hpp"
#include "base/text.hpp"

#include <curl/curl.h>

#include <algorithm>
#include <cstdint>
#include <memory>

namespace av {
namespace {

struct UrlFree {
    void operator()(CURLU* url) const { curl_url_cleanup(url); }
};

// libcurl allocates the string it hands back, so it is copied and then released with curl_free.
// Flags of 0 mean that no default port is filled in.
std::optional<std::string> url_part(CURLU* url, CURLUPart part) {
    char* value = nullptr;
    if (curl_url_get(url, part, &value, 0) != CURLUE_OK || !value) return std::nullopt;
    std::string text(value);
    curl_free(value);
    return text;
}

bool has_url_part(CURLU* url, CURLUPart part) {
    auto value = url_part(url, part);
    return value && !value->empty();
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

bool is_public_ip(const boost::asio::ip::address& address) {
    if (address.is_v4()) {
        std::uint32_t a = address.to_v4().to_uint();
        // Each pair is a network and its prefix length: 3 bits from 224 cover the first bytes 224
        // to 255.
        static const std::pair<std::uint32_t, int> refused[] = {
            {v4(0, 0, 0, 0), 8},      {v4(10, 0, 0, 0), 8},    {v4(100, 64, 0, 0), 10},   {v4(127, 0, 0, 0), 8},
            {v4(169, 254, 0, 0), 16}, {v4(172, 16, 0, 0), 12}, {v4(192, 0, 0, 0), 24},    {v4(192, 0, 2, 0), 24},
            {v4(192, 168, 0, 0), 16}, {v4(198, 18, 0, 0), 15}, {v4(198, 51, 100, 0), 24}, {v4(203, 0, 113, 0), 24},
            {v4(224, 0, 0, 0), 3},
        };
        return std::none_of(std::begin(refused), std::end(refused),
                            [a](const auto& range) { return in_v4(a, range.first, range.second); });
    }
    auto b = address.to_v6().to_bytes();
    // 0xE0 keeps the top three bits, so first bytes 0x20 to 0x3F go on. An IPv4-mapped address
    // starts with a zero byte and ends here.
    if ((b[0] & 0xE0) != 0x20) return false;                                         // outside 2000::/3
    if (b[0] == 0x20 && b[1] == 0x01 && (b[2] & 0xFE) == 0x00) return false;         // 2001::/23
    if (b[0] == 0x20 && b[1] == 0x01 && b[2] == 0x0d && b[3] == 0xb8) return false;  // 2001:db8::/32
    if (b[0] == 0x20 && b[1] == 0x02) return false;                                  // 2002::/16
    return true;
}

WebUrl validate_web_url(std::string_view text) {
    // Comparing lengths finds white space at the ends only; a blank inside the path passes and
    // becomes %20 below.
    if (text.size() > 16384 || contains_control_character(text) || trim_white_space(text).size() != text.size())
        throw AppError::config("URL is too long or contains whitespace/control characters.");

    std::unique_ptr<CURLU, UrlFree> url(curl_url());
    std::string input(text);
    // Blanks and other bytes a URL cannot carry are percent-encoded, as browsers do.
    if (!url ||
        curl_url_set(url.get(), CURLUPART_URL, input.c_str(), CURLU_NON_SUPPORT_SCHEME | CURLU_URLENCODE) != CURLUE_OK)
        throw AppError::config("Enter an absolute HTTP or HTTPS URL.");

    WebUrl parsed;
    parsed.scheme = url_part(url.get(), CURLUPART_SCHEME).value_or("");
    parsed.host = url_part(url.get(), CURLUPART_HOST).value_or("");
    auto user = url_part(url.get(), CURLUPART_USER);
    auto password = url_part(url.get(), CURLUPART_PASSWORD);
    // Other schemes get this far because CURLU_NON_SUPPORT_SCHEME lets the parser accept them, so
    // they are refused with this more precise message.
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

std::string normalize_endpoint_url(std::string_view endpoint) {
    std::string_view text = trim_white_space(endpoint);
    while (!text.empty() && text.back() == '/') text.remove_suffix(1);
    if (text.starts_with("http://") || text.starts_with("https://")) return std::string(text);
    return "https://" + std::string(text);
}

bool is_valid_endpoint_url(std::string_view endpoint) {
    std::string_view text = trim_white_space(endpoint);
    if (text.empty() || contains_white_space(text)) return false;
    std::string input = text.find("://") != std::string_view::npos ? std::string(text) : "https://" + std::string(text);
    std::unique_ptr<CURLU, UrlFree> url(curl_url());
    if (!url || curl_url_set(url.get(), CURLUPART_URL, input.c_str(), CURLU_NON_SUPPORT_SCHEME) != CURLUE_OK)
        return false;
    std::string scheme = url_part(url.get(), CURLUPART_SCHEME).value_or("");
    std::string path = url_part(url.get(), CURLUPART_PATH).value_or("");
    // The parser reports a missing path as "/", so both forms pass. has_url_part treats an empty
    // query or fragment as absent, so the searches of the raw text are what refuse "host/?".
    return (scheme == "http" || scheme == "https") && has_url_part(url.get(), CURLUPART_HOST) &&
           !has_url_part(url.get(), CURLUPART_USER) && !has_url_part(url.get(), CURLUPART_PASSWORD) &&
           !has_url_part(url.get(), CURLUPART_QUERY) && !has_url_part(url.get(), CURLUPART_FRAGMENT) &&
           (path.empty() || path == "/") && input.find('?') == std::string::npos &&
           input.find('#') == std::string::npos;
}

std::string without_user_info(std::string_view url) {
    const auto scheme_end = url.find("://");
    const std::size_t start = scheme_end == std::string_view::npos ? 0 : scheme_end + 3;
    const std::size_t end = std::min(url.find_first_of("/?#", start), url.size());
    const auto at = url.substr(start, end - start).rfind('@');
    if (at == std::string_view::npos) return std::string(url);
    return std::string(url.substr(0, start)) + std::string(url.substr(start + at + 1));
}

WebUrl parse_public_base_url(std::string_view text) {
    WebUrl url = validate_web_url(text);
    if (url.query || url.fragment) throw AppError::config("Public base URLs cannot contain a query or fragment.");
    return url;
}

}  // namespace av

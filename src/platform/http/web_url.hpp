// Web addresses typed by the user: the one check every such address passes before anything is
// fetched from it or built on it, and the character rules of typed addresses.
#pragma once
#include "base/text.hpp"

#include <boost/asio/ip/address.hpp>

#include <optional>
#include <string>
#include <string_view>

namespace av {

// An absolute http or https URL without credentials, in its parsed parts.
struct WebUrl {
    std::string scheme;  // "http" or "https"
    std::string host;
    std::optional<std::string> port;  // only when the text gives one
    std::string path;                 // "/" at least
    std::optional<std::string> query;
    std::optional<std::string> fragment;
    std::string text;  // the parser's normalised form
};

// ConfigError "URL is too long or contains whitespace/control characters." (over 16,384 bytes,
// a control character, white space at either end), "Enter an absolute HTTP or HTTPS URL." (not an
// absolute URL), "Use HTTP or HTTPS without embedded credentials." (another scheme, no host, a user
// name or a password). Pure: no name resolution, no request.
WebUrl validate_web_url(std::string_view text);

// Whether an address may be contacted by web imports and access checks: for IPv4 everything but
// the private, shared, loopback, link-local, documentation, benchmark and reserved ranges and
// 224.0.0.0 upward; for IPv6 only global unicast (2000::/3 without 2001::/23, 2001:db8::/32 and
// 2002::/16), so IPv4-mapped and NAT64 forms are refused whatever they embed.
bool is_public_ip(const boost::asio::ip::address& address);

// ---- Storage endpoints ----------------------------------------------------------------------

// Trimmed, trailing "/" removed, "https://" in front unless it starts with "http://" or "https://".
std::string normalize_endpoint_url(std::string_view endpoint);
// An http(s) URL with a host and nothing else (no credentials, path, query or fragment).
bool is_valid_endpoint_url(std::string_view endpoint);

// The address with any "user:password@" taken out of its authority, for texts and logs; the rest
// stays as given, also when it is no valid URL.
std::string without_user_info(std::string_view url);

// The base address of public object links: a web URL without query or fragment, or ConfigError.
WebUrl parse_public_base_url(std::string_view text);

}  // namespace av

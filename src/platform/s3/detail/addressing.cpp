/*
 * Splits an endpoint URL into checked, normalised parts and combines those parts with a bucket and
 * key into the host, path and base URL of a request. The Endpoint that parse_endpoint returns is
 * what address works from: its ip_literal flag and scheme help decide whether the bucket goes into
 * the host name or the path. Both throw the failure that construction_failure builds when the
 * input cannot be used, and neither keeps state between calls.
 */
#include "platform/s3/detail/addressing.hpp"

#include "base/encoding.hpp"
#include "base/text.hpp"
#include "platform/s3/detail/errors.hpp"
#include "platform/s3/signing.hpp"

#include <arpa/inet.h>

#include <algorithm>
#include <charconv>

namespace av::s3::detail {
namespace {

// inet_pton needs a NUL-terminated string, which a string_view does not promise, hence the copy.
bool is_ipv4(std::string_view host) {
    in_addr addr{};
    return inet_pton(AF_INET, std::string(host).c_str(), &addr) == 1;
}

bool valid_host_char(char c) {
    return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '.' || c == '_';
}

}  // namespace

Endpoint parse_endpoint(std::string_view url) {
    // Always throws; the Endpoint return type only lets callers write `return refuse(...)`.
    auto refuse = [&](std::string_view why) -> Endpoint {
        throw construction_failure("invalid endpoint URL: " + std::string(why), "");
    };
    Endpoint ep;
    auto sep = url.find("://");
    if (sep == std::string_view::npos) return refuse("no scheme");
    ep.scheme = ascii_lower(url.substr(0, sep));
    if (ep.scheme != "http" && ep.scheme != "https") return refuse("the scheme must be http or https");
    std::string_view rest = url.substr(sep + 3);
    if (rest.ends_with('/')) rest.remove_suffix(1);
    if (rest.find_first_of("/?#@") != std::string_view::npos)
        return refuse("only a host and a port may follow the scheme");

    std::string_view host = rest;
    std::string_view port;
    if (rest.starts_with('[')) {
        auto close = rest.find(']');
        if (close == std::string_view::npos) return refuse("unclosed IPv6 address");
        host = rest.substr(0, close + 1);
        std::string_view after = rest.substr(close + 1);
        if (!after.empty()) {
            if (after[0] != ':') return refuse("bad port");
            port = after.substr(1);
        }
        // inet_pton takes the address without brackets, so "[::1]" is checked as "::1" while
        // ep.host keeps the brackets.
        in6_addr addr{};
        if (inet_pton(AF_INET6, std::string(host.substr(1, host.size() - 2)).c_str(), &addr) != 1)
            return refuse("bad IPv6 address");
        ep.ip_literal = true;
    } else {
        auto colon = rest.rfind(':');
        if (colon != std::string_view::npos) {
            host = rest.substr(0, colon);
            port = rest.substr(colon + 1);
        }
    }
    if (host.empty()) return refuse("no host");
    ep.host = ascii_lower(host);
    if (!ep.ip_literal) {
        // Also catches a stray colon: "a:b:80" splits at its last colon and leaves "a:b" as the
        // host.
        if (!std::all_of(ep.host.begin(), ep.host.end(), valid_host_char)) return refuse("bad host name");
        ep.ip_literal = is_ipv4(ep.host);
    }
    ep.authority = ep.host;
    // The ends_with test sends "host:" into the check, where the empty port fails to parse;
    // otherwise it would pass as a URL without a port.
    if (!port.empty() || rest.ends_with(':')) {
        unsigned value = 0;
        auto [end, ec] = std::from_chars(port.data(), port.data() + port.size(), value);
        if (ec != std::errc() || end != port.data() + port.size() || value == 0 || value > 65535)
            return refuse("bad port");
        // Written back from the number, so ":0080" becomes ":80".
        ep.authority += ":" + std::to_string(value);
    }
    return ep;
}

bool is_dns_compatible_bucket(std::string_view bucket) {
    if (bucket.size() < 3 || bucket.size() > 63) return false;
    auto alnum = [](char c) { return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9'); };
    if (!alnum(bucket.front()) || !alnum(bucket.back())) return false;
    // Comparing neighbours refuses "a..b", "a-.b" and "a.-b", so each label between dots begins
    // and ends with a letter or digit.
    char prev = 0;
    for (char c : bucket) {
        if (!alnum(c) && c != '-' && c != '.') return false;
        if (c == '.' && (prev == '.' || prev == '-')) return false;
        if (c == '-' && prev == '.') return false;
        prev = c;
    }
    return !is_ipv4(bucket);
}

Target address(const Endpoint& endpoint, bool path_style, std::string_view bucket, std::string_view key) {
    // Without this check the path-style branch would drop the key and address the service root.
    if (bucket.empty() && !key.empty()) throw construction_failure("an object key needs a bucket", endpoint.authority);
    if (bucket.find('/') != std::string_view::npos)
        throw construction_failure("invalid bucket name", endpoint.authority);

    // Over https a wildcard certificate matches a single label, so bucket "a.b" stays in the path.
    bool virtual_host = !path_style && !bucket.empty() && !endpoint.ip_literal && is_dns_compatible_bucket(bucket) &&
                        !(endpoint.scheme == "https" && bucket.find('.') != std::string_view::npos);
    Target t;
    if (virtual_host) {
        // With authority "h:9000", bucket "photos" and key "a.txt", this gives host
        // "photos.h:9000" and path "/a.txt"; path style gives "h:9000" and "/photos/a.txt".
        t.host = std::string(bucket) + "." + endpoint.authority;
        t.encoded_path = "/" + percent_encode(key, true);
    } else {
        t.host = endpoint.authority;
        t.encoded_path = "/";
        if (!bucket.empty()) {
            t.encoded_path += percent_encode(bucket, false);
            if (!key.empty()) t.encoded_path += "/" + percent_encode(key, true);
        }
    }
    t.url_base = endpoint.scheme + "://" + t.host;
    return t;
}

}  // namespace av::s3::detail

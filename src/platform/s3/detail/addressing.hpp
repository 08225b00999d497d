// Where a request for a bucket and key goes: path style or virtual-hosted, with the fallback to
// path style for names a host name cannot carry.
#pragma once
#include <optional>
#include <string>
#include <string_view>

namespace av::s3::detail {

struct Endpoint {
    std::string scheme;     // "http" or "https"
    std::string host;       // lower case; IPv6 literals with their brackets
    std::string authority;  // host, plus ":port" when the endpoint names a port
    bool ip_literal = false;
};

// Accepts "http(s)://host[:port]" with an optional trailing "/". Throws S3Failure(Construction).
Endpoint parse_endpoint(std::string_view url);

// A bucket name that can be the first label of a host name.
bool is_dns_compatible_bucket(std::string_view bucket);

struct Target {
    std::string host;          // the Host header's value
    std::string encoded_path;  // "/", "/bucket", "/bucket/key", or "/key" when virtual-hosted
    std::string url_base;      // scheme://host
};

// Path style unless `path_style` is false and the bucket fits in a host name (no dots over https,
// no IP-literal endpoint). An empty bucket addresses the service root. Throws
// S3Failure(Construction) for names that no request may carry.
Target address(const Endpoint& endpoint, bool path_style, std::string_view bucket, std::string_view key);

}  // namespace av::s3::detail

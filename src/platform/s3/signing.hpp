// AWS Signature Version 4 for S3: header signing and presigned query strings.
#pragma once
#include "platform/http/http.hpp"
#include "platform/s3/s3.hpp"

#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace av::s3::detail {

inline constexpr std::string_view kUnsignedPayload = "UNSIGNED-PAYLOAD";

// The Content-MD5 value: the body's MD5 in base64.
std::string md5_base64(std::string_view data);

// A query parameter before encoding. No value: a flag, sent as "name" and signed as "name=".
struct QueryParam {
    std::string name;
    std::optional<std::string> value;
};

// The query as sent: "a=1&flag&b=" in the given order, names and values encoded.
std::string wire_query(const std::vector<QueryParam>& params);
// The canonical query: encoded pairs sorted by name, then value; flags take an empty value.
std::string canonical_query(const std::vector<QueryParam>& params);

// "YYYYMMDD'T'HHMMSS'Z'"
std::string amz_date(std::chrono::system_clock::time_point time);

// Whether a header takes part in the signature: host, x-amz-*, content-type, content-md5,
// if-* and range.
bool is_signed_header(std::string_view lower_name);

struct RequestToSign {
    std::string method;
    std::string host;          // the Host header's value
    std::string encoded_path;  // the path as sent
    std::vector<QueryParam> query;
    http::Headers headers;     // as sent, without Host
    std::string payload_hash;  // hex SHA-256 or UNSIGNED-PAYLOAD
};

struct Signature {
    std::string canonical_request;
    std::string string_to_sign;
    std::string signed_headers;
    std::string signature;
    std::string authorization;  // the Authorization header's value
};

// Signs with the x-amz-date and x-amz-content-sha256 headers the caller must also send.
Signature sign_request(const RequestToSign& request, const Credentials& credentials, std::string_view region,
                       std::chrono::system_clock::time_point now);

// Adds the X-Amz-* parameters (Algorithm, Credential, Date, Expires, SignedHeaders=host, Signature)
// to `query` for a GET of `encoded_path` on `host`.
void presign_query(std::vector<QueryParam>& query, std::string_view host, std::string_view encoded_path,
                   const Credentials& credentials, std::string_view region, std::chrono::system_clock::time_point now,
                   std::uint64_t expires_in);

}  // namespace av::s3::detail

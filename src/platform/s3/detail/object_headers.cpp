/*
 * Translates between the typed header fields of an object and the name-value list that http
 * carries. The add_ functions append to a list that the caller owns, skipping fields that are not
 * set, and invalid_header can then check the finished list before it is sent. In the other
 * direction read_object_head collects a response's headers into an ObjectHead, whose stored part
 * add_stored_headers can write out again.
 */
#include "platform/s3/detail/object_headers.hpp"

#include "base/text.hpp"
#include "base/time_text.hpp"

#include <cctype>
#include <charconv>

namespace av::s3::detail {
namespace {

// `prefix` is lower-case.
bool iequals_prefix(std::string_view text, std::string_view prefix) {
    return text.size() >= prefix.size() && ascii_lower(text.substr(0, prefix.size())) == prefix;
}

}  // namespace

// A set but empty value is still sent, as a header with an empty value; only an unset one is
// skipped.
void add_header(http::Headers& headers, std::string name, const std::optional<std::string>& value) {
    if (value) headers.push_back({std::move(name), *value});
}

// These names pair with the branches of read_object_head: a new stored field needs a line in both,
// or it is lost when an object's headers are read and written back. Content-Type is not among
// them, because it is held in ObjectHead itself, so the caller has to add it.
void add_stored_headers(http::Headers& h, const StoredHeaders& s) {
    add_header(h, "Cache-Control", s.cache_control);
    add_header(h, "Content-Disposition", s.content_disposition);
    add_header(h, "Content-Encoding", s.content_encoding);
    add_header(h, "Content-Language", s.content_language);
    add_header(h, "Expires", s.expires);
    add_header(h, "x-amz-website-redirect-location", s.website_redirect_location);
    add_header(h, "x-amz-storage-class", s.storage_class);
    add_header(h, "x-amz-server-side-encryption", s.server_side_encryption);
    add_header(h, "x-amz-server-side-encryption-aws-kms-key-id", s.sse_kms_key_id);
    add_header(h, "x-amz-server-side-encryption-bucket-key-enabled", s.sse_bucket_key_enabled);
    add_header(h, "x-amz-object-lock-mode", s.object_lock_mode);
    add_header(h, "x-amz-object-lock-retain-until-date", s.object_lock_retain_until_date);
    add_header(h, "x-amz-object-lock-legal-hold", s.object_lock_legal_hold);
    // Metadata names are held without their prefix, which read_object_head strips, so it is put
    // back here.
    for (const auto& [name, value] : s.metadata) h.push_back({"x-amz-meta-" + name, value});
}

// read_object_head does not collect these, so they cannot be carried over from a response head;
// the caller must supply them.
void add_access_headers(http::Headers& h, const AccessHeaders& a) {
    add_header(h, "x-amz-tagging", a.tagging);
    add_header(h, "x-amz-grant-full-control", a.grant_full_control);
    add_header(h, "x-amz-grant-read", a.grant_read);
    add_header(h, "x-amz-grant-read-acp", a.grant_read_acp);
    add_header(h, "x-amz-grant-write-acp", a.grant_write_acp);
}

// The two conditions are independent, and setting both sends both headers. The If-Match value goes
// out as given, so any quotes must already be in it.
void add_condition(http::Headers& h, const WriteCondition& c) {
    if (c.if_none_match_any) h.push_back({"If-None-Match", "*"});
    add_header(h, "If-Match", c.if_match);
}

// Returns a description of the first problem found, or nullopt when every header can be sent.
std::optional<std::string> invalid_header(const http::Headers& headers) {
    for (const auto& [name, value] : headers) {
        if (name.empty()) return "an empty header name";
        for (unsigned char c : name)
            if (!is_http_token_char(static_cast<char>(c)))
                return "the header name \"" + name + "\" holds a character a header cannot carry";
        // A carriage return or line feed would end the header line and start another, so control
        // characters are refused, with tab as the one exception. The unsigned type lets bytes from
        // 0x80 up pass.
        for (unsigned char c : value)
            if ((c < 0x20 && c != '\t') || c == 0x7f)
                return "the value of header " + name + " holds a control character";
    }
    return std::nullopt;
}

// Headers without a branch are ignored. If a plain header repeats, the later value replaces the
// earlier one, while repeated metadata entries are all kept in order.
ObjectHead read_object_head(const http::Headers& headers) {
    ObjectHead head;
    for (const auto& [name, value] : headers) {
        // Header names are case-insensitive, so they are compared in lower case.
        const std::string n = ascii_lower(name);
        if (n == "content-length") {
            std::int64_t len = 0;
            auto [end, ec] = std::from_chars(value.data(), value.data() + value.size(), len);
            // The whole value must parse: "12a" or a number too large for 64 bits leaves the
            // length as it was. A negative number is stored, and BodyCheck::start refuses it.
            if (ec == std::errc() && end == value.data() + value.size()) head.content_length = len;
        } else if (n == "content-range") {
            head.content_range = value;
        } else if (n == "content-type") {
            head.content_type = value;
        } else if (n == "etag") {
            head.etag = value;
        } else if (n == "last-modified") {
            head.last_modified = parse_http_date(value);
        } else if (n == "cache-control") {
            head.stored.cache_control = value;
        } else if (n == "content-disposition") {
            head.stored.content_disposition = value;
        } else if (n == "content-encoding") {
            head.stored.content_encoding = value;
        } else if (n == "content-language") {
            head.stored.content_language = value;
        } else if (n == "expires") {
            // Kept as text rather than parsed like Last-Modified, so writing it back reproduces
            // the same value.
            head.stored.expires = value;
        } else if (n == "x-amz-website-redirect-location") {
            head.stored.website_redirect_location = value;
        } else if (n == "x-amz-storage-class") {
            head.stored.storage_class = value;
        } else if (n == "x-amz-server-side-encryption") {
            head.stored.server_side_encryption = value;
        } else if (n == "x-amz-server-side-encryption-aws-kms-key-id") {
            head.stored.sse_kms_key_id = value;
        } else if (n == "x-amz-server-side-encryption-bucket-key-enabled") {
            head.stored.sse_bucket_key_enabled = value;
        } else if (n == "x-amz-server-side-encryption-customer-algorithm") {
            // Stored outside `stored`, so add_stored_headers does not send it again;
            // object_md5_hex uses it to reject the ETag as an MD5.
            head.sse_customer_algorithm = value;
        } else if (n == "x-amz-object-lock-mode") {
            head.stored.object_lock_mode = value;
        } else if (n == "x-amz-object-lock-retain-until-date") {
            head.stored.object_lock_retain_until_date = value;
        } else if (n == "x-amz-object-lock-legal-hold") {
            head.stored.object_lock_legal_hold = value;
        } else if (n == "x-amz-version-id") {
            head.version_id = value;
        } else if (n == "x-amz-delete-marker") {
            // Only the exact text "true" counts; any other value gives false.
            head.delete_marker = value == "true";
        } else if (iequals_prefix(name, "x-amz-meta-")) {
            // "x-amz-meta-" is 11 characters long. The rest is cut from `name`, not from the
            // lower-case copy, so "X-Amz-Meta-Owner" is kept as "Owner".
            head.stored.metadata.emplace_back(name.substr(11), value);
        }
    }
    return head;
}

}  // namespace av::s3::detail

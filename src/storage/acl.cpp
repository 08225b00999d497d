/*
 * Turns an object's ACL grants, tags and source location into text for S3 request headers, and
 * sorts ACL failures into kinds. preserve_acl_grants passes each complete grant through
 * grantee_entry and format_grant_entry into one of four lists, which GrantLists::apply_to then
 * joins into header fields. An unknown grantee type or permission throws, so that access is not
 * lost unnoticed. The error side works on message text alone.
 */
#include "storage/acl.hpp"

#include "base/encoding.hpp"
#include "base/error.hpp"
#include "base/text.hpp"
#include "platform/http/web_url.hpp"
#include "storage/errors.hpp"

#include <algorithm>
#include <array>

namespace av {
namespace {

std::optional<std::string> joined(const std::vector<std::string>& entries) {
    // No entries means no value at all, rather than an empty string, so the header field stays
    // unset.
    if (entries.empty()) return std::nullopt;
    return join(entries, ", ");
}

bool contains_any(std::string_view text, std::initializer_list<std::string_view> patterns) {
    return std::any_of(patterns.begin(), patterns.end(),
                       [&](std::string_view p) { return text.find(p) != std::string_view::npos; });
}

// The label and value of a grantee; the type decides which field must be there.
std::string grantee_entry(const s3::Grantee& grantee) {
    // Returns a reference into the grantee, which must outlive its use. Only an absent field
    // throws, with `missing` as the message; an empty string passes.
    auto require = [](const std::optional<std::string>& field, const char* missing) -> const std::string& {
        if (!field) throw AppError::invalid_content(missing);
        return *field;
    };
    if (grantee.type == "CanonicalUser")
        return format_grant_entry("id", require(grantee.id, "Object ACL canonical user is missing its ID"));
    if (grantee.type == "AmazonCustomerByEmail")
        return format_grant_entry("emailAddress",
                                  require(grantee.email_address, "Object ACL email grantee is missing its address"));
    if (grantee.type == "Group")
        return format_grant_entry("uri", require(grantee.uri, "Object ACL group grantee is missing its URI"));
    throw AppError::invalid_content("Cannot safely preserve unsupported ACL grantee type '" + grantee.type + "'");
}

}  // namespace

// Assigns all four fields, so a value set earlier is cleared when its list is empty.
void GrantLists::apply_to(s3::AccessHeaders& headers) const {
    headers.grant_full_control = joined(full_control);
    headers.grant_read = joined(read);
    headers.grant_read_acp = joined(read_acp);
    headers.grant_write_acp = joined(write_acp);
}

GrantLists preserve_acl_grants(const s3::ObjectAcl& acl) {
    GrantLists lists;
    for (const auto& grant : acl.grants) {
        if (!grant.grantee || !grant.permission) continue;
        std::string entry = grantee_entry(*grant.grantee);
        const std::string& permission = *grant.permission;
        if (permission == "FULL_CONTROL")
            lists.full_control.push_back(std::move(entry));
        else if (permission == "READ")
            lists.read.push_back(std::move(entry));
        else if (permission == "READ_ACP")
            lists.read_acp.push_back(std::move(entry));
        else if (permission == "WRITE_ACP")
            lists.write_acp.push_back(std::move(entry));
        else
            throw AppError::invalid_content("Cannot safely preserve unsupported object ACL permission '" + permission +
                                            "'");
    }
    return lists;
}

std::string format_grant_entry(std::string_view label, std::string_view value) {
    // Checked before the escaping, which handles only backslashes and quotes: a line break inside
    // the value would break the header it ends up in.
    if (contains_control_character(value))
        throw AppError::invalid_content("Object ACL contains an invalid control character");
    std::string escaped;
    for (char c : value) {
        // Keeps a quote in the value from closing the quoted string early: label id with value a"b
        // becomes id="a\"b".
        if (c == '\\' || c == '"') escaped += '\\';
        escaped += c;
    }
    return std::string(label) + "=\"" + escaped + "\"";
}

std::optional<AclErrorKind> classify_acl_error(std::string_view text) {
    // The patterns below are compared with lowered text, so they must be written in lower case
    // themselves.
    std::string lower = ascii_lower(text);
    // Tested before the access patterns, so a message that matches both groups, such as
    // "Forbidden: ACLs are not supported", is classed as unsupported.
    if (contains_any(lower, {"accesscontrollistnotsupported", "acl is not supported", "acls are not supported",
                             "bucket does not allow acls", "notimplemented", "not implemented", "methodnotallowed",
                             "method not allowed"}))
        return AclErrorKind{"unsupported",
                            "ACL permissions are not supported for this bucket or provider. The bucket may use Object "
                            "Ownership with ACLs disabled."};
    // The space in " 403" lets "HTTP 403" match but not a longer number that ends in those digits,
    // such as 1403.
    if (contains_any(lower, {"accessdenied", "access denied", "forbidden", "status code: 403", " 403"}))
        return AclErrorKind{"access_denied",
                            "Your credentials do not allow viewing or changing ACL permissions for this object."};
    return std::nullopt;
}

bool is_unsupported_acl(const s3::S3Failure& failure) {
    // An unrecognised failure has no kind and so counts as not unsupported, as does a denied one.
    auto kind = classify_acl_error(describe_s3_error(failure));
    return kind && kind->kind == "unsupported";
}

std::optional<std::string> encode_object_tagging(const std::vector<s3::Tag>& tags) {
    if (tags.empty()) return std::nullopt;
    std::string out;
    for (const auto& tag : tags) {
        // After the first tag the text is never empty, since "=" is added even for an empty key
        // and value. Two tags a=1 and b=2 give "a=1&b=2".
        if (!out.empty()) out += '&';
        out += percent_encode(tag.key) + "=" + percent_encode(tag.value);
    }
    return out;
}

std::string copy_source_value(std::string_view bucket, std::string_view key,
                              const std::optional<std::string>& version_id) {
    // The key is encoded before the version is added, so a question mark within it is not taken
    // for the start of the "?versionId=" part. Without a version the source names just the bucket
    // and key.
    std::string source = std::string(bucket) + "/" + percent_encode(key);
    if (version_id) source += "?versionId=" + percent_encode(*version_id);
    return source;
}

}  // namespace av

// What rewrites and copies of an object carry over: its access grants (as grant headers), its tags
// (as the tagging header) and the copy-source header; and how ACL failures are told apart.
#pragma once
#include "platform/runtime/attempt.hpp"
#include "platform/s3/s3.hpp"

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace av {

// Grant entries (label="escaped value") by the permission they grant.
struct GrantLists {
    std::vector<std::string> full_control;
    std::vector<std::string> read;
    std::vector<std::string> read_acp;
    std::vector<std::string> write_acp;

    // Each list joined with ", " into its "x-amz-grant-*" header; an empty list sends none.
    void apply_to(s3::AccessHeaders& headers) const;
};

// The grants of an ACL (the owner is not carried over). InvalidContent when a grant cannot be
// written back exactly: WRITE or an unknown permission, an unknown grantee type, a grantee missing
// its id, address or URI, a control character.
GrantLists preserve_acl_grants(const s3::ObjectAcl& acl);
// `label="value"` with backslashes and double quotes escaped; InvalidContent for a control character.
std::string format_grant_entry(std::string_view label, std::string_view value);

struct AclErrorKind {
    std::string kind;      // "unsupported" or "access_denied"
    std::string sentence;  // what the user is told
};

// Recognises, in a failure text (the describe_s3_error text), an ACL-less bucket or provider and
// a refusal for lack of rights.
std::optional<AclErrorKind> classify_acl_error(std::string_view text);

// A failure that says the bucket or provider has no ACLs (or no tagging, which such providers
// refuse the same way): what is kept of an object may go on without them.
bool is_unsupported_acl(const s3::S3Failure& failure);

// Reads a setting that a rewrite or copy of an object keeps (its ACL, its tags). An ACL-less
// provider lets the rewrite go on without it (nothing); any other failure is thrown as `refuse`
// makes it.
template <typename T, typename Refuse>
rt::awaitable<std::optional<T>> read_kept_setting(rt::awaitable<T> request, const Refuse& refuse) {
    auto read = co_await rt::attempt<s3::S3Failure>(std::move(request));
    if (read) co_return std::move(*read);
    if (is_unsupported_acl(read.failure())) co_return std::nullopt;
    throw refuse(read.failure());
}

// "key=value&..." with both percent-encoded, in answer order; nothing for no tags.
std::optional<std::string> encode_object_tagging(const std::vector<s3::Tag>& tags);

// "bucket/percent-encoded key[?versionId=percent-encoded id]" for CopyObject and UploadPartCopy.
std::string copy_source_value(std::string_view bucket, std::string_view key,
                              const std::optional<std::string>& version_id);

}  // namespace av

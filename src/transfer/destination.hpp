// What an upload that replaces an object must keep: the replaced object's headers, metadata,
// storage class, encryption and object-lock settings, tags and access grants, read just before
// the upload from the object the user saw (its ETag must still match).
#pragma once
#include "platform/runtime/runtime.hpp"
#include "platform/s3/s3.hpp"

#include <optional>
#include <string>

namespace av {

struct DestinationAttributes {
    std::optional<std::string> content_type;
    s3::StoredHeaders stored;  // cache control ... legal hold, user metadata
    s3::AccessHeaders access;  // tagging and grants
    std::optional<std::string> version_id;
};

// Puts the attributes on a write; the content type replaces the guessed one when present.
void apply_destination_attributes(s3::PutObjectRequest& request, const DestinationAttributes& attributes);
void apply_destination_attributes(s3::CreateMultipartUploadRequest& request, const DestinationAttributes& attributes);

// Whether the attributes carry access grants (the only part a bucket without ACLs refuses).
bool has_grants(const DestinationAttributes& attributes);
// The same attributes without the grants.
DestinationAttributes without_grants(DestinationAttributes attributes);

// The content headers and user metadata of an object, as a copy of it keeps them.
DestinationAttributes content_attributes(const s3::ObjectHead& head);
// Puts the content type and those headers and metadata of `stored` in place of those of `to`; the
// rest of `to` (permissions, tags, encryption, version) stays.
void replace_content_attributes(DestinationAttributes& to, const std::optional<std::string>& content_type,
                                const s3::StoredHeaders& stored);

// Reads the object about to be replaced: it must still have `expected_etag` ("Destination changed
// since preview. Preview again.") and no customer-provided key; its grants and tags are read too
// (skipped where the storage does not support them). Within `limit`: IoError "Checking
// destination attributes timed out" after it.
rt::awaitable<DestinationAttributes> read_destination_attributes_timed(
    const s3::S3Client& client, std::string bucket, std::string key, std::string expected_etag,
    std::chrono::steady_clock::duration limit = std::chrono::seconds(60));

// The object an upload the user allowed to replace one will replace: its ETag (the write's
// If-Match) and what it keeps; nothing when no object has the key. Same rules and limit as above.
struct ReplacedObject {
    std::string etag;
    DestinationAttributes attributes;
};
rt::awaitable<std::optional<ReplacedObject>> read_replaced_object_timed(
    const s3::S3Client& client, std::string bucket, std::string key,
    std::chrono::steady_clock::duration limit = std::chrono::seconds(60));

}  // namespace av

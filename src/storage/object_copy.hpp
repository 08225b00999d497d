// Server-side copy of one object within a profile: one CopyObject up to 5 GiB, a multipart copy
// above. A copy keeps the grants, tags, content headers, storage class and encryption of its
// source, never replaces an existing object (except the in-place rewrite of the content-type
// change), and is tied to the exact source version and ETag that it inspected.
#pragma once
#include "credentials/profile.hpp"
#include "platform/runtime/runtime.hpp"
#include "platform/s3/s3.hpp"
#include "storage/acl.hpp"
#include "storage/client.hpp"

#include <optional>
#include <string>

namespace av {

// Objects up to this size are copied with one CopyObject; larger ones in parts.
inline constexpr std::uint64_t kSingleCopyLimit = 5'368'709'120;

struct ObjectLocation {
    std::string bucket;
    std::string key;
    std::optional<std::string> region;  // as the page knows it
};

// Copies `source` to `destination` and returns the source's ETag (what a move may delete).
rt::awaitable<std::string> copy_one_object(S3ClientManager& s3, const Profile& profile, const ObjectLocation& source,
                                           const ObjectLocation& destination);

struct MultipartCopy {
    S3ClientHandle source_client;
    std::string source_bucket;
    std::string source_key;
    S3ClientHandle destination_client;
    std::string destination_bucket;
    std::string destination_key;
    s3::ObjectHead source_head;  // HeadObject of the source
    std::string content_type;    // of the new object
    std::optional<GrantLists> grants;

    // The copy replaces its own source (the content-type change) instead of creating an object.
    bool in_place() const { return source_bucket == destination_bucket && source_key == destination_key; }
};

// Copies in parts (one at a time, each pinned to the source version and ETag) and completes only
// onto a free key, or, in place, onto the unchanged source. An upload that fails is aborted.
rt::awaitable<void> copy_object_multipart(const MultipartCopy& copy);

}  // namespace av

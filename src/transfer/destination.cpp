/*
 * Collects what a write over an existing object has to carry over, and puts it on a put or
 * multipart request. Both readers begin with a HEAD request and pass its result to attributes_of,
 * which adds grants and tags: one demands the ETag its caller already knows, the other returns the
 * ETag it finds, or nothing for a missing object. Callers reach them through the timed wrappers.
 */
#include "transfer/destination.hpp"

#include "base/error.hpp"
#include "platform/runtime/time_limit.hpp"
#include "storage/acl.hpp"
#include "storage/errors.hpp"

namespace av {
namespace {

// The content type is replaced only when known, but stored and access are assigned whole, so
// values the request already had there are lost. version_id is not put on the write.
template <typename Request>
void apply(Request& request, const DestinationAttributes& a) {
    if (a.content_type) request.content_type = a.content_type;
    request.stored = a.stored;
    request.access = a.access;
}

rt::awaitable<s3::ObjectHead> head_of(const s3::S3Client& client, const std::string& bucket, const std::string& key) {
    try {
        s3::HeadObjectRequest request{bucket, key, std::nullopt};
        co_return co_await client.head_object(std::move(request));
    } catch (const s3::S3Failure& failure) {
        throw AppError::s3(describe_s3_error(failure));
    }
}

// What a replacement of the object with `head` keeps.
rt::awaitable<DestinationAttributes> attributes_of(const s3::S3Client& client, std::string bucket, std::string key,
                                                   s3::ObjectHead head) {
    // Tested first, so that such an object is refused before its grants and tags are asked for.
    if (head.sse_customer_algorithm)
        throw AppError::io("Cannot safely sync an object encrypted with a customer-provided key");

    DestinationAttributes attributes;
    attributes.content_type = head.content_type;
    attributes.stored = head.stored;
    attributes.version_id = head.version_id;
    const auto acl_refusal = [](const s3::S3Failure& failure) {
        return AppError::io("Cannot preserve destination permissions: " + describe_s3_error(failure));
    };
    // The head's version ID goes into this read and the tag read, so that the parts describe one
    // version where the object has such an ID.
    if (auto acl = co_await read_kept_setting(client.get_object_acl(bucket, key, head.version_id), acl_refusal)) {
        const auto& grants = acl->grants;
        // An ACL with no owner and a single FULL_CONTROL grant to a CanonicalUser without ID,
        // name, URI or e-mail names nobody, so the grants stay unset. One known field, such as an
        // owner ID, is enough for the list to be preserved.
        bool placeholder = !acl->owner_id && !acl->owner_display_name && grants.size() == 1 &&
                           grants[0].permission == "FULL_CONTROL" && grants[0].grantee &&
                           grants[0].grantee->type == "CanonicalUser" && !grants[0].grantee->id &&
                           !grants[0].grantee->display_name && !grants[0].grantee->uri &&
                           !grants[0].grantee->email_address;
        if (!placeholder) preserve_acl_grants(*acl).apply_to(attributes.access);
    }
    const auto tags_refusal = [](const s3::S3Failure& failure) {
        return AppError::io("Cannot preserve destination tags: " + describe_s3_error(failure));
    };
    if (auto tags = co_await read_kept_setting(client.get_object_tagging(bucket, key, head.version_id), tags_refusal))
        attributes.access.tagging = encode_object_tagging(*tags);
    co_return attributes;
}

rt::awaitable<DestinationAttributes> read_destination_attributes(const s3::S3Client& client, std::string bucket,
                                                                 std::string key, std::string expected_etag) {
    auto head = co_await head_of(client, bucket, key);
    // A missing ETag counts as a change too, since nothing then shows that this is the object the
    // caller means.
    if (!head.etag || *head.etag != expected_etag)
        throw AppError::io("Destination changed since preview. Preview again.");
    co_return co_await attributes_of(client, std::move(bucket), std::move(key), std::move(head));
}

rt::awaitable<std::optional<ReplacedObject>> read_replaced_object(const s3::S3Client& client, std::string bucket,
                                                                  std::string key) {
    s3::ObjectHead head;
    try {
        s3::HeadObjectRequest request{bucket, key, std::nullopt};
        head = co_await client.head_object(std::move(request));
    } catch (const s3::S3Failure& failure) {
        // Only a missing object means there is nothing to replace; another failure, such as a 403,
        // is thrown, as an object may still be there.
        if (failure.code() == "NotFound" || failure.status() == 404) co_return std::nullopt;
        throw AppError::s3(describe_s3_error(failure));
    }
    // Without an ETag the write could not be tied to this version.
    if (!head.etag)
        throw AppError::s3("The server did not say which version of " + key + " it holds; nothing was overwritten.");
    ReplacedObject replaced{*head.etag, {}};
    replaced.attributes = co_await attributes_of(client, std::move(bucket), std::move(key), std::move(head));
    co_return replaced;
}

}  // namespace

void apply_destination_attributes(s3::PutObjectRequest& request, const DestinationAttributes& attributes) {
    apply(request, attributes);
}

void apply_destination_attributes(s3::CreateMultipartUploadRequest& request, const DestinationAttributes& attributes) {
    apply(request, attributes);
}

// Tagging shares access with the grants but does not count: attributes with tags alone give false.
bool has_grants(const DestinationAttributes& a) {
    return a.access.grant_full_control || a.access.grant_read || a.access.grant_read_acp || a.access.grant_write_acp;
}

DestinationAttributes without_grants(DestinationAttributes a) {
    a.access.grant_full_control.reset();
    a.access.grant_read.reset();
    a.access.grant_read_acp.reset();
    a.access.grant_write_acp.reset();
    return a;
}

// Starts from empty attributes, so the source's tags, grants and version, and whatever else its
// stored headers hold, are not taken over.
DestinationAttributes content_attributes(const s3::ObjectHead& head) {
    DestinationAttributes a;
    replace_content_attributes(a, head.content_type, head.stored);
    return a;
}

void replace_content_attributes(DestinationAttributes& to, const std::optional<std::string>& content_type,
                                const s3::StoredHeaders& stored) {
    // Assigned even when empty, unlike in apply: with no content type given, an earlier text/plain
    // is cleared. The stored fields are copied one by one because assigning the whole would
    // overwrite the other settings of the target.
    to.content_type = content_type;
    to.stored.cache_control = stored.cache_control;
    to.stored.content_disposition = stored.content_disposition;
    to.stored.content_encoding = stored.content_encoding;
    to.stored.content_language = stored.content_language;
    to.stored.metadata = stored.metadata;
}

rt::awaitable<DestinationAttributes> read_destination_attributes_timed(const s3::S3Client& client, std::string bucket,
                                                                       std::string key, std::string expected_etag,
                                                                       std::chrono::steady_clock::duration limit) {
    // The limit covers the head, ACL and tag requests together, not each of them.
    auto attributes = co_await within_time_limit(
        limit, read_destination_attributes(client, std::move(bucket), std::move(key), std::move(expected_etag)));
    if (!attributes) throw AppError::io("Checking destination attributes timed out");
    co_return std::move(*attributes);
}

rt::awaitable<std::optional<ReplacedObject>> read_replaced_object_timed(const s3::S3Client& client, std::string bucket,
                                                                        std::string key,
                                                                        std::chrono::steady_clock::duration limit) {
    auto replaced = co_await within_time_limit(limit, read_replaced_object(client, std::move(bucket), std::move(key)));
    // Two optionals are nested: the outer is empty when time ran out, the inner when no object has
    // the key, which is a normal result.
    if (!replaced) throw AppError::io("Checking destination attributes timed out");
    co_return std::move(*replaced);
}

}  // namespace av

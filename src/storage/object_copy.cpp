/*
 * Copies one object on the server side, choosing between a single request and an upload in parts
 * by the size that a first HeadObject reports. That head supplies the version id, ETag and stored
 * headers which the later requests carry, so the copy is tied to the object that was inspected.
 * Grants are read from the source and sent along, and dropped for one repeat when the provider
 * refuses ACL headers. The multipart path reads tags, opens the upload, copies the parts in turn
 * and completes it, aborting when a part or the completion fails. Failures leave as AppError.
 */
#include "storage/object_copy.hpp"

#include "base/error.hpp"
#include "base/logging.hpp"
#include "storage/errors.hpp"
#include "storage/multipart.hpp"
#include "storage/storage_context.hpp"

#include <fmt/format.h>

namespace av {
namespace {

// Whether an object exists at the key; a failure other than "not found" counts as unknown (false)
// and leaves the decision to the guarded request itself.
rt::awaitable<std::optional<s3::ObjectHead>> head_if_present(const s3::S3Client& client, const std::string& bucket,
                                                             const std::string& key) {
    try {
        // No version id is given, so this looks at the current object; a key hidden by a delete
        // marker counts as free.
        s3::HeadObjectRequest head_request{bucket, key, std::nullopt};
        co_return co_await client.head_object(std::move(head_request));
    } catch (const s3::S3Failure&) {
        co_return std::nullopt;
    }
}

// What the copy carries besides the content: the S3 defaults copy the user metadata, content
// headers and tags, but not these.
s3::StoredHeaders copied_settings(const s3::StoredHeaders& source) {
    // Only for CopyObject, which takes the rest from the source by itself. The multipart path
    // passes all stored headers instead, because CreateMultipartUpload names no source to take
    // them from.
    s3::StoredHeaders kept;
    kept.storage_class = source.storage_class;
    kept.server_side_encryption = source.server_side_encryption;
    kept.sse_kms_key_id = source.sse_kms_key_id;
    kept.sse_bucket_key_enabled = source.sse_bucket_key_enabled;
    return kept;
}

// Sends the multipart upload's CreateMultipartUpload, once more without grant headers when the
// provider refuses them.
rt::awaitable<std::string> start_multipart_copy(const MultipartCopy& copy, s3::CreateMultipartUploadRequest request) {
    // The request is not moved here, since the repeat below sends it again.
    auto started = co_await rt::attempt<s3::S3Failure>(copy.destination_client->create_multipart_upload(request));
    if (started) co_return std::move(*started);
    // Without grants in the request a repeat would be identical, so the first failure is final
    // then.
    if (!copy.grants || !is_unsupported_acl(started.failure()))
        throw AppError::s3("Could not start multipart object copy: " + describe_s3_error(started.failure()));
    // The grant fields are cleared one by one because `access` also holds the tags, which the
    // repeat must still send.
    request.access.grant_full_control.reset();
    request.access.grant_read.reset();
    request.access.grant_read_acp.reset();
    request.access.grant_write_acp.reset();
    auto again = co_await rt::attempt<s3::S3Failure>(copy.destination_client->create_multipart_upload(request));
    if (again) co_return std::move(*again);
    throw AppError::s3(std::string("Could not start multipart object copy after retrying without ACL headers: ") +
                       again.failure().kind_text());
}

// The parts and the completion of an open upload.
rt::awaitable<void> copy_parts_and_complete(const MultipartCopy& copy, const std::string& copy_source,
                                            const std::string& etag, const MultipartPlan& plan,
                                            const std::string& upload_id) {
    const auto& client = *copy.destination_client;
    const auto& bucket = copy.destination_bucket;
    const auto& key = copy.destination_key;
    std::vector<s3::CompletedPart> parts;
    for (const auto& part : plan.parts) {
        // The byte range includes its last byte: offset 100 with length 50 gives 100 to 149. A
        // part therefore needs a length of at least 1. The ETag goes with each part, so parts of
        // two different contents cannot be joined when the source changes midway.
        s3::UploadPartCopyRequest request{bucket,      key,
                                          upload_id,   part.part_number,
                                          copy_source, std::pair{part.offset, part.offset + part.length - 1},
                                          etag};
        auto copied = co_await rt::attempt<s3::S3Failure>(client.upload_part_copy(std::move(request)));
        if (!copied)
            throw AppError::s3(fmt::format("Multipart object copy failed at part {} of {} for s3://{}/{}: {}",
                                           part.part_number, plan.parts.size(), bucket, key,
                                           copied.failure().kind_text()));
        auto part_etag = std::move(*copied);
        // The completion names each part by its number and ETag, so a part without one could not
        // be listed.
        if (part_etag.empty())
            throw AppError::s3(fmt::format("S3 did not return an ETag for copied part {} of s3://{}/{}",
                                           part.part_number, bucket, key));
        parts.push_back({part.part_number, std::move(part_etag)});
    }

    // The condition guards the completion; the look just before it keeps the guarantee on servers
    // that ignore the condition header.
    s3::CompleteMultipartUploadRequest complete{bucket, key, upload_id, std::move(parts), {}};
    // A failed look also gives nothing, and the two branches read that differently: in place it
    // counts as a changed object and stops the copy, while for a new key it counts as free and
    // leaves the decision to the condition header.
    auto current = co_await head_if_present(client, bucket, key);
    if (copy.in_place()) {
        complete.condition.if_match = etag;
        if (!current || current->etag != etag)
            throw AppError::s3(fmt::format(
                "Could not complete multipart object copy for s3://{}/{}: the object changed while it was copied",
                bucket, key));
    } else {
        complete.condition.if_none_match_any = true;
        if (current)
            throw AppError::s3(
                fmt::format("Could not complete multipart object copy for s3://{}/{}: an object already exists there",
                            bucket, key));
    }
    auto completed = co_await rt::attempt<s3::S3Failure>(client.complete_multipart_upload(std::move(complete)));
    if (!completed)
        throw AppError::s3(fmt::format("Could not complete multipart object copy for s3://{}/{}: {}", bucket, key,
                                       completed.failure().kind_text()));
}

}  // namespace

// Everything that can be checked or read beforehand comes before the upload is opened, so a
// refusal up to that point leaves no upload behind to abort.
rt::awaitable<void> copy_object_multipart(const MultipartCopy& copy) {
    const auto& head = copy.source_head;
    if (!head.etag) throw AppError::s3("Cannot safely copy an object without an ETag");
    if (!head.content_length || *head.content_length < 0)
        throw AppError::s3(
            fmt::format("S3 returned an invalid size for s3://{}/{}", copy.destination_bucket, copy.destination_key));
    // Naming the version keeps all parts on the inspected one, even if a newer version is written
    // meanwhile.
    const auto copy_source = copy_source_value(copy.source_bucket, copy.source_key, head.version_id);

    const auto tags_refusal = [](const s3::S3Failure& failure) {
        return AppError::s3(
            "Cannot safely copy the object because the object's tags could not be read and preserved: " +
            describe_s3_error(failure));
    };
    // Tags have to be read and sent explicitly, as an upload in parts does not inherit them. When
    // read_kept_setting yields nothing, the upload starts without tags.
    std::optional<std::string> tagging;
    if (auto tags = co_await read_kept_setting(
            copy.source_client->get_object_tagging(copy.source_bucket, copy.source_key, head.version_id), tags_refusal))
        tagging = encode_object_tagging(*tags);

    const auto plan = plan_multipart_parts(static_cast<std::uint64_t>(*head.content_length));

    s3::CreateMultipartUploadRequest start{
        copy.destination_bucket, copy.destination_key, copy.content_type, head.stored, {}};
    start.access.tagging = tagging;
    if (copy.grants) copy.grants->apply_to(start.access);
    auto upload_id = co_await start_multipart_copy(copy, std::move(start));
    if (upload_id.empty())
        throw AppError::s3(fmt::format("S3 did not return an upload ID while copying the object for s3://{}/{}",
                                       copy.destination_bucket, copy.destination_key));

    // Created as soon as the upload id is known, because from here on an early exit would leave
    // stored parts behind.
    auto guard =
        new_multipart_abort_guard(copy.destination_client, copy.destination_bucket, copy.destination_key, upload_id);
    // The failure is held as a value, because the abort below has to be awaited and C++ does not
    // allow co_await inside a catch handler.
    auto copied =
        co_await rt::attempt<AppError>(copy_parts_and_complete(copy, copy_source, *head.etag, plan, upload_id));
    if (copied) {
        // The upload no longer exists once it is completed, so there is nothing left to abort.
        guard.disarm();
        co_return;
    }
    // A failed abort is only logged; the caller gets the copy's own failure, which is the one that
    // explains the result.
    auto aborted = co_await rt::attempt<AppError>(abort_multipart_upload(guard));
    if (!aborted) log::target(kOperationsLogTarget)->error("{}", aborted.failure().text());
    throw copied.failure();
}

rt::awaitable<std::string> copy_one_object(S3ClientManager& s3, const Profile& profile, const ObjectLocation& source,
                                           const ObjectLocation& destination) {
    // `auto` copies the client handle out of the temporary BucketHandle. A reference would dangle
    // after this statement.
    auto destination_client = BucketHandle(s3, profile, destination.bucket, destination.region).shared_client();
    auto source_client = BucketHandle(s3, profile, source.bucket, source.region).shared_client();

    s3::HeadObjectRequest head_request{source.bucket, source.key, std::nullopt};
    auto looked = co_await rt::attempt<s3::S3Failure>(source_client->head_object(std::move(head_request)));
    if (!looked) throw as_app_error(looked.failure());
    // Refers into `looked`, which must stay alive and unmoved until the ETag is returned at the
    // end.
    const auto& head = *looked;
    if (!head.etag) throw AppError::s3("Cannot safely copy an object without an ETag");

    const auto acl_refusal = [](const s3::S3Failure& failure) {
        return AppError::s3(std::string("Cannot preserve source permissions: ") + failure.kind_text());
    };
    // Stays empty when there is no ACL to keep; then no grant headers are sent and no repeat
    // without them is tried.
    std::optional<GrantLists> grants;
    if (auto acl = co_await read_kept_setting(source_client->get_object_acl(source.bucket, source.key, head.version_id),
                                              acl_refusal))
        grants = preserve_acl_grants(*acl);

    if (!head.content_length || *head.content_length < 0) throw AppError::s3("S3 did not return a valid object size");

    // The limit itself still goes in one request: 5,368,709,120 bytes use CopyObject, one byte
    // more goes in parts.
    if (static_cast<std::uint64_t>(*head.content_length) > kSingleCopyLimit) {
        // The values follow the field order of MultipartCopy. Source and destination have the same
        // types, so swapping them would still compile.
        MultipartCopy copy{source_client,
                           source.bucket,
                           source.key,
                           destination_client,
                           destination.bucket,
                           destination.key,
                           head,
                           head.content_type.value_or("application/octet-stream"),
                           grants};
        co_await copy_object_multipart(copy);
    } else {
        // Never onto an existing object: the condition guards the copy, and the look first keeps
        // that true on servers that ignore the condition on copies.
        if (co_await head_if_present(*destination_client, destination.bucket, destination.key))
            throw AppError::s3(s3::failure_kind_text(s3::FailureKind::Service));

        s3::CopyObjectRequest request;
        request.bucket = destination.bucket;
        request.key = destination.key;
        request.copy_source = copy_source_value(source.bucket, source.key, head.version_id);
        // Makes the service refuse the copy if the source no longer has the inspected ETag.
        request.copy_source_if_match = head.etag;
        request.condition.if_none_match_any = true;
        request.stored = copied_settings(head.stored);
        if (grants) grants->apply_to(request.access);

        auto copied = co_await rt::attempt<s3::S3Failure>(destination_client->copy_object(request));
        if (!copied && grants && is_unsupported_acl(copied.failure())) {
            // The whole access block can go, unlike in the multipart repeat: no tags were put in
            // it, since CopyObject carries them over by default. The result replaces `copied`, so
            // the check below judges the last attempt.
            request.access = {};
            copied = co_await rt::attempt<s3::S3Failure>(destination_client->copy_object(request));
        }
        if (!copied) throw as_app_error(copied.failure());
    }
    // Reached only after a successful copy of either kind; cached listings of the destination lack
    // the new object.
    s3.forget_bucket_caches(profile.id, destination.bucket);
    co_return *head.etag;
}

}  // namespace av

#include "storage/object_copy.hpp"

#include "storage/storage_context.hpp"
#include "base/error.hpp"
#include "base/logging.hpp"
#include "storage/errors.hpp"
#include "storage/multipart.hpp"

#include <fmt/format.h>

namespace av {
namespace {

bool is_unsupported_acl(const s3::S3Failure& failure) {
    auto kind = classify_acl_error(describe_s3_error(failure));
    return kind && kind->kind == "unsupported";
}

// Whether an object exists at the key; a failure other than "not found" counts as unknown (false)
// and leaves the decision to the guarded request itself.
rt::awaitable<std::optional<s3::ObjectHead>> head_if_present(const s3::S3Client& client, const std::string& bucket,
                                                             const std::string& key) {
    try {
        s3::HeadObjectRequest head_request{bucket, key, std::nullopt};
        co_return co_await client.head_object(std::move(head_request));
    } catch (const s3::S3Failure&) {
        co_return std::nullopt;
    }
}

// What the copy carries besides the content: the S3 defaults copy the user metadata, content
// headers and tags, but not these.
s3::StoredHeaders copied_settings(const s3::StoredHeaders& source) {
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
    std::optional<s3::S3Failure> failure;
    try {
        co_return co_await copy.destination_client->create_multipart_upload(request);
    } catch (const s3::S3Failure& f) {
        failure = f;
    }
    const auto described = describe_s3_error(*failure);
    if (!copy.grants || !is_unsupported_acl(*failure))
        throw AppError::s3("Could not start multipart object copy: " + described);
    request.access.grant_full_control.reset();
    request.access.grant_read.reset();
    request.access.grant_read_acp.reset();
    request.access.grant_write_acp.reset();
    std::optional<std::string> retry_failure;
    try {
        co_return co_await copy.destination_client->create_multipart_upload(request);
    } catch (const s3::S3Failure& f) {
        retry_failure = f.kind_text();
    }
    throw AppError::s3("Could not start multipart object copy after retrying without ACL headers: " + *retry_failure);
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
        s3::UploadPartCopyRequest request{bucket, key, upload_id, part.part_number, copy_source,
                                          std::pair{part.offset, part.offset + part.length - 1}, etag};
        std::string part_etag;
        std::optional<std::string> failure;
        try {
            part_etag = co_await client.upload_part_copy(std::move(request));
        } catch (const s3::S3Failure& f) {
            failure = f.kind_text();
        }
        if (failure)
            throw AppError::s3(fmt::format("Multipart object copy failed at part {} of {} for s3://{}/{}: {}",
                                           part.part_number, plan.parts.size(), bucket, key, *failure));
        if (part_etag.empty())
            throw AppError::s3(
                fmt::format("S3 did not return an ETag for copied part {} of s3://{}/{}", part.part_number, bucket, key));
        parts.push_back({part.part_number, std::move(part_etag)});
    }

    // The condition guards the completion; the look just before it keeps the guarantee on servers
    // that ignore the condition header.
    s3::CompleteMultipartUploadRequest complete{bucket, key, upload_id, std::move(parts), {}};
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
            throw AppError::s3(fmt::format(
                "Could not complete multipart object copy for s3://{}/{}: an object already exists there", bucket, key));
    }
    std::optional<std::string> failure;
    try {
        co_await client.complete_multipart_upload(std::move(complete));
    } catch (const s3::S3Failure& f) {
        failure = f.kind_text();
    }
    if (failure)
        throw AppError::s3(fmt::format("Could not complete multipart object copy for s3://{}/{}: {}", bucket, key, *failure));
}

}  // namespace

rt::awaitable<void> copy_object_multipart(const MultipartCopy& copy) {
    const auto& head = copy.source_head;
    if (!head.etag) throw AppError::s3("Cannot safely copy an object without an ETag");
    if (!head.content_length || *head.content_length < 0)
        throw AppError::s3(fmt::format("S3 returned an invalid size for s3://{}/{}", copy.destination_bucket,
                                       copy.destination_key));
    const auto copy_source = copy_source_value(copy.source_bucket, copy.source_key, head.version_id);

    std::optional<std::string> tagging;
    std::optional<s3::S3Failure> tags_failure;
    try {
        auto tags = co_await copy.source_client->get_object_tagging(copy.source_bucket, copy.source_key, head.version_id);
        tagging = encode_object_tagging(tags);
    } catch (const s3::S3Failure& f) {
        tags_failure = f;
    }
    if (tags_failure && !is_unsupported_acl(*tags_failure))
        throw AppError::s3("Cannot safely copy the object because the object's tags could not be read and preserved: " +
                           describe_s3_error(*tags_failure));

    const auto plan = plan_multipart_parts(static_cast<std::uint64_t>(*head.content_length));

    s3::CreateMultipartUploadRequest start{copy.destination_bucket, copy.destination_key, copy.content_type,
                                           head.stored, {}};
    start.access.tagging = tagging;
    if (copy.grants) copy.grants->apply_to(start.access);
    auto upload_id = co_await start_multipart_copy(copy, std::move(start));
    if (upload_id.empty())
        throw AppError::s3(fmt::format("S3 did not return an upload ID while copying the object for s3://{}/{}",
                                       copy.destination_bucket, copy.destination_key));

    auto guard = new_multipart_abort_guard(copy.destination_client, copy.destination_bucket, copy.destination_key,
                                           upload_id);
    std::optional<AppError> failure;
    try {
        co_await copy_parts_and_complete(copy, copy_source, *head.etag, plan, upload_id);
    } catch (const AppError& error) {
        failure = error;
    }
    if (!failure) {
        guard.disarm();
        co_return;
    }
    std::optional<std::string> abort_failure;
    try {
        co_await abort_multipart_upload(guard);
    } catch (const AppError& error) {
        abort_failure = error.text();
    }
    if (abort_failure) log::target("ambrel_data_lib::commands::operations")->error("{}", *abort_failure);
    throw *failure;
}

rt::awaitable<std::string> copy_one_object(S3ClientManager& s3, const Profile& profile, const ObjectLocation& source,
                                           const ObjectLocation& destination) {
    auto destination_client = bucket_client(s3, profile, destination.bucket, destination.region).client;
    auto source_client = bucket_client(s3, profile, source.bucket, source.region).client;

    s3::ObjectHead head;
    std::optional<std::string> head_failure;
    try {
        s3::HeadObjectRequest head_request{source.bucket, source.key, std::nullopt};
        head = co_await source_client->head_object(std::move(head_request));
    } catch (const s3::S3Failure& f) {
        head_failure = f.kind_text();
    }
    if (head_failure) throw AppError::s3(*head_failure);
    if (!head.etag) throw AppError::s3("Cannot safely copy an object without an ETag");

    std::optional<GrantLists> grants;
    std::optional<s3::S3Failure> acl_failure;
    try {
        auto acl = co_await source_client->get_object_acl(source.bucket, source.key, head.version_id);
        grants = preserve_acl_grants(acl);
    } catch (const s3::S3Failure& f) {
        acl_failure = f;
    }
    if (acl_failure && !is_unsupported_acl(*acl_failure))
        throw AppError::s3(std::string("Cannot preserve source permissions: ") + acl_failure->kind_text());

    if (!head.content_length || *head.content_length < 0) throw AppError::s3("S3 did not return a valid object size");

    if (static_cast<std::uint64_t>(*head.content_length) > kSingleCopyLimit) {
        MultipartCopy copy{source_client,      source.bucket,    source.key,
                           destination_client, destination.bucket, destination.key,
                           head,               head.content_type.value_or("application/octet-stream"),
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
        request.copy_source_if_match = head.etag;
        request.condition.if_none_match_any = true;
        request.stored = copied_settings(head.stored);
        if (grants) grants->apply_to(request.access);

        std::optional<s3::S3Failure> failure;
        try {
            co_await destination_client->copy_object(request);
        } catch (const s3::S3Failure& f) {
            failure = f;
        }
        if (failure && grants && is_unsupported_acl(*failure)) {
            request.access = {};
            failure.reset();
            try {
                co_await destination_client->copy_object(request);
            } catch (const s3::S3Failure& f) {
                failure = f;
            }
        }
        if (failure) throw AppError::s3(failure->kind_text());
    }
    s3.forget_bucket_caches(profile.id, destination.bucket);
    co_return *head.etag;
}

}  // namespace av

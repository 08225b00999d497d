/*
 * Runs commands that act on stored S3 objects: reading and setting permissions, reading metadata,
 * changing the content type, copying, moving, downloading, uploading and deleting. A handler
 * decodes its arguments, resolves the profile and a bucket handle, sends its requests one after
 * another and answers with JSON, which is null when there is nothing to report. S3 failures are
 * turned into AppError on the way out, and several commands first repeat a failed request in the
 * region discovered for the bucket. Commands that change objects drop cached data for the bucket
 * afterwards, so that later listings do not show the old state. Multi-object work is not atomic:
 * what was done before a failure stays done, which is why move copies everything before it deletes
 * anything.
 */
#include "commands/storage/operations.hpp"

#include "app/app.hpp"
#include "app/dispatcher.hpp"
#include "base/content_type.hpp"
#include "base/error.hpp"
#include "base/json.hpp"
#include "base/logging.hpp"
#include "base/text.hpp"
#include "commands/storage/bucket_args.hpp"
#include "credentials/manager.hpp"
#include "storage/acl.hpp"
#include "storage/client.hpp"
#include "storage/errors.hpp"
#include "storage/listing.hpp"
#include "storage/object_copy.hpp"
#include "storage/storage_context.hpp"
#include "transfer/download_file.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <set>

namespace av {
namespace {

std::shared_ptr<spdlog::logger> operations_log() { return log::target(kOperationsLogTarget); }

// ---- Permissions --------------------------------------------------------------------------------

constexpr std::array<std::string_view, 7> kCannedAcls = {
    "private",       "public-read",       "public-read-write",         "authenticated-read",
    "aws-exec-read", "bucket-owner-read", "bucket-owner-full-control",
};

// Compares the text exactly, case included, with the list above, so "Private" is refused while
// "private" passes. The accepted text is returned unchanged and is what goes into the ACL request.
std::string parse_canned_acl(const std::string& text) {
    if (std::find(kCannedAcls.begin(), kCannedAcls.end(), text) == kCannedAcls.end())
        throw AppError::config("Unsupported object ACL '" + text + "'");
    return text;
}

// The objects a permission command acts on: the key itself, or every object below a folder (the
// folder key itself when nothing is below it).
rt::awaitable<std::vector<std::string>> permission_targets(const App& app, const s3::S3Client& client,
                                                           const std::string& bucket, const std::string& key,
                                                           bool is_folder) {
    // For a plain key nothing is listed, and the existence of the object is not checked here; a
    // missing one shows up in the ACL request that follows.
    if (!is_folder) co_return std::vector<std::string>{key};
    auto objects = co_await list_folder_with_timeout(client, bucket, key, storage_time_limits(app).folder_listing);
    std::vector<std::string> keys;
    for (auto& object : objects)
        if (!object.key.empty()) keys.push_back(std::move(object.key));
    // Keeps the result non-empty, so callers can rely on a first element. For example, the folder
    // "a/" with nothing listed below it yields just "a/".
    if (keys.empty()) keys.push_back(key);
    co_return keys;
}

// The targets; a listing that fails is repeated once in the bucket's discovered region.
rt::awaitable<std::vector<std::string>> permission_targets_with_recovery(const App& app, BucketHandle& bucket,
                                                                         const std::string& key, bool is_folder) {
    const RegionRetry<AppError> how{kOperationsLogTarget,
                                    "Permission target listing failed, attempting region discovery: {}"};
    // The lambda returns a coroutine that refers to this frame's arguments. That is sound because
    // the request is awaited here, so the frame outlives it. The whole listing is run again on a
    // retry, so a partial first listing does not leak into the result.
    co_return co_await bucket.request<std::vector<std::string>, AppError>(
        [&](const s3::S3Client& client) { return permission_targets(app, client, bucket.name(), key, is_folder); },
        how);
}

Json permissions_json(const std::string& key, bool is_folder, std::string status, const Json& message,
                      const s3::ObjectAcl* acl, std::size_t target_count) {
    // Without an ACL the grants stay an empty array and both owner fields are null, so the answer
    // has the same shape whatever the status. A grant without a grantee is still listed, with null
    // in its grantee fields.
    Json grants = Json::array();
    if (acl) {
        for (const auto& grant : acl->grants) {
            const auto& g = grant.grantee;
            grants.push_back(Json{{"grantee_type", g ? Json(g->type) : Json()},
                                  {"display_name", g ? json::optional_text(g->display_name) : Json()},
                                  {"id", g ? json::optional_text(g->id) : Json()},
                                  {"uri", g ? json::optional_text(g->uri) : Json()},
                                  {"email_address", g ? json::optional_text(g->email_address) : Json()},
                                  {"permission", json::optional_text(grant.permission)}});
        }
    }
    return Json{{"key", key},
                {"is_folder", is_folder},
                {"status", std::move(status)},
                {"message", message},
                {"owner_display_name", acl ? json::optional_text(acl->owner_display_name) : Json()},
                {"owner_id", acl ? json::optional_text(acl->owner_id) : Json()},
                {"grants", std::move(grants)},
                {"target_count", target_count}};
}

// Answers with the ACL of one object even for a folder, and puts the number of objects found into
// target_count, so the grants shown for a folder describe its first key and not a merge of all of
// them.
rt::awaitable<Json> get_object_permissions(App& app, CommandArgs args) {
    const auto common = ObjectArgs::decode(args);
    const auto& key = common.key;
    const auto is_folder = args.required<bool>("isFolder");
    auto command = co_await open_bucket_command(app, common);
    auto targets = co_await permission_targets_with_recovery(app, command.bucket, key, is_folder);
    // Sorting makes the sampled object independent of the listing order: of "a/2.txt" and
    // "a/1.txt" the second is read. A marker object "a/" sorts before everything below it and is
    // then the one read.
    std::sort(targets.begin(), targets.end());
    if (targets.empty()) throw AppError::s3("No permission target found");

    // The client is fetched from the handle after the targets were resolved, not before, because
    // resolving them takes the handle by mutable reference and may go through region recovery.
    auto acl = co_await rt::attempt<s3::S3Failure>(
        command.bucket.client().get_object_acl(common.bucket, targets.front(), std::nullopt));
    if (acl) co_return permissions_json(key, is_folder, "available", Json(), &*acl, targets.size());
    // An ACL failure that classify_acl_error recognises is a normal answer, carrying its kind as
    // the status and its sentence as the message. Other failures end the command with an error.
    const auto described = describe_s3_error(acl.failure());
    auto kind = classify_acl_error(described);
    if (!kind) throw AppError::s3(described);
    co_return permissions_json(key, is_folder, kind->kind, Json(kind->sentence), nullptr, targets.size());
}

rt::awaitable<Json> set_object_permissions(App& app, CommandArgs args) {
    const auto common = ObjectArgs::decode(args);
    const auto is_folder = args.required<bool>("isFolder");
    const auto canned = args.required<std::string>("cannedAcl");
    // Checked before the bucket is opened, so an unsupported ACL name is refused without listing
    // or changing anything.
    const auto acl = parse_canned_acl(canned);
    auto command = co_await open_bucket_command(app, common);
    const auto targets = co_await permission_targets_with_recovery(app, command.bucket, common.key, is_folder);
    // Targets are updated one by one and the first failure ends the command. Objects handled
    // before it keep the new ACL; there is no rollback, and running the command again simply sets
    // the same ACL once more.
    for (const auto& target : targets) {
        auto put =
            co_await rt::attempt<s3::S3Failure>(command.bucket.client().put_object_acl(common.bucket, target, acl));
        if (!put) throw acl_update_error(put.failure());
    }
    command.forget_listings();
    co_return Json{{"affected_count", targets.size()}};
}

// ---- Metadata -----------------------------------------------------------------------------------

rt::awaitable<Json> get_object_metadata(App& app, CommandArgs args) {
    const auto common = ObjectArgs::decode(args);
    const auto& key = common.key;
    auto command = co_await open_bucket_command(app, common);
    const auto how = s3_region_retry(kOperationsLogTarget, "head_object failed, attempting region discovery: {}",
                                     "Retry head failed: {}");
    auto head = co_await command.bucket.request<s3::ObjectHead>(
        [&](const s3::S3Client& client) {
            return client.head_object({common.bucket, key, std::nullopt});
        },
        how);

    // Starts as an empty object, so an object without user metadata gives {} and not null.
    Json metadata = Json::object();
    for (const auto& [name, value] : head.stored.metadata) metadata[name] = value;
    // A missing length is reported as 0, so a size of 0 here can also mean that the server sent
    // none. A missing modification time becomes null. Code that needs a reliable size uses
    // check_object_size instead.
    co_return Json{{"key", key},
                   {"size", head.content_length.value_or(0)},
                   {"last_modified", head.last_modified ? Json(s3::format_rfc3339(*head.last_modified)) : Json()},
                   {"content_type", json::optional_text(head.content_type)},
                   {"e_tag", json::optional_text(head.etag)},
                   {"storage_class", json::optional_text(head.stored.storage_class)},
                   {"user_metadata", std::move(metadata)}};
}

// ---- Content type -------------------------------------------------------------------------------

std::uint64_t check_object_size(const std::optional<std::int64_t>& length, const std::string& bucket,
                                const std::string& key) {
    // A missing length is an error here rather than 0, because the size decides between a single
    // and a multipart copy, and a guess could pick the wrong one. Refusing negative values also
    // keeps the cast below from turning -1 into a huge unsigned number.
    if (!length) throw AppError::s3(fmt::format("S3 did not return the size of s3://{}/{}", bucket, key));
    if (*length < 0)
        throw AppError::s3(fmt::format("S3 returned an invalid negative size for s3://{}/{}", bucket, key));
    return static_cast<std::uint64_t>(*length);
}

// The object copied onto itself with the new type; everything else it had is carried over.
s3::CopyObjectRequest build_content_type_copy_request(const std::string& bucket, const std::string& key,
                                                      const std::string& copy_source, const std::string& content_type,
                                                      const s3::ObjectHead& head,
                                                      const std::optional<GrantLists>& grants) {
    s3::CopyObjectRequest request;
    request.bucket = bucket;
    request.key = key;
    request.copy_source = copy_source;
    request.content_type = content_type;
    // S3 takes the new content type on a copy only with REPLACE. That also stops it from carrying
    // the old metadata over by itself, which is why the stored settings from the head answer are
    // sent again below.
    request.metadata_directive = "REPLACE";
    // Tags are not part of the metadata directive, so they get their own: the server copies them
    // and they need not be read first.
    request.tagging_directive = "COPY";
    // Makes the copy fail if the source has changed since it was inspected. Without it, metadata
    // read from the old object could be attached to newer content.
    request.copy_source_if_match = head.etag;
    // In place: replace only the object that was inspected, on servers that support it.
    request.condition.if_match = head.etag;
    request.stored = head.stored;
    // Without grants no ACL settings are put on the request. The retry in set_object_content_type
    // uses this for servers that reject them.
    if (grants) grants->apply_to(request.access);
    return request;
}

// Since S3 cannot edit the type of a stored object in place, the object is copied onto itself. The
// steps gather what such a copy would lose, refuse when that cannot be established, and then copy
// under the condition that the object is still the one inspected.
rt::awaitable<Json> set_object_content_type(App& app, CommandArgs args) {
    const auto common = ObjectArgs::decode(args);
    const auto& bucket = common.bucket;
    const auto& key = common.key;
    const auto requested = args.required<std::string>("contentType");
    // Validated and put into normal form before any request, so bad input costs no traffic and the
    // comparison with the stored type below works on the form that would be written.
    const auto content_type = normalize_content_type(requested);
    auto command = co_await open_bucket_command(app, common);
    const auto& client = command.bucket.shared_client();

    s3::HeadObjectRequest head_request{bucket, key, std::nullopt};
    auto looked = co_await rt::attempt<s3::S3Failure>(client->head_object(std::move(head_request)));
    if (!looked) throw as_app_error(looked.failure());
    const auto& head = *looked;
    // Nothing to do when the stored type already matches, so no copy is made and the cached
    // listings stay valid. The comparison is exact: a stored "Text/HTML" differs from a requested
    // "text/html" and is rewritten.
    if (head.content_type == content_type) co_return Json();
    // The ETag is what ties the copy to the inspected object. Without one the conditions in the
    // copy request would be empty and a concurrent change could be overwritten.
    if (!head.etag)
        throw AppError::s3(fmt::format(
            "Cannot safely update Content-Type because S3 did not return an ETag for s3://{}/{}", bucket, key));
    const auto size = check_object_size(head.content_length, bucket, key);
    if (head.sse_customer_algorithm)
        throw AppError::config(
            "Content-Type cannot be changed safely for an SSE-C encrypted object because its customer encryption key "
            "is not available");

    const auto acl_refusal = [](const s3::S3Failure& failure) {
        return AppError::s3(
            "Cannot safely update Content-Type because the current object ACL could not be read and preserved: " +
            describe_s3_error(failure));
    };
    std::optional<GrantLists> grants;
    // The ACL is read for the same version that the head answer described. When no ACL comes back,
    // grants stays empty and the copy is sent without them; a failure that must not be ignored is
    // raised through acl_refusal.
    if (auto acl = co_await read_kept_setting(client->get_object_acl(bucket, key, head.version_id), acl_refusal))
        grants = preserve_acl_grants(*acl);

    const auto copy_source = copy_source_value(bucket, key, head.version_id);
    // An object of exactly kSingleCopyLimit bytes still takes the single request; one byte more
    // goes to the multipart copy. Client, bucket and key are passed twice because source and
    // destination are the same object.
    if (size > kSingleCopyLimit) {
        MultipartCopy copy{client, bucket, key, client, bucket, key, head, content_type, grants};
        co_await copy_object_multipart(copy);
    } else {
        auto request = build_content_type_copy_request(bucket, key, copy_source, content_type, head, grants);
        auto copied = co_await rt::attempt<s3::S3Failure>(client->copy_object(request));
        if (!copied) {
            // The second attempt is made just for the case where grants were sent and the server
            // does not support ACLs. For other failures, dropping the grants would not help and
            // could lose permissions, so they are reported at once.
            if (!grants || !is_unsupported_acl(copied.failure()))
                throw AppError::s3("Content-Type update failed: " + describe_s3_error(copied.failure()));
            // Rebuilt from the same head answer, so both ETag conditions still hold for the retry
            // and only the grants are gone.
            request = build_content_type_copy_request(bucket, key, copy_source, content_type, head, std::nullopt);
            auto again = co_await rt::attempt<s3::S3Failure>(client->copy_object(request));
            if (!again)
                throw AppError::s3("Content-Type update failed after retrying without ACL headers: " +
                                   std::string(again.failure().kind_text()));
        }
    }
    command.forget_listings();
    co_return Json();
}

// ---- Copy and move ------------------------------------------------------------------------------

struct CopyMoveArgs {
    ObjectLocation source;
    ObjectLocation destination;
    // Taken from expectedProfileId and handed to object_command_profile when the profile is looked
    // up; it stays empty when the caller did not send it.
    std::optional<std::string> expected;
};

CopyMoveArgs decode_copy_move(const CommandArgs& args) {
    CopyMoveArgs out;
    out.source.bucket = args.required<std::string>("sourceBucket");
    out.source.region = args.optional<std::string>("sourceRegion");
    out.source.key = args.required<std::string>("sourceKey");
    out.destination.bucket = args.required<std::string>("destinationBucket");
    out.destination.region = args.optional<std::string>("destinationRegion");
    out.destination.key = args.required<std::string>("destinationKey");
    out.expected = args.optional<std::string>("expectedProfileId");
    return out;
}

// Adds the slash only when it is missing: "x" becomes "x/", and "x/" stays as it is. This keeps
// destination names from running together, as in "xfile.txt".
std::string folder_prefix(const std::string& key) { return key.ends_with('/') ? key : key + "/"; }

// The destination key of a listed object of a folder copy or move.
std::string folder_destination_key(const std::string& listed, const std::string& source_prefix,
                                   const std::string& destination_prefix) {
    // With the source "a/" and the destination "x/", the listed key "a/b/c.txt" becomes
    // "x/b/c.txt", and the marker "a/" becomes "x/" itself. A key outside the source prefix is not
    // cut but placed whole below the destination.
    if (!listed.starts_with(source_prefix)) return destination_prefix + listed;
    return destination_prefix + listed.substr(source_prefix.size());
}

// The common start of copy and move; nothing when the source and the destination are the same.
rt::awaitable<std::optional<Profile>> open_copy_move(App& app, const CopyMoveArgs& args) {
    const auto& source = args.source;
    const auto& destination = args.destination;
    // Same bucket and key means there is nothing to do, and the callers answer null. For a move
    // this check is essential: copying an object onto itself and then deleting the source would
    // remove it.
    if (source.bucket == destination.bucket && source.key == destination.key) co_return std::nullopt;
    // Copying "a/" to "a/b" compares "a/b/" with "a/" and is refused, as is the destination "a",
    // which becomes "a/". The destination "ab" becomes "ab/", which does not start with "a/", and
    // is allowed. Without this the copies would land inside the folder being copied.
    if (source.bucket == destination.bucket && source.key.ends_with('/') &&
        folder_prefix(destination.key).starts_with(source.key))
        throw AppError::config(
            fmt::format("Cannot copy or move folder '{}' into its own subtree '{}'", source.key, destination.key));
    co_return co_await object_command_profile(*app.state<ProfileState>(), args.expected);
}

rt::awaitable<std::vector<s3::ListedObject>> list_source_folder(const App& app, S3ClientManager& s3,
                                                                const Profile& profile, const ObjectLocation& source) {
    const BucketHandle bucket(s3, profile, source.bucket, source.region);
    co_return co_await list_folder_with_timeout(bucket.client(), source.bucket, source.key,
                                                storage_time_limits(app).folder_listing);
}

// Declared ahead of its definition because copy_object uses it to create a folder marker: with no
// local path it writes an empty object.
rt::awaitable<void> put_object_from_path(S3ClientManager& s3, const Profile& profile, const std::string& bucket,
                                         const std::string& key, const std::optional<std::string>& region,
                                         const std::optional<std::string>& local_path);

rt::awaitable<Json> copy_object(App& app, CommandArgs call) {
    const auto args = decode_copy_move(call);
    auto profile = co_await open_copy_move(app, args);
    if (!profile) co_return Json();
    auto s3 = app.state<S3ClientManager>();
    const auto& source = args.source;
    const auto& destination = args.destination;
    // The trailing slash alone decides between one object and a folder. A key "a" is copied as a
    // single object even when keys such as "a/b" exist.
    if (!source.key.ends_with('/')) {
        co_await copy_one_object(*s3, *profile, source, destination);
        co_return Json();
    }

    operations_log()->info("Starting recursive folder copy from {}/{} to {}/{}", source.bucket, source.key,
                           destination.bucket, destination.key);
    // The listing is complete before the first copy, so the set of objects to copy is fixed;
    // objects added to the source later are not picked up.
    const auto objects = co_await list_source_folder(app, *s3, *profile, source);
    operations_log()->info("Found {} objects to copy in folder", objects.size());
    const auto destination_prefix = folder_prefix(destination.key);
    bool has_marker = false;
    for (const auto& object : objects) {
        // A marker found in the listing is copied like the other objects and lands on the
        // destination prefix, so it must not be created a second time after the loop.
        has_marker = has_marker || object.key == source.key;
        ObjectLocation from{source.bucket, object.key, source.region};
        ObjectLocation to{destination.bucket, folder_destination_key(object.key, source.key, destination_prefix),
                          destination.region};
        co_await copy_one_object(*s3, *profile, from, to);
    }
    // A folder can exist just as a prefix shared by its keys. In that case an empty object is
    // written at the destination prefix, so the copied folder has an object of its own and remains
    // visible even when it is empty.
    if (!has_marker)
        co_await put_object_from_path(*s3, *profile, destination.bucket, destination_prefix, destination.region,
                                      std::nullopt);
    operations_log()->info("Recursive folder copy completed: {} objects copied", objects.size());
    co_return Json();
}

// Deletes the source of a move only while it is still the object that was copied.
rt::awaitable<void> delete_source_if_unchanged(const s3::S3Client& client, const std::string& bucket,
                                               const std::string& key, const std::string& etag) {
    auto refuse = [&key](std::string_view failure) {
        return AppError::s3(
            fmt::format("Copied {}, but could not conditionally remove the source. It may have "
                        "changed, or the provider may not support conditional deletion. The "
                        "destination copy remains: {}",
                        key, failure));
    };
    // The look first keeps the guarantee on servers that ignore the condition on deletes.
    s3::HeadObjectRequest head_request{bucket, key, std::nullopt};
    auto head = co_await rt::attempt<s3::S3Failure>(client.head_object(std::move(head_request)));
    if (!head) throw refuse(head.failure().kind_text());
    // A missing ETag counts as a mismatch too, so a source that cannot be identified is kept. Both
    // ETag checks compare with the value recorded when the object was copied, not with one read
    // later.
    if (head->etag != etag) throw refuse(s3::failure_kind_text(s3::FailureKind::Service));
    // The ETag goes along with the delete as well, because the object could still change between
    // the look above and this request. A server that honours the condition then refuses the
    // delete.
    s3::DeleteObjectRequest delete_request{bucket, key, etag};
    auto deleted = co_await rt::attempt<s3::S3Failure>(client.delete_object(std::move(delete_request)));
    if (!deleted) throw refuse(deleted.failure().kind_text());
}

// Works in two phases: every object is copied first, and deletion starts after the last copy
// succeeded. A copy that fails therefore leaves all sources in place, though the copies made
// before it remain at the destination.
rt::awaitable<Json> move_object(App& app, CommandArgs call) {
    const auto args = decode_copy_move(call);
    auto profile = co_await open_copy_move(app, args);
    if (!profile) co_return Json();
    auto s3 = app.state<S3ClientManager>();
    const auto& source = args.source;
    const auto& destination = args.destination;

    std::vector<std::pair<std::string, std::string>> copied;  // (source key, its ETag)
    if (!source.key.ends_with('/')) {
        copied.emplace_back(source.key, co_await copy_one_object(*s3, *profile, source, destination));
    } else {
        const auto objects = co_await list_source_folder(app, *s3, *profile, source);
        // The set drops duplicate keys, so an object is copied and deleted once. A key listed
        // twice would otherwise fail at its second deletion, because the object would already be
        // gone. It also fixes the order of the copies.
        std::set<std::string> keys;
        for (const auto& object : objects) keys.insert(object.key);
        const auto destination_prefix = folder_prefix(destination.key);
        for (const auto& key : keys) {
            ObjectLocation from{source.bucket, key, source.region};
            ObjectLocation to{destination.bucket, folder_destination_key(key, source.key, destination_prefix),
                              destination.region};
            copied.emplace_back(key, co_await copy_one_object(*s3, *profile, from, to));
        }
    }

    const BucketHandle source_bucket(*s3, *profile, source.bucket, source.region);
    auto delete_sources = [&]() -> rt::awaitable<void> {
        for (const auto& [key, etag] : copied)
            co_await delete_source_if_unchanged(source_bucket.client(), source.bucket, key, etag);
    };
    // The error is held back so that the caches are dropped first: some sources may already be
    // deleted when a later one is refused. The first refusal ends the loop, leaving the remaining
    // sources next to their copies.
    auto deleted = co_await rt::attempt<AppError>(delete_sources());
    s3->forget_bucket_caches(profile->id, source.bucket);
    if (!deleted) throw deleted.failure();
    co_return Json();
}

// ---- Download and upload ------------------------------------------------------------------------

// The temporary file of a new download at `local_path`, its missing folders created first. Never
// replaces a file and never writes through a link planted at the destination.
DownloadTempFile open_new_download(const std::filesystem::path& local_path) {
    // A bare name such as "report.txt" has an empty parent path, so there is no folder to create.
    // Folders that already exist are not an error for create_directories.
    if (local_path.has_filename() && !local_path.parent_path().empty()) {
        std::error_code ec;
        std::filesystem::create_directories(local_path.parent_path(), ec);
        if (ec) throw AppError::from_error_code(ec);
    }
    return create_download_temp_file(open_download_destination(local_path, false));
}

rt::awaitable<Json> get_object(App& app, CommandArgs args) {
    const auto common = ObjectArgs::decode(args);
    const auto& bucket = common.bucket;
    const auto& key = common.key;
    const auto local_path = args.required<std::string>("localPath");
    auto command = co_await open_bucket_command(app, common);

    // Opened when the answer arrives; the body is written into it piece by piece as it comes (on
    // the http layer's thread, while this task waits).
    std::optional<DownloadTempFile> file;
    // May be called a second time for the region retry, so it builds a fresh request each time.
    // The callbacks refer to locals of this coroutine, which stay alive because the request is
    // awaited below.
    auto read = [&](const s3::S3Client& client) {
        s3::GetObjectRequest request{bucket, key, std::nullopt, std::nullopt, {}, {}};
        // Creating the file only once the head has arrived means that a request refused before
        // that leaves no folders or temporary file behind. If a retry gets here after an earlier
        // attempt did, emplace drops the earlier file, so pieces of two answers are not mixed.
        request.on_head = [&file, &local_path](const s3::ObjectHead&) { file.emplace(open_new_download(local_path)); };
        request.on_piece = [&file](std::string_view piece) {
            file->write(piece);
            return true;
        };
        return client.get_object(std::move(request));
    };
    const auto how = s3_region_retry(kOperationsLogTarget, "get_object failed, attempting region discovery: {}",
                                     "Retry get failed: {}");
    auto got = co_await rt::attempt<s3::S3StreamError>(command.bucket.request<s3::GetObjectOutput>(read, how));
    if (!got) throw AppError::s3(got.failure().what());
    // Relies on a successful answer having passed through on_head, which is what fills the
    // optional. The commit takes the file by move and so has to come last; it runs through
    // run_blocking because file system work would hold up the other tasks.
    co_await finish_download_file(*file);
    co_await rt::run_blocking([&file] { commit_download_temp_file(std::move(*file)); });
    co_return Json();
}

rt::awaitable<void> put_object_from_path(S3ClientManager& s3, const Profile& profile, const std::string& bucket,
                                         const std::string& key, const std::optional<std::string>& region,
                                         const std::optional<std::string>& local_path) {
    const BucketHandle target(s3, profile, bucket, region);
    s3::PutObjectRequest request;
    request.bucket = bucket;
    request.key = key;
    // Asks the server to write only when no object exists under the key, so an upload or a new
    // folder marker does not silently replace one.
    request.condition.if_none_match_any = true;
    // Without a path the request keeps its default body and no content type is set; this is how
    // empty objects are made. With one, the type is guessed from the local file name, not from the
    // key, so uploading "page.html" as "start" still looks at "page.html".
    if (local_path) {
        request.content_type = guess_content_type(*local_path);
        std::error_code ec;
        // The size is read now and fixes the range to send, from 0 to the current end of the file.
        // An unreadable or missing file is reported here, before any request goes out.
        auto size = std::filesystem::file_size(*local_path, ec);
        if (ec) throw AppError::from_error_code(ec);
        request.body = http::FileRange{*local_path, 0, size};
    }
    auto put = co_await rt::attempt<s3::S3Failure>(target.client().put_object(std::move(request)));
    if (!put) throw AppError::s3(put.failure().full_text());
    // Reached after a successful write; a failed one throws above and leaves the cached listings
    // as they were.
    s3.forget_bucket_caches(profile.id, bucket);
}

rt::awaitable<Json> put_object(App& app, CommandArgs args) {
    const auto common = ObjectArgs::decode(args);
    const auto local_path = args.optional<std::string>("localPath");
    auto profile = co_await object_command_profile(*app.state<ProfileState>(), common.expected_profile);
    co_await put_object_from_path(*app.state<S3ClientManager>(), profile, common.bucket, common.key, common.region,
                                  local_path);
    co_return Json();
}

// ---- Deletion -----------------------------------------------------------------------------------

rt::awaitable<Json> delete_object(App& app, CommandArgs args) {
    const auto common = ObjectArgs::decode(args);
    auto command = co_await open_bucket_command(app, common);
    const auto how = s3_region_retry(kOperationsLogTarget, "delete_object failed, attempting region discovery: {}",
                                     "Retry delete failed: {}");
    co_await command.bucket.request<void>(
        [&](const s3::S3Client& client) {
            // No ETag is given, so the delete is unconditional, unlike the one that ends a move.
            return client.delete_object({common.bucket, common.key, std::nullopt});
        },
        how);
    command.forget_listings();
    co_return Json();
}

// DeleteObjects can succeed as a request and still report failures for single keys, so its answer
// has to be checked. All of them go into one message: "a.txt" with code AccessDenied and no
// message reads "a.txt (AccessDenied: Delete failed)".
void check_delete_errors(const std::string& bucket, const std::vector<s3::DeleteError>& errors) {
    if (errors.empty()) return;
    std::vector<std::string> entries;
    for (const auto& e : errors)
        entries.push_back(fmt::format("{} ({}: {})", e.key.empty() ? "<unknown>" : e.key, e.code.value_or("Unknown"),
                                      e.message.value_or("Delete failed")));
    throw AppError::s3(fmt::format("Failed to delete some objects in bucket '{}': {}", bucket, join(entries, ", ")));
}

// Stops at the first key that fails, leaving the later ones untouched. Keys that an earlier batch
// request already removed do no harm here, because S3 treats deleting a missing key as success.
rt::awaitable<void> delete_keys_individually(const s3::S3Client& client, const std::string& bucket,
                                             const std::vector<std::string>& keys) {
    for (const auto& key : keys) {
        s3::DeleteObjectRequest delete_request{bucket, key, std::nullopt};
        auto deleted = co_await rt::attempt<s3::S3Failure>(client.delete_object(std::move(delete_request)));
        if (!deleted)
            throw AppError::s3(fmt::format("Fallback delete failed for '{}': {}", key, deleted.failure().kind_text()));
    }
}

// One batch: DeleteObjects, and its errors checked.
rt::awaitable<void> delete_batch_request(const s3::S3Client& client, const std::string& bucket,
                                         const std::vector<std::string>& keys) {
    auto errors = co_await client.delete_objects(bucket, keys);
    check_delete_errors(bucket, errors);
}

// One batch: DeleteObjects; when the request fails, once more in the bucket's discovered region,
// and when that cannot be made to work, one key at a time.
rt::awaitable<void> delete_batch(BucketHandle& bucket, const std::vector<std::string>& keys) {
    // Catches a failed request as S3Failure. Errors for single keys leave delete_batch_request as
    // an AppError instead, so they go straight to the caller without a retry or the one-by-one
    // fallback.
    auto first = co_await rt::attempt<s3::S3Failure>(delete_batch_request(bucket.client(), bucket.name(), keys));
    if (first) co_return;
    operations_log()->warn("delete_objects failed, attempting region discovery: {}", first.failure().kind_text());
    if (!co_await bucket.follow_region(kOperationsLogTarget)) {
        operations_log()->warn("delete_objects region discovery failed, falling back to single deletes: {}",
                               first.failure().kind_text());
        co_await delete_keys_individually(bucket.client(), bucket.name(), keys);
        co_return;
    }
    // The client is fetched from the handle again, since follow_region may have moved it to
    // another region; a reference kept from the first attempt would still point at the old one.
    // Later batches use the same handle and profit from the move.
    auto second = co_await rt::attempt<s3::S3Failure>(delete_batch_request(bucket.client(), bucket.name(), keys));
    if (second) co_return;
    operations_log()->warn("delete_objects retry failed, falling back to single deletes: {}",
                           second.failure().kind_text());
    co_await delete_keys_individually(bucket.client(), bucket.name(), keys);
}

rt::awaitable<Json> delete_objects(App& app, CommandArgs args) {
    // S3 accepts at most 1000 keys in one DeleteObjects request.
    constexpr std::size_t kBatch = 1000;
    const auto common = BucketArgs::decode(args);
    const auto keys = args.required<std::vector<std::string>>("keys");
    auto command = co_await open_bucket_command(app, common);
    auto delete_all = [&]() -> rt::awaitable<void> {
        for (std::size_t start = 0; start < keys.size(); start += kBatch) {
            // With 2500 keys the batches hold 1000, 1000 and 500; std::min keeps the last one from
            // running past the end. An empty key list never enters the loop, so nothing is sent.
            std::vector<std::string> batch(
                keys.begin() + static_cast<std::ptrdiff_t>(start),
                keys.begin() + static_cast<std::ptrdiff_t>(std::min(keys.size(), start + kBatch)));
            co_await delete_batch(command.bucket, batch);
        }
    };
    // The first batch that fails ends the loop, so later batches are not attempted. Its error is
    // kept until the listings are forgotten and then raised.
    auto deleted = co_await rt::attempt<AppError>(delete_all());
    // Earlier batches may be gone whatever happened to the later ones.
    command.forget_listings();
    if (!deleted) throw deleted.failure();
    co_return Json();
}

}  // namespace

// Connects the command names to the handlers, which are private to this file and reachable just
// through the registry. The strings are the names callers use, so renaming a function must not
// change them.
void register_operation_commands(CommandRegistry& registry) {
    registry.add_async("get_object_permissions", get_object_permissions);
    registry.add_async("set_object_permissions", set_object_permissions);
    registry.add_async("get_object_metadata", get_object_metadata);
    registry.add_async("set_object_content_type", set_object_content_type);
    registry.add_async("copy_object", copy_object);
    registry.add_async("move_object", move_object);
    registry.add_async("get_object", get_object);
    registry.add_async("put_object", put_object);
    registry.add_async("delete_object", delete_object);
    registry.add_async("delete_objects", delete_objects);
}

// Trims the text, checks it and returns it with the media type in lower case. The result is both
// compared with the stored type and sent to S3.
std::string normalize_content_type(std::string_view text) {
    std::string trimmed(trim_white_space(text));
    if (trimmed.empty()) throw AppError::config("Content-Type cannot be empty");
    // Counts bytes after trimming: 255 pass and 256 are refused.
    if (trimmed.size() >= 256) throw AppError::config("Content-Type cannot exceed 255 characters");
    // Works on a copy because lower_media_type changes its argument, while the error message
    // should quote the text as it was entered.
    std::string normalized = trimmed;
    if (!lower_media_type(normalized))
        throw AppError::config("Invalid Content-Type '" + trimmed +
                               "'. Use a media type such as text/html or application/json.");
    // The slash is taken as present without a check, which holds because lower_media_type has
    // already accepted the text as a media type.
    auto slash = normalized.find('/');
    // The subtype ends at the first character that cannot be part of a token, so parameters are
    // left out: "text/html; charset=utf-8" gives "html".
    auto subtype_end = std::find_if(normalized.begin() + static_cast<std::ptrdiff_t>(slash) + 1, normalized.end(),
                                    [](char c) { return !is_http_token_char(c); });
    if (std::string_view(normalized).substr(0, slash) == "*" ||
        std::string_view(normalized.begin() + static_cast<std::ptrdiff_t>(slash) + 1, subtype_end) == "*")
        throw AppError::config("Content-Type cannot contain a wildcard");
    return normalized;
}

}  // namespace av

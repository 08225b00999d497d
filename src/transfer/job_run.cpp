/*
 * Runs one transfer job from its checks to its end. The runner looks the profile up on a blocking
 * thread, wraps it with the job in a JobContext and hands both to run_transfer_job, which takes
 * the first road that matches: web import, copy from another profile, download, and last upload.
 * An upload goes through upload_job_file, which settles the file to send and the version it may
 * replace. When storage refuses the first attempt, the bucket's region is looked up and the same
 * function runs once more with the new client.
 */
#include "transfer/job_run.hpp"

#include "base/content_type.hpp"
#include "base/error.hpp"
#include "base/logging.hpp"
#include "credentials/manager.hpp"
#include "storage/storage_context.hpp"
#include "transfer/destination.hpp"
#include "transfer/download.hpp"
#include "transfer/remote.hpp"
#include "transfer/speed.hpp"
#include "transfer/sync_source.hpp"
#include "transfer/upload.hpp"
#include "transfer/url_import.hpp"

namespace av {
namespace {

std::string optional_text(const std::optional<std::string>& region) {
    return region ? "Some(\"" + *region + "\")" : "None";
}

// The upload of a job's local file; a folder-sync job uploads its verified copy and keeps the
// attributes of the object it replaces, as does an upload the user allowed to replace one.
rt::awaitable<void> upload_job_file(JobContext& context, const S3ClientHandle& client, const TransferJob& job,
                                    const std::string& content_type) {
    // The job is copied because a sync upload points local_path at its snapshot. The snapshot is
    // declared at this level so that it outlives the upload at the end, which reads from its path.
    TransferJob upload = job;
    std::optional<SpoolFile> snapshot;
    std::optional<DestinationAttributes> attributes;
    std::optional<std::string> replaced_etag;
    if (const auto* sync = job.sync_source()) {
        auto source = *sync;
        // The lambda holds its own copy of the source, so the blocking thread shares nothing with
        // this coroutine.
        auto recheck = [source] { return recheck_sync_source(source); };
        try {
            snapshot.emplace(co_await rt::run_blocking(recheck));
        } catch (const AppError&) {
            throw;
        } catch (const std::exception& e) {
            // A plain exception becomes an IoError here, which run_transfer_job reports as it is
            // instead of trying another region.
            throw AppError::io(e.what());
        }
        upload.local_path = snapshot->path().string();
        // Without an expected etag there is no known object to replace, so attributes and
        // replaced_etag both stay empty.
        if (source.expected_etag)
            attributes =
                co_await read_destination_attributes_timed(*client, job.bucket, job.key, *source.expected_etag);
        replaced_etag = source.expected_etag;
    } else if (const auto* plain = job.plain(); plain && plain->may_replace) {
        // Only the version the user let it replace, or any when the user let the name be replaced
        // as it is. A version that changed or went since keeps nothing: the write's condition
        // refuses it.
        const auto& permitted = *plain->may_replace;
        auto found = co_await read_replaced_object_timed(*client, job.bucket, job.key);
        // With "a1" permitted and "b2" found, this test fails and "a1" is passed on without
        // attributes. With any version permitted, the etag just found is used, which ties the
        // write to the object whose attributes were read. Any version permitted and no object
        // found leaves both empty.
        if (found && (permitted == kAnyVersion || found->etag == permitted)) {
            replaced_etag = std::move(found->etag);
            attributes = std::move(found->attributes);
        } else if (permitted != kAnyVersion) {
            replaced_etag = permitted;
        }
    }
    co_await upload_local_file(context.handle, client, std::move(upload), content_type, std::move(attributes),
                               std::move(replaced_etag));
}

}  // namespace

// An empty `used` differs from every discovered region, so a discovered region is then answered.
// With nothing discovered there is nothing to retry in.
std::optional<std::string> pick_retry_region(const std::optional<std::string>& discovered,
                                             const std::optional<std::string>& used) {
    if (discovered && discovered != used) return discovered;
    return std::nullopt;
}

rt::awaitable<void> run_transfer_job(JobContext& context, TransferJob job) {
    // A job without a limit is checked as 0.
    validate_bandwidth(job.bandwidth_limit.value_or(0));
    if (const auto* source = job.url_import()) {
        // The import recorded which connection settings it was made with. If the profile's key
        // differs now, the job stops before anything is fetched.
        if (profile_client_key(context.profile) != source->profile_identity)
            throw AppError::config("Connection settings changed. Import the URLs again.");
        co_await run_url_import(context, job);
        co_return;
    }
    if (job.remote_source()) {
        co_await run_remote_copy(context, job);
        co_return;
    }
    // Checked before the bucket handle is made, so a sync job that does not fit the profile ends
    // without a storage request from here.
    if (const auto* source = job.sync_source()) check_sync_source_identity(*source, context.profile);

    BucketHandle bucket(*context.services.s3, context.profile, job.bucket, job.bucket_region);
    if (job.transfer_type == TransferType::Download) {
        co_await run_download(context, job, bucket);
        co_return;
    }

    const std::string content_type = guess_content_type(job.key);
    // The failure is carried out of the handler because C++ allows no co_await inside a catch
    // block, and the region lookup below has to be awaited.
    std::exception_ptr failure;
    try {
        co_await upload_job_file(context, bucket.shared_client(), job, content_type);
    } catch (const boost::system::system_error&) {
        throw;  // the task was stopped
    } catch (...) {
        failure = std::current_exception();
    }
    if (failure) {
        // A job that has left the in-progress state during the attempt is not tried again.
        if (!context.handle.in_progress()) std::rethrow_exception(failure);
        // Only a refusal from storage can be a region problem; a local file error is reported as it is.
        std::string text;
        // Rethrown only to learn its type. Anything other than an AppError leaves through this
        // block unchanged, and an AppError of another kind is thrown on.
        try {
            std::rethrow_exception(failure);
        } catch (const AppError& e) {
            if (e.kind() != AppError::Kind::S3Error) throw;
            text = e.text();
        }
        log::target(kTransferLogTarget)
            ->warn(
                "Upload failed using configured region {}; checking the bucket region once before returning the "
                "error: {}",
                optional_text(bucket.region()), text);
        // Compared with the region the client really used: the profile's own when the job names none.
        std::optional<std::string> used = load_profile_sdk_config(bucket.region(), context.profile).region;
        // `used` has to be worked out before this call, since following the region can change what
        // bucket.region() answers. If the profile's region is us-east-1 and the bucket turns out
        // to be in eu-west-1, the retry goes ahead; if both are us-east-1, the first error is
        // thrown.
        if (!co_await bucket.follow_region(kTransferLogTarget)) std::rethrow_exception(failure);
        auto retry_region = pick_retry_region(bucket.region(), used);
        if (!retry_region) std::rethrow_exception(failure);
        // The second attempt starts from the unchanged job, so the progress of the first must not
        // be counted. A sync job also has its source checked and copied again.
        context.handle.set_progress(0);
        try {
            co_await upload_job_file(context, bucket.shared_client(), job, content_type);
        } catch (const boost::system::system_error&) {
            throw;
        } catch (const AppError& e) {
            // Whatever its kind, an AppError of the retry is reported as an S3Error that names the
            // region tried, so the user sees that a second attempt was made.
            throw AppError::s3("Upload retry in detected bucket region '" + *retry_region + "' failed: " + e.text());
        }
    }
    // Reached only after an upload succeeded, at the first or the second attempt; the other roads
    // have returned and failures have thrown.
    context.services.s3->forget_bucket_caches(context.profile.id, job.bucket);
}

TransferRunner default_transfer_runner() {
    // The lambda captures nothing: a coroutine keeps its parameters in its frame, but captures
    // would stay in the closure, which may be gone when the coroutine resumes.
    return [](std::shared_ptr<TransferManager> manager, TransferJob job,
              TransferServices services) -> rt::awaitable<void> {
        auto profiles = services.profiles;
        std::string id = job.profile_id;
        auto lookup = [profiles, id] { return profiles->lookup_profile(id); };
        Profile profile = co_await rt::run_blocking(lookup);
        // JobHandle is built from the job before the next statement moves the job away. The
        // context lives in this frame, so the reference given to run_transfer_job stays valid
        // until the run ends.
        JobContext context{JobHandle(manager, job), std::move(services), std::move(profile), manager->timing()};
        co_await run_transfer_job(context, std::move(job));
    };
}

std::vector<TransferJob> build_folder_sync_jobs(const std::vector<SyncPlanEntry>& entries,
                                                const std::string& profile_id, const std::string& bucket,
                                                const std::optional<std::string>& region, const std::string& group_id) {
    std::vector<TransferJob> jobs;
    jobs.reserve(entries.size());
    for (const auto& entry : entries) {
        // An entry with root "/home/u/photos" and relative path "2024/a.jpg" gets the local path
        // "/home/u/photos/2024/a.jpg". The size is the one planned.
        auto job = new_transfer_job(TransferType::Upload, profile_id, bucket, region, entry.key,
                                    (entry.source.root / entry.source.relative).string(), entry.source.size);
        // Keeping the whole source in the job is what lets the run check the file again and send a
        // snapshot instead of the live file.
        job.kind = entry.source;
        job.parent_group_id = group_id;
        job.group_name = "Folder sync";
        jobs.push_back(std::move(job));
    }
    return jobs;
}

}  // namespace av

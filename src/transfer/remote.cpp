/*
 * Copies an object between profiles, or restores an older version over the current one, by way of
 * a local spool file. A separate task reads the source into a `BodyPipe`, while the loop here
 * takes the chunks, paces them and writes them to the spool. The upload starts only after the
 * answer's head matched the queued source and exactly the queued number of bytes arrived. A
 * restore checks the destination both before and after the download.
 */
#include "transfer/remote.hpp"

#include "base/error.hpp"
#include "credentials/manager.hpp"
#include "storage/versions.hpp"
#include "transfer/body_pipe.hpp"
#include "transfer/destination.hpp"
#include "transfer/speed.hpp"
#include "transfer/spool_file.hpp"
#include "transfer/upload.hpp"

#include <limits>

namespace av {
namespace {

[[noreturn]] void source_changed() { throw AppError::s3("Source changed since the copy was queued. Copy again."); }

}  // namespace

void verify_copy_profile_identity(const RemoteSource& source, const Profile& source_profile,
                                  const Profile& destination_profile) {
    // A restart alone is enough to refuse the job, even if both profile keys still match.
    if (!source.made_this_run || profile_client_key(source_profile) != source.profile_identity ||
        profile_client_key(destination_profile) != source.destination_identity)
        throw AppError::config("Copy profile settings changed or the app restarted. Copy the objects again.");
}

rt::awaitable<void> run_remote_copy(JobContext& context, const TransferJob& job) {
    const auto& handle = context.handle;
    auto& s3 = *context.services.s3;
    // Dereferenced without a check: the job must be a copy or a restore. For a copy `guard` is
    // null, and the steps that depend on it are skipped.
    const RemoteSource& source = *job.remote_source();
    const RestoreGuard* guard = job.restore_guard();

    auto profiles = context.services.profiles;
    std::string source_id = source.profile_id;
    auto lookup = [profiles, source_id] { return profiles->lookup_profile(source_id); };
    Profile source_profile = co_await rt::run_blocking(lookup);
    verify_copy_profile_identity(source, source_profile, context.profile);

    auto source_client = s3.client_for_region(source_profile, source.region);
    auto destination_client = job.bucket_region ? s3.client_for_region(context.profile, *job.bucket_region)
                                                : s3.client_for_profile(context.profile);
    if (guard) co_await check_restore_safety_with_timeout(*destination_client, job.bucket, job.key, *guard);

    // The source as it was queued: a conditional read, then the answer's own ETag, length and version.
    auto pipe = std::make_shared<BodyPipe>();
    auto head = std::make_shared<s3::ObjectHead>();
    s3::GetObjectRequest request;
    request.bucket = source.bucket;
    request.key = source.key;
    request.version_id = source.version_id;
    request.if_match = source.etag;
    request.on_head = [pipe, head](const s3::ObjectHead& h) {
        *head = h;
        pipe->head_ready();
    };
    request.on_piece = [pipe](std::string_view piece) { return pipe->push(piece); };
    s3::CallOptions options;
    options.pace = [pipe](std::size_t n, const http::Resume& resume) { return pipe->pace(n, resume); };
    // Without captures and with parameters by value, the coroutine keeps all it needs in its own
    // frame. Captures would live in the lambda object, which the running task could outlast.
    auto read = [](S3ClientHandle client, s3::GetObjectRequest request,
                   s3::CallOptions options) -> rt::awaitable<void> {
        co_await client->get_object(std::move(request), std::move(options));
    };
    auto task = co_await PipeTask::start(pipe, read(source_client, std::move(request), std::move(options)));
    auto arrived = co_await pipe->wait_head(context.timing.s3_response);
    if (arrived == BodyPipe::Head::TimedOut) throw AppError::s3("Reading the source timed out.");
    if (arrived == BodyPipe::Head::Ended) {
        auto error = pipe->error();
        throw AppError::s3("Cannot read source object: " + (error ? failure_detail(error) : std::string("no answer")));
    }
    // A source queued without an ETag is refused here, as nothing could prove it unchanged.
    if (!head->etag || !source.etag || *head->etag != *source.etag) source_changed();
    // The sign is tested before the cast, which would turn -1 into a huge length.
    if (!head->content_length || *head->content_length < 0 ||
        static_cast<std::uint64_t>(*head->content_length) != source.size)
        source_changed();
    if (source.version_id && head->version_id != source.version_id) source_changed();
    auto attributes = content_attributes(*head);

    auto spool = co_await rt::run_blocking([] { return SpoolFile::create(); });
    std::uint64_t received = 0;
    for (;;) {
        handle.ensure_in_progress();
        std::optional<std::string> chunk;
        try {
            chunk = co_await pipe->next(context.timing.body_chunk);
        } catch (const PipeStalled&) {
            throw AppError::s3("Source download stalled for 60 seconds.");
        } catch (const boost::system::system_error&) {
            // Passed on unchanged to keep its error code; the handler below would reduce it to
            // text.
            throw;
        } catch (...) {
            throw AppError::s3(failure_detail(std::current_exception()));
        }
        if (!chunk) break;
        // Written as a subtraction so that the test cannot overflow itself; the sum on the next
        // line is then exact.
        if (chunk->size() > std::numeric_limits<std::uint64_t>::max() - received)
            throw AppError::s3("Source length overflow");
        // Stops before the excess is written: with a size of 10 and 8 received, a chunk of 3 is
        // refused.
        if (received + chunk->size() > source.size) throw AppError::s3("Source exceeded its declared size.");
        std::string_view rest(*chunk);
        while (!rest.empty()) {
            // A chunk of two and a half times `kPacedPiece` is paced in three steps, the last one
            // half a piece.
            auto piece = rest.substr(0, kPacedPiece);
            rest.remove_prefix(piece.size());
            co_await handle.pace(piece.size());
        }
        co_await rt::run_blocking([&spool, &chunk] { spool.write(*chunk); });
        received += chunk->size();
        job.speed_meter->set_live(received);
    }
    // The loop has ruled out too many bytes, so this catches a body that ended early.
    if (received != source.size) throw AppError::s3("Source download was incomplete; nothing was uploaded.");
    co_await rt::run_blocking([&spool] { spool.close(); });
    handle.ensure_in_progress();

    // Empty for a copy, and for a guard without a current ETag; the upload then requires the key
    // to be free.
    std::optional<std::string> replaced_etag = guard ? guard->current_etag : std::nullopt;
    if (replaced_etag) {
        auto current =
            co_await read_destination_attributes_timed(*destination_client, job.bucket, job.key, *replaced_etag);
        // The ETag alone is not enough: the same bytes stored again can have the same ETag under a
        // new version id.
        if (current.version_id != guard->current_version)
            throw AppError::s3("Current version changed. Refresh history and confirm again.");
        // The old version's content headers and metadata; the current object's permissions and tags.
        replace_content_attributes(current, attributes.content_type, attributes.stored);
        attributes = std::move(current);
    }

    TransferJob upload = job;
    // Only this copy of the job points to the spool file, and `spool` must live until the upload
    // has ended.
    upload.local_path = spool.path().string();
    co_await upload_local_file(handle, destination_client, std::move(upload), "application/octet-stream",
                               std::move(attributes), std::move(replaced_etag));
    s3.forget_bucket_caches(context.profile.id, job.bucket);
}

}  // namespace av

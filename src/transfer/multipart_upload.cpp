/*
 * Uploads a local file to S3 in parts, and aborts multipart uploads that were kept for later. One
 * Upload value lives in the frame of the main coroutine and is passed by reference to the helpers,
 * which must finish before it does. Control runs from continuing or creating an upload, through a
 * pool of workers sending parts, to a check of the file, the conditional completion and a look at
 * the stored object. The map of part numbers to ETags links these steps: it decides which parts
 * are skipped, is filled by the workers and becomes the completion request.
 */
#include "transfer/multipart_upload.hpp"

#include "base/error.hpp"
#include "base/logging.hpp"
#include "base/sha256.hpp"
#include "base/unique_fd.hpp"
#include "credentials/manager.hpp"
#include "platform/runtime/time_limit.hpp"
#include "platform/s3/multipart_etag.hpp"
#include "storage/acl.hpp"
#include "storage/multipart.hpp"
#include "storage/storage_context.hpp"
#include "storage/versions.hpp"
#include "transfer/manager.hpp"
#include "transfer/speed.hpp"
#include "transfer/upload.hpp"
#include "transfer/upload_body.hpp"

#include <boost/asio/deferred.hpp>
#include <boost/asio/experimental/parallel_group.hpp>
#include <boost/asio/steady_timer.hpp>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <map>

namespace av {
namespace asio = boost::asio;
namespace {

auto multipart_log() { return log::target(kMultipartLogTarget); }

// Counts the first try as well, so a part is sent at most five times with four waits in between.
constexpr int kPartAttempts = 5;

// A part that could not be sent; `exhausted` when every attempt failed with a retriable error.
struct PartFailure {
    // What the user is finally shown; the workers throw the wrapper, and upload_multipart unwraps
    // this pointer before reporting.
    std::exception_ptr error;
    // Decides the fate of a plain upload: true lets it be kept for a later retry, false leads to
    // an abort.
    bool exhausted = false;
};

// What the helper coroutines need to know about one transfer. It is filled by position in
// upload_multipart, so a field added or moved here must be matched there.
struct Upload {
    JobHandle handle;
    S3ClientHandle client;
    TransferJob job;
    std::string where;  // "s3://bucket/key"
    TransferTiming timing;
    // Bandwidth limit from the job; zero means no limit, which also permits several parts at once.
    std::uint64_t limit = 0;
    // Where this file's progress starts within the whole job; it is added to the bytes of the
    // parts when progress is reported.
    std::uint64_t base = 0;
    // Number of parts in the plan, used in the "part n of m" error texts.
    std::size_t planned = 0;
    std::optional<std::string> replaced_etag;  // the version the completion replaces
};

// Caps the value at 2^30 seconds, about 34 years, before the signed conversion. In nanoseconds
// that is about 1.07e18, which still fits a 64-bit clock, so a very long computed limit does not
// overflow when a deadline is formed.
std::chrono::seconds seconds_of(std::uint64_t s) {
    return std::chrono::seconds(static_cast<std::int64_t>(std::min<std::uint64_t>(s, 1u << 30)));
}

// Aborts an upload through a guard of its own; a failure is only logged.
rt::awaitable<void> abort_upload(const Upload& u, const std::string& upload_id, spdlog::level::level_enum level) {
    auto guard = new_multipart_abort_guard(u.client, u.job.bucket, u.job.key, upload_id);
    // Only AppError stops here, so callers can go on to report their own failure. Other
    // exceptions, such as the one raised when the task is stopped, pass through.
    try {
        co_await abort_multipart_upload(guard);
    } catch (const AppError& e) {
        log::target(kTransferLogTarget)->log(level, "{}", e.text());
    }
}

// The parts the service holds for a saved upload; nothing when it cannot be continued.
rt::awaitable<std::optional<std::vector<s3::ListedPart>>> list_uploaded_parts(const Upload& u,
                                                                              const std::string& upload_id) {
    std::vector<s3::ListedPart> parts;
    std::optional<int> marker;
    // Reads one page per round. The first request has no marker; each later one continues from the
    // marker the previous page returned.
    for (;;) {
        s3::ListPartsRequest request{u.job.bucket, u.job.key, upload_id, marker};
        std::optional<s3::ListPartsOutput> page;
        try {
            page = co_await within_time_limit(u.timing.s3_response, u.client->list_parts(std::move(request)));
        } catch (const s3::S3Failure& failure) {
            // An empty result makes the caller abort the saved upload and begin a new one, so it
            // is kept for answers that rule out continuing. A transient error throws instead,
            // which leaves the saved upload in place for another try.
            if (failure.code() == "NoSuchUpload" || failure.status() == 404) co_return std::nullopt;
            if (is_transient_s3_error(failure))
                throw AppError::s3("Could not list uploaded parts for " + u.where + ": " + failure.full_text());
            multipart_log()->warn("Cannot read the uploaded parts of {}; the upload will start again: {}", u.where,
                                  failure.full_text());
            co_return std::nullopt;
        }
        if (!page) throw AppError::s3("Listing uploaded parts timed out after 60s for " + u.where);
        // Entries without a size or an ETag are dropped here because continue_saved_upload
        // dereferences both without a check. A dropped part simply counts as not uploaded and is
        // sent again.
        for (auto& part : page->parts)
            if (part.size && part.etag) parts.push_back(std::move(part));
        // The marker has to change from one page to the next. A service that reports more pages
        // but repeats the same marker would otherwise keep this loop running forever; here the
        // parts gathered so far are returned.
        if (page->is_truncated && page->next_part_number_marker && page->next_part_number_marker != marker) {
            marker = page->next_part_number_marker;
            continue;
        }
        co_return parts;
    }
}

// MD5 of a byte range of the file. Blocking.
std::string file_range_md5(const std::string& path, std::uint64_t offset, std::uint64_t length) {
    UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    if (!fd) throw AppError::from_errno(errno);
    // The qualifier matters: inside the unnamed namespace the plain name finds the function being
    // defined and hides the outer one that takes a descriptor.
    return av::file_range_md5(fd.get(), offset, length);
}

// Whether the parts the service holds are still the file's bytes: size and modification time
// survive `cp -p`, `rsync -t` and `tar`, the content does not. An ETag that is an MD5 is compared
// with the file's part; any other must be the one the journal saved for that part, or the part is
// sent again. False when a part's bytes differ from the file.
rt::awaitable<bool> parts_match_file(const Upload& u, const MultipartPlan& plan, const MultipartResume& saved,
                                     std::map<std::int32_t, std::string>& completed) {
    // Entries can be erased during the walk, so each branch advances the iterator itself.
    for (auto it = completed.begin(); it != completed.end();) {
        // Part numbers start at 1 and the plan is indexed from 0, so part 3 is plan.parts[2]. The
        // caller has already dropped numbers outside the plan, which keeps this index in range.
        const auto& range = plan.parts[static_cast<std::size_t>(it->first - 1)];
        if (auto md5 = s3::etag_md5_hex(it->second)) {
            // Hashing a large file takes a while, so a job that is no longer in progress is
            // noticed before each part is read.
            u.handle.ensure_in_progress();
            // The path and range are copied into the closure because it runs as blocking work away
            // from this coroutine.
            auto hash = [path = u.job.local_path, offset = range.offset, length = range.length] {
                return file_range_md5(path, offset, length);
            };
            std::string file_md5;
            try {
                file_md5 = co_await rt::run_blocking(hash);
            } catch (const AppError& e) {
                throw AppError::io("Could not read part " + std::to_string(it->first) + " from '" + u.job.local_path +
                                   "': " + e.detail());
            }
            if (file_md5 != *md5) co_return false;
            ++it;
            continue;
        }
        // This ETag says nothing about the content, so the journal is the only evidence. A part
        // missing there, or listed with another ETag, is removed from the map alone; the rest of
        // the upload can still be continued.
        auto journal = std::find_if(saved.completed.begin(), saved.completed.end(),
                                    [&](const UploadedPart& p) { return p.number == it->first; });
        if (journal == saved.completed.end() || journal->etag != it->second)
            it = completed.erase(it);
        else
            ++it;
    }
    co_return true;
}

// CreateMultipartUpload; without the grants when the bucket has access lists turned off.
rt::awaitable<std::string> create_with_acl_fallback(const Upload& u, const std::string& content_type,
                                                    const std::optional<DestinationAttributes>& attributes) {
    // Builds the same request with or without grants, so the two attempts differ in nothing else.
    auto request = [&](bool grants) {
        s3::CreateMultipartUploadRequest r{u.job.bucket, u.job.key, content_type, {}, {}};
        if (attributes) apply_destination_attributes(r, grants ? *attributes : without_grants(*attributes));
        return r;
    };
    auto client = u.client;
    // Without grants the second request would equal the first, so an access-list error is then
    // final.
    bool fallback = attributes && has_grants(*attributes);
    // The closure is kept in a named local because a coroutine lambda reads its captures from the
    // closure object, which must outlive the running coroutine. Both attempts run inside this one
    // exchange and so share a single time limit.
    auto exchange = [client, first = request(true), second = request(false), fallback]() -> rt::awaitable<std::string> {
        try {
            co_return co_await client->create_multipart_upload(first);
        } catch (const s3::S3Failure& failure) {
            // The second attempt stands after the handler, since co_await is not allowed inside a
            // catch block.
            if (!fallback || !is_unsupported_acl(failure)) throw;
        }
        co_return co_await client->create_multipart_upload(second);
    };
    std::optional<std::string> upload_id;
    try {
        upload_id = co_await within_time_limit(u.timing.s3_response, exchange());
    } catch (const s3::S3Failure& failure) {
        throw AppError::s3("Could not start multipart upload for " + u.where + ": " + failure.full_text());
    }
    if (!upload_id)
        throw AppError::s3(
            "Starting multipart upload timed out after " +
            std::to_string(std::chrono::duration_cast<std::chrono::seconds>(u.timing.s3_response).count()) + "s for " +
            u.where + kNoResponseAdvice);
    // Later part, completion and abort requests are all addressed by this ID, so an empty one is
    // rejected before any data is sent.
    if (upload_id->empty()) throw AppError::s3("S3 did not return an upload ID for " + u.where);
    co_return *upload_id;
}

// One part with its retries: the part number's ETag, or a PartFailure.
rt::awaitable<std::string> upload_part(const Upload& u, const std::string& upload_id,
                                       const std::shared_ptr<PartProgress>& progress, const PartRange& part,
                                       std::size_t index) {
    const std::string n = std::to_string(part.part_number);
    // The loop has no end condition of its own; it leaves by returning the ETag or by throwing, at
    // the latest after kPartAttempts tries.
    for (int attempt = 1;; ++attempt) {
        try {
            // Wrapped as a PartFailure so that the worker records it and the other workers stop
            // taking parts. It is not marked exhausted, so the upload will not be kept on its
            // account.
            u.handle.ensure_in_progress();
        } catch (...) {
            throw PartFailure{std::current_exception(), false};
        }
        // Each attempt gets a new body for the full range, because the request of the previous
        // attempt has been moved away and its body may be partly read.
        std::shared_ptr<ThrottledFileBody> body;
        try {
            body = std::make_shared<ThrottledFileBody>(UploadBodySpec{u.job.local_path, part.offset, part.length,
                                                                      u.job.speed_meter, u.base, u.limit, progress,
                                                                      index, false, u.job.scanned_origin});
        } catch (const AppError& e) {
            // A file that cannot be opened or read is a local problem, so it ends the part at once
            // and uses no further attempts.
            throw PartFailure{std::make_exception_ptr(AppError::io("Could not read part " + n + " from '" +
                                                                   u.job.local_path + "': " + e.detail())),
                              false};
        }
        // The time allowed follows the part's length and the bandwidth limit, since a throttled
        // part legitimately takes longer than a fixed answer limit would permit.
        std::uint64_t seconds = request_timeout_secs(part.length, u.limit);
        s3::UploadPartRequest request{u.job.bucket, u.job.key, upload_id, part.part_number,
                                      std::shared_ptr<http::BodySource>(body)};
        s3::CallOptions options;
        options.pace = body->pacer();

        std::exception_ptr error;
        bool retriable = false;
        try {
            auto etag = co_await within_time_limit(seconds_of(seconds),
                                                   u.client->upload_part(std::move(request), std::move(options)));
            if (etag) {
                // Sets the slot for this part to its full length instead of adding to it, so bytes
                // counted by earlier failed attempts are not counted twice.
                progress->set(index, part.length, *u.job.speed_meter);
                co_return std::move(*etag);
            }
            // An empty result means the time limit ran out. That is worth another attempt, unlike
            // an unknown exception, which leaves retriable false.
            retriable = true;
            error = std::make_exception_ptr(AppError::s3("Multipart upload timed out after " + std::to_string(seconds) +
                                                         "s at part " + n + " of " + std::to_string(u.planned) +
                                                         " for " + u.where + kNoResponseAdvice));
        } catch (const s3::S3Failure& failure) {
            // An answer of success that carries no ETag cannot be completed; no retry cures it.
            if (failure.kind() == s3::FailureKind::Response && failure.status() >= 200 && failure.status() < 300)
                throw PartFailure{std::make_exception_ptr(AppError::s3("S3 did not return an ETag for multipart part " +
                                                                       n + " of " + u.where)),
                                  false};
            retriable = is_transient_s3_error(failure);
            error = std::make_exception_ptr(AppError::s3("Multipart upload failed at part " + n + " of " +
                                                         std::to_string(u.planned) + " for " + u.where + ": " +
                                                         failure.full_text()));
        } catch (const boost::system::system_error&) {
            // Passed on unwrapped, so that upload_multipart can tell a stopped task from a failed
            // part and leave without settling the upload itself.
            throw;  // the task was stopped
        } catch (...) {
            error = std::make_exception_ptr(AppError::s3("Multipart upload failed at part " + n + " of " +
                                                         std::to_string(u.planned) + " for " + u.where + ": " +
                                                         failure_detail(std::current_exception())));
        }
        if (!retriable) throw PartFailure{error, false};
        if (attempt >= kPartAttempts) throw PartFailure{error, true};
        try {
            // Checked again before the wait, so a job that has ended neither logs a retry nor
            // sleeps through the delay.
            u.handle.ensure_in_progress();
        } catch (...) {
            throw PartFailure{std::current_exception(), false};
        }
        // The wait doubles per attempt and is capped at 8 units. With five attempts the waits are
        // 1, 2, 4 and 8, together 15 units; the fifth failure has already thrown above.
        int delay = 1 << std::min(attempt - 1, 3);
        // An exception_ptr can only be read by rethrowing it. Both branches that set retriable
        // store an AppError, so this handler catches whatever reaches it.
        try {
            std::rethrow_exception(error);
        } catch (const AppError& e) {
            log::target(kTransferLogTarget)
                ->warn("Part {} of {} failed (attempt {} of {}); retrying in {}s: {}", n, u.where, attempt,
                       kPartAttempts, delay, e.text());
        }
        co_await rt::sleep_for(u.timing.retry_unit * delay);
    }
}

// Sends the remaining parts, at most `concurrency` at once, in plan order. The first failure
// stops the phase; parts still in flight are stopped with it.
rt::awaitable<void> send_parts(const Upload& u, const std::string& upload_id, const MultipartPlan& plan,
                               std::vector<std::size_t> remaining, std::size_t concurrency,
                               const std::shared_ptr<PartProgress>& progress,
                               std::map<std::int32_t, std::string>& completed, bool resumable) {
    // Shared by the workers: the position of the next part to hand out, and the first failure,
    // which also serves as the stop signal.
    struct Shared {
        std::size_t next = 0;
        std::optional<PartFailure> failure;
    };
    auto shared = std::make_shared<Shared>();
    // Captures the parameters by reference. That holds because send_parts stays suspended until
    // the group has finished, and a parallel group completes only after its cancelled members have
    // ended too.
    auto worker = [&, shared]() -> rt::awaitable<void> {
        while (!shared->failure && shared->next < remaining.size()) {
            // The index is taken and advanced with no suspension in between, so two workers cannot
            // get the same part. With remaining parts {1, 3, 4} and two workers, they take 1 and
            // 3, and the first to finish takes 4.
            std::size_t index = remaining[shared->next++];
            const auto& part = plan.parts[index];
            try {
                auto etag = co_await upload_part(u, upload_id, progress, part, index);
                completed[part.part_number] = etag;
                // Saved as soon as the part is accepted, so an interrupted run loses only the
                // parts still in flight.
                if (resumable) u.handle.record_uploaded_part(UploadedPart{part.part_number, etag});
            } catch (const PartFailure& failure) {
                // Keeps the earliest failure. Workers that fail afterwards, perhaps because of the
                // same cause, must not replace the error that is reported.
                if (!shared->failure) shared->failure = failure;
                throw;
            }
        }
    };
    // The workers run on the transfer task's strand, so the shared counters need no lock.
    auto executor = co_await asio::this_coro::executor;
    // Deferred operations do not start when they are created; the parallel group launches them
    // together. The call inside decltype is not evaluated and only names the type.
    std::vector<decltype(asio::co_spawn(executor, worker(), asio::deferred))> workers;
    for (std::size_t i = 0; i < std::min(concurrency, remaining.size()); ++i)
        workers.push_back(asio::co_spawn(executor, worker(), asio::deferred));
    // Reached when each part was already uploaded by an earlier run; the caller then goes straight
    // on to the completion.
    if (workers.empty()) co_return;
    auto [order, errors] = co_await asio::experimental::make_parallel_group(std::move(workers))
                               .async_wait(asio::experimental::wait_for_one_error(), asio::deferred);
    (void)order;
    // Looked at before the group's own errors, because that list is in worker order and may begin
    // with a worker that was merely cancelled as a result.
    if (shared->failure) throw *shared->failure;
    // Covers failures that are not a PartFailure, above all the system_error of a stopped task.
    for (auto& error : errors)
        if (error) std::rethrow_exception(error);
}

// A server can take longer than the answer limit to join the parts of a large upload and still
// join them: then only the answer is lost. Before the time-out is reported, the object is watched
// for one more limit; once it carries the ETag these parts make, the upload is complete.
rt::awaitable<bool> completion_landed(const Upload& u, const s3::S3Client& client,
                                      const std::optional<std::string>& expected) {
    // With no ETag to compare, a finished upload could not be told from an older object under the
    // same key, so the time-out stands.
    if (!expected) co_return false;
    const auto deadline = std::chrono::steady_clock::now() + u.timing.s3_response;
    for (;;) {
        // The cast truncates to whole milliseconds, so a remainder below one millisecond counts as
        // expired and no request is sent with a zero time limit.
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (left <= std::chrono::milliseconds::zero()) co_return false;
        s3::CallOptions options;
        options.timeout = left;
        if (co_await s3::write_landed(client, u.job.bucket, u.job.key, *expected, options)) co_return true;
        // Pauses two seconds between looks, or less near the end: with 500 ms left it sleeps 500
        // ms. The lower bound of zero covers a deadline that passed during the request.
        co_await rt::sleep_for(std::min<std::chrono::steady_clock::duration>(
            std::chrono::seconds(2),
            std::max(deadline - std::chrono::steady_clock::now(), std::chrono::steady_clock::duration::zero())));
    }
}

// Whether the stored object is what was sent.
rt::awaitable<void> check_uploaded_object(const Upload& u, std::uint64_t size) {
    // Runs after the completion has succeeded, so being unable to ask is only logged. The upload
    // is failed just for definite answers: the object is missing or has another length.
    std::optional<s3::ObjectHead> head;
    try {
        s3::HeadObjectRequest request{u.job.bucket, u.job.key, std::nullopt};
        head = co_await within_time_limit(u.timing.s3_response, u.client->head_object(std::move(request)));
    } catch (const s3::S3Failure& failure) {
        if (failure.code() == "NotFound" || failure.status() == 404)
            throw AppError::s3("S3 accepted the upload, but " + u.where +
                               " is not in the bucket. Upload it again; if this repeats, check the bucket's lifecycle "
                               "rules and the storage service.");
        log::target(kTransferLogTarget)
            ->warn("Could not check {} after uploading it: {}", u.where, failure.full_text());
        co_return;
    }
    if (!head) {
        log::target(kTransferLogTarget)
            ->warn("Could not check {} after uploading it: no response within {}s", u.where,
                   std::chrono::duration_cast<std::chrono::seconds>(u.timing.s3_response).count());
        co_return;
    }
    // A reply without a length proves nothing either way and is accepted.
    if (head->content_length && static_cast<std::uint64_t>(*head->content_length) != size)
        throw AppError::s3("S3 accepted the upload, but " + u.where + " holds " +
                           std::to_string(*head->content_length) + " bytes instead of " + std::to_string(size) +
                           ". Upload it again.");
}

// The file as it was when the upload began.
struct FileState {
    std::uint64_t size = 0;
    // Empty when the time could not be read. Such an upload is not continued later, and the final
    // check then rests on the size alone.
    std::optional<std::int64_t> modified;
};

// A saved upload whose file changed since it began is aborted.
rt::awaitable<void> start_again_after_change(const Upload& u, const std::string& upload_id) {
    log::target(kTransferLogTarget)
        ->info("'{}' changed since its multipart upload began; starting again", u.job.local_path);
    co_await abort_upload(u, upload_id, spdlog::level::warn);
}

// The upload id of a plain upload's saved upload, with the parts the service holds in
// `completed`, when the file is unchanged and its parts are still the file's bytes; otherwise
// the saved upload is aborted and nothing is returned.
rt::awaitable<std::optional<std::string>> continue_saved_upload(const Upload& u, const MultipartPlan& plan,
                                                                const FileState& file,
                                                                std::map<std::int32_t, std::string>& completed) {
    // The job held by the handle is preferred, as it can carry a newer saved state than the copy
    // this transfer started with; that copy is the fallback.
    auto current = u.handle.current();
    auto saved = current && current->multipart ? current->multipart : u.job.multipart;
    if (!saved) co_return std::nullopt;
    // The part size must match too, because the stored parts were cut at those boundaries and
    // would not line up with a plan that uses others. Both modification times have to be known; an
    // unknown one counts as a change.
    bool fits = saved->file_size == file.size && saved->part_size == plan.part_size && saved->modified_ms &&
                file.modified && *saved->modified_ms == *file.modified;
    if (!fits) {
        co_await start_again_after_change(u, saved->upload_id);
        co_return std::nullopt;
    }
    auto listed = co_await list_uploaded_parts(u, saved->upload_id);
    if (!listed) {
        log::target(kTransferLogTarget)
            ->info("Saved multipart upload for {} cannot be continued; starting again", u.where);
        co_await abort_upload(u, saved->upload_id, spdlog::level::info);
        co_return std::nullopt;
    }
    for (const auto& part : *listed) {
        // Parts outside the plan or of the wrong length are left out of the map, so they are sent
        // again under the same number, which replaces the stored part.
        if (part.part_number < 1 || static_cast<std::size_t>(part.part_number) > plan.parts.size()) continue;
        if (static_cast<std::uint64_t>(std::max<std::int64_t>(*part.size, 0)) !=
            plan.parts[static_cast<std::size_t>(part.part_number - 1)].length)
            continue;
        completed[part.part_number] = *part.etag;
    }
    if (!co_await parts_match_file(u, plan, *saved, completed)) {
        // These ETags belong to the upload about to be aborted. Left in the map, they would make
        // parts_to_send skip parts the new upload does not have.
        completed.clear();
        co_await start_again_after_change(u, saved->upload_id);
        co_return std::nullopt;
    }
    log::target(kTransferLogTarget)
        ->info("Continuing multipart upload of {}: {} of {} parts already uploaded", u.where, completed.size(),
               plan.parts.size());
    co_return saved->upload_id;
}

// The parts still to send, in plan order; the progress counts those already uploaded.
std::vector<std::size_t> parts_to_send(const Upload& u, const MultipartPlan& plan,
                                       const std::map<std::int32_t, std::string>& completed, PartProgress& progress) {
    std::vector<std::size_t> remaining;
    for (std::size_t i = 0; i < plan.parts.size(); ++i) {
        if (completed.count(plan.parts[i].part_number))
            progress.set(i, plan.parts[i].length, *u.job.speed_meter);
        else
            remaining.push_back(i);
    }
    // Reported at once, so a continued upload starts from its real position and not from zero
    // until the first new bytes go out.
    if (!completed.empty()) u.handle.set_progress(u.base + progress.sum);
    return remaining;
}

// The parts are only the file's bytes when it kept its size and modification time throughout.
void check_file_unchanged(const Upload& u, const FileState& began) {
    const auto& path = u.job.local_path;
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0)
        throw AppError::io("Cannot read upload file '" + path + "': " + os_error_text(errno));
    // A time that can no longer be read differs from a known earlier one and so counts as a
    // change. Without a time from the start, this comparison is skipped.
    auto now_modified = modified_millis(path);
    if (static_cast<std::uint64_t>(st.st_size) != began.size || (began.modified && now_modified != began.modified))
        throw AppError::io("'" + path +
                           "' changed while it was uploading. Upload it again once nothing is writing to it.");
}

// CompleteMultipartUpload, conditional on the version being replaced or on no object at all.
rt::awaitable<void> complete_upload(const Upload& u, const std::string& upload_id,
                                    const std::map<std::int32_t, std::string>& completed) {
    s3::CompleteMultipartUploadRequest request{u.job.bucket, u.job.key, upload_id, {}, {}};
    // S3 requires the parts in ascending order. Workers may finish out of order, but the map is
    // sorted by part number, so walking it gives the right sequence.
    for (const auto& [number, etag] : completed) request.parts.push_back({number, etag});
    // The condition keeps an object that someone else wrote during the upload from being
    // overwritten: the completion fails if the key no longer holds the expected version, or holds
    // an object where none was expected.
    if (u.replaced_etag)
        request.condition.if_match = *u.replaced_etag;
    else
        request.condition.if_none_match_any = true;
    // Has to be computed before the request is moved into the call below; afterwards its part list
    // is gone.
    const auto expected = s3::expected_multipart_etag(request.parts);
    std::optional<s3::CompleteMultipartUploadOutput> done;
    try {
        done =
            co_await within_time_limit(u.timing.s3_response, u.client->complete_multipart_upload(std::move(request)));
    } catch (const s3::S3Failure& failure) {
        throw AppError::s3("Could not complete multipart upload for " + u.where + ": " + failure.full_text());
    }
    // An empty result means that no answer came in time, not that the service refused. Only then
    // is the object watched.
    if (!done && !co_await completion_landed(u, *u.client, expected))
        throw AppError::s3(
            "Completing multipart upload timed out after " +
            std::to_string(std::chrono::duration_cast<std::chrono::seconds>(u.timing.s3_response).count()) + "s for " +
            u.where + kNoResponseAdvice);
}

// Sends the parts not yet uploaded, checks that the file stayed as it was and completes the upload.
rt::awaitable<void> send_and_complete(const Upload& u, const std::string& upload_id, const MultipartPlan& plan,
                                      std::map<std::int32_t, std::string>& completed, bool resumable,
                                      const FileState& began) {
    u.handle.ensure_in_progress();
    auto progress = std::make_shared<PartProgress>(plan.parts.size(), u.base);
    auto remaining = parts_to_send(u, plan, completed, *progress);
    // Each body is given the full bandwidth limit, so a limited upload sends one part at a time.
    // Otherwise the setting is held between 1 and 16; with zero, send_parts would start no worker
    // and return with nothing sent.
    std::size_t concurrency = u.limit != 0 ? 1 : std::clamp<std::size_t>(u.handle.part_concurrency(), 1, 16);
    co_await send_parts(u, upload_id, plan, std::move(remaining), concurrency, progress, completed, resumable);
    // Stands after the last part and before the completion, so a file changed midway is caught
    // while the mixed parts are still no visible object.
    check_file_unchanged(u, began);
    // Done as late as possible, since the completion is the step that replaces the object in the
    // bucket.
    if (auto guard = u.job.restore_guard())
        co_await check_restore_safety_with_timeout(*u.client, u.job.bucket, u.job.key, *guard);
    // The checks above suspend or take time, and the job may have ended meanwhile; this is the
    // last stop before the object is written.
    u.handle.ensure_in_progress();
    co_await complete_upload(u, upload_id, completed);
}

// The detail of an AppError; any other failure is rethrown.
std::string error_detail(const std::exception_ptr& error) {
    try {
        std::rethrow_exception(error);
    } catch (const AppError& e) {
        return e.detail();
    }
}

}  // namespace

// Returns true when nothing is left to abort: no upload was saved, the abort succeeded, or the
// service no longer knows the upload. False means that it may still exist and the reason was
// logged. The arguments are taken by value so that they outlive the caller while the coroutine is
// suspended.
rt::awaitable<bool> abort_kept_upload(TransferServices services, TransferJob job) {
    if (!job.multipart) co_return true;
    const std::string where = "s3://" + job.bucket + "/" + job.key;
    try {
        auto profiles = services.profiles;
        std::string id = job.profile_id;
        // The closure owns copies of what it uses, because the lookup runs as blocking work
        // elsewhere.
        auto lookup = [profiles, id] { return profiles->lookup_profile(id); };
        Profile profile = co_await rt::run_blocking(lookup);
        auto client = BucketHandle(*services.s3, profile, job.bucket, job.bucket_region).shared_client();
        log::target(kTransferLogTarget)
            ->info("Aborting the multipart upload kept for {}: its transfer leaves the list", where);
        s3::CallOptions options;
        options.timeout = std::chrono::seconds(60);
        co_await client->abort_multipart_upload(job.bucket, job.key, job.multipart->upload_id, options);
        co_return true;
    } catch (const s3::S3Failure& failure) {
        if (failure.code() == "NoSuchUpload" || failure.status() == 404) co_return true;
        log::target(kTransferLogTarget)
            ->warn("Could not abort the multipart upload kept for {}: {}", where, failure.full_text());
    } catch (const AppError& e) {
        log::target(kTransferLogTarget)->warn("Could not abort the multipart upload kept for {}: {}", where, e.text());
    }
    co_return false;
}

// Tells whether repeating the request may help. Failures without a usable service answer count as
// transient, a request that could not be built does not, and service errors are judged by status
// and then by code. It steers part retries and also whether a failed listing keeps the saved
// upload.
bool is_transient_s3_error(const s3::S3Failure& failure) {
    switch (failure.kind()) {
    case s3::FailureKind::Timeout:
    case s3::FailureKind::Dispatch:
    case s3::FailureKind::Response: return true;
    case s3::FailureKind::Construction: return false;
    case s3::FailureKind::Service: break;
    }
    if (failure.status() >= 500 || failure.status() == 429) return true;
    // The codes matter for answers whose status does not reveal them: S3 sends RequestTimeout with
    // status 400, which the test above does not accept. A failure without a code is not transient.
    static const char* const codes[] = {"SlowDown",      "Throttling",     "ThrottlingException",
                                        "InternalError", "RequestTimeout", "ServiceUnavailable"};
    return failure.code() && std::find(std::begin(codes), std::end(codes), *failure.code()) != std::end(codes);
}

// Whole milliseconds since the epoch, or nothing when the file cannot be examined. For example,
// 1700000000 s and 123456789 ns give 1700000000123. Saved and current times are cut the same way,
// so they compare equal for an untouched file.
std::optional<std::int64_t> modified_millis(const std::filesystem::path& path) {
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) return std::nullopt;
    return static_cast<std::int64_t>(st.st_mtim.tv_sec) * 1000 + st.st_mtim.tv_nsec / 1000000;
}

rt::awaitable<void> upload_multipart(JobHandle handle, S3ClientHandle client, TransferJob job, std::string content_type,
                                     std::optional<DestinationAttributes> attributes, std::uint64_t size,
                                     std::optional<std::string> replaced_etag) {
    handle.ensure_in_progress();
    auto plan = plan_multipart_parts(size);
    Upload u{handle,
             client,
             job,
             "s3://" + job.bucket + "/" + job.key,
             handle.timing(),
             job.bandwidth_limit.value_or(0),
             upload_base_position(job),
             plan.parts.size(),
             std::move(replaced_etag)};
    // Only these uploads are written to the journal and continued later; others rely on the abort
    // guard and start from the beginning.
    const bool resumable = is_plain_upload(job);
    const auto modified = modified_millis(job.local_path);
    // The size is the caller's, the one the plan was made from, so a file that has already changed
    // length is caught by the check before completion.
    const FileState began{size, modified};

    // 1. The saved upload continued, or a new one.
    std::map<std::int32_t, std::string> completed;
    std::optional<std::string> upload_id;
    if (resumable) upload_id = co_await continue_saved_upload(u, plan, began, completed);
    if (!upload_id) {
        // The old record goes first. If creating the new upload fails, the journal then does not
        // point to one that was just aborted.
        handle.set_multipart_resume(std::nullopt);
        upload_id = co_await create_with_acl_fallback(u, content_type, attributes);
    }
    // Armed as soon as the ID is known, so an exception from here on does not leave stored parts
    // behind for an upload that nobody will finish.
    auto guard = new_multipart_abort_guard(client, job.bucket, job.key, *upload_id);
    // A plain upload outlives a failure or the end of this run: the next run continues it.
    if (resumable) {
        guard.disarm();
        // The record starts with the parts already verified, and send_parts adds to it. Size, part
        // size and modification time are what continue_saved_upload compares next time.
        MultipartResume resume{*upload_id, plan.part_size, size, modified, {}};
        for (const auto& [number, etag] : completed) resume.completed.push_back({number, etag});
        handle.set_multipart_resume(std::move(resume));
    }

    // 2. The parts and the completion; a failure is held until the upload is settled.
    std::exception_ptr phase_error;
    bool exhausted = false;
    try {
        co_await send_and_complete(u, *upload_id, plan, completed, resumable, began);
    } catch (const PartFailure& failure) {
        phase_error = failure.error;
        exhausted = failure.exhausted;
    } catch (const boost::system::system_error&) {
        throw;  // the task was stopped; an armed guard aborts the upload as it goes
    } catch (...) {
        phase_error = std::current_exception();
    }

    // 3. A failed upload is kept for a retry while parts of it can still go, else aborted.
    if (phase_error) {
        // Kept only if a part used up its retries and the job is still in progress. The guard is
        // already disarmed and the journal stays as it is, so throwing here is enough. A changed
        // file, a refused completion or a permanent error goes on to the abort.
        if (resumable && exhausted && handle.in_progress())
            throw AppError::s3(error_detail(phase_error) + " " + std::to_string(completed.size()) + " of " +
                               std::to_string(plan.parts.size()) +
                               " parts are uploaded; retry to continue from there.");
        // abort_upload works with its own guard, so this one is released first and the upload is
        // not aborted twice.
        guard.disarm();
        co_await abort_upload(u, *upload_id, spdlog::level::err);
        // Without this the next run would try to continue an upload that has been aborted.
        if (resumable) handle.set_multipart_resume(std::nullopt);
        std::rethrow_exception(phase_error);
    }
    // The upload ID is used up by the completion. Guard and journal are cleared before the last
    // check, so an error found there leads to a new upload, not to an attempt to continue this
    // one.
    guard.disarm();
    if (resumable) handle.set_multipart_resume(std::nullopt);
    co_await check_uploaded_object(u, size);
}

}  // namespace av

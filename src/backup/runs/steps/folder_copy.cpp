/*
 * Turns a run into one copy job: builds an rclone remote for each side, puts the crypt layer over
 * the destination when its files are encrypted, then fills in the safeguards and the way to
 * verify. Plan folders and dump folders share this path and differ by one flag, which turns off
 * the saved target state, the versioning lookup and the guard. Errors while preparing the remotes
 * become a failed run record. Building the engine context consumes the remotes, so whatever the
 * job needs from them is read before that.
 */
#include "backup/runs/steps/folder_copy.hpp"

#include "app/app.hpp"
#include "backup/engines/markers.hpp"
#include "backup/engines/remotes.hpp"
#include "backup/plans/keys.hpp"
#include "backup/plans/operations.hpp"
#include "backup/runs/engine/outcomes.hpp"
#include "backup/runs/engine/progress.hpp"
#include "backup/runs/steps/copy_step.hpp"
#include "backup/runs/steps/encrypted_files.hpp"
#include "backup/runs/steps/place_remote.hpp"
#include "platform/runtime/attempt.hpp"
#include "storage/client.hpp"
#include "storage/versions.hpp"

namespace av::runs {
using namespace plans;

namespace {

// Only an object-storage destination can keep old versions itself; any failure reads as "no".
rt::awaitable<bool> bucket_keeps_versions(App& app, const Place& destination) {
    // Null for a place that is not in object storage, which settles the answer without a request.
    const auto* storage = std::get_if<AmbrelPlace>(&destination);
    if (!storage) co_return false;
    std::optional<std::string> state;
    try {
        auto profile = co_await resolve_backup_profile(app, storage->profile_id);
        auto client = app.state<S3ClientManager>()->client_for_profile(profile);
        state = co_await read_bucket_versioning(*client, storage->bucket);
    } catch (const std::exception&) {
        state.reset();
    }
    // Only the exact state "Enabled" counts. An empty optional, as after an error, compares
    // unequal, and so does "Suspended".
    co_return state == "Enabled";
}

struct Prepared {
    backup::RcloneEngine engine;
    PlaceRemote source;
    PlaceRemote destination;
};

// The crypt layer over the destination, with the folder's key found or made first. Dump folders
// keep their names plain.
rt::awaitable<void> add_encrypted_layer(const RunContext& context, Prepared& p, bool plain_folder_names) {
    emit_run_phase(context, "Preparing");
    // Creation is on here, so this call may make the key and write the marker. A folder it refuses
    // throws, which ends the run before any file is copied.
    auto prepared = co_await prepare_encrypted_files(context.plan.spec.name, *context.app, context.service(),
                                                     context.destination.destination, true, plain_folder_names);
    auto [password, salt] = derive_files_passwords(prepared.key);
    backup::FilesPasswords passwords{std::move(password), std::move(salt)};
    // Wraps the real destination path, which is replaced only afterwards; in the other order the
    // layer would point at itself.
    p.destination.remote = co_await backup::crypt_remote_config(p.destination.path, std::move(p.destination.remote),
                                                                p.engine, std::move(passwords), plain_folder_names);
    p.destination.path = std::string(backup::kCryptPath);
}

// Both places for rclone, the destination behind the crypt layer when its files are encrypted.
rt::awaitable<Prepared> prepare_remotes(const RunContext& context, Place source, bool dumps) {
    Prepared p;
    p.engine = backup::locate_rclone(context.service().data_dir());
    p.source = co_await place_remote(std::string(kSourceRemote), *context.app, context.service(), p.engine,
                                     std::move(source), false);
    p.destination = co_await place_remote(std::string(kDestinationRemote), *context.app, context.service(), p.engine,
                                          context.destination.destination, true);
    // Comes last because the layer needs the finished destination remote to wrap.
    if (context.destination.encrypt_files) co_await add_encrypted_layer(context, p, dumps);
    co_return p;
}

// A plan's own folder, or (`dumps`) a run's dump folder: that one has no history of sizes or
// approvals, is never held by the change guard and always archives what it replaces.
rt::awaitable<RunRecord> copy_folder_run(const RunContext& context, Place source, bool dumps) {
    auto prepared = co_await rt::attempt_text<std::exception>(prepare_remotes(context, std::move(source), dumps));
    if (!prepared) co_return run_failure_record(context, prepared.failure());
    bool versioning = false;
    if (!dumps) versioning = co_await bucket_keeps_versions(*context.app, context.destination.destination);

    // Null for dumps and for a target without saved state; the last size and the approval then
    // stay unset.
    const TargetState* state = dumps ? nullptr : find_target_state(context.plan, context.destination.id);
    CopyJob job;
    job.run = context;
    job.last_source_bytes = state ? state->last_source_bytes : std::nullopt;
    job.source_path = prepared->source.path;
    job.destination_path = prepared->destination.path;
    // An approval counts only when this run was started as approved and the target is still
    // blocked. The report goes along, so the copy step knows which changes were approved.
    if (context.trigger == RunTrigger::Approved && state && state->blocked)
        job.approved_report = state->blocked->report;
    job.bucket_versioning = versioning;
    job.always_archive = context.destination.encrypt_files;
    job.skip_guard = dumps;
    // Encrypted files depend on the destination's checksums alone, plain files on both sides.
    // Example: a source without checksums and a destination with them gives Crypt when encrypted,
    // but SizeOnly when plain.
    if (context.destination.encrypt_files)
        job.verify_mode =
            prepared->destination.can_compare_checksums ? backup::VerifyMode::Crypt : backup::VerifyMode::SizeOnly;
    else
        job.verify_mode = prepared->source.can_compare_checksums && prepared->destination.can_compare_checksums
                              ? backup::VerifyMode::Full
                              : backup::VerifyMode::SizeOnly;
    // Both sides' remotes in one engine context, with the sign-in watches of both.
    auto source_tokens = prepared->source.token_refresh;
    // Moves the destination away, so its path and checksum ability are read above. The run's
    // cancel signal goes in here, unlike in the marker calls.
    job.engine = rclone_context_for(context.service(), prepared->engine, std::move(prepared->destination),
                                    context.cancel_signal());
    // The context so far knows only the destination; without this merge rclone would have no
    // configuration for the source remote.
    job.engine.remote = backup::merge_remote_config(std::move(prepared->source.remote), std::move(job.engine.remote));
    if (source_tokens) job.engine.tokens.push_back(std::move(*source_tokens));
    job.progress = run_progress_sink(context);
    co_return co_await copy_folder_step(std::move(job));
}

}  // namespace

rt::awaitable<RunRecord> run_folder_copy(const RunContext& context) {
    auto source = source_folder_place(context.plan.spec.source);
    // A source without a folder ends as a failed record instead of an exception.
    if (!source) co_return run_record_with_text(context, RunStatus::Failed, "This source has no folder to copy.");
    co_return co_await copy_folder_run(context, std::move(*source), false);
}

rt::awaitable<RunRecord> copy_dumps_to_encrypted_files(const RunContext& context,
                                                       const std::filesystem::path& dump_folder) {
    // The dump folder is handed on as an ordinary local place, so the same road serves it.
    Place source = LocalFolder{dump_folder.string()};
    co_return co_await copy_folder_run(context, std::move(source), true);
}

}  // namespace av::runs

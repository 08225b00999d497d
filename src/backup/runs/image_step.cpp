/*
 * Backs up whole machines as image sets, one machine at a time: an ImageMaker makes the set, on
 * the server or in the local staging folder, and rclone copies it to
 * "<destination>/<machine>/<stamp>" and checks it. Older sets of a machine are pruned only after
 * its new one is verified. Failures of single machines gather in an ImageTally and the loop goes
 * on; failures in setting up end the run. Once a maker exists, its finish() must run after the
 * last copy, since sets on the server are read from its work folder.
 */
#include "backup/runs/image_step.hpp"

#include "backup/engines/log_line.hpp"
#include "backup/engines/markers.hpp"
#include "backup/engines/remotes.hpp"
#include "backup/runs/dump_step.hpp"
#include "backup/runs/image_collector.hpp"
#include "backup/runs/outcomes.hpp"
#include "backup/runs/place_remote.hpp"
#include "backup/runs/progress.hpp"
#include "backup/sources/databases/tools.hpp"
#include "backup/sources/images/openstack.hpp"
#include "backup/sources/images/server_images.hpp"
#include "base/error.hpp"
#include "base/logging.hpp"
#include "base/text.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <memory>
#include <utility>

namespace av::runs {
namespace fs = std::filesystem;
using namespace plans;
using sources::ImageSet;

namespace {

constexpr const char* kImageStepLogTarget = "ambrel_data_lib::syncjobs";

// The destination as every copy of the step reaches it.
struct ImageDestination {
    backup::RcloneContext rclone;
    std::string path;
    // When false, the check after the copy compares sizes only.
    bool can_compare_checksums = true;
    // At least 1, which run_image_step ensures; pruning relies on it.
    std::uint32_t keep = 1;
    std::uint32_t bandwidth_kib = 0;
};

// Counts and messages over all machines of the run. Files and bytes grow only for verified sets,
// and `failures` gets at most one text per entry, so its size can be compared with the number of
// entries.
struct ImageTally {
    std::uint64_t files = 0;
    std::uint64_t bytes = 0;
    std::uint64_t removed = 0;
    std::vector<std::string> notes;
    std::vector<std::string> failures;
};

// Errors are dropped: cleaning up must not change the outcome of the run.
void remove_folder(const fs::path& folder) {
    std::error_code ec;
    fs::remove_all(folder, ec);
}

// Removes a run folder whose copy did not prove itself, so that only verified sets stay and count
// toward `keep`. Runs after a cancel too; a failure is only logged.
rt::awaitable<void> remove_unverified(const ImageDestination& destination, std::string run_folder) {
    backup::RcloneContext cleanup = destination.rclone;
    // The run's cancel signal may already have fired and would stop this purge too, so the copy of
    // the context goes without it.
    cleanup.cancel.reset();
    std::vector<std::string> args{"purge", "--use-json-log", "--", run_folder};
    try {
        auto out = co_await backup::run_rclone_for(cleanup, std::move(args), std::chrono::seconds(600));
        // A folder that is not there is no problem: the copy may have failed before it created
        // anything.
        if (!out.success && !backup::is_not_found_message(out))
            log::target(kImageStepLogTarget)
                ->warn("{}", backup::describe_engine_failure(out, "Removing " + run_folder));
    } catch (const std::exception& e) {
        log::target(kImageStepLogTarget)->warn("Removing {}: {}", run_folder, e.what());
    }
}

// The machine's sets beyond `keep`, once this run's set of it is verified.
rt::awaitable<void> prune_machine(ImageDestination& destination, std::string machine_folder, ImageTally& tally) {
    backup::RcloneOutput listing;
    try {
        std::vector<std::string> args{"lsf", "--dirs-only", "--use-json-log", "--", machine_folder};
        listing = co_await backup::run_rclone_for(destination.rclone, std::move(args), std::chrono::seconds(300));
    } catch (const std::exception&) {
        co_return;
    }
    // Without a complete listing nothing is pruned. Too many sets stay for now, and the next
    // verified set of this machine tries again.
    if (!listing.success) co_return;
    // Only names that parse as a stamp come back, so other folders beside the sets are left alone.
    for (const auto& name : image_runs_beyond_keep(listing.stdout_bytes, destination.keep)) {
        const auto folder = backup::format_location_message(machine_folder, name);
        try {
            // Each old set is purged on its own; one that cannot be removed is logged and the next
            // is still tried.
            std::vector<std::string> args{"purge", "--use-json-log", "--", folder};
            auto out = co_await backup::run_rclone_for(destination.rclone, std::move(args), std::chrono::seconds(3600));
            if (out.success)
                ++tally.removed;
            else
                log::target(kImageStepLogTarget)
                    ->warn("{}", backup::describe_engine_failure(out, "Removing " + folder));
        } catch (const std::exception& e) {
            log::target(kImageStepLogTarget)->warn("Removing {}: {}", folder, e.what());
        }
    }
}

// Copies one made set into "<machine folder>/<stamp>", checks the copy and prunes the machine's
// older sets; a failure goes into the tally under the machine's entry.
rt::awaitable<void> copy_image_set(const RunContext& context, ImageDestination& destination,
                                   const std::optional<backup::EngineRemote>& server_remote, const ImageSet& set,
                                   const std::string& entry, const std::string& stamp, ImageTally& tally) {
    const auto machine_folder = backup::format_location_message(destination.path, set.folder);
    const auto run_folder = backup::format_location_message(machine_folder, stamp);
    const bool on_server = set.location == ImageSet::Location::OnServer;
    // A copy for this set, because a set on the server adds a second remote to the configuration,
    // which the shared context should not keep.
    backup::RcloneContext rclone = destination.rclone;
    std::string source = set.path;
    if (on_server) {
        // Source and destination must be in one configuration, as a single rclone call reads from
        // one and writes to the other. The source path then names its remote; a local set keeps
        // its plain path.
        rclone.remote =
            backup::merge_remote_config(std::move(rclone.remote), server_remote.value_or(backup::EngineRemote{}));
        source = std::string(kSourceRemote) + ":" + set.path;
    }

    const std::string phase = "Copying " + set.folder;
    emit_run_phase(context, phase);
    std::uint64_t copied = 0;
    // Lines with statistics drive the progress display, and "Copied" messages count the files. The
    // handler refers to locals of this coroutine, which stay alive because the transfer is awaited
    // here.
    backup::LogLineHandler on_line = [&](const backup::LogLine& line) {
        if (line.stats)
            emit_run_counters(context, phase, line.stats);
        else if (line.msg.starts_with("Copied") || line.msg.starts_with("Multi-thread Copied"))
            ++copied;
    };
    std::optional<std::string> failure;
    try {
        auto copy = backup::rclone_transfer_args(source, run_folder, destination.bandwidth_kib);
        auto out = co_await backup::run_rclone_for(rclone, std::move(copy), std::nullopt, std::move(on_line));
        // Cancel is tested first, so that a stopped transfer is not described as an engine
        // failure.
        if (out.cancelled)
            failure = "Cancelled.";
        else if (!out.success)
            failure = backup::describe_engine_failure(out, "Copying");
        if (!failure) {
            emit_run_phase(context, "Verifying");
            // One-way asks only that each source file is present and equal at the destination;
            // extra files there are no error.
            std::vector<std::string> check{"check", "--one-way", "--use-json-log", "--log-level", "NOTICE"};
            // A destination that cannot compare checksums (SMB, FTPS) is checked by size.
            if (!destination.can_compare_checksums) check.emplace_back("--size-only");
            check.insert(check.end(), {"--", source, run_folder});
            auto checked = co_await backup::run_rclone_for(rclone, std::move(check), std::nullopt);
            if (checked.cancelled)
                failure = "Cancelled.";
            else if (!checked.success)
                failure = backup::describe_engine_failure(checked, "Verifying the copy");
        }
    } catch (const std::exception& e) {
        // Kept as text, because a catch block cannot co_await and the clean-up below has to.
        failure = e.what();
    }

    // Removed whether or not the copy worked, so local images do not pile up in staging from
    // machine to machine. Sets on the server stay until finish() removes the work folder.
    if (set.location == ImageSet::Location::Local) co_await rt::run_blocking([&] { remove_folder(set.path); });
    if (failure) {
        tally.failures.push_back(entry + ": " + *failure);
        // Left in place, a partial folder would look like a set to the next pruning and could push
        // out a good one.
        co_await remove_unverified(destination, run_folder);
        co_return;
    }
    tally.files += copied;
    tally.bytes += set.bytes;
    // Only after this run's set is proven at the destination may older ones go.
    co_await prune_machine(destination, machine_folder, tally);
}

// The server of a kvm or lvm source, reached over SSH: its sets are packed there (or, for a volume
// without qemu-img there, streamed into a local image) in one work folder removed at the end.
class ServerImageMaker final : public ImageMaker {
public:
    // Context and source are kept as references and must outlive the maker. The work folder's path
    // is built from the source's temp folder and the run id.
    ServerImageMaker(const RunContext& context, const ImageSource& source, ssh::SshSession session,
                     backup::EngineRemote remote, fs::path staging)
        : context_(context), source_(source), session_(std::move(session)), remote_(std::move(remote)),
          staging_(std::move(staging)), work_folder_(sources::server_run_folder(source.temp_dir, context.run_id)) {}

    // An exception becomes a Failed set, so one broken machine does not end the loop over the
    // others.
    rt::awaitable<ImageSet> make(const std::string& machine) override {
        std::vector<std::string> notes;
        ssh::CancelCheck cancel = [this] { return context_.cancelled(); };
        sources::ImageProgress progress = [this](const std::string& label, std::uint64_t done, std::uint64_t total) {
            emit_run_amount(context_, label, done, total);
        };
        sources::ImageRunContext run{
            session_, work_folder_,         context_.run_id, std::move(cancel), std::move(progress),
            notes,    source_.snapshot_size};
        ImageSet set;
        set.folder = sources::machine_safe_name(machine);
        std::optional<std::string> failure;
        try {
            std::optional<std::uint64_t> server_bytes;
            const fs::path local = staging_ / set.folder;
            if (source_.platform == ImagePlatform::Kvm) {
                server_bytes = co_await sources::back_up_kvm_machine(run, machine);
            } else {
                // The volume may be streamed into a local image, so its folder is made before the
                // backup starts.
                co_await rt::run_blocking([&] { make_private_folder(local); });
                server_bytes = co_await sources::back_up_lvm_volume(run, machine, local);
            }
            // The returned size decides where the set is: a value means it was packed on the
            // server, nothing means it is in the local folder. The KVM branch makes no local
            // folder.
            if (server_bytes) {
                set.location = ImageSet::Location::OnServer;
                set.path = work_folder_ + "/" + set.folder;
                set.bytes = *server_bytes;
            } else {
                set.location = ImageSet::Location::Local;
                set.path = local.string();
                std::error_code ec;
                // For a folder named "web1" this reads "web1/web1.qcow2". An unreadable size
                // counts as 0 and does not fail the set, as it only feeds the byte total.
                auto size = fs::file_size(local / (set.folder + ".qcow2"), ec);
                set.bytes = ec ? 0 : size;
            }
        } catch (const std::exception& e) {
            failure = e.what();
        }
        if (failure) co_return ImageSet::failed(std::move(*failure));
        set.notes = std::move(notes);
        co_return set;
    }

    std::optional<backup::EngineRemote> server_remote() const override { return remote_; }

    // The folder goes first, because removing it needs the session. The session is moved away
    // here, so no make() may follow.
    rt::awaitable<void> finish() override {
        co_await sources::remove_server_run_folder(session_, work_folder_);
        co_await ssh::ssh_disconnect(std::move(session_));
    }

private:
    // 0700, so the images of the machine are this user's alone while they wait for the copy.
    static void make_private_folder(const fs::path& folder) {
        // A folder that already exists is accepted; any other error fails this machine's set.
        if (::mkdir(folder.c_str(), 0700) != 0 && errno != EEXIST) throw AppError::from_errno(errno);
    }

    const RunContext& context_;
    const ImageSource& source_;
    ssh::SshSession session_;
    backup::EngineRemote remote_;
    fs::path staging_;
    std::string work_folder_;
};

// Opens an SSH session, which makes the images, and an rclone remote to the same server, which
// reads them for the copy. Both use the stored connection and its secret.
rt::awaitable<std::unique_ptr<ImageMaker>> connect_server(const RunContext& context, const ImageSource& source,
                                                          const backup::RcloneEngine& engine, fs::path staging) {
    auto& service = context.service();
    auto lookup = [&service, id = source.connection_id] {
        return service.with_store([&](SyncStore& store) {
            // The exception carries the store's own load error, which then becomes the run's
            // message.
            if (!store.available()) throw AppError::sync(*store.load_error());
            return find_connection(store.data(), id);
        });
    };
    const Connection connection = co_await rt::run_blocking(std::move(lookup));
    auto read_secret = [&service, id = connection.id] { return read_connection_secret(service, id); };
    const std::optional<std::string> secret = co_await rt::run_blocking(std::move(read_secret));
    emit_run_phase(context, "Connecting");
    ssh::SshSession session = co_await sources::open_server_session(connection, secret, source.sudo);
    std::optional<std::string> failure;
    backup::EngineRemote remote;
    try {
        remote =
            co_await backup::rclone_remote_for_connection(std::string(kSourceRemote), engine, connection.kind, secret);
    } catch (const std::exception& e) {
        failure = e.what();
    }
    // Done after the catch block, where co_await is allowed. The open session has no maker yet to
    // close it, so it is closed here before the error goes on.
    if (failure) {
        co_await ssh::ssh_disconnect(std::move(session));
        throw AppError::sync(std::move(*failure));
    }
    co_return std::make_unique<ServerImageMaker>(context, source, std::move(session), std::move(remote),
                                                 std::move(staging));
}

// The instances of an OpenStack cloud: each snapshot is downloaded into a local set below the
// staging folder; the temporary images in the cloud are deleted by the snapshot itself.
class OpenStackImageMaker final : public ImageMaker {
public:
    OpenStackImageMaker(const RunContext& context, sources::OpenStackSession session, fs::path staging)
        : context_(context), session_(std::move(session)), staging_(std::move(staging)) {}

    rt::awaitable<ImageSet> make(const std::string& machine) override {
        sources::ImageProgress progress = [this](const std::string& label, std::uint64_t done, std::uint64_t total) {
            emit_run_amount(context_, label, done, total);
        };
        auto cancelled = [this] { return context_.cancelled(); };
        std::optional<std::string> failure;
        try {
            // Makes a local set, so server_remote() is not overridden here as it is for kvm and
            // lvm.
            co_return co_await sources::snapshot_openstack_instance(session_, machine, staging_, context_.started_at,
                                                                    std::move(progress), std::move(cancelled));
        } catch (const std::exception& e) {
            failure = e.what();
        }
        co_return ImageSet::failed(std::move(*failure));
    }

private:
    const RunContext& context_;
    sources::OpenStackSession session_;
    fs::path staging_;
};

rt::awaitable<std::unique_ptr<ImageMaker>> connect_openstack(const RunContext& context, const ImageSource& source,
                                                             fs::path staging) {
    auto& service = context.service();
    // Read by plan id, unlike a server's secret, which belongs to its connection.
    auto read_secret = [&service, id = context.plan.id] { return read_source_secret(service, id); };
    std::optional<std::string> secret = co_await rt::run_blocking(std::move(read_secret));
    // Stops before any sign-in is tried.
    if (!secret) throw AppError::sync("The application credential secret is missing. Edit the plan and enter it.");
    emit_run_phase(context, "Connecting");
    auto session = co_await sources::openstack_sign_in(source, std::move(*secret));
    co_return std::make_unique<OpenStackImageMaker>(context, std::move(session), std::move(staging));
}

// Exceptions from here, including the one for an unknown platform, are caught in run_image_step
// and become the failed record.
rt::awaitable<std::unique_ptr<ImageMaker>> connect_platform(const RunContext& context, const ImageSource& source,
                                                            const backup::RcloneEngine& engine, fs::path staging) {
    switch (source.platform) {
    case ImagePlatform::Kvm:
    case ImagePlatform::Lvm: co_return co_await connect_server(context, source, engine, std::move(staging));
    case ImagePlatform::Openstack: co_return co_await connect_openstack(context, source, std::move(staging));
    case ImagePlatform::Collector: co_return co_await connect_collector_maker(context, source, std::move(staging));
    default: throw AppError::sync("This version of Ambervault cannot back up this kind of server.");
    }
}

}  // namespace

// Picks the sets to delete: the oldest ones, after leaving the newest `keep`. Takes the text of a
// folder listing with one name per line, where the last line may lack its newline.
std::vector<std::string> image_runs_beyond_keep(std::string_view listing, std::uint32_t keep) {
    std::vector<std::string> names;
    while (!listing.empty()) {
        auto nl = listing.find('\n');
        auto line = listing.substr(0, nl);
        listing = nl == std::string_view::npos ? std::string_view() : listing.substr(nl + 1);
        if (line.ends_with('\r')) line.remove_suffix(1);
        while (line.ends_with('/')) line.remove_suffix(1);
        // Names that are not stamps are neither counted toward `keep` nor returned.
        if (backup::dump_timestamp_time(line)) names.emplace_back(line);
    }
    // The stamp's form sorts by time.
    std::sort(names.begin(), names.end());
    if (names.size() <= keep) return {};
    // The oldest are in front after sorting. With five sets and keep 2, the list is cut to its
    // first three, which are the ones to delete.
    names.resize(names.size() - keep);
    return names;
}

// Prepares in a fixed order: destination, staging folder, maker. Each failure returns a Failed
// record, and from the staging folder on it has to be removed again.
rt::awaitable<RunRecord> run_image_step(const RunContext& context, const ImageSource& source) {
    auto& service = context.service();
    const auto& target = context.destination;
    std::optional<std::string> failure;
    backup::RcloneEngine engine;
    std::optional<PlaceRemote> prepared;
    try {
        engine = backup::locate_rclone(service.data_dir());
        prepared = co_await place_remote(std::string(kDestinationRemote), *context.app, service, engine,
                                         target.destination, true);
    } catch (const std::exception& e) {
        failure = e.what();
    }
    if (failure) co_return run_record_with_message(context, RunStatus::Failed, std::move(*failure));
    ImageDestination destination;
    destination.path = prepared->path;
    destination.can_compare_checksums = prepared->can_compare_checksums;
    // A keep of 0 would let pruning delete the set just verified, so it counts as 1.
    destination.keep = std::max<std::uint32_t>(1, target.keep);
    destination.bandwidth_kib = target.bandwidth_kib;
    // Comes last, because `prepared` is moved from here and its path and checksum flag are read
    // above.
    destination.rclone = rclone_context_for(service, engine, std::move(*prepared), context.cancel_signal());

    // The staging folder starts empty and private (0700).
    const fs::path staging = staging_path(service.data_dir(), context.plan.id, target.id);
    try {
        co_await rt::run_blocking([&] { sources::reset_dump_folder(staging); });
    } catch (const std::exception& e) {
        failure = e.what();
    }
    if (failure) co_return run_record_with_message(context, RunStatus::Failed, std::move(*failure));
    // Taken from the run's start, so the sets of all machines in one run share the same folder
    // name.
    const std::string stamp = backup::dump_timestamp(context.started_at);

    std::unique_ptr<ImageMaker> maker;
    try {
        maker = co_await connect_platform(context, source, engine, staging);
    } catch (const std::exception& e) {
        failure = e.what();
    }
    // No maker exists, so there is no finish() to call; only the staging folder is left to remove.
    if (failure) {
        co_await rt::run_blocking([&] { remove_folder(staging); });
        co_return run_failure_record(context, std::move(*failure));
    }

    const auto server_remote = maker->server_remote();
    const auto entries = maker->entries(source);
    ImageTally tally;
    for (const auto& entry : entries) {
        // Leaves the loop but not the function, so the maker's finish() and the staging clean-up
        // still run after a cancel.
        if (context.cancelled()) break;
        ImageSet set = co_await maker->make(entry);
        if (set.location == ImageSet::Location::Failed) {
            // A failed set carries its error text in `path`.
            tally.failures.push_back(entry + ": " + set.path);
            continue;
        }
        // Added before the copy, so notes about making a set are kept even when copying it fails.
        tally.notes.insert(tally.notes.end(), set.notes.begin(), set.notes.end());
        co_await copy_image_set(context, destination, server_remote, set, entry, stamp, tally);
    }
    co_await maker->finish();
    co_await rt::run_blocking([&] { remove_folder(staging); });

    RunRecord record;
    // Tested before the failures, because a machine stopped in the middle of its copy is also in
    // the tally as "Cancelled.".
    if (context.cancelled()) {
        record = run_record_with_text(context, RunStatus::Cancelled, "Cancelled. Images already copied are kept.");
    } else if (!entries.empty() && tally.failures.size() >= entries.size()) {
        record = run_record_with_message(context, RunStatus::Failed, join(tally.failures, " "));
    } else {
        std::vector<std::string> lines{"Packed and copied " + std::to_string(entries.size() - tally.failures.size()) +
                                       " image set(s) (" + format_size(tally.bytes) + "). Verified."};
        lines.insert(lines.end(), tally.notes.begin(), tally.notes.end());
        if (tally.removed > 0)
            lines.push_back("Removed " + std::to_string(tally.removed) + " older run(s), keeping the newest " +
                            std::to_string(destination.keep) + " of each machine.");
        if (!tally.failures.empty()) lines.push_back("Not backed up: " + join(tally.failures, " "));
        record = run_record_with_message(context, tally.failures.empty() ? RunStatus::Completed : RunStatus::Warning,
                                         join(lines, " "));
    }
    // Set for each of the outcomes above, so a cancelled run also shows what it had copied and
    // verified.
    record.copied_files = tally.files;
    record.copied_bytes = tally.bytes;
    record.deleted_files = tally.removed;
    co_return record;
}

}  // namespace av::runs

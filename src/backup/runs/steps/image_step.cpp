#include "backup/runs/steps/image_step.hpp"

#include "backup/connections/saved_connections.hpp"
#include "backup/engines/log_line.hpp"
#include "backup/engines/markers.hpp"
#include "backup/engines/remotes.hpp"
#include "backup/plans/secret_names.hpp"
#include "backup/plans/service_tasks.hpp"
#include "backup/runs/engine/outcomes.hpp"
#include "backup/runs/engine/progress.hpp"
#include "backup/runs/steps/destination_copy.hpp"
#include "backup/runs/steps/image_collector.hpp"
#include "backup/runs/steps/place_remote.hpp"
#include "backup/runs/steps/staging.hpp"
#include "backup/sources/images/openstack.hpp"
#include "backup/sources/images/server_images.hpp"
#include "base/error.hpp"
#include "base/private_folder.hpp"
#include "base/text.hpp"
#include "platform/runtime/attempt.hpp"

#include <algorithm>
#include <filesystem>
#include <map>
#include <memory>
#include <set>
#include <utility>

namespace av::runs {
namespace fs = std::filesystem;
using namespace plans;
using sources::ImageSet;

namespace {

struct ImageTally {
    std::uint64_t files = 0;
    std::uint64_t bytes = 0;
    std::uint64_t removed = 0;
    std::uint64_t unfinished = 0;
    std::vector<std::string> notes;
    std::vector<std::string> warnings;
    std::vector<std::string> failures;
};

// Every set is kept until a newer one is verified, so at least one stays.
std::uint32_t sets_kept(const RunContext& context) { return std::max<std::uint32_t>(1, context.destination.keep); }

// An image set is copied under this name beside its run folder and takes the run stamp only once
// verified: a run that ended during its copy leaves a folder that is no set, counts toward no
// `keep`, and goes with the next verified copy of that machine.
constexpr std::string_view kUnfinished = ".unfinished";

bool is_unfinished_set(std::string_view name) {
    return name.ends_with(kUnfinished) && backup::run_stamp_time(name.substr(0, name.size() - kUnfinished.size()));
}

// One rclone command of the step: the failure's text as the user reads it, or nothing.
rt::awaitable<std::optional<std::string>> rclone_failure(backup::RcloneContext& rclone, std::vector<std::string> args,
                                                         std::string_view step) {
    auto ran = co_await rt::attempt_text<std::exception>(backup::run_rclone_for(rclone, std::move(args), std::nullopt));
    if (!ran) co_return ran.failure();
    if (ran->cancelled) co_return "Cancelled.";
    if (!ran->success) co_return backup::describe_engine_failure(*ran, step);
    co_return std::nullopt;
}

// The verified copy takes its run folder's name (a rename where the destination has one).
rt::awaitable<std::optional<std::string>> settle_copy(backup::RcloneContext& rclone, const std::string& copied,
                                                      const std::string& run_folder) {
    std::vector<std::string> args{"move", "--use-json-log", "--delete-empty-src-dirs", "--", copied, run_folder};
    co_return co_await rclone_failure(rclone, std::move(args), "Finishing the copy");
}

constexpr std::string_view kChecksumList = "SHA256SUMS";

// The file names of a checksum list in sha256sum's form ("<64 hex>  <name>", "*" for binary
// mode, a leading backslash where the name has a backslash or a line feed escaped).
std::vector<std::string> checksum_list_names(std::string_view list) {
    std::vector<std::string> names;
    LineReader reader(list);
    while (auto read = reader.next()) {
        std::string_view line = *read;
        const bool escaped = line.starts_with('\\');
        if (escaped) line.remove_prefix(1);
        if (line.size() < 67 || line[64] != ' ') continue;
        std::string name;
        for (std::size_t k = 66; k < line.size(); ++k) {
            if (escaped && line[k] == '\\' && k + 1 < line.size()) {
                name += line[++k] == 'n' ? '\n' : line[k];
                continue;
            }
            name += line[k];
        }
        names.push_back(std::move(name));
    }
    return names;
}

// The folders of a machine folder, each with the paths of the files below it.
using MachineListing = std::map<std::string, std::set<std::string>>;

MachineListing machine_listing(std::string_view listing) {
    MachineListing folders;
    LineReader reader(listing);
    while (auto line = reader.next()) {
        const auto slash = line->find('/');
        if (slash == 0 || slash == std::string_view::npos) continue;
        auto& files = folders[std::string(line->substr(0, slash))];
        if (!line->ends_with('/')) files.emplace(line->substr(slash + 1));
    }
    return folders;
}

enum class SetState { Whole, Broken, Unknown };

// A set is whole when its checksum list is there and so is every file the list names: a set whose
// move from its copy folder was cut short, or whose copy folder went before it was whole, is not.
rt::awaitable<SetState> set_state(DestinationEngine& destination, const std::string& folder,
                                  const std::set<std::string>& files) {
    if (!files.contains(std::string(kChecksumList))) co_return SetState::Broken;
    std::vector<std::string> args{"cat", "--use-json-log", "--",
                                  backup::format_location_message(folder, kChecksumList)};
    auto list = co_await rt::attempt_text<std::exception>(
        backup::run_rclone_for(destination.rclone, std::move(args), std::chrono::seconds(300)));
    if (!list || !list->success) co_return SetState::Unknown;
    for (const auto& name : checksum_list_names(list->stdout_bytes))
        if (!files.contains(name)) co_return SetState::Broken;
    co_return SetState::Whole;
}

// A set whose move was cut short takes the rest of its files from its copy folder; the copy folder
// of a set that never began its move is removed. The names of sets still waiting for their files.
rt::awaitable<std::set<std::string>> settle_unfinished(DestinationEngine& destination,
                                                       const std::string& machine_folder, MachineListing& folders,
                                                       const std::set<std::int64_t>& ours, ImageTally& tally) {
    std::set<std::string> waiting;
    for (auto it = folders.begin(); it != folders.end();) {
        const auto set = it->first.substr(0, it->first.size() - std::min(it->first.size(), kUnfinished.size()));
        if (!is_unfinished_set(it->first) || !ours.contains(*backup::run_stamp_time(set))) {
            ++it;
            continue;
        }
        const auto copy_folder = backup::format_location_message(machine_folder, it->first);
        if (auto twin = folders.find(set); twin != folders.end()) {
            if (co_await settle_copy(destination.rclone, copy_folder,
                                     backup::format_location_message(machine_folder, set)))
                waiting.insert(set);
            else
                twin->second.insert(it->second.begin(), it->second.end());
        } else if (co_await remove_at_destination(destination.rclone, "purge", copy_folder, std::chrono::seconds(3600),
                                                  kSetRemovalLog)) {
            ++tally.unfinished;
        }
        it = folders.erase(it);
    }
    co_return waiting;
}

// Once this run's set of the machine (`stamp`) is verified: the unfinished sets of earlier runs are
// finished or removed, and of the whole sets the newest `keep` stay; older ones go, and so do sets
// that are not whole. A set whose state cannot be read is left as it is and does not count, and
// so is a set of a run that is not one of the destination's own (`ours`).
rt::awaitable<void> prune_machine(const RunContext& context, DestinationEngine& destination,
                                  const std::string& machine_folder, const std::string& stamp,
                                  const std::set<std::int64_t>& ours, ImageTally& tally) {
    std::vector<std::string> args{"lsf", "-R", "--use-json-log", "--", machine_folder};
    auto listing = co_await rt::attempt_text<std::exception>(
        backup::run_rclone_for(destination.rclone, std::move(args), std::chrono::seconds(300)));
    if (!listing || !listing->success) co_return;
    auto folders = machine_listing(listing->stdout_bytes);
    const auto waiting = co_await settle_unfinished(destination, machine_folder, folders, ours, tally);
    auto stamps = image_runs_beyond_keep(listing->stdout_bytes, 0);
    std::uint32_t whole = 0;
    for (auto name = stamps.rbegin(); name != stamps.rend(); ++name) {
        if (waiting.contains(*name) || !folders.contains(*name) || !ours.contains(*backup::run_stamp_time(*name)))
            continue;
        const auto folder = backup::format_location_message(machine_folder, *name);
        // This run's set is whole and stays; beyond the newest whole sets kept, every set goes.
        auto state = SetState::Broken;
        if (*name == stamp) {
            ++whole;
            continue;
        }
        if (whole < sets_kept(context)) state = co_await set_state(destination, folder, folders[*name]);
        if (state == SetState::Whole && whole < sets_kept(context)) {
            ++whole;
            continue;
        }
        if (state == SetState::Unknown) continue;
        const bool beyond_keep = whole >= sets_kept(context);
        if (!co_await remove_at_destination(destination.rclone, "purge", folder, std::chrono::seconds(3600),
                                            kSetRemovalLog))
            continue;
        if (beyond_keep)
            ++tally.removed;
        else
            ++tally.unfinished;
    }
}

// The copy of one set into its run folder and the check of that copy; the failure's text, if any.
rt::awaitable<std::optional<std::string>> copy_and_check(const RunContext& context, backup::RcloneContext& rclone,
                                                         const std::string& source, const std::string& run_folder,
                                                         const std::string& folder, bool checksums,
                                                         std::uint64_t& copied) {
    auto copy = co_await rt::attempt_text<std::exception>(
        copy_into_destination(context, rclone, source, run_folder, "Copying " + folder));
    if (!copy) co_return copy.failure();
    if (copy->out.cancelled) co_return "Cancelled.";
    if (!copy->out.success) co_return backup::describe_engine_failure(copy->out, "Copying");
    copied = copy->copied;
    emit_run_phase(context, "Verifying");
    // A destination that cannot compare checksums (SMB, FTPS) is checked by size.
    auto check = one_way_check_args(source, run_folder, checksums);
    co_return co_await rclone_failure(rclone, std::move(check), "Verifying the copy");
}

// One machine's made set and where it goes: the machine's entry and its folder at the destination.
struct MadeSet {
    const ImageSet& set;
    const std::string& entry;
    const std::string& folder;
};

// Copies one made set into "<machine folder>/<stamp>.unfinished", checks the copy, names it
// "<stamp>" and prunes the machine's older sets; a failure goes into the tally under the
// machine's entry, and its clean-up touches only this run's folders of this machine.
rt::awaitable<void> copy_image_set(const RunContext& context, DestinationEngine& destination,
                                   const std::optional<backup::EngineRemote>& server_remote, const MadeSet& made,
                                   const std::string& stamp, const std::set<std::int64_t>& ours, ImageTally& tally) {
    const ImageSet& set = made.set;
    const auto machine_folder = backup::format_location_message(destination.path, made.folder);
    const auto run_folder = backup::format_location_message(machine_folder, stamp);
    const auto copy_folder = run_folder + std::string(kUnfinished);
    backup::RcloneContext rclone = destination.rclone;
    std::string source = set.path;
    if (set.location == ImageSet::Location::OnServer) {
        rclone.remote =
            backup::merge_remote_config(std::move(rclone.remote), server_remote.value_or(backup::EngineRemote{}));
        source = std::string(kSourceRemote) + ":" + set.path;
    }
    std::uint64_t copied = 0;
    auto failure = co_await copy_and_check(context, rclone, source, copy_folder, made.folder,
                                           destination.can_compare_checksums, copied);
    bool settling = false;
    if (!failure) {
        settling = true;
        failure = co_await settle_copy(destination.rclone, copy_folder, run_folder);
    }

    if (set.location == ImageSet::Location::Local) co_await rt::run_blocking([&] { remove_work_folder(set.path); });
    if (failure) {
        tally.failures.push_back(made.entry + ": " + *failure);
        // Only verified sets stay and count toward `keep`; the removal runs after a cancel too.
        backup::RcloneContext cleanup = destination.rclone;
        cleanup.cancel.reset();
        co_await remove_at_destination(cleanup, "purge", copy_folder, std::chrono::seconds(600), kSetRemovalLog);
        if (settling)
            co_await remove_at_destination(cleanup, "purge", run_folder, std::chrono::seconds(600), kSetRemovalLog);
        co_return;
    }
    tally.files += copied;
    tally.bytes += set.bytes;
    // Only after this run's set is proven at the destination may older ones go.
    co_await prune_machine(context, destination, machine_folder, stamp, ours, tally);
}

// The destination's kept runs lose those of which no set (whole or unfinished) is left in any
// machine folder.
rt::awaitable<void> forget_gone_runs(const RunContext& context, DestinationEngine& destination) {
    std::vector<std::string> args{"lsf",           "-R", "--dirs-only", "--max-depth", "2", "--use-json-log", "--",
                                  destination.path};
    auto listing = co_await rt::attempt_text<std::exception>(
        backup::run_rclone_for(destination.rclone, std::move(args), std::chrono::seconds(300)));
    if (!listing || !listing->success) co_return;
    std::set<std::int64_t> found;
    LineReader reader(listing->stdout_bytes);
    while (auto line = reader.next()) {
        // "<machine folder>/<set>/"
        std::string_view set = line->substr(std::min(line->size(), line->find('/') + 1));
        if (set.ends_with('/')) set.remove_suffix(1);
        if (set.ends_with(kUnfinished)) set.remove_suffix(kUnfinished.size());
        if (auto time = backup::run_stamp_time(set)) found.insert(*time);
    }
    co_await keep_found_runs(context, std::move(found));
}

// The server of a kvm or lvm source, reached over SSH: its sets are packed there (or, for a volume
// without qemu-img there, streamed into a local image) in one work folder removed at the end.
class ServerImageMaker final : public ImageMaker {
public:
    ServerImageMaker(const RunContext& context, const ImageSource& source, ssh::SshSession session,
                     backup::EngineRemote remote, fs::path staging)
        : context_(context), source_(source), session_(std::move(session)), remote_(std::move(remote)),
          staging_(std::move(staging)), leftovers_(staging_ / sources::kServerLeftoversFile),
          work_folder_(sources::server_run_folder(source.temp_dir, context.run_id)) {}

    rt::awaitable<rt::TextAttempt<ImageSet>> make(const std::string& machine, const std::string& folder) override {
        std::vector<std::string> notes;
        ssh::CancelCheck cancel = [this] { return context_.cancelled(); };
        sources::ImageProgress progress = [this](const std::string& label, std::uint64_t done, std::uint64_t total) {
            emit_run_amount(context_, label, done, total);
        };
        sources::ImageRunContext run{session_,
                                     work_folder_,
                                     context_.run_id,
                                     std::move(cancel),
                                     std::move(progress),
                                     notes,
                                     source_.snapshot_size,
                                     {},
                                     &leftovers_};
        auto made = co_await rt::attempt_text<std::exception>(pack(run, machine, folder));
        if (made) made->notes = std::move(notes);
        co_return made;
    }

    std::optional<backup::EngineRemote> server_remote() const override { return remote_; }

    rt::awaitable<void> finish() override {
        co_await sources::remove_server_run_folder(session_, work_folder_);
        co_await ssh::disconnect(std::move(session_));
    }

private:
    // The machine's set, packed on the server, or streamed into the staging folder where the
    // server cannot pack it. Throws with the user's text.
    rt::awaitable<ImageSet> pack(sources::ImageRunContext& run, const std::string& machine, const std::string& folder) {
        ImageSet set;
        std::optional<std::uint64_t> server_bytes;
        const fs::path local = staging_ / folder;
        if (source_.platform == ImagePlatform::Kvm) {
            server_bytes = co_await sources::back_up_kvm_machine(run, machine, folder);
        } else {
            co_await rt::run_blocking([&] { make_private_folder(local); });
            server_bytes = co_await sources::back_up_lvm_volume(run, machine, folder, local);
        }
        if (server_bytes) {
            set.location = ImageSet::Location::OnServer;
            set.path = work_folder_ + "/" + folder;
            set.bytes = *server_bytes;
        } else {
            set.location = ImageSet::Location::Local;
            set.path = local.string();
            std::error_code ec;
            auto size = fs::file_size(local / (folder + ".qcow2"), ec);
            set.bytes = ec ? 0 : size;
        }
        co_return set;
    }

    const RunContext& context_;
    const ImageSource& source_;
    ssh::SshSession session_;
    backup::EngineRemote remote_;
    fs::path staging_;
    // What the run has on the server, for its record should the program end during it.
    sources::ServerLeftovers leftovers_;
    std::string work_folder_;
};

rt::awaitable<std::unique_ptr<ImageMaker>> connect_server(const RunContext& context, const ImageSource& source,
                                                          const backup::RcloneEngine& engine, fs::path staging) {
    auto& service = context.service();
    const Connection connection = co_await connections::load_connection(service, source.connection_id);
    emit_run_phase(context, "Connecting");
    connections::ServerSession server = co_await connections::open_connection_session(service, connection, source.sudo);
    auto remote = co_await rt::undone_on_failure(
        backup::rclone_remote_for_connection(std::string(kSourceRemote), engine, connection.kind, server.secret),
        [&] { return ssh::disconnect(std::move(server.session)); });
    co_return std::make_unique<ServerImageMaker>(context, source, std::move(server.session), std::move(remote),
                                                 std::move(staging));
}

// The instances of an OpenStack cloud: each snapshot is downloaded into a local set below the
// staging folder; the temporary images in the cloud are deleted by the snapshot itself.
class OpenStackImageMaker final : public ImageMaker {
public:
    OpenStackImageMaker(const RunContext& context, sources::OpenStackSession session, fs::path staging)
        : context_(context), session_(std::move(session)), staging_(std::move(staging)) {}

    rt::awaitable<rt::TextAttempt<ImageSet>> make(const std::string& machine, const std::string&) override {
        sources::ImageProgress progress = [this](const std::string& label, std::uint64_t done, std::uint64_t total) {
            emit_run_amount(context_, label, done, total);
        };
        auto cancelled = [this] { return context_.cancelled(); };
        co_return co_await rt::attempt_text<std::exception>(sources::snapshot_openstack_instance(
            session_, machine, staging_, context_.started_at, std::move(progress), std::move(cancelled)));
    }

private:
    const RunContext& context_;
    sources::OpenStackSession session_;
    fs::path staging_;
};

rt::awaitable<std::unique_ptr<ImageMaker>> connect_openstack(const RunContext& context, const ImageSource& source,
                                                             fs::path staging) {
    std::optional<std::string> secret =
        co_await plans::read_secret(context.service(), plans::source_secret_name(context.plan.id));
    if (!secret) throw AppError::sync("The application credential secret is missing. Edit the plan and enter it.");
    emit_run_phase(context, "Connecting");
    auto session = co_await sources::openstack_sign_in(source, std::move(*secret));
    co_return std::make_unique<OpenStackImageMaker>(context, std::move(session), std::move(staging));
}

rt::awaitable<std::unique_ptr<ImageMaker>> connect_platform(const RunContext& context, const ImageSource& source,
                                                            const backup::RcloneEngine& engine, fs::path staging) {
    switch (source.platform) {
    case ImagePlatform::Kvm:
    case ImagePlatform::Lvm: co_return co_await connect_server(context, source, engine, std::move(staging));
    case ImagePlatform::Openstack: co_return co_await connect_openstack(context, source, std::move(staging));
    case ImagePlatform::Collector: co_return co_await connect_collector_maker(context, source, std::move(staging));
    }
    throw AppError::sync("This version of Ambervault cannot back up this kind of server.");
}

}  // namespace

std::vector<std::string> image_runs_beyond_keep(std::string_view listing, std::uint32_t keep) {
    std::vector<std::string> names;
    for (auto& name : backup::parse_lsf_folders(listing))
        if (backup::run_stamp_time(name)) names.push_back(std::move(name));
    // The stamp's form sorts by time.
    std::sort(names.begin(), names.end());
    if (names.size() <= keep) return {};
    names.resize(names.size() - keep);
    return names;
}

rt::awaitable<RunRecord> run_image_step(const RunContext& context, const ImageSource& source) {
    auto& service = context.service();

    // 1. The destination, an empty private (0700) staging folder and the platform.
    auto opened = co_await rt::attempt_text<std::exception>(open_destination(context));
    if (!opened) co_return run_record_with_message(context, RunStatus::Failed, opened.failure());
    auto& destination = *opened;
    const fs::path staging = staging_path(service.data_dir(), context.plan.id, context.destination.id);
    auto reset =
        co_await rt::attempt_text<std::exception>(rt::run_blocking([&] { make_empty_private_folder(staging); }));
    if (!reset) co_return run_record_with_message(context, RunStatus::Failed, reset.failure());
    auto maker = co_await rt::attempt_text<std::exception>(
        connect_platform(context, source, destination.rclone.engine, staging));
    if (!maker) {
        co_await rt::run_blocking([&] { remove_work_folder(staging); });
        co_return run_failure_record(context, maker.failure());
    }

    // 2. Each machine's set, copied, checked and pruned in turn; then the clean-up.
    const std::string stamp = backup::run_stamp(context.started_at);
    const auto server_remote = (*maker)->server_remote();
    const auto entries = sources::unique_entries((*maker)->entries(source));
    // Each entry has a folder of its own, kept from run to run, so no machine's set overwrites or
    // removes another's.
    const auto folders = sources::distinct_machine_folders(entries, remembered_entry_folders(context));
    plans::EntryFolders given;
    for (std::size_t k = 0; k < entries.size(); ++k) given.emplace(entries[k], folders[k]);
    co_await remember_entry_folders(context, std::move(given));
    const auto ours = co_await claim_kept_runs(context);
    ImageTally tally;
    for (std::size_t k = 0; k < entries.size(); ++k) {
        const auto& entry = entries[k];
        if (context.cancelled()) break;
        auto set = co_await (*maker)->make(entry, folders[k]);
        if (!set) {
            tally.failures.push_back(entry + ": " + set.failure());
            continue;
        }
        tally.notes.insert(tally.notes.end(), set->notes.begin(), set->notes.end());
        tally.warnings.insert(tally.warnings.end(), set->warnings.begin(), set->warnings.end());
        const MadeSet made{*set, entry, folders[k]};
        co_await copy_image_set(context, destination, server_remote, made, stamp, ours, tally);
    }
    co_await (*maker)->finish();
    co_await forget_gone_runs(context, destination);
    co_await rt::run_blocking([&] { remove_work_folder(staging); });

    // 3. The record: failed only when no machine was backed up.
    RunRecord record;
    if (context.cancelled()) {
        record = run_record_with_text(context, RunStatus::Cancelled, "Cancelled. Images already copied are kept.");
    } else if (!entries.empty() && tally.failures.size() >= entries.size()) {
        record = run_record_with_message(context, RunStatus::Failed, join(tally.failures, " "));
    } else {
        record = run_record_with_text(context, RunStatus::Completed, "");
        RunOutcome outcome;
        outcome.note("Packed and copied " + std::to_string(entries.size() - tally.failures.size()) + " image set(s) (" +
                     format_size(tally.bytes) + "). Verified.");
        for (auto& note : tally.notes) outcome.note(std::move(note));
        if (tally.unfinished > 0)
            outcome.note("Removed " + std::to_string(tally.unfinished) +
                         " unfinished image set(s) that ended runs left.");
        if (tally.removed > 0)
            outcome.note("Removed " + std::to_string(tally.removed) + " older run(s), keeping the newest " +
                         std::to_string(sets_kept(context)) + " of each machine.");
        if (!tally.failures.empty()) outcome.warn("Not backed up: " + join(tally.failures, " "));
        for (auto& warning : tally.warnings) outcome.warn(std::move(warning));
        outcome.fill(record);
    }
    record.copied_files = tally.files;
    record.copied_bytes = tally.bytes;
    record.deleted_files = tally.removed;
    co_return record;
}

}  // namespace av::runs

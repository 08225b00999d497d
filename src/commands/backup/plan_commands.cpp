// Plans (list, save, enable, delete), run history and the reporting settings.
#include "base/clock.hpp"
#include "commands/backup/backup_commands.hpp"
#include "commands/backup/common.hpp"

#include "app/app.hpp"
#include "app/dispatcher.hpp"
#include "backup/connections/saved_connections.hpp"
#include "backup/plans/machine_reports.hpp"
#include "backup/plans/operations.hpp"
#include "backup/plans/validation.hpp"
#include "backup/runs/steps/place_remote.hpp"
#include "backup/runs/steps/staging.hpp"
#include "backup/sources/images/server_images.hpp"
#include "base/error.hpp"
#include "base/private_folder.hpp"
#include "base/text.hpp"
#include "credentials/manager.hpp"

#include <filesystem>
#include <system_error>

namespace av::backup_commands {
namespace {

namespace fs = std::filesystem;
using plans::SyncData;
using plans::SyncStore;

// Works on a copy of the plans, because the loop below awaits secret look-ups and the stored list
// could change meanwhile. The live parts are added to that copy: the runs in progress and whether
// a source secret is kept. The page learns only yes or no about the secret.
rt::awaitable<Json> list_jobs_command(App& app, CommandArgs) {
    auto& runs = backup_runs_of(app);
    auto& service = runs.service();
    auto jobs = co_await read_store(service, [](const SyncData& data) { return data.jobs; });
    Json out = Json::array();
    for (const auto& job : jobs) {
        Json view = plans::to_json(job);
        Json running = Json::array();
        // Asked for each plan after the copy was taken, so a run that began in between still shows
        // up.
        for (const auto& run : runs.running().runs_of_plan(job.id)) running.push_back(runs::to_json(run));
        view["running"] = std::move(running);
        bool has_source_secret = false;
        // A source that keeps no secret answers false without a look-up.
        if (keeps_source_secret(job.spec.source))
            has_source_secret = co_await has_secret(service, source_secret_name(job.id));
        view["has_source_secret"] = has_source_secret;
        out.push_back(std::move(view));
    }
    co_return out;
}

// One place of a plan being saved: a local folder must exist; a connection must still be there
// and fit the use; a storage profile must still exist and be usable.
rt::awaitable<void> validate_plan_place(App& app, plans::SyncService& service, plans::Place place, bool destination,
                                        bool encrypted) {
    if (auto* local = std::get_if<plans::LocalFolder>(&place)) {
        // The error_code form keeps a failed look-up from throwing, so an unreadable path and a
        // missing folder end in the same message for the user.
        std::error_code ec;
        auto status = fs::status(local->path, ec);
        if (ec || !fs::exists(status))
            throw AppError::sync("Folder " + local->path + " does not exist on this computer.");
        if (!fs::is_directory(status)) throw AppError::sync(local->path + " is not a folder.");
        co_return;
    }
    if (auto* folder = std::get_if<plans::ConnectionFolder>(&place)) {
        // Loading is itself the check that the connection exists. The checks after it look only at
        // its kind, and a source passes destination as false, so it may be of a kind that cannot
        // be written to.
        const auto connection = co_await connections::load_connection(service, folder->connection_id);
        if (destination) runs::check_connection_writable(connection.kind);
        if (encrypted) runs::check_connection_takes_encrypted(connection.kind);
        co_return;
    }
    const auto& storage = std::get<plans::AmbrelPlace>(place);
    auto profile = co_await runs::resolve_backup_profile(app, storage.profile_id);
    check_profile_endpoint(profile);
}

// All checks come before the write, so a refused plan leaves the stored one as it was. The secret
// is stored last because its name is built from the saved plan's id, which a new plan does not
// have before the save.
rt::awaitable<Json> save_job_command(App& app, CommandArgs args) {
    auto id = args.optional<std::string>("id");
    auto spec = args.required_with("spec", plans::read_record<plans::JobSpec>);
    auto source_secret = args.optional<std::string>("sourceSecret");
    auto& runs = backup_runs_of(app);
    auto& service = runs.service();

    // Ids are assigned before validation, so that the validation and the clash check below see the
    // targets with their ids.
    plans::assign_target_ids(spec);
    plans::validate_job_spec(spec);
    if (auto place = plans::source_folder_place(spec.source))
        co_await validate_plan_place(app, service, *place, false, false);
    if (auto* image = std::get_if<plans::ImageSource>(&spec.source)) {
        // Each look-up refuses an id the store does not hold.
        if (image->platform == plans::ImagePlatform::Collector) {
            [[maybe_unused]] const auto collector = co_await connections::load_collector(service, image->collector_id);
        } else if (image->platform != plans::ImagePlatform::Openstack) {
            // Reached for platforms other than Collector and Openstack; an Openstack image passes
            // through without a look-up here.
            const auto connection = co_await connections::load_connection(service, image->connection_id);
            sources::server_sign_in(connection);
        }
    }
    // Taken now because spec is moved away into the save step below.
    const bool database_source = std::holds_alternative<plans::DatabaseSource>(spec.source);
    // The first clash or unusable place ends the command. Local destinations skip
    // validate_plan_place, so its demand that the folder exists right now is made of sources only.
    for (const auto& target : spec.targets) {
        auto clash = co_await read_store(
            service, [&](const SyncData& data) { return runs::repository_clash_text(data, target, database_source); });
        if (clash) throw AppError::sync(*clash);
        if (!std::holds_alternative<plans::LocalFolder>(target.destination))
            co_await validate_plan_place(app, service, target.destination, true,
                                         target.engine == plans::Engine::Encrypted);
    }
    // An empty password counts as not given. Saving a form with a blank password field therefore
    // keeps the stored secret instead of overwriting it with nothing.
    if (source_secret && source_secret->empty()) source_secret.reset();
    // The limit counts bytes: 4096 pass and 4097 are refused, so a password with accented letters
    // reaches it with fewer characters.
    if (source_secret && source_secret->size() > 4096) throw AppError::sync("The password is too long.");

    const auto now = unix_now_secs();
    // From here on spec is empty, and later code must read saved.spec. The lambda is mutable
    // because it moves its own copy on into the store, so it can do its work only once.
    auto save = [id, spec = std::move(spec), now](SyncStore& store) mutable {
        return plans::store_save_job(store, id, std::move(spec), now);
    };
    // The "is it running" check and the save are one section under the store lock.
    // Two statements: g++ 12 mishandles a co_await in each branch of a conditional expression.
    plans::SyncJob saved;
    if (id) {
        std::string refusal = "Wait for the current run to finish before editing this plan.";
        saved = co_await runs.with_store_unless_running_async(*id, std::move(refusal), std::move(save));
    } else {
        // A new plan has no id yet and so no run to wait for, which is why it takes the plain
        // store call.
        saved = co_await service.with_store_async(std::move(save));
    }

    // Decided by the source as saved. A plan changed from a source with a secret to one without
    // loses the old secret here, while one that still keeps a secret but got no new password is
    // left alone.
    if (keeps_source_secret(saved.spec.source)) {
        if (source_secret) co_await store_secret(service, source_secret_name(saved.id), *source_secret);
    } else {
        co_await delete_secret_quietly(service, source_secret_name(saved.id));
    }
    runs::emit_sync_changed(app);
    co_return plans::to_json(saved);
}

// Unlike saving and deleting, this does not ask for the plan to be idle, and nothing here cancels
// a run in progress. The lambda can hold references because id and enabled live in the coroutine's
// frame across the await.
rt::awaitable<Json> set_job_enabled_command(App& app, CommandArgs args) {
    auto id = args.required<std::string>("id");
    auto enabled = args.required<bool>("enabled");
    co_await sync_service(app).with_store_async(
        [&](SyncStore& store) { plans::store_set_job_enabled(store, id, enabled); });
    runs::emit_sync_changed(app);
    co_return Json();
}

// The plan leaves the store first, under the same lock as the running check. If that step is
// refused, its secret and staging folder are still there for the active run.
rt::awaitable<Json> delete_job_command(App& app, CommandArgs args) {
    auto id = args.required<std::string>("id");
    auto& runs = backup_runs_of(app);
    auto& service = runs.service();
    auto remove = [id](SyncStore& store) { plans::store_delete_job(store, id); };
    co_await runs.with_store_unless_running_async(id, "Cancel the current run before deleting this plan.",
                                                  std::move(remove));
    co_await delete_secret_quietly(service, source_secret_name(id));
    auto staging = runs::plan_staging_path(service.data_dir(), id);
    // Removing a folder tree is slow disk work, so it goes to a blocking thread. The reference to
    // staging holds because the command waits for the removal to end.
    co_await rt::run_blocking([&staging] { remove_work_folder(staging); });
    runs::emit_sync_changed(app);
    co_return Json();
}

// A missing jobId is handed on as an empty optional, so history_newest_first decides what is
// listed then; it also sets the order, which the loop keeps.
rt::awaitable<Json> list_history_command(App& app, CommandArgs args) {
    auto job_id = args.optional<std::string>("jobId");
    auto records = co_await read_store(sync_service(app),
                                       [&](const SyncData& data) { return plans::history_newest_first(data, job_id); });
    Json out = Json::array();
    for (const auto& r : records) out.push_back(plans::to_json(r));
    co_return out;
}

// Leaving out the place skips the folder checks and passes the empty choice on to the store.
// Publishing and listing reports both look at that stored place first.
rt::awaitable<Json> save_reporting_command(App& app, CommandArgs args) {
    auto place = args.optional_with("place", plans::read_record<plans::AmbrelPlace>);
    auto machine_name = args.required<std::string>("machineName");
    // An empty prefix means the top of the bucket. Any other must end with a slash because
    // "machines/" is later appended directly: "reports/" gives "reports/machines/", but "reports"
    // would give "reportsmachines/".
    if (place && (place->profile_id.empty() || place->bucket.empty() ||
                  (!place->prefix.empty() && !place->prefix.ends_with('/'))))
        throw AppError::sync("Choose a bucket and folder for the reports.");
    // Trimmed before the length test, so surrounding spaces do not count towards the 300 and are
    // not stored.
    auto name = std::string(trim_white_space(machine_name));
    if (name.size() > 300 || contains_control_character(name))
        throw AppError::sync("Computer name: use at most 300 characters on one line.");
    auto saved = co_await sync_service(app).with_store_async(
        [&](SyncStore& store) { return plans::store_save_reporting(store, place, name); });
    runs::emit_sync_changed(app);
    co_return plans::to_json(saved);
}

rt::awaitable<Json> get_settings_command(App& app, CommandArgs) {
    auto reporting = co_await read_store(sync_service(app), [](const SyncData& data) { return data.reporting; });
    co_return Json{{"reporting", plans::to_json(reporting)}, {"host_name", plans::system_host_name()}};
}

}  // namespace

// The strings are the names by which callers reach the commands, so changing one means changing
// its callers too.
void register_plan_commands(CommandRegistry& registry) {
    registry.add_async("sync_list_jobs", list_jobs_command);
    registry.add_async("sync_save_job", save_job_command);
    registry.add_async("sync_set_job_enabled", set_job_enabled_command);
    registry.add_async("sync_delete_job", delete_job_command);
    registry.add_async("sync_list_history", list_history_command);
    registry.add_async("backup_save_reporting", save_reporting_command);
    registry.add_async("backup_get_settings", get_settings_command);
}

}  // namespace av::backup_commands

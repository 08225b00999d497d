// Starting, approving and cancelling runs, and the restore of a bucket folder.
#include "commands/backup/backup_commands.hpp"
#include "commands/backup/common.hpp"

#include "app/app.hpp"
#include "app/dispatcher.hpp"
#include "backup/engines/rclone.hpp"
#include "backup/plans/keys.hpp"
#include "backup/plans/validation.hpp"
#include "backup/runs/place_remote.hpp"
#include "backup/runs/restore_tasks.hpp"
#include "backup/runs/run_start.hpp"
#include "base/error.hpp"
#include "base/ids.hpp"
#include "platform/s3/dates.hpp"

#include <filesystem>
#include <system_error>

namespace av::backup_commands {
namespace {

rt::awaitable<Json> run_job_command(App& app, CommandArgs args) {
    auto id = args.required<std::string>("id");
    auto target_id = args.optional<std::string>("targetId");
    auto started = co_await runs::start_plan_run(app, std::move(id), std::move(target_id), plans::RunTrigger::Manual);
    Json out = Json::array();
    for (auto& run_id : started) out.push_back(std::move(run_id));
    co_return out;
}

rt::awaitable<Json> approve_blocked_command(App& app, CommandArgs args) {
    auto id = args.required<std::string>("id");
    auto target_id = args.required<std::string>("targetId");
    co_return Json(
        co_await runs::start_destination_run(app, std::move(id), std::move(target_id), plans::RunTrigger::Approved));
}

Json cancel_run_command(App& app, const CommandArgs& args) {
    runs::sync_cancel_run(backup_runs_of(app), args.required<std::string>("id"));
    return Json();
}

struct RestoreRequest {
    std::string profile_id;
    std::string bucket;
    std::string prefix;
    std::optional<std::string> at;
    plans::Place target;
};

RestoreRequest read_restore_request(const Json& value) {
    if (!value.is_object()) throw_invalid_type(value, "struct RestoreRequest");
    auto required = [&](const char* key) -> const Json& {
        auto it = value.find(key);
        if (it == value.end()) throw DecodeFailure{"missing field `" + std::string(key) + "`"};
        return *it;
    };
    RestoreRequest r;
    r.profile_id = decode_value<std::string>(required("profile_id"));
    r.bucket = decode_value<std::string>(required("bucket"));
    if (auto it = value.find("prefix"); it != value.end()) r.prefix = decode_value<std::string>(*it);
    if (auto it = value.find("at"); it != value.end() && !it->is_null()) r.at = decode_value<std::string>(*it);
    r.target = plans::read_record<plans::Place>(required("target"));
    return r;
}

rt::awaitable<Json> restore_command(App& app, CommandArgs args) {
    auto request = args.required_with("request", read_restore_request);
    if (request.bucket.empty() || (!request.prefix.empty() && !request.prefix.ends_with('/')))
        throw AppError::sync("Choose a bucket and folder to restore.");
    std::optional<std::string> at;
    if (request.at) {
        auto parsed = s3::detail::parse_iso8601(*request.at);
        if (!parsed) throw AppError::sync("Choose a valid date and time.");
        at = plans::format_unix_time(
            std::chrono::duration_cast<std::chrono::seconds>(parsed->time_since_epoch()).count());
    }
    if (auto* local = std::get_if<plans::LocalFolder>(&request.target)) {
        std::error_code ec;
        // A relative path would depend on this process's folder and could read as an engine option.
        if (!local->path.starts_with('/') || !std::filesystem::is_directory(local->path, ec))
            throw AppError::sync("Folder " + local->path +
                                 " is not available. Connect the drive or choose another folder.");
    }
    plans::Place source = plans::AmbrelPlace{request.profile_id, request.bucket, request.prefix};
    if (plans::same_location(source, request.target) || plans::same_location(request.target, source))
        throw AppError::sync("Restore into another folder than the one restored.");

    auto& runs = backup_runs_of(app);
    auto& service = runs.service();
    auto engine = backup::locate_rclone(service.data_dir());
    auto from = co_await runs::place_remote(std::string(runs::kSourceRemote), app, service, engine, source, false);
    auto to =
        co_await runs::place_remote(std::string(runs::kDestinationRemote), app, service, engine, request.target, true);

    backup::RcloneRestore job;
    job.run_id = new_uuid_v4();
    job.name = "Restore " + request.bucket + "/" + request.prefix + (at ? " at " + *at : std::string());
    job.source = from.path;
    job.destination = to.path;
    job.version_at = at;
    runs::PlaceRemote both = std::move(to);
    both.remote = backup::merge_remote_config(std::move(from.remote), std::move(both.remote));

    auto cancel = runs::register_restore(runs, job.run_id);
    auto run_id = job.run_id;
    runs::RestoreTask task;
    task.app = &app;
    task.runs = runs::backup_runs(app);
    task.engine = runs::rclone_context_for(service, engine, std::move(both), std::nullopt);
    task.job = std::move(job);
    task.cancel = std::move(cancel);
    runs::spawn_restore_files_task(std::move(task));
    co_return Json(run_id);
}

}  // namespace

void register_run_commands(CommandRegistry& registry) {
    registry.add_async("sync_run_job", run_job_command);
    registry.add_async("sync_approve_blocked", approve_blocked_command);
    registry.add_sync("sync_cancel_run", cancel_run_command);
    registry.add_async("sync_restore", restore_command);
}

}  // namespace av::backup_commands

// Starting, approving and cancelling runs, and the restore of a bucket folder.
#include "commands/backup/backup_commands.hpp"
#include "commands/backup/common.hpp"

#include "app/app.hpp"
#include "app/dispatcher.hpp"
#include "backup/plans/keys.hpp"
#include "backup/plans/validation.hpp"
#include "backup/runs/engine/run_start.hpp"
#include "backup/runs/restores/restore_tasks.hpp"
#include "base/error.hpp"

namespace av::backup_commands {
namespace {

// The answer is a list of run ids even when targetId names one destination, because a plan can
// start several runs at once.
rt::awaitable<Json> run_job_command(App& app, CommandArgs args) {
    auto id = args.required<std::string>("id");
    auto target_id = args.optional<std::string>("targetId");
    auto started = co_await runs::start_plan_run(app, std::move(id), std::move(target_id), plans::RunTrigger::Manual);
    Json out = Json::array();
    for (auto& run_id : started) out.push_back(std::move(run_id));
    co_return out;
}

// Here targetId is required, so one approval covers one destination and not the whole plan. The
// Approved trigger is what sets the run apart from one started by run_job_command.
rt::awaitable<Json> approve_blocked_command(App& app, CommandArgs args) {
    auto id = args.required<std::string>("id");
    auto target_id = args.required<std::string>("targetId");
    co_return Json(
        co_await runs::start_destination_run(app, std::move(id), std::move(target_id), plans::RunTrigger::Approved));
}

// A plain function, not a coroutine, so it cannot co_await the end of the run; the null answer
// says only that the cancel call returned.
Json cancel_run_command(App& app, const CommandArgs& args) {
    runs::sync_cancel_run(backup_runs_of(app), args.required<std::string>("id"));
    return Json();
}

runs::BucketRestore read_restore_request(const Json& value) {
    if (!value.is_object()) throw_invalid_type(value, "struct RestoreRequest");
    // Returns a reference into value, which saves a copy and holds only while value lives. The
    // explicit return type is needed, since a deduced one would copy.
    auto required = [&](const char* key) -> const Json& {
        auto it = value.find(key);
        if (it == value.end()) throw DecodeFailure{"missing field `" + std::string(key) + "`"};
        return *it;
    };
    runs::BucketRestore r;
    r.profile_id = decode_value<std::string>(required("profile_id"));
    r.bucket = decode_value<std::string>(required("bucket"));
    // A null prefix still goes to the string decoder, whereas a null "at" counts as absent; leave
    // the prefix out to get the default.
    if (auto it = value.find("prefix"); it != value.end()) r.prefix = decode_value<std::string>(*it);
    if (auto it = value.find("at"); it != value.end() && !it->is_null()) r.at = decode_value<std::string>(*it);
    r.target = plans::read_record<plans::Place>(required("target"));
    return r;
}

rt::awaitable<Json> restore_command(App& app, CommandArgs args) {
    co_return Json(co_await runs::start_bucket_restore(app, args.required_with("request", read_restore_request)));
}

}  // namespace

void register_run_commands(CommandRegistry& registry) {
    registry.add_async("sync_run_job", run_job_command);
    registry.add_async("sync_approve_blocked", approve_blocked_command);
    registry.add_sync("sync_cancel_run", cancel_run_command);
    registry.add_async("sync_restore", restore_command);
}

}  // namespace av::backup_commands

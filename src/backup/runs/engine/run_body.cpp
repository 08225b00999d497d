#include "backup/runs/engine/run_task.hpp"

#include "app/app.hpp"
#include "backup/engines/rclone.hpp"
#include "backup/plans/pre_run.hpp"
#include "backup/plans/validation.hpp"
#include "backup/runs/engine/destination_clash.hpp"
#include "backup/runs/engine/outcomes.hpp"
#include "backup/runs/engine/progress.hpp"
#include "backup/runs/steps/dump_step.hpp"
#include "backup/runs/steps/encrypted_backups.hpp"
#include "backup/runs/steps/folder_copy.hpp"
#include "backup/runs/steps/image_step.hpp"
#include "backup/runs/steps/place_remote.hpp"
#include "base/text.hpp"

namespace av::runs {
using namespace plans;

namespace {

rt::awaitable<void> wait_for_cancel(backup::CancelSignal signal) { co_await signal.wait(); }

}  // namespace

rt::awaitable<RunRecord> run_destination_body(const RunContext& context) {
    const auto& spec = context.plan.spec;

    // 1. The command to run first.
    if (!trim_white_space(spec.before_command).empty()) {
        emit_run_phase(context, "Preparing");
        auto stop =
            co_await run_before_command(spec.before_command, spec.source, wait_for_cancel(context.cancel_signal()));
        if (stop) co_return run_record_with_message(context, stop->status, std::move(stop->message));
    }

    // 2. A local destination on a drive that is not there is skipped, not failed.
    if (const auto* local = std::get_if<LocalFolder>(&context.destination.destination))
        if (auto missing = check_folder_available(local->path))
            co_return run_record_with_message(context, RunStatus::Skipped, std::move(*missing));

    // 3. Never write one kind of data into the folder of an encrypted backup of another kind, nor
    // dumps or images into a folder that another database or image plan prunes.
    if (auto refusal = co_await destination_clash(context))
        co_return run_record_with_message(context, RunStatus::Failed, std::move(*refusal));

    // 4. The step of the source kind.
    if (const auto* db = std::get_if<DatabaseSource>(&spec.source))
        co_return co_await run_database_destination(context, *db);
    if (const auto* image = std::get_if<ImageSource>(&spec.source)) co_return co_await run_image_step(context, *image);
    if (const auto* local = std::get_if<LocalFolder>(&spec.source);
        local && context.destination.engine == Engine::Encrypted) {
        if (auto missing = check_folder_available(local->path))
            co_return run_record_with_message(context, RunStatus::Skipped, std::move(*missing));
        co_return co_await run_encrypted_destination(local->path, context, false);
    }
    co_return co_await run_folder_copy(context);
}

}  // namespace av::runs

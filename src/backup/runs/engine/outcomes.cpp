/*
 * Builds run records from a run's context and gathers a step's status and notes until they go into
 * a record. The text form passes on to the message form, and so do failures, so one place sets the
 * destination id and the end time. An outcome's `fill` replaces status and message alone; ids and
 * times stay as the record has them.
 */
#include "backup/runs/engine/outcomes.hpp"

#include "backup/runs/engine/run_state.hpp"

#include <algorithm>

namespace av::runs {

plans::RunRecord run_record_with_text(const RunContext& context, plans::RunStatus status, const std::string& text) {
    return run_record_with_message(context, status, text);
}

plans::RunRecord run_record_with_message(const RunContext& context, plans::RunStatus status, std::string message) {
    auto r = new_run_record(context.run_id, context.plan.id, context.plan.spec.name, context.trigger,
                            context.started_at, status, std::move(message));
    r.target_id = context.destination.id;
    // A clock set back during the run never gives an end before the start.
    if (r.finished_at) r.finished_at = std::max(context.runs->now(), r.started_at);
    return r;
}

plans::RunRecord run_failure_record(const RunContext& context, std::string error_text) {
    // The cancel handle is asked before the error text is used, so an error that arrives after a
    // cancel is dropped.
    if (context.cancelled()) return run_record_with_text(context, plans::RunStatus::Cancelled, "Cancelled.");
    return run_record_with_message(context, plans::RunStatus::Failed, std::move(error_text));
}

void RunOutcome::warn(std::string text) {
    if (status_ == plans::RunStatus::Completed) status_ = plans::RunStatus::Warning;
    note(std::move(text));
}

void RunOutcome::end(plans::RunStatus status, std::string text) {
    status_ = status;
    note(std::move(text));
}

void RunOutcome::fill(plans::RunRecord& record) const {
    record.status = status_;
    record.message = message();
}

}  // namespace av::runs

// How the run engine fills run records: the forms bound to a running run over the plan model's
// `new_run_record`, with the times of the run state's clock, and the outcome a step builds up.
// A step that fails with an error builds its record with `run_failure_record`, so that a failure
// caused by a cancel reads "Cancelled." and not as an error.
#pragma once
#include "backup/plans/records.hpp"
#include "backup/runs/engine/run_context.hpp"
#include "base/text.hpp"

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace av::runs {

using plans::new_run_record;

// The run's id, plan id, plan name, trigger, started_at and destination id; finished now by the
// run state's clock, never before the start.
plans::RunRecord run_record_with_text(const RunContext& context, plans::RunStatus status, const std::string& text);
plans::RunRecord run_record_with_message(const RunContext& context, plans::RunStatus status, std::string message);

// cancelled "Cancelled." when the run's cancel handle is set, else failed with the text.
plans::RunRecord run_failure_record(const RunContext& context, std::string error_text);

// What a step has to say as it goes: a status and the notes of its message. A warning never
// improves a status: it turns completed into warning and leaves any other status as it is.
//
//   RunOutcome outcome;
//   outcome.note("Copied 3 files.");
//   if (!verified) outcome.warn("Could not verify the copy: " + failure);
//   outcome.fill(record);  // record.status and record.message
class RunOutcome {
public:
    explicit RunOutcome(plans::RunStatus status = plans::RunStatus::Completed) : status_(status) {}

    void note(std::string text) { notes_.push_back(std::move(text)); }
    void warn(std::string text);
    // A status that ends the step (blocked, failed, cancelled) with its note.
    void end(plans::RunStatus status, std::string text);

    plans::RunStatus status() const { return status_; }
    std::string message() const { return join(notes_, " "); }
    void fill(plans::RunRecord& record) const;

private:
    plans::RunStatus status_;
    std::vector<std::string> notes_;
};

}  // namespace av::runs

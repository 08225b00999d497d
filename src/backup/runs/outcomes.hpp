// How the run engine fills run records: the forms bound to a running run over the plan model's
// `new_run_record`.
// A step that fails with an error builds its record with `run_failure_record`, so that a failure
// caused by a cancel reads "Cancelled." and not as an error.
#pragma once
#include "backup/plans/records.hpp"
#include "backup/runs/run_context.hpp"

#include <cstdint>
#include <optional>
#include <string>

namespace av::runs {

using plans::new_run_record;

// The run's id, plan id, plan name, trigger, started_at and destination id.
plans::RunRecord run_record_with_text(const RunContext& context, plans::RunStatus status, const std::string& text);
plans::RunRecord run_record_with_message(const RunContext& context, plans::RunStatus status, std::string message);

// cancelled "Cancelled." when the run's cancel handle is set, else failed with the text.
plans::RunRecord run_failure_record(const RunContext& context, std::string error_text);

}  // namespace av::runs

// The change check before a folder copy writes: a dry run of the very same transfer, a look at
// the first bytes of a few files about to be written, and the change guard's verdict. A blocked
// run stops here with nothing written, unless it is the approved continuation of a blocked run and
// its changes stay within the ones approved.
#pragma once
#include "backup/engines/log_line.hpp"
#include "backup/plans/change_guard.hpp"
#include "backup/runs/steps/copy_tally.hpp"

#include <string>
#include <variant>
#include <vector>

namespace av::runs {

struct CheckedChanges {
    backup::PlannedChanges planned;
    plans::GuardReport report;
};

inline constexpr const char* kBlockedMessage =
    "Stopped before writing anything: the planned changes look like ransomware or a mass deletion. Review them, "
    "then continue only if they are yours.";
inline constexpr const char* kBeyondApprovedMessage =
    "Stopped again before writing anything: the planned changes go beyond the ones you approved. Review them, then "
    "continue only if they are yours.";

// What the dry run plans into a destination that holds no files (not made yet, or emptied): every
// source file copied, nothing deleted. The source's listing says it without a dry run.
backup::PlannedChanges planned_into_empty(const plans::FileSizes& source);

// The planned changes with the guard's report, or the record that ends the step (failed,
// cancelled "Cancelled while checking.", or blocked). The dry run is left out when `destination` is
// empty.
using CheckResult = std::variant<CheckedChanges, plans::RunRecord>;
rt::awaitable<CheckResult> check_planned_changes(CopyJob& job, std::string verb, std::string destination_path,
                                                 std::vector<std::string> filters, const plans::FileSizes& source,
                                                 const plans::FileSizes& destination, bool mirror, bool skip_existing);

// The two halves of the check, for a step that runs the dry run beside its listings: the dry run
// alone (it reports no progress), then the samples and the guard's verdict on what it planned.
using DryRunResult = std::variant<backup::PlannedChanges, plans::RunRecord>;
rt::awaitable<DryRunResult> dry_run_changes(CopyJob& job, std::string verb, std::string destination_path,
                                            std::vector<std::string> filters, bool skip_existing);
rt::awaitable<CheckResult> guard_planned_changes(CopyJob& job, backup::PlannedChanges planned,
                                                 const plans::FileSizes& source, const plans::FileSizes& destination,
                                                 bool mirror);

}  // namespace av::runs

// Runs the command driver `avcall` (its path in AV_AVCALL, set by ctest) as the page would call
// commands: one process, the given storage folder, the calls in order.
#pragma once
#include "base/json.hpp"
#include "platform/process/process.hpp"

#include <filesystem>
#include <string>
#include <utility>
#include <vector>

namespace av::test {

struct AvcallRun {
    // One per call: {"ok": value} or {"err": text}.
    std::vector<Json> answers;
    std::string log;  // standard error: the back end's log lines
    int exit_code = -1;
};

using EnvPairs = std::vector<std::pair<std::string, std::string>>;

// The avcall process for these calls on `storage`, with `options` (such as --events) before them.
process::Command avcall_command(const std::filesystem::path& storage, const std::vector<std::string>& options,
                                const std::vector<std::pair<std::string, Json>>& calls);

AvcallRun run_avcall(const std::filesystem::path& storage, const std::vector<std::pair<std::string, Json>>& calls,
                     const EnvPairs& env = {}, const std::vector<std::string>& options = {});

// Shorthand for one call; the answer line.
Json avcall_one(const std::filesystem::path& storage, const std::string& command, const Json& args,
                const EnvPairs& env = {});

}  // namespace av::test

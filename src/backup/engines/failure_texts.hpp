// Plain causes of the engines' common failures: what a user can read and act on, put before the
// engine's own line (which stays for whoever needs the detail).
#pragma once
#include <optional>
#include <string>
#include <string_view>

namespace av::backup {

// The cause and the advice for an error line of rclone or restic ("Could not connect to
// 127.0.0.1:47200 (connection refused). Check that the server is running."), or nothing when the
// line is none of the common failures.
std::optional<std::string> plain_engine_failure(std::string_view line);

// "<step> failed: " and the line, with its plain cause and advice first when it has one.
std::string failure_with_cause(std::string_view step, std::string_view line);

}  // namespace av::backup

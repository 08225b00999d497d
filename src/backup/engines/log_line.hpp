// rclone's JSON log lines (one object per line on its standard error under "--use-json-log"), the
// transfer statistics they carry, and the planned changes of a dry run.
#pragma once
#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace av::backup {

struct Stats {
    std::uint64_t bytes = 0;
    std::uint64_t total_bytes = 0;
    std::uint64_t transfers = 0;
    std::uint64_t total_transfers = 0;
    std::uint64_t errors = 0;
    double speed = 0;
    std::uint64_t deletes = 0;
    std::uint64_t checks = 0;
    std::uint64_t total_checks = 0;
    std::uint64_t listed = 0;
    std::uint64_t server_side_copy_bytes = 0;
};

struct LogLine {
    std::string level;
    std::string msg;
    std::optional<std::string> object;
    std::optional<std::int64_t> size;
    std::optional<std::string> skipped;
    std::optional<Stats> stats;
};

// Present when the line (surrounding white space aside) is exactly one rclone JSON log object.
std::optional<LogLine> parse_rclone_log_line(std::string_view line);

// "error", "critical", "alert" or "emergency", exactly.
bool is_rclone_error_level(const LogLine& line);

// What a dry run of a copy would write and delete, in the order of its lines.
struct PlannedChanges {
    std::vector<std::pair<std::string, std::int64_t>> copies;
    std::vector<std::string> deletions;
};

void collect_planned_changes(PlannedChanges& changes, const LogLine& line);

}  // namespace av::backup

namespace av::backup {

// The counters of one copy, from its log lines.
struct CopyCounters {
    std::vector<std::string> copied_paths;  // at most 50,000
    std::set<std::string> moved;
    std::set<std::string> undecryptable;
    std::uint64_t server_side_copies = 0;
    std::uint64_t copied = 0;
    std::uint64_t copied_bytes = 0;
    std::uint64_t archived = 0;
    std::uint64_t deleted = 0;
    bool count_server_side = false;
};

inline constexpr std::size_t kMaxCopiedPaths = 50000;

void count_copy_log_line(CopyCounters& counters, const LogLine& line);

}  // namespace av::backup

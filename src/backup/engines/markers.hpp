// Around a file copy: the run marker ".ambrel-run.json" of dated run folders, the verification of
// copied files, and the names of dated things at destinations.
#pragma once
#include "backup/engines/rclone.hpp"
#include "base/text.hpp"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace av::backup {

inline constexpr std::string_view kRunMarkerName = ".ambrel-run.json";
inline constexpr std::string_view kArchiveFolder = ".ambrel-archive";

struct RunMarker {
    std::string plan;
    std::string destination;
    std::string plan_name;
    std::int64_t started_at = 0;
    bool complete = false;
};

// Seven lines, two-space indent, no line feed at the end.
std::string run_marker_text(const RunMarker& marker);
// Nothing when the text is not a usable marker.
std::optional<RunMarker> parse_run_marker(std::string_view text);

// Copies the marker to "<run folder>/.ambrel-run.json". Throws AppError.
rt::awaitable<void> write_run_marker(RcloneContext& context, std::string_view run_folder, const RunMarker& marker);

enum class VerifyMode : std::uint8_t { Full = 0, SizeOnly = 1, Crypt = 2 };

// The number of copied files that differ from their source. Throws AppError (Sync) when the check
// could not be made.
rt::awaitable<std::uint64_t> verify_copy(RcloneContext& context, std::string source, std::string destination,
                                         const std::vector<std::string>& paths, VerifyMode mode);

// "%Y-%m-%d_%H%M%S" in UTC.
std::string run_folder_name(std::int64_t unix_seconds);
// A run folder name, optionally followed by "_" and digits (trailing "/" ignored).
bool parse_run_folder_name(std::string_view name);
// The time of a name that is exactly "%Y-%m-%d_%H%M%S" (trailing "/" ignored).
std::optional<std::int64_t> run_folder_time(std::string_view name);

// Walks the lines of an "lsf" listing and gives the run folders, without their trailing "/".
class RunFolderLines {
public:
    explicit RunFolderLines(std::string_view listing) : lines_(listing) {}
    std::optional<std::string> next_run_folder_name();

private:
    LineReader lines_;
};

// The UTC stamp of a run's start that names what one run leaves at a destination (a dump file, an
// image set's folder): "%Y-%m-%dT%H%M%SZ", which sorts by time.
std::string run_stamp(std::int64_t unix_seconds);
// The time of a text that is exactly such a stamp of a valid time.
std::optional<std::int64_t> run_stamp_time(std::string_view stamp);
std::string safe_file_stem(std::string_view name);
std::string dump_object_name(std::string_view name, std::string_view extension, std::int64_t unix_seconds);
std::optional<std::int64_t> dump_name_time(std::string_view name, std::string_view file_name);
// The dump files of `name` beyond the newest `keep`, oldest first, each with its time.
std::vector<std::pair<std::string, std::int64_t>> oldest_beyond_newest(std::string_view name,
                                                                       const std::vector<std::string>& file_names,
                                                                       std::uint32_t keep);

}  // namespace av::backup

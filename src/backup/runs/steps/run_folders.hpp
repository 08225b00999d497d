// The dated run folders of a destination: listing them with their run markers, choosing the
// previous complete copy, reserving a new name while a run fills it, and choosing what a finished
// run removes. Names are the run's start in UTC, so their byte order is their time order whatever
// the computer's time zone, and a zone change never makes an older folder look newer.
#pragma once
#include "backup/engines/markers.hpp"
#include "backup/engines/rclone.hpp"
#include "platform/runtime/runtime.hpp"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace av::runs {

struct RunFolder {
    std::string name;
    std::optional<backup::RunMarker> marker;  // nothing when missing, unreadable or invalid
};

// The run folders directly under `destination` with their markers, in name order; an empty list
// when the folder does not exist yet; nothing when the run was cancelled. Throws AppError.
rt::awaitable<std::optional<std::vector<RunFolder>>> read_run_marker(backup::RcloneContext& context,
                                                                     std::string destination);

// The newest folder whose marker names this plan and destination and says complete.
std::optional<std::string> latest_complete_run_folder(const std::vector<RunFolder>& folders, std::string_view plan_id,
                                                      std::string_view destination_id);

// A new run folder chosen by this process; its path is free for others again once dropped.
class RunFolderReservation {
public:
    RunFolderReservation(std::string path, std::string name) : path_(std::move(path)), name_(std::move(name)) {}
    RunFolderReservation(RunFolderReservation&& other) noexcept;
    RunFolderReservation& operator=(RunFolderReservation&&) = delete;
    RunFolderReservation(const RunFolderReservation&) = delete;
    ~RunFolderReservation();

    const std::string& path() const { return path_; }
    const std::string& name() const { return name_; }

private:
    std::string path_;
    std::string name_;
};

// `base`, else base_2, base_3... : the first name neither listed nor reserved at `destination`.
RunFolderReservation reserve_run_folder(std::string_view destination, const std::string& base,
                                        const std::vector<RunFolder>& folders);

// The folders of this plan and destination that a finished run removes, in name order: complete
// ones beyond the newest `keep` (0 counts as 1), and unfinished ones older than the newest complete.
std::vector<std::string> run_folders_to_remove(const std::vector<RunFolder>& folders, std::string_view plan_id,
                                               std::string_view destination_id, std::uint32_t keep);

// The folders of this plan and destination whose copy never finished, in name order.
std::vector<std::string> unfinished_run_folders(const std::vector<RunFolder>& folders, std::string_view plan_id,
                                                std::string_view destination_id);

}  // namespace av::runs

/*
 * Lists a destination's run folders through rclone and makes the later choices from that list in
 * memory. read_run_marker produces the vector the other functions take, and ownership is decided
 * by the plan and destination ids in each marker, not by the folder name. New names are held in
 * one process-wide set until their reservation is dropped, which covers the time before a folder
 * shows up in a listing. Folders to remove are returned as names; deleting them is left to the
 * caller.
 */
#include "backup/runs/steps/run_folders.hpp"

#include "backup/engines/run_files.hpp"
#include "base/error.hpp"
#include "base/text.hpp"

#include <algorithm>
#include <chrono>
#include <mutex>
#include <set>

namespace av::runs {
namespace {

// Held while the set below is read or changed, as it is handed out by reference.
std::mutex reserved_mutex;
std::set<std::string>& reserved_run_folders() {
    static std::set<std::string> paths;
    return paths;
}

// A folder without a readable marker belongs to nobody here, so it is neither taken as a previous
// copy nor removed. Callers may dereference the marker once this returns true.
bool is_ours(const RunFolder& folder, std::string_view plan_id, std::string_view destination_id) {
    return folder.marker && folder.marker->plan == plan_id && folder.marker->destination == destination_id;
}

}  // namespace

rt::awaitable<std::optional<std::vector<RunFolder>>> read_run_marker(backup::RcloneContext& context,
                                                                     std::string destination) {
    std::vector<std::string> list = {"lsf", "--dirs-only", "--use-json-log", "--", destination};
    auto listing = co_await backup::run_rclone_for(context, std::move(list), std::chrono::seconds(300));
    if (listing.cancelled) co_return std::nullopt;
    std::vector<RunFolder> folders;
    if (!listing.success) {
        // Any other failure has to throw: an empty list would pass for a destination without
        // earlier copies.
        if (backup::is_not_found_message(listing)) co_return folders;
        throw AppError::sync(
            backup::describe_engine_failure(listing, "Listing " + backup::strip_remote_name(destination)));
    }
    auto text = lossy_utf8(listing.stdout_bytes);
    backup::RunFolderLines lines(text);
    while (auto name = lines.next_run_folder_name()) folders.push_back({std::move(*name), std::nullopt});
    // unfinished_run_folders keeps the order of its input, so its name order rests on this sort.
    std::sort(folders.begin(), folders.end(), [](const RunFolder& a, const RunFolder& b) { return a.name < b.name; });

    for (auto& folder : folders) {
        auto path = backup::format_location_message(backup::format_location_message(destination, folder.name),
                                                    backup::kRunMarkerName);
        std::vector<std::string> cat = {"cat", "--use-json-log", "--", std::move(path)};
        auto out = co_await backup::run_rclone_for(context, std::move(cat), std::chrono::seconds(120));
        if (out.cancelled) co_return std::nullopt;
        // A failed read leaves the marker empty instead of ending the run; the folder stays
        // listed, so its name still counts as taken.
        if (out.success) folder.marker = backup::parse_run_marker(lossy_utf8(out.stdout_bytes));
    }
    co_return folders;
}

std::optional<std::string> latest_complete_run_folder(const std::vector<RunFolder>& folders, std::string_view plan_id,
                                                      std::string_view destination_id) {
    std::optional<std::string> latest;
    for (const auto& folder : folders)
        if (is_ours(folder, plan_id, destination_id) && folder.marker->complete && (!latest || folder.name > *latest))
            latest = folder.name;
    return latest;
}

RunFolderReservation::RunFolderReservation(RunFolderReservation&& other) noexcept
    : path_(std::move(other.path_)), name_(std::move(other.name_)) {
    // A moved-from string has no guaranteed content, and a leftover path would make the old
    // object's destructor release the name the new one holds.
    other.path_.clear();
}

RunFolderReservation::~RunFolderReservation() {
    if (path_.empty()) return;
    std::lock_guard lock(reserved_mutex);
    reserved_run_folders().erase(path_);
}

RunFolderReservation reserve_run_folder(std::string_view destination, const std::string& base,
                                        const std::vector<RunFolder>& folders) {
    // Held from the check to the insert, so two runs cannot settle on the same free name.
    std::lock_guard lock(reserved_mutex);
    auto& reserved = reserved_run_folders();
    std::string name = base;
    for (unsigned n = 2;; ++n) {
        bool listed = std::any_of(folders.begin(), folders.end(), [&](const RunFolder& f) { return f.name == name; });
        if (!listed && !reserved.contains(backup::format_location_message(destination, name))) break;
        name = base + "_" + std::to_string(n);
    }
    auto path = backup::format_location_message(destination, name);
    reserved.insert(path);
    return {std::move(path), std::move(name)};
}

// With complete 01, 02, 03, unfinished 00 and 04, and keep 2, the result is 00 and 01: 01 exceeds
// the two kept, 00 is older than 03, and 04 is newer and stays.
std::vector<std::string> run_folders_to_remove(const std::vector<RunFolder>& folders, std::string_view plan_id,
                                               std::string_view destination_id, std::uint32_t keep) {
    std::vector<std::string> complete, unfinished, remove;
    for (const auto& folder : folders)
        if (is_ours(folder, plan_id, destination_id))
            (folder.marker->complete ? complete : unfinished).push_back(folder.name);
    std::sort(complete.begin(), complete.end());
    const std::size_t k = std::max<std::uint32_t>(keep, 1);
    if (complete.size() > k) remove.assign(complete.begin(), complete.end() - static_cast<std::ptrdiff_t>(k));
    // Without a complete copy the unfinished ones all stay, and back() would be undefined on an
    // empty list.
    if (!complete.empty())
        for (auto& name : unfinished)
            if (name < complete.back()) remove.push_back(std::move(name));
    std::sort(remove.begin(), remove.end());
    return remove;
}

std::vector<std::string> unfinished_run_folders(const std::vector<RunFolder>& folders, std::string_view plan_id,
                                                std::string_view destination_id) {
    std::vector<std::string> names;
    for (const auto& folder : folders)
        if (is_ours(folder, plan_id, destination_id) && !folder.marker->complete) names.push_back(folder.name);
    return names;
}

}  // namespace av::runs

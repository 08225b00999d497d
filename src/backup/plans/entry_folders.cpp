/*
 * Assigns the folders in passes of falling precedence: remembered folders first, then entries
 * whose own name is already safe, then the rest, with a suffix where names clash. The passes share
 * `taken`, and an empty string in `folders` marks an entry still to be served, so their order
 * decides who gets a contested name.
 */
#include "backup/plans/entry_folders.hpp"

#include "backup/plans/operations.hpp"
#include "base/sha256.hpp"

#include <map>
#include <set>

namespace av::plans {

std::vector<std::string> distinct_entry_folders(const std::vector<std::string>& entries, const SafeName& safe_name,
                                                const EntryFolders& remembered) {
    std::vector<std::string> folders(entries.size());
    std::set<std::string> taken;
    // A folder of the store that is no safe name (edited by hand) is not used as a path.
    auto usable = [&](const std::string& folder) { return !folder.empty() && safe_name(folder) == folder; };
    // Folders of entries missing from `entries` are reserved too, so a newcomer cannot move into
    // one.
    for (const auto& [entry, folder] : remembered)
        if (usable(folder)) taken.insert(folder);
    // When two entries remember the same folder, the first keeps it and the second is treated as
    // new.
    std::set<std::string> kept;
    for (std::size_t i = 0; i < entries.size(); ++i)
        if (auto it = remembered.find(entries[i]); it != remembered.end() && usable(it->second))
            if (kept.insert(it->second).second) folders[i] = it->second;

    std::vector<std::string> stems(entries.size());
    std::map<std::string, int> wanted;
    for (std::size_t i = 0; i < entries.size(); ++i)
        if (folders[i].empty()) ++wanted[stems[i] = safe_name(entries[i])];
    for (std::size_t i = 0; i < entries.size(); ++i)
        if (folders[i].empty() && stems[i] == entries[i] && taken.insert(stems[i]).second) folders[i] = stems[i];
    for (std::size_t i = 0; i < entries.size(); ++i) {
        if (!folders[i].empty()) continue;
        std::string folder = stems[i];
        // If two new entries both come out as "a_b", neither gets the plain name, so the result
        // does not depend on which is listed first.
        if (wanted[stems[i]] > 1 || taken.contains(folder)) {
            const std::string suffixed = stems[i] + "-" + sha256_hex(entries[i]).substr(0, 8);
            folder = suffixed;
            for (int n = 2; taken.contains(folder); ++n) folder = suffixed + "-" + std::to_string(n);
        }
        taken.insert(folder);
        folders[i] = std::move(folder);
    }
    return folders;
}

EntryFolders remembered_folders(const SyncJob& job, const std::string& target_id) {
    const TargetState* state = find_target_state(job, target_id);
    return state && state->folders ? *state->folders : EntryFolders{};
}

}  // namespace av::plans

// The change guard: before a run writes to a destination, it weighs the planned changes of a dry run
// against the plan's limits and the signs of ransomware (ransom notes, ransomware extensions, a new
// extension on many files, encrypted-looking samples, a sudden change of the source size). Pure: it
// reads nothing and never fails.
#pragma once
#include "backup/plans/records.hpp"

#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace av::plans {

// Every file of one side with its size, keyed by its path below the listed folder.
using FileSizes = std::map<std::string, std::uint64_t>;

// One sampled file; `verdict` says why its first bytes do not fit its name.
struct ContentSample {
    std::string path;
    std::optional<std::string> verdict;
};

struct GuardInput {
    std::optional<std::uint64_t> previous_source_bytes;
    std::span<const std::pair<std::string, std::int64_t>> copies;  // planned copies, in dry-run order
    std::span<const std::string> deletions;                        // planned deletions, in dry-run order
    const FileSizes& source;
    const FileSizes& destination;
    GuardSettings settings;
    std::span<const ContentSample> samples;
    bool mirror = false;
};

inline constexpr std::size_t kMaxGuardSamples = 20;

GuardReport check_mirror_guard(const GuardInput& input);

// What the snapshot guard weighs: restic's counts of a new snapshot against the one it was
// compared with, the new and modified paths, and samples of their first bytes.
struct SnapshotGuardInput {
    std::optional<std::uint64_t> previous_source_bytes;
    // Files in the snapshot this one is weighed against; those no longer in the source count as
    // disappeared. Nothing when there is no such snapshot or it does not say.
    std::optional<std::uint64_t> previous_files;
    std::vector<std::string> new_paths;
    std::vector<std::string> modified_paths;
    GuardSettings settings;
    std::vector<ContentSample> samples;
    std::uint64_t files_new = 0;
    std::uint64_t files_changed = 0;
    std::uint64_t files_unmodified = 0;
    std::uint64_t source_bytes = 0;
};

GuardReport check_snapshot_guard(const SnapshotGuardInput& input);

// The text after the last "/" or "\".
std::string_view path_base_name(std::string_view path);
// The lower-cased (A-Z only) text after the base name's last dot, when that dot is neither its
// first nor its last character and at most 12 characters follow it.
std::optional<std::string> file_extension(std::string_view path);
bool is_ransom_note_name(std::string_view path);
bool is_ransomware_extension(std::string_view lower_extension);
// Appends each line that is not held yet, until 20 are held.
void push_guard_sample(std::vector<std::string>& samples, std::span<const std::string> lines);

// Whether a run that continues an approved one must stop again: its report blocks and goes beyond
// what the user reviewed (more deletions or replacements, or a kind of reason the approved report
// did not have, such as an empty source or another ransomware extension).
bool goes_beyond_approved(const GuardReport& approved, const GuardReport& now);

}  // namespace av::plans

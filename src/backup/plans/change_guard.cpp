/*
 * Decides whether a planned mirror or a snapshot changes so much, or so oddly, that it must be
 * blocked. Both check functions pass one `GuardReport` through a row of helpers that append
 * reasons and sample paths, and a single reason is enough to block. The order of the helpers is
 * the order of the reasons, and the samples share one capped list, so earlier findings fill it
 * first. `goes_beyond_approved` compares a later report with an approved one by its counts and by
 * the kind of its reasons.
 */
#include "backup/plans/change_guard.hpp"

#include "base/text.hpp"

#include <algorithm>
#include <unordered_map>
#include <unordered_set>

namespace av::plans {
namespace {

// Searched for anywhere in the lower-cased base name, so entries must be lower case. "decrypt"
// alone already matches HOW_TO_DECRYPT.txt.
constexpr std::string_view kRansomFragments[] = {
    "decrypt",           "ransom",         "recover_files",  "recover-files",  "restore_files",
    "restore-files",     "how_to_recover", "how-to-recover", "how_to_restore", "how-to-restore",
    "how_to_back_files", "help_decrypt",   "your_files_are", "_readme.txt",    "files_encrypted"};

// Compared whole with what `file_extension` gives: lower case, without the dot, at most 12
// characters. A longer entry could never match.
constexpr std::string_view kRansomwareExtensions[] = {
    "locked", "encrypted", "crypt",  "crypted", "cry",        "locky",   "zepto",  "cerber",   "cerber3",
    "wncry",  "wnry",      "wcry",   "ryk",     "ryuk",       "lockbit", "conti",  "phobos",   "djvu",
    "makop",  "dharma",    "wallet", "basta",   "akira",      "rhysida", "medusa", "blackcat", "alphv",
    "clop",   "cl0p",      "maze",   "egregor", "sodinokibi", "revil",   "babuk",  "avaddon",  "8base"};

void push_one(std::vector<std::string>& samples, std::string line) {
    // A full list and a repeated line are both passed over silently. Lines are compared as whole
    // text, so "replace a.txt" and "a.txt" count as two.
    if (samples.size() >= kMaxGuardSamples) return;
    if (std::find(samples.begin(), samples.end(), line) != samples.end()) return;
    samples.push_back(std::move(line));
}

// The extension that remains once ".ext" is cut off the end (report.docx.abc -> docx).
bool has_inner_extension(std::string_view path, std::string_view extension) {
    // The extension must be one that `file_extension` found on this same path; cutting more than
    // the path holds would be undefined. photo.abc becomes "photo", which has no extension left.
    path.remove_suffix(extension.size() + 1);
    return file_extension(path).has_value();
}

// A reason without its figures and examples: what kind of reason it is ("# files end in .locky,
// an extension used by ransomware."). Counts are compared on their own.
std::string reason_shape(std::string_view reason) {
    std::string shape;
    for (std::size_t i = 0; i < reason.size(); ++i) {
        // Bracketed parts hold percentages and examples, which differ from run to run. "25 of 40
        // files (62%) would" becomes "# of # files would". A bracket that is never closed stays in
        // the shape.
        if (reason.substr(i).starts_with(" (")) {
            auto close = reason.find(')', i);
            if (close != std::string_view::npos) {
                i = close;
                continue;
            }
        }
        const char c = reason[i];
        // A dot belongs to the figure only when a digit follows: "1.5 GiB" becomes "# GiB", while
        // the full stop after "limit is 500." stays.
        if (c >= '0' && c <= '9') {
            if (shape.empty() || shape.back() != '#') shape += '#';
            // A decimal size reads as one figure.
            while (i + 1 < reason.size() &&
                   ((reason[i + 1] >= '0' && reason[i + 1] <= '9') ||
                    (reason[i + 1] == '.' && i + 2 < reason.size() && reason[i + 2] >= '0' && reason[i + 2] <= '9')))
                ++i;
            continue;
        }
        shape += c;
    }
    return shape;
}

// The planned copies by whether they replace a destination file, in dry-run order.
struct PlannedFiles {
    // These point at the path strings inside the input's copies, so they must not outlive the
    // input.
    std::vector<const std::string*> new_files;
    std::vector<const std::string*> updated_files;
};

PlannedFiles sort_planned_copies(const GuardInput& in) {
    PlannedFiles planned;
    for (const auto& [path, size] : in.copies)
        (in.destination.contains(path) ? planned.updated_files : planned.new_files).push_back(&path);
    return planned;
}

// The two overloads let `note_ransom_notes` take the mirror's list of pointers as well as the
// snapshot's list of strings.
const std::string& path_of(const std::string* path) { return *path; }
const std::string& path_of(const std::string& path) { return path; }

// An empty source of a mirror, and more replacements and deletions than the limits allow; then
// the first of them as samples.
void note_mass_changes(const GuardInput& in, const PlannedFiles& planned, GuardReport& report) {
    const std::uint64_t dest = report.destination_files;
    const std::uint64_t changed = report.updated_files + report.deleted_files;
    auto& reasons = report.reasons;
    if (dest > 0 && in.source.empty() && in.mirror)
        reasons.push_back("The source is empty, so mirroring would delete all " + std::to_string(dest) +
                          " files at the destination. Check that the drive or server is connected.");
    // Multiplying instead of dividing keeps the limit exact: with 40 files and a limit of 50%, 20
    // changes give 2000 > 2000 and pass, while 21 give 2100 and are reported as 52%. Fewer than 20
    // changes never count here, so a small folder can change completely.
    if (dest > 0 && changed >= 20 && changed * 100 > std::uint64_t(in.settings.max_changed_percent) * dest)
        reasons.push_back(std::to_string(changed) + " of " + std::to_string(dest) + " files (" +
                          std::to_string(changed * 100 / dest) +
                          "%) would be replaced or deleted in one run; the limit is " +
                          std::to_string(in.settings.max_changed_percent) + "%.");
    // This limit does not depend on the size of the destination, so it can add a second reason for
    // the same run. Exactly the limit still passes.
    if (changed > in.settings.max_changed_files)
        reasons.push_back(std::to_string(changed) + " files would be replaced or deleted in one run; the limit is " +
                          std::to_string(in.settings.max_changed_files) + ".");
    // This stands for "no mass change" only because the helper runs first, while the report has no
    // reasons from others.
    if (reasons.empty()) return;
    // At most 6 of each kind, so that a long list of replacements does not crowd out the
    // deletions.
    for (std::size_t i = 0; i < planned.updated_files.size() && i < 6; ++i)
        push_one(report.samples, "replace " + *planned.updated_files[i]);
    for (std::size_t i = 0; i < in.deletions.size() && i < 6; ++i)
        push_one(report.samples, "delete " + in.deletions[i]);
}

// New files named like a ransom note, all of them as samples.
template <typename Paths>
void note_ransom_notes(const Paths& new_paths, GuardReport& report) {
    std::vector<std::string_view> notes;
    for (const auto& path : new_paths)
        if (is_ransom_note_name(path_of(path))) notes.push_back(path_of(path));
    if (notes.empty()) return;
    report.reasons.push_back(std::to_string(notes.size()) + " new file" + (notes.size() == 1 ? "" : "s") +
                             " named like a ransom note (for example " + std::string(path_base_name(notes.front())) +
                             ").");
    for (auto path : notes) push_one(report.samples, std::string(path));
}

// The new and replaced files by extension, most files first, then by extension.
struct ExtensionGroup {
    std::string extension;
    std::vector<const std::string*> paths;
};

std::vector<ExtensionGroup> group_by_extension(const PlannedFiles& planned) {
    std::vector<ExtensionGroup> groups;
    // Holds positions in `groups` rather than pointers, which would dangle when the vector grows.
    std::unordered_map<std::string, std::size_t> group_of;
    for (const auto* list : {&planned.new_files, &planned.updated_files})
        for (const auto* path : *list) {
            auto extension = file_extension(*path);
            if (!extension) continue;
            // The current size is the position a new group will get; for a known extension
            // `try_emplace` leaves the stored position alone.
            auto [it, added] = group_of.try_emplace(*extension, groups.size());
            if (added) groups.push_back({*extension, {}});
            groups[it->second].paths.push_back(path);
        }
    // Extensions are unique among the groups, so ties are always settled and the order of reasons
    // is the same on each run.
    std::sort(groups.begin(), groups.end(), [](const ExtensionGroup& a, const ExtensionGroup& b) {
        return a.paths.size() != b.paths.size() ? a.paths.size() > b.paths.size() : a.extension < b.extension;
    });
    return groups;
}

// A ransomware extension on 3 files or more, or a new extension the destination has never had,
// added after another one, on many of the new files.
void note_new_extensions(const GuardInput& in, const PlannedFiles& planned, GuardReport& report) {
    const auto groups = group_by_extension(planned);
    if (groups.empty()) return;
    // One file with the extension anywhere in the destination is enough to exempt it from the
    // second rule below. It also means that a group passing that rule holds only new files, since
    // a replaced file is itself in the destination.
    std::unordered_set<std::string> destination_extensions;
    for (const auto& [path, size] : in.destination)
        if (auto extension = file_extension(path)) destination_extensions.insert(std::move(*extension));
    const std::uint64_t dest = report.destination_files;
    const std::uint64_t new_count = std::max<std::uint64_t>(planned.new_files.size(), 1);
    for (const auto& group : groups) {
        const std::uint64_t size = group.paths.size();
        bool fire = false;
        // This rule needs no minimum destination size and comes first, so a listed extension on 3
        // files or more gives one reason, not two.
        if (is_ransomware_extension(group.extension) && size >= 3) {
            report.reasons.push_back(std::to_string(size) + " files end in ." + group.extension +
                                     ", an extension used by ransomware.");
            fire = true;
        } else if (dest >= 20 && size >= 20 && !destination_extensions.contains(group.extension) &&
                   size * 100 >= 30 * new_count) {
            // Counts names that kept an earlier extension, as renaming on encryption leaves them.
            // With 100 new files, 30 ending in .abc just reach the 30% share, and 15 of those
            // shaped like report.docx.abc reach the required half.
            std::uint64_t inner = 0;
            for (const auto* path : group.paths) inner += has_inner_extension(*path, group.extension);
            if (2 * inner >= size) {
                report.reasons.push_back(std::to_string(size) + " files gained a new extension ." + group.extension +
                                         " that the destination has never had (for example " +
                                         std::string(path_base_name(*group.paths.front())) + ").");
                fire = true;
            }
        }
        if (fire)
            for (std::size_t i = 0; i < group.paths.size() && i < 5; ++i) push_one(report.samples, *group.paths[i]);
    }
}

// At least 2 sampled files, and 30% of them, look encrypted; all of those as samples.
void note_encrypted_samples(std::span<const ContentSample> samples, GuardReport& report) {
    std::uint64_t judged = 0;
    const ContentSample* first_judged = nullptr;
    for (const auto& sample : samples)
        if (sample.verdict) {
            ++judged;
            if (!first_judged) first_judged = &sample;
        }
    // The share is of all samples, including those without a finding. Of 12 samples, 3 give 300 <
    // 360 and pass, while 4 give 400 and are reported. Past this line `first_judged` is set.
    if (judged < 2 || judged * 100 < samples.size() * 30) return;
    report.reasons.push_back(std::to_string(judged) + " of " + std::to_string(samples.size()) +
                             " sampled files look encrypted (" + std::string(path_base_name(first_judged->path)) +
                             ": " + *first_judged->verdict + ").");
    for (const auto& sample : samples)
        if (sample.verdict) push_one(report.samples, sample.path);
}

// A source of 100 MiB or more at the last successful run that grew or shrank by half or more.
void note_source_size(std::optional<std::uint64_t> previous_bytes, std::uint64_t now, GuardReport& report) {
    // Without an earlier size, or with a small one, there is nothing useful to compare. The
    // threshold also keeps the division below from dividing by zero.
    if (!previous_bytes || *previous_bytes < 104857600) return;
    const std::uint64_t previous = *previous_bytes;
    // The smaller is taken from the larger because unsigned subtraction would wrap. From 200 MiB,
    // both 100 MiB and 300 MiB give 0.5 and are reported.
    const std::uint64_t difference = now > previous ? now - previous : previous - now;
    if (static_cast<double>(difference) / static_cast<double>(previous) >= 0.5)
        report.reasons.push_back("The source size changed from " + format_size(previous) + " to " + format_size(now) +
                                 " since the last successful run.");
}

}  // namespace

bool goes_beyond_approved(const GuardReport& approved, const GuardReport& now) {
    if (!now.blocked) return false;
    // One more deletion or replacement than approved is enough, whatever the reasons say. New
    // files are not compared here; they matter only through the reasons they cause.
    if (now.deleted_files > approved.deleted_files || now.updated_files > approved.updated_files) return true;
    std::unordered_set<std::string> reviewed;
    // Shapes let an approved reason cover the same reason with other figures. If only a mass
    // change was approved, a reason about .locky files has an unknown shape and goes beyond it.
    for (const auto& reason : approved.reasons) reviewed.insert(reason_shape(reason));
    return std::any_of(now.reasons.begin(), now.reasons.end(),
                       [&](const std::string& reason) { return !reviewed.contains(reason_shape(reason)); });
}

std::string_view path_base_name(std::string_view path) {
    // Both separators count, so Windows paths work too. A path ending in one gives an empty name.
    auto slash = path.find_last_of("/\\");
    return slash == std::string_view::npos ? path : path.substr(slash + 1);
}

std::optional<std::string> file_extension(std::string_view path) {
    auto base = path_base_name(path);
    auto dot = base.rfind('.');
    // No extension for ".bashrc" (only a leading dot), "notes." (nothing after the dot) or an
    // ending of more than 12 characters. "archive.tar.gz" gives "gz".
    if (dot == std::string_view::npos || dot == 0 || dot + 1 == base.size() || base.size() - dot - 1 > 12)
        return std::nullopt;
    return ascii_lower(base.substr(dot + 1));
}

bool is_ransom_note_name(std::string_view path) {
    auto name = ascii_lower(path_base_name(path));
    for (auto fragment : kRansomFragments)
        if (name.find(fragment) != std::string::npos) return true;
    // Both parts are needed: "!!!README!!!.txt" matches, a plain README.md does not.
    return name.find("readme") != std::string::npos && name.find("!!!") != std::string::npos;
}

bool is_ransomware_extension(std::string_view lower_extension) {
    return std::find(std::begin(kRansomwareExtensions), std::end(kRansomwareExtensions), lower_extension) !=
           std::end(kRansomwareExtensions);
}

void push_guard_sample(std::vector<std::string>& samples, std::span<const std::string> lines) {
    for (const auto& line : lines) {
        if (samples.size() >= kMaxGuardSamples) return;
        push_one(samples, line);
    }
}

GuardReport check_mirror_guard(const GuardInput& in) {
    GuardReport report;
    report.source_files = in.source.size();
    for (const auto& [path, size] : in.source) report.source_bytes += size;
    // The counts must be filled in before the helpers run, because they read them from the report
    // and not from the input.
    report.destination_files = in.destination.size();
    const PlannedFiles planned = sort_planned_copies(in);
    report.new_files = planned.new_files.size();
    report.updated_files = planned.updated_files.size();
    report.deleted_files = in.deletions.size();

    note_mass_changes(in, planned, report);
    note_ransom_notes(planned.new_files, report);
    note_new_extensions(in, planned, report);
    note_encrypted_samples(in.samples, report);
    note_source_size(in.previous_source_bytes, report.source_bytes, report);
    report.blocked = !report.reasons.empty();
    return report;
}

GuardReport check_snapshot_guard(const SnapshotGuardInput& in) {
    GuardReport report;
    const std::uint64_t changed = in.files_changed;
    // Files that are in both the last snapshot and the source, changed or not.
    const std::uint64_t kept = in.files_changed + in.files_unmodified;
    // Files of the last snapshot that are no longer in the source: the next clean-up would drop
    // the snapshots that still hold them, just as a mirror would delete them.
    const std::uint64_t gone = in.previous_files && *in.previous_files > kept ? *in.previous_files - kept : 0;
    // With 100 files in the last snapshot, 70 unmodified and 10 changed, 80 are kept and 20 gone,
    // so 30 of 100 known files were touched. Without an earlier count, or with one below the kept
    // files, nothing counts as gone.
    const std::uint64_t known = kept + gone;
    const std::uint64_t touched = changed + gone;
    const std::string how = gone > 0 ? " changed or disappeared" : " changed";
    const auto& settings = in.settings;

    // Nothing kept and nothing new means an empty source, so every known file is a vanished one.
    if (known > 0 && kept + in.files_new == 0)
        report.reasons.push_back("The source is empty, so removing old snapshots would drop all " +
                                 std::to_string(known) +
                                 " files of the last backup. Check that the drive or server is connected.");
    if (touched >= 20 && known > 0 && touched * 100 > std::uint64_t(settings.max_changed_percent) * known)
        report.reasons.push_back(std::to_string(touched) + " of " + std::to_string(known) + " files (" +
                                 std::to_string(touched * 100 / known) + "%)" + how +
                                 " since the last backup; the limit is " +
                                 std::to_string(settings.max_changed_percent) + "%.");
    if (touched > settings.max_changed_files)
        report.reasons.push_back(std::to_string(touched) + " files" + how + " since the last backup; the limit is " +
                                 std::to_string(settings.max_changed_files) + ".");
    // Vanished files are known only as a number, so the samples name changed files and can stay
    // empty when files merely disappeared.
    if (!report.reasons.empty()) {
        std::vector<std::string> lines;
        for (std::size_t i = 0; i < in.modified_paths.size() && i < 8; ++i)
            lines.push_back("changed " + in.modified_paths[i]);
        push_guard_sample(report.samples, lines);
    }

    note_ransom_notes(in.new_paths, report);

    std::map<std::string, std::vector<std::string>> by_extension;
    for (const auto* list : {&in.new_paths, &in.modified_paths})
        for (const auto& path : *list)
            if (auto ext = file_extension(path)) by_extension[*ext].push_back(path);
    // Pointers to the map's own entries, which avoid copying the path lists and stay valid because
    // the map no longer changes.
    std::vector<const std::pair<const std::string, std::vector<std::string>>*> groups;
    for (const auto& entry : by_extension) groups.push_back(&entry);
    // The map already orders by extension; a stable sort by size keeps that order among equals.
    std::stable_sort(groups.begin(), groups.end(),
                     [](const auto* a, const auto* b) { return a->second.size() > b->second.size(); });
    for (const auto* group : groups) {
        const auto& [ext, paths] = *group;
        // Only the rule for listed extensions applies to snapshots; the mirror's rule for an
        // extension new to the destination has no counterpart here.
        if (paths.size() < 3 || !is_ransomware_extension(ext)) continue;
        report.reasons.push_back(std::to_string(paths.size()) + " files end in ." + ext +
                                 ", an extension used by ransomware.");
        push_guard_sample(report.samples, std::vector<std::string>(
                                              paths.begin(), paths.begin() + std::min<std::size_t>(5, paths.size())));
    }

    note_encrypted_samples(in.samples, report);
    note_source_size(in.previous_source_bytes, in.source_bytes, report);

    report.blocked = !report.reasons.empty();
    report.source_files = kept + in.files_new;
    report.source_bytes = in.source_bytes;
    // The last snapshot takes the place of the destination and vanished files that of deletions,
    // so `goes_beyond_approved` can compare snapshot reports in the same way as mirror reports.
    report.destination_files = known;
    report.new_files = in.files_new;
    report.updated_files = changed;
    report.deleted_files = gone;
    return report;
}

}  // namespace av::plans

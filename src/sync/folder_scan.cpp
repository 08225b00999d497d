/*
 * Decodes and applies sync filters, and scans a local folder into a list of hashed files with
 * their S3 keys. The two halves do not call each other: the scan takes no filter, so its limits
 * count every file it meets. A scan opens the root once and works from that handle; it recurses
 * through `walk` and `visit`, which share the entry list, the deadline and the count of open
 * folders. Anything it cannot accept ends the whole scan with an exception, so a partial list is
 * never returned.
 */
#include "sync/folder_scan.hpp"

#include "base/command_args.hpp"
#include "base/error.hpp"
#include "base/text.hpp"
#include "transfer/local_paths.hpp"
#include "transfer/sync_source.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <fnmatch.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <functional>

namespace av {
namespace fs = std::filesystem;
namespace {

constexpr std::size_t kMaxFiles = 10'000;
constexpr std::size_t kMaxKeyBytes = 1024;
constexpr std::size_t kMaxPatterns = 100;
constexpr auto kScanTime = std::chrono::seconds(300);

std::vector<std::string_view> split_segments(std::string_view text) {
    std::vector<std::string_view> out;
    // Empty segments are kept: "a//b" gives "a", "" and "b", and an empty text gives one empty
    // segment.
    for (std::size_t start = 0;;) {
        auto end = text.find('/', start);
        if (end == std::string_view::npos) {
            out.push_back(text.substr(start));
            return out;
        }
        out.push_back(text.substr(start, end - start));
        start = end + 1;
    }
}

// The reason a segment is not a glob, or empty when it is one.
std::string segment_syntax_error(std::string_view segment) {
    // "**" has its special meaning only as a whole segment, so "a**" is refused instead of being
    // matched as something else.
    if (segment != "**" && segment.find("**") != std::string_view::npos)
        return "recursive wildcards must form a single path component";
    for (std::size_t i = 0; i < segment.size(); ++i) {
        if (segment[i] != '[') continue;
        std::size_t j = i + 1;
        // Skips a "!" and then a "]" that stand first, since neither closes the class: in "[!]a]"
        // the class ends at the last bracket.
        if (j < segment.size() && segment[j] == '!') ++j;
        if (j < segment.size() && segment[j] == ']') ++j;  // a leading ']' is a member
        while (j < segment.size() && segment[j] != ']') ++j;
        if (j >= segment.size()) return "unclosed character class";
        i = j;
    }
    return {};
}

bool match_segments(const std::vector<std::string>& pattern, std::size_t p, const std::vector<std::string_view>& path,
                    std::size_t s) {
    if (p == pattern.size()) return s == path.size();
    if (pattern[p] == "**") {
        for (std::size_t next = s; next <= path.size(); ++next)
            if (match_segments(pattern, p + 1, path, next)) return true;
        return false;
    }
    if (s == path.size()) return false;
    std::string name(path[s]);
    // Matching one segment at a time keeps "*" from crossing a "/". Without flags, "*" also
    // matches names that start with a dot.
    return ::fnmatch(pattern[p].c_str(), name.c_str(), 0) == 0 && match_segments(pattern, p + 1, path, s + 1);
}

std::vector<std::string> decode_patterns(const Json& value) { return decode_value<std::vector<std::string>>(value); }

// Folder handles the walk keeps at once. With the scanned root, a listing being read and the walk
// that opens a file below the root, the scan never holds more than 16 handles, however deep the
// folder goes.
constexpr std::size_t kMaxHeldFolders = 12;

// The names in an open folder, read whole through a handle of their own that is closed again.
std::vector<std::string> names_in(int folder_fd) {
    // `closedir` closes the descriptor it was given, so the listing uses a duplicate and the
    // caller's handle stays open for `fstatat` and `openat`.
    UniqueFd own(::fcntl(folder_fd, F_DUPFD_CLOEXEC, 0));
    if (!own) throw AppError::from_errno(errno);
    DIR* dir = ::fdopendir(own.get());
    if (!dir) throw AppError::from_errno(errno);
    // The directory stream now owns the descriptor; without the release it would be closed twice.
    own.release();
    std::unique_ptr<DIR, int (*)(DIR*)> guard(dir, ::closedir);
    std::vector<std::string> names;
    errno = 0;
    while (auto* item = ::readdir(dir)) {
        std::string name = item->d_name;
        if (name != "." && name != "..") names.push_back(std::move(name));
        // `readdir` returns null both at the end and on failure, and only `errno` tells them
        // apart. It is cleared before every call because the work in between may change it.
        errno = 0;
    }
    if (errno != 0) throw AppError::from_errno(errno);
    return names;
}

// The walk: depth first in the order the folder lists its entries, no link followed. Each level
// keeps its folder open while it lasts; past kMaxHeldFolders levels the shallower handles are
// closed and, once the walk comes back up, opened again from the root (no link followed, and only
// the very folder that was left).
struct FolderWalk {
    std::string prefix;
    std::chrono::steady_clock::time_point deadline;
    int root_fd;
    fs::path root;
    std::vector<SyncFileEntry> entries;
    std::size_t held = 0;

    // `folder` is counted in `held`.
    void walk(UniqueFd folder, const fs::path& relative) {
        struct stat self {};
        // Keeps the folder's device and inode numbers so that `reopen` can tell later whether the
        // same path still leads to the same folder.
        if (::fstat(folder.get(), &self) != 0) throw AppError::from_errno(errno);
        for (const auto& name : names_in(folder.get())) {
            // `visit` may have closed this handle while it went deeper. It is opened again only if
            // another name follows, so a folder whose last entry was a deep subfolder is not
            // reopened for nothing.
            if (!folder) {
                folder = reopen(relative, self);
                ++held;
            }
            visit(folder, relative / name, name);
        }
        // A handle closed by `visit` has already been taken off the count.
        if (folder) --held;
    }

    UniqueFd reopen(const fs::path& relative, const struct stat& was) const {
        auto fd = open_below(root_fd, relative, WalkBelow::OpenFile);
        struct stat now {};
        if (::fstat(fd.get(), &now) != 0) throw AppError::from_errno(errno);
        // A path can lead to another folder by now. Going on would apply names read from the old
        // folder to the new one.
        if (!S_ISDIR(now.st_mode) || now.st_dev != was.st_dev || now.st_ino != was.st_ino)
            throw AppError::io(relative.string() + " was replaced while the folder was scanned");
        return fd;
    }

    void visit(UniqueFd& folder, const fs::path& relative, const std::string& name) {
        // Checked for every entry; the same deadline goes to the hashing below, so one huge file
        // cannot outlast it.
        if (std::chrono::steady_clock::now() > deadline) throw AppError::io("Local scan timed out");
        struct stat st {};
        if (::fstatat(folder.get(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) throw AppError::from_errno(errno);
        if (S_ISLNK(st.st_mode))
            throw AppError::io("The folder contains a symbolic link. Select a folder without links.");
        if (S_ISDIR(st.st_mode)) {
            // The entry could have been replaced since the status call. O_NOFOLLOW and O_DIRECTORY
            // make the open fail if it is now a link or no folder.
            UniqueFd sub(::openat(folder.get(), name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
            if (!sub) throw AppError::from_errno(errno);
            // At the limit the parent gives up its handle: with 12 open, a subfolder makes 13, the
            // parent closes and the count is 12 again. `folder` is a reference, so the loop in
            // `walk` sees the empty handle.
            if (++held > kMaxHeldFolders) {
                folder.reset();
                --held;
            }
            walk(std::move(sub), relative);
            return;
        }
        if (!S_ISREG(st.st_mode)) throw AppError::io("The folder contains a non-regular file");
        // Tested before adding: the 10,000th file finds 9,999 entries and is accepted, the next
        // one is refused.
        if (entries.size() >= kMaxFiles)
            throw AppError::io("Sync is limited to 10,000 files. Choose a smaller folder.");
        // The prefix is joined as it stands, so it must bring its own "/": "photos/" and "a/b.jpg"
        // give "photos/a/b.jpg". The key is built before hashing, so a bad name fails before the
        // content is read.
        std::string key = prefix + relative_key_path(relative);
        if (key.size() > kMaxKeyBytes) throw AppError::io("A destination key exceeds S3's 1,024-byte limit");
        auto hashed = hash_sync_file(open_sync_file(root_fd, relative), nullptr, deadline);
        SyncFileEntry entry;
        entry.source.root = root;
        entry.source.relative = relative;
        entry.source.sha256 = hashed.sha256;
        entry.source.size = hashed.size;
        entry.source.made_this_run = true;
        entry.key = std::move(key);
        entry.md5 = hashed.md5;
        entries.push_back(std::move(entry));
    }
};

}  // namespace

SyncOptions decode_sync_options(const Json& value) {
    if (!value.is_object()) throw_invalid_type(value, "struct SyncOptions");
    SyncOptions options;
    // Absent fields keep the defaults of `SyncOptions`. An unknown one is an error, so a misspelt
    // "exclude" cannot silently let files through.
    for (const auto& [key, item] : value.items()) {
        if (key == "include")
            options.include = decode_patterns(item);
        else if (key == "exclude")
            options.exclude = decode_patterns(item);
        else if (key == "skip_existing")
            options.skip_existing = decode_value<bool>(item);
        else
            throw DecodeFailure{"unknown field `" + key + "`, expected one of `include`, `exclude`, `skip_existing`"};
    }
    return options;
}

GlobPattern GlobPattern::compile(std::string_view pattern) {
    GlobPattern glob;
    for (auto segment : split_segments(pattern)) {
        auto reason = segment_syntax_error(segment);
        if (!reason.empty()) throw AppError::config("Invalid filter " + std::string(pattern) + ": " + reason);
        glob.segments_.emplace_back(segment);
    }
    return glob;
}

bool GlobPattern::matches(std::string_view path) const { return match_segments(segments_, 0, split_segments(path), 0); }

GlobPattern validate_filter_pattern(std::string_view pattern) {
    // Refusing backslashes also matters for matching, because `fnmatch` would read one as an
    // escape for the next character.
    if (pattern.empty() || pattern.size() > 1024 || pattern.front() == '/' ||
        pattern.find('\\') != std::string_view::npos || contains_control_character(pattern))
        throw AppError::config("Patterns must be relative paths of 1 to 1,024 bytes, using forward slashes.");
    return GlobPattern::compile(pattern);
}

SyncFilter compile_sync_filters(const SyncOptions& options) {
    // The limit covers both lists together: 60 and 40 patterns pass, 60 and 41 do not.
    if (options.include.size() + options.exclude.size() > kMaxPatterns)
        throw AppError::config("Use at most 100 filter patterns.");
    SyncFilter filter;
    for (const auto& p : options.include) filter.include.push_back(validate_filter_pattern(p));
    for (const auto& p : options.exclude) filter.exclude.push_back(validate_filter_pattern(p));
    return filter;
}

bool sync_filter_allows(const SyncFilter& filter, std::string_view path) {
    auto any = [&](const std::vector<GlobPattern>& list) {
        for (const auto& p : list)
            if (p.matches(path)) return true;
        return false;
    };
    if (!filter.include.empty() && !any(filter.include)) return false;
    return !any(filter.exclude);
}

std::string relative_key_path(const fs::path& relative) {
    std::string out;
    for (const auto& part : relative) {
        std::string text = part.native();
        if (!is_valid_utf8(text)) throw AppError::io("Sync filenames must be valid Unicode");
        if (!out.empty()) out += '/';
        out += text;
    }
    return out;
}

std::vector<SyncFileEntry> scan_sync_folder(const std::string& root_text, const std::string& prefix) {
    const fs::path root(root_text);
    constexpr const char* kNotAbsolute = "Choose an absolute folder path, not a symbolic link";
    if (!root.is_absolute()) throw AppError::io(kNotAbsolute);
    std::error_code ec;
    // Examines the last component itself, since `canonical` below would resolve a link there
    // unnoticed. Links higher up in the path are accepted and resolved.
    auto status = fs::symlink_status(root, ec);
    if (ec) throw AppError::from_error_code(ec);
    if (fs::is_symlink(status)) throw AppError::io(kNotAbsolute);
    auto canonical = fs::canonical(root, ec);
    if (ec) throw AppError::from_error_code(ec);
    UniqueFd root_fd(::open(canonical.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!root_fd) throw AppError::from_errno(errno);

    FolderWalk walk{prefix, std::chrono::steady_clock::now() + kScanTime, root_fd.get(), canonical, {}};
    // The walk may close its top handle in a deep tree, while `root_fd` must stay open for
    // reaching files and folders from the root. Hence a duplicate.
    UniqueFd top(::fcntl(root_fd.get(), F_DUPFD_CLOEXEC, 0));
    if (!top) throw AppError::from_errno(errno);
    // `walk` expects its folder to be counted already and takes it off when it ends.
    walk.held = 1;
    walk.walk(std::move(top), fs::path());
    // A member of a local object is not moved by itself on return; without the move the whole list
    // would be copied.
    return std::move(walk.entries);
}

}  // namespace av

/*
 * Turns local files into object keys and object keys into local paths, and opens files in a way
 * that notices replacements. A folder scan walks the tree and gives each regular file a key and a
 * ScannedOrigin, the device and inode seen at that moment. When the upload starts,
 * open_upload_source walks the same relative path again with open_below, one folder descriptor at
 * a time, and compares the identity of what it opened. Errors leave as AppError, and one bad entry
 * ends the whole scan, so no partial list is returned.
 */
#include "transfer/local_paths.hpp"

#include "base/error.hpp"

#include <fcntl.h>
#include <sys/stat.h>

#include <cerrno>
#include <set>
#include <system_error>

namespace av {
namespace fs = std::filesystem;
namespace {

constexpr std::size_t kMaxScannedFiles = 100000;

bool valid_utf8(std::string_view s) {
    for (std::size_t i = 0; i < s.size();) {
        auto c = static_cast<unsigned char>(s[i]);
        // The lead byte gives the length of the sequence. A stray continuation byte gives 0 and is
        // refused, as is a sequence cut off by the end of the text.
        std::size_t len = c < 0x80 ? 1 : (c & 0xE0) == 0xC0 ? 2 : (c & 0xF0) == 0xE0 ? 3 : (c & 0xF8) == 0xF0 ? 4 : 0;
        if (len == 0 || i + len > s.size()) return false;
        // The mask keeps the payload bits of the lead byte: 0x1F for two bytes, 0x0F for three,
        // 0x07 for four. For C3 A9 that leaves 3, and adding the six bits 0x29 gives 0xE9.
        std::uint32_t cp = len == 1 ? c : c & (0x7F >> len);
        for (std::size_t k = 1; k < len; ++k) {
            auto cc = static_cast<unsigned char>(s[i + k]);
            if ((cc & 0xC0) != 0x80) return false;
            cp = (cp << 6) | (cc & 0x3F);
        }
        static const std::uint32_t min_for_len[] = {0, 0, 0x80, 0x800, 0x10000};
        // Refuses characters written longer than needed (C0 80 decodes to 0, below the 0x80 that
        // two bytes require), values past the Unicode range and surrogate halves.
        if (cp < min_for_len[len] || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return false;
        i += len;
    }
    return true;
}

[[noreturn]] void walk_failed(const std::error_code& ec) {
    throw AppError::io("Folder upload was not queued: " + AppError::from_error_code(ec).detail());
}

[[noreturn]] void link_met(const fs::path& path) {
    throw AppError::io("Folder upload contains a symbolic link: " + path.string() +
                       ". Select its target explicitly instead.");
}

// Gathers the result of one scan. `base` is the parent of the chosen folder, and `keys` holds each
// key given out so far, to find duplicates.
struct Scan {
    fs::path base;
    std::string prefix;
    std::vector<ScannedFile> files;
    std::set<std::string> keys;

    void add(const fs::path& path, std::uint64_t size) {
        struct stat st {};
        // lstat records the entry itself and not the target of a link, which is what
        // open_upload_source compares with after a walk that follows no link.
        if (::lstat(path.c_str(), &st) != 0) walk_failed(std::error_code(errno, std::generic_category()));
        auto origin = std::make_shared<const ScannedOrigin>(ScannedOrigin{base, path.lexically_relative(base),
                                                                          static_cast<std::uint64_t>(st.st_dev),
                                                                          static_cast<std::uint64_t>(st.st_ino)});
        // With base "/home/u", prefix "backup/" and the file "/home/u/photos/a.jpg", the key is
        // "backup/photos/a.jpg". The prefix is used as given: no slash is put after it.
        std::string key = prefix;
        bool first = true;
        for (const auto& component : path.lexically_relative(base)) {
            // Linux file names are plain bytes, so each component is checked before it goes into a
            // key.
            if (!valid_utf8(component.native())) throw AppError::io("Filename is not valid Unicode: " + path.string());
            if (!first) key += '/';
            key += component.native();
            first = false;
        }
        if (!keys.insert(key).second) throw AppError::io("Multiple files map to " + key);
        files.push_back({path, size, std::move(key), std::move(origin)});
        // Tested after the file was added, so exactly 100,000 files pass and the next one throws.
        if (files.size() > kMaxScannedFiles)
            throw AppError::config("Folder upload exceeds 100,000 files. Select smaller folders.");
    }
};

}  // namespace

void check_local_path(const fs::path& path) {
    // Whole components are compared: "a/../b" is refused, while a name such as "a..b" passes.
    for (const auto& component : path)
        if (component == "..") throw AppError::io("Invalid path: contains parent directory reference");
}

// An empty path ends the loop as well, because it equals its own empty root path.
fs::path without_trailing_separators(fs::path path) {
    while (!path.has_filename() && path != path.root_path()) path = path.parent_path();
    return path;
}

std::vector<ScannedFile> scan_upload_folder(const fs::path& chosen, const std::string& prefix) {
    const fs::path root = without_trailing_separators(chosen);
    // The file system root has no name that the keys could begin with.
    if (root.empty() || root == root.root_path()) throw AppError::config("Choose a folder");

    Scan scan{root.parent_path(), prefix, {}, {}};
    std::error_code ec;
    auto status = fs::symlink_status(root, ec);
    if (ec) walk_failed(ec);
    if (fs::is_symlink(status)) link_met(root);
    // A single file may be chosen too. Its path below the base is just its name, and
    // open_upload_source uses that to choose the wording of its message.
    if (fs::is_regular_file(status)) {
        auto size = fs::file_size(root, ec);
        if (ec) throw AppError::from_error_code(ec);
        scan.add(root, size);
        // A member of a local object is not moved by a plain return, so the move is written out to
        // avoid copying the list.
        return std::move(scan.files);
    }
    if (!fs::is_directory(status)) return {};

    // With no options set, links to folders are not entered, and a folder that may not be read is
    // an error instead of being skipped.
    fs::recursive_directory_iterator it(root, fs::directory_options::none, ec);
    if (ec) walk_failed(ec);
    while (it != fs::recursive_directory_iterator()) {
        const auto& entry = *it;
        auto type = entry.symlink_status(ec);
        if (ec) walk_failed(ec);
        if (fs::is_symlink(type)) link_met(entry.path());
        // Folders add nothing themselves, so an empty one leaves no trace in the result. Sockets,
        // pipes and devices are passed over.
        if (fs::is_regular_file(type)) {
            auto size = entry.file_size(ec);
            if (ec) throw AppError::from_error_code(ec);
            scan.add(entry.path(), size);
        }
        it.increment(ec);
        // A failed increment turns the iterator into the end iterator. Without this check the loop
        // would finish normally and a part of the folder would pass for the whole.
        if (ec) walk_failed(ec);
    }
    return std::move(scan.files);
}

std::optional<fs::path> relative_download_path(std::string_view key) {
    if (key.empty() || key.back() == '/' || key.find('\0') != std::string_view::npos) return std::nullopt;
    fs::path out;
    // For "a//b" the segments are "a", an empty one and "b", giving a/b. After the last segment
    // `start` is one past the size, which ends the loop.
    for (std::size_t start = 0; start <= key.size();) {
        auto end = std::min(key.find('/', start), key.size());
        auto segment = key.substr(start, end - start);
        start = end + 1;
        // This also drops a leading slash, so "/etc/x" becomes etc/x and the result stays
        // relative.
        if (segment.empty()) continue;
        if (segment == "." || segment == "..") return std::nullopt;
        out /= std::string(segment);
    }
    if (out.empty()) return std::nullopt;
    return out;
}

namespace {

// The system's error with the path it concerns; a link met on the way is named as one.
[[noreturn]] void walk_below_failed(int error, int folder, const fs::path& reached) {
    // The error comes in as a value because fstatat may change errno. Opening a link with
    // O_NOFOLLOW fails with ELOOP, or with ENOTDIR when a folder was asked for, so both lead to a
    // look at the entry itself.
    struct stat st {};
    if ((error == ENOTDIR || error == ELOOP) &&
        ::fstatat(folder, reached.filename().c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISLNK(st.st_mode))
        throw AppError::io(reached.string() + " is a symbolic link, and links are not followed here");
    throw AppError::io(reached.string() + ": " + AppError::from_errno(error).detail());
}

}  // namespace

UniqueFd open_upload_source(const fs::path& path, const ScannedOrigin* origin) {
    // A path without an origin is opened as it stands, links included.
    if (!origin) {
        UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
        if (!fd) throw AppError::from_errno(errno);
        return fd;
    }
    // Links on the way to the base are followed; the strict walk starts below it.
    UniqueFd base(::open(origin->base.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!base) throw AppError::from_errno(errno);
    auto fd = open_below(base.get(), origin->relative, WalkBelow::OpenFile);
    struct stat st {};
    // The check is made on the open descriptor, so the file compared is the very one that will be
    // read, whatever happens to the name afterwards.
    if (::fstat(fd.get(), &st) != 0) throw AppError::from_errno(errno);
    // Only type, device and inode count. A file deleted and replaced under the same name normally
    // has another inode and is refused; one edited in place keeps its inode and is accepted.
    if (!S_ISREG(st.st_mode) || static_cast<std::uint64_t>(st.st_dev) != origin->device ||
        static_cast<std::uint64_t>(st.st_ino) != origin->inode)
        throw AppError::io(origin->relative.has_parent_path()
                               ? path.string() + " was replaced after the folder was scanned. Upload the folder again."
                               : path.string() + " was replaced after it was chosen. Choose it again.");
    return fd;
}

UniqueFd open_below(int root, const fs::path& relative, WalkBelow walk) {
    // Works on a duplicate, so the caller keeps `root` open and owns the result separately. With
    // an empty path the loop does not run and the duplicate is returned.
    UniqueFd current(::fcntl(root, F_DUPFD_CLOEXEC, 0));
    if (!current) throw AppError::from_errno(errno);
    fs::path reached;
    for (auto it = relative.begin(); it != relative.end(); ++it) {
        reached /= *it;
        // For "photos/2024/a.jpg" in OpenFile mode, photos and 2024 must be folders and a.jpg need
        // not be. In MakingFolders mode every component must be one.
        const bool folder = walk == WalkBelow::MakingFolders || std::next(it) != relative.end();
        // An existing entry is accepted here whatever it is; the open below, with O_DIRECTORY and
        // O_NOFOLLOW, refuses it if it is a file or a link.
        if (walk == WalkBelow::MakingFolders && ::mkdirat(current.get(), it->c_str(), 0777) != 0 && errno != EEXIST)
            walk_below_failed(errno, current.get(), reached);
        const int flags = O_RDONLY | O_NOFOLLOW | O_CLOEXEC | (folder ? O_DIRECTORY : 0);
        // O_NOFOLLOW guards only the last component of a path. Opening one component at a time,
        // relative to the folder already held, applies it to each of them.
        UniqueFd next(::openat(current.get(), it->c_str(), flags));
        if (!next) walk_below_failed(errno, current.get(), reached);
        // The folder just opened becomes the starting point of the next step, so renaming a parent
        // meanwhile does not redirect the walk.
        current = std::move(next);
    }
    return current;
}

}  // namespace av

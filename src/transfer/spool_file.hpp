// A private temporary file (mode 0600, an unpredictable name), removed when dropped: where a copy,
// a folder-sync upload or a web import gathers its bytes before the upload. The files go on disk
// into the folder start-up names (the system's temporary folder is often memory), else into the
// system's temporary folder.
#pragma once
#include <cstdint>
#include <filesystem>
#include <string_view>

namespace av {

// Makes `folder` (0700) the place of spool files and removes the ones an earlier run left there.
// IoError when the folder cannot be made.
void use_spool_folder(const std::filesystem::path& folder);

class SpoolFile {
public:
    // No file (a moved-from or not yet created spool).
    SpoolFile() = default;
    // Makes the file; IoError with the system's text when it cannot.
    static SpoolFile create();
    ~SpoolFile();
    SpoolFile(SpoolFile&& other) noexcept;
    SpoolFile& operator=(SpoolFile&&) = delete;
    SpoolFile(const SpoolFile&) = delete;
    SpoolFile& operator=(const SpoolFile&) = delete;

    const std::filesystem::path& path() const { return path_; }
    // Blocking writes; IoError with the system's text.
    void write(std::string_view bytes);
    // Empties the file and starts writing at its beginning again.
    void truncate();
    // Pushes what was written to the disk and closes the writer.
    void close();
    std::uint64_t size() const;

private:
    std::filesystem::path path_;
    int fd_ = -1;
};

}  // namespace av

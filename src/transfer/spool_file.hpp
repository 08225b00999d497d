// A private temporary file in the system's temporary folder (mode 0600, an unpredictable name),
// removed when dropped: where a copy or a web import gathers its bytes before the upload.
#pragma once
#include <cstdint>
#include <filesystem>
#include <string_view>

namespace av {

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

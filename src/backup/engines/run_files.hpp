// Private files of engine runs in "sync-run": created exclusively with permission bits 0600 under a
// random name, deleted when the last handle goes.
#pragma once
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>

namespace av::backup {

class RunFile {
public:
    // Creates `dir` (with its parents, the last one 0700 when new) and in it a new file named
    // `prefix`, 6 random letters or digits and `suffix`, holding `content`. Throws AppError (IoError).
    static std::shared_ptr<RunFile> create(const std::filesystem::path& dir, std::string_view prefix,
                                           std::string_view suffix, std::string_view content);
    ~RunFile();
    RunFile(const RunFile&) = delete;
    RunFile& operator=(const RunFile&) = delete;

    const std::filesystem::path& path() const { return path_; }
    // The path as text (bytes that are not UTF-8 replaced).
    std::string path_text() const;

private:
    explicit RunFile(std::filesystem::path path) : path_(std::move(path)) {}
    std::filesystem::path path_;
};

using RunFileHandle = std::shared_ptr<RunFile>;

// The folder of these files in the storage folder: "sync-run".
std::filesystem::path run_files_dir(const std::filesystem::path& storage_dir);

// Removes the files that earlier runs left in the run folder (a crash, a killed program): the
// configuration, known-hosts, marker, list and restic files and the database tools' password
// files. Nothing else is touched. Called when
// the backup service starts, before any run.
void remove_stale_run_files(const std::filesystem::path& dir);

}  // namespace av::backup

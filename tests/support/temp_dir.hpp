// A fresh folder for one test, removed with everything in it afterwards; the folder that keeps what
// tests leave for a person to look at; and reading files back.
#pragma once
#include <filesystem>
#include <string>
#include <vector>

namespace av::test {

class TempDir {
public:
    TempDir();
    // The same inside `under` (made when missing), for tests whose folder's parents must change
    // less often than the shared temporary folder's.
    explicit TempDir(const std::filesystem::path& under);
    ~TempDir();
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;

    const std::filesystem::path& path() const { return path_; }
    std::filesystem::path operator/(const std::filesystem::path& rel) const { return path_ / rel; }

private:
    std::filesystem::path path_;
};

// Where tests keep what outlives them (screenshots): $AV_ARTIFACTS_DIR, else
// "<temp folder>/ambervault-tests-of-<user>", made 0700 for the running user. Never the source or
// build folder, which a normal user running the tests of a root-made build cannot write. Throws when
// the folder cannot be made or belongs to another user.
std::filesystem::path artifacts_dir();

// The whole content of a file; empty when it cannot be read.
std::string read_file(const std::filesystem::path& path);
// The file's lines, without their line feeds; none when it cannot be read.
std::vector<std::string> lines_of(const std::filesystem::path& path);
// The permission bits of a file (0600...).
unsigned mode_of(const std::filesystem::path& path);

// A shell script at `path` (folders made), runnable by its owner only: "#!/bin/sh", then `body`.
void write_script(const std::filesystem::path& path, const std::string& body);

}  // namespace av::test

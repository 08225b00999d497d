// A file that nobody can read, root included, for the program under test only: a script that runs
// the program in a private mount namespace where a write-only kernel setting is mounted over the
// file. As root the namespace is the mount namespace alone; any other user gets a user namespace
// that makes it root inside. The file stays readable for everything else.
#pragma once
#include <filesystem>
#include <fstream>
#include <string>

namespace av::test {

// Writes the script into `dir` and gives its path; `file` must exist.
inline std::filesystem::path program_with_unreadable_file(const std::filesystem::path& dir,
                                                          const std::filesystem::path& program,
                                                          const std::filesystem::path& file) {
    auto script = dir / ("unreadable-" + program.filename().string());
    std::ofstream(script, std::ios::trunc) << "#!/bin/sh\n"
                                              "ns=--mount\n"
                                              "[ \"$(id -u)\" = 0 ] || ns='--user --map-root-user --mount'\n"
                                              "exec unshare $ns --propagation private sh -c "
                                              "'mount --bind /proc/sys/vm/drop_caches \"$0\" && exec \"$@\"' '"
                                           << file.string() << "' '" << program.string() << "' \"$@\"\n";
    std::filesystem::permissions(script, std::filesystem::perms::owner_all);
    return script;
}

}  // namespace av::test

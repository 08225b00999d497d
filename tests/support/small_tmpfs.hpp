// A real "disk full": a tiny tmpfs mounted in a private mount namespace of a child process, so the
// mount is invisible to everything else and disappears with the child.
#pragma once
#include <cstddef>
#include <filesystem>
#include <functional>
#include <string>

namespace av::test {

// Forks; the child mounts a tmpfs of `size_bytes` on `mount_point` (an existing folder) and runs
// `body`. Gives what `body` returned (empty = all checks passed) or why the child could not run it.
std::string run_with_small_tmpfs(const std::filesystem::path& mount_point, std::size_t size_bytes,
                                 const std::function<std::string()>& body);

// The same for a test that needs the runtime or other threads: the child runs this test program
// again, only the test `test_name`, with the environment variable `env_name` naming the mount
// point. Gives an empty text when that test passed (its own output says what failed otherwise).
std::string run_test_with_small_tmpfs(const std::filesystem::path& mount_point, std::size_t size_bytes,
                                      const std::string& test_name, const char* env_name);

}  // namespace av::test

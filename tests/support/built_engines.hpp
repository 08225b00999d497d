// The rclone and restic the build places beside the program. Test programs live in a folder of
// their own, so a back end running inside one (or a helper calling the engine locators) would not
// find them beside itself: pointing AMBREL_RCLONE and AMBREL_RESTIC at them fixes that, and the
// command driver started from the test inherits the same engines.
#pragma once
#include <cstdlib>
#include <filesystem>
#include "test_paths.hpp"

namespace av::test {

inline void use_built_engines() {
    const std::filesystem::path dir = av::test::binary_dir();
    ::setenv("AMBREL_RCLONE", (dir / "ambrel-rclone").c_str(), 1);
    ::setenv("AMBREL_RESTIC", (dir / "ambrel-restic").c_str(), 1);
}

}  // namespace av::test

// Where the sources and the build are. Both come from one small generated file, so no test
// object's compile line names a folder and a compiler cache can reuse it from a build elsewhere.
#pragma once
#include <filesystem>

namespace av::test {

std::filesystem::path source_dir();
std::filesystem::path binary_dir();

}  // namespace av::test

// A file made by the window tests to see on the screen: a red PDF page, and the share of red on a
// screenshot.
#pragma once
#include <filesystem>
#include <string>

namespace av::test {

// A one-page PDF that is red all over.
std::string red_pdf();
// The share of the screenshot's pixels that are (nearly) pure red, by imagemagick; -1 when it could
// not be read. `work` holds the tool's output.
double red_share(const std::filesystem::path& shot, const std::filesystem::path& work);

}  // namespace av::test

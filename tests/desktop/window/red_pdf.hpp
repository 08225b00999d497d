// A file made by the window tests to see on the screen, a red PDF page, and the look for it.
#pragma once
#include "page_session.hpp"

#include <filesystem>
#include <string>

namespace av::test {

// A one-page PDF that is red all over.
std::string red_pdf();
// Whether, within a minute, the screen comes to be more than `share` red: the web view's PDF viewer
// draws in its own time. A test failure with the share last seen otherwise. Screenshots go under
// `name` (two in turn), the tool's output into `work`.
bool red_page_shown(const PageSession& page, const std::filesystem::path& work, const std::string& name, double share);

}  // namespace av::test

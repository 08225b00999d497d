// The helper programs the window tests start beside the program (from a generated file, so the
// test objects' compile lines name no build folder).
#pragma once
#include <string>

namespace av::test {

std::string window_probe_path();
std::string window_drag_path();
std::string window_keys_path();
std::string window_click_path();
std::string cloud_window_program_path();

}  // namespace av::test

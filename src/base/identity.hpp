// Who this program is: the names under which it appears to the user and on the disk. The per-user
// folders, the window shell and the log file all derive from these, so they live in one place.
#pragma once
#include <string_view>

namespace av::identity {

inline constexpr std::string_view product_name = "Ambervault";
// The package name: the program's file name and the log file's name.
inline constexpr std::string_view package_name = "ambrel-data";
inline constexpr std::string_view version = AV_VERSION;
// Reverse-DNS identifiers: this program's per-user folders, and those of the predecessor whose data
// is taken over at start-up.
inline constexpr std::string_view app_id = "cloud.ambrel.data";
inline constexpr std::string_view legacy_app_id = "cloud.ambrel.s3client";

}  // namespace av::identity

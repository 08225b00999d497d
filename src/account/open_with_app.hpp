// A cloud file handed to the desktop's default program: downloaded into "ambrel-temp/open" (gone
// with the other preview files at the next start, sign-out or exit), then opened.
#pragma once
#include "platform/runtime/runtime.hpp"

#include <filesystem>
#include <functional>
#include <optional>
#include <string>

namespace av::account {

// Opens a local file with the desktop's default program; the failure's text, or none. Blocking.
using FileOpener = std::function<std::optional<std::string>(const std::filesystem::path& file)>;
// The desktop's opener by default; tests put their own in place (nullptr restores the default).
void set_file_opener(FileOpener opener);

// Throws AppError: the argument checks, ConfigError for a file that can start programs (a launcher,
// script or program, by name before the download or by content after it: the opener might run it
// rather than show it), the download's errors, IoError "No program could open this file: …" (the
// copy stays until the preview files are cleared).
rt::awaitable<void> open_with_app(std::string project, std::string bucket, std::string key);

}  // namespace av::account

// Reading the small JSON stores of the storage folder back as text.
#pragma once
#include <filesystem>
#include <string>

namespace av {

// Whether the file's metadata can be read (following symbolic links). A store whose metadata
// cannot be read counts as absent, whatever the reason.
bool has_readable_metadata(const std::filesystem::path& path);

// The whole file as UTF-8 text. Throws AppError (IoError) with the system's text when it cannot
// be read, and "stream did not contain valid UTF-8" when it is not text.
std::string read_text_file(const std::filesystem::path& path);

}  // namespace av

// Whole-file writes. The stores go through `create_temp_file_beside`, so that a reader, a crash or
// a full disk never leaves a half-written store behind.
#pragma once
#include <filesystem>
#include <string_view>

namespace av {

// Replaces `target` with `bytes`: a private ".tmpXXXXXX" file in the same folder (created with its
// parents) is written, flushed to the disk and renamed over the target. On failure the target is
// untouched and the temporary file removed. Throws AppError (IoError). Blocks; run it off the runtime.
void create_temp_file_beside(const std::filesystem::path& target, std::string_view bytes);

// Writes `bytes` to `path` in place (created, or truncated when it exists; the folder is not
// created). For files whose loss in a crash harms nothing. Throws AppError (IoError).
void write_file_in_place(const std::filesystem::path& path, std::string_view bytes);

}  // namespace av

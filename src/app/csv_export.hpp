// Saving a CSV export that the page built to the file the user chose.
#pragma once
#include <cstddef>
#include <string>
#include <string_view>

namespace av {

inline constexpr std::size_t kMaxCsvExportBytes = 32 * 1024 * 1024;

// Checks the target (an absolute path ending in ".csv", any case) and the size, then writes the
// text in place. Throws AppError: ConfigError for a refused path or size, IoError for the write.
void validate_csv_export(const std::string& path, std::string_view text);

}  // namespace av

/*
 * Refuses a bad path or size before writing, so a rejected export leaves an existing file as it
 * was.
 */
#include "app/csv_export.hpp"

#include "base/error.hpp"
#include "base/temp_file.hpp"

#include <filesystem>

namespace av {
namespace {

bool is_csv_target(const std::filesystem::path& path) {
    auto ext = path.extension().string();  // ".csv"; empty for "name" and ".csv"
    if (ext.size() != 4 || ext[0] != '.') return false;
    // Setting bit 0x20 turns ASCII capitals into small letters: 'C' (0x43) becomes 'c' (0x63), so
    // ".CSV" passes.
    for (std::size_t i = 1; i < 4; ++i)
        if ((ext[i] | 0x20) != "csv"[i - 1]) return false;
    return path.is_absolute();
}

}  // namespace

void validate_csv_export(const std::string& path, std::string_view text) {
    if (!is_csv_target(path)) throw AppError::config("Choose a .csv file to save to.");
    if (text.size() > kMaxCsvExportBytes) throw AppError::config("The export is too large.");
    write_file_in_place(path, text);
}

}  // namespace av

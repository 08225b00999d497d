/*
 * Checks the CSV export on real files in temporary folders: which paths it takes, how much text,
 * and what happens to existing files and missing folders. The helper turns a refusal into its text
 * and success into an empty string, so each test compares one string and then looks at the disk.
 */
#include "temp_dir.hpp"

#include "app/csv_export.hpp"
#include "base/error.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <iterator>

namespace av {
namespace {
namespace fs = std::filesystem;

// Despite its name, validate_csv_export also writes the file, which is why callers can read it
// back afterwards.
std::string error_of(const std::string& path, std::string_view text) {
    try {
        validate_csv_export(path, text);
        return "";
    } catch (const AppError& e) {
        return e.text();
    }
}

TEST(CsvExportTest, OnlyAbsoluteCsvPathsAreAccepted) {
    test::TempDir dir;
    const std::string refused = "Configuration error: Choose a .csv file to save to.";
    struct Case {
        std::string path;
        std::string error;
    };
    // The ending is compared without regard to case. A bare .csv is a name without an extension,
    // and the trailing slash in folder.csv/ leaves no file name.
    for (const auto& c : std::vector<Case>{
             {(dir / "listing.csv").string(), ""},
             {(dir / "LISTING.CSV").string(), ""},
             {(dir / "mixed.cSv").string(), ""},
             {(dir / "listing.csv.txt").string(), refused},
             {(dir / "listing").string(), refused},
             {(dir / ".csv").string(), refused},
             {(dir / "folder.csv" / "").string(), refused},
             {"export.csv", refused},
             {"./export.csv", refused},
         }) {
        EXPECT_EQ(error_of(c.path, "a,b\n"), c.error) << c.path;
        if (c.error.empty()) {
            EXPECT_EQ(test::read_file(c.path), "a,b\n") << c.path;
        }
    }
}

TEST(CsvExportTest, SizeLimitIsExactAndCheckedAfterThePath) {
    test::TempDir dir;
    std::string text(kMaxCsvExportBytes, 'x');
    EXPECT_EQ(error_of((dir / "max.csv").string(), text), "");
    EXPECT_EQ(fs::file_size(dir / "max.csv"), kMaxCsvExportBytes);
    text.push_back('x');
    EXPECT_EQ(error_of((dir / "over.csv").string(), text), "Configuration error: The export is too large.");
    EXPECT_FALSE(fs::exists(dir / "over.csv"));
    // Both the path and the size are wrong here; the path is reported.
    EXPECT_EQ(error_of("relative.csv", text), "Configuration error: Choose a .csv file to save to.");
}

TEST(CsvExportTest, ExistingFileIsReplaced) {
    test::TempDir dir;
    // The old text is longer than the new, so a file that was not cut would show its tail.
    std::ofstream(dir / "old.csv") << "a much longer earlier export\n";
    EXPECT_EQ(error_of((dir / "old.csv").string(), "new\n"), "");
    EXPECT_EQ(test::read_file(dir / "old.csv"), "new\n");
}

TEST(CsvExportTest, MissingFolderIsAnIoError) {
    test::TempDir dir;
    EXPECT_EQ(error_of((dir / "missing" / "a.csv").string(), "x"), "IO error: No such file or directory (os error 2)");
    EXPECT_FALSE(fs::exists(dir / "missing"));
}

}  // namespace
}  // namespace av

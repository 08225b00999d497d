/*
 * Checks backup keys from their text form to the files that carry them. Fingerprints and derived
 * secrets are compared both with the output of command line tools and with fixed values, so a
 * change in either the recipe or the label shows up. Key files are then parsed from text built by
 * key_file_text, and written to and read from a temporary folder, where size limit and permissions
 * count. The last test does the same for the marker kept with file backups. The first test needs
 * printf, sha256sum, openssl and basenc on the machine.
 */
#include "backup/plans/keys.hpp"
#include "error_text.hpp"
#include "temp_dir.hpp"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <cstdio>
#include <fstream>

namespace av::plans {
namespace {

using av::test::error_of;
using av::test::TempDir;

// Fixed so that the expected fingerprint and passwords below can be constants.
constexpr const char* kKey = "AAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwdHh8";

// Standard output of a shell command.
std::string shell(const std::string& command) {
    // A pipe that cannot be opened gives empty text, and the exit status is not looked at, so
    // callers notice a failed command by its output.
    std::string out;
    FILE* pipe = ::popen(command.c_str(), "r");
    if (!pipe) return out;
    // Longer lines arrive in pieces of up to 255 characters and are joined again by the loop.
    char buffer[256];
    while (std::fgets(buffer, sizeof buffer, pipe)) out += buffer;
    ::pclose(pipe);
    while (!out.empty() && out.back() == '\n') out.pop_back();
    return out;
}

TEST(BackupKeys, KnownAnswersOfTheStockTools) {
    // The doubled backslash reaches the shell as \0, which printf turns into a NUL byte between
    // label and key. The hash covers label, NUL and key.
    std::string digest = shell(std::string("printf 'ambrel-data/key-fingerprint/v1\\0%s' ") + kKey + " | sha256sum");
    // Stops here if a tool is missing; the substr calls below would throw on a text that is too
    // short.
    ASSERT_GE(digest.size(), 12u);
    std::string upper;
    // std::toupper is undefined for negative values, hence the step through unsigned char.
    for (char c : digest.substr(0, 12)) upper += static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    // The first 12 hex digits, 48 bits of the hash, in three groups of four.
    EXPECT_EQ(key_fingerprint(kKey), upper.substr(0, 4) + "-" + upper.substr(4, 4) + "-" + upper.substr(8, 4));
    EXPECT_EQ(key_fingerprint(kKey), "5046-BFF1-4D5B");
    // Spaces and line ends around the key do not change the fingerprint, so a pasted key gives the
    // same one.
    EXPECT_EQ(key_fingerprint(std::string("  ") + kKey + "\n"), "5046-BFF1-4D5B");

    for (const char* label : {"ambrel-data/encrypted-backup/v1", "ambrel-data/encrypted-files/password/v1",
                              "ambrel-data/encrypted-files/salt/v1"}) {
        // The expected secret is HMAC-SHA256 over label, NUL and key, written as base64url without
        // padding. The trailing space and newline handed to derive_labeled_secret below must be
        // trimmed before hashing, or the two would differ.
        std::string expected = shell(std::string("printf '%s\\0%s' ") + label + " " + kKey +
                                     " | openssl dgst -sha256 -hmac ambrel-data-backup-derivation-01 -binary"
                                     " | basenc --base64url | tr -d '='");
        EXPECT_EQ(derive_labeled_secret(label, std::string(kKey) + " \n"), expected) << label;
    }
    // Data already encrypted depends on these values; a different result would mean that old
    // backups no longer open with the same key.
    EXPECT_EQ(derive_backup_password(kKey), "K4sbe7GlVdTuA5BO_flgpZ6M6s0lXiyocNa0LHNnYAw");
    auto files = derive_files_passwords(kKey);
    EXPECT_EQ(files.first, "K_PjKbyBnC6C0GyeC7yFWw_offGA2YYkXKkN4Ot4rsk");
    EXPECT_EQ(files.second, "VNEo_HIYueJHF8Y5rnzV3BF0ARt3FNmC6em_AyGU38g");

    auto generated = generate_backup_key();
    // 32 bytes are 256 bits; at 6 bits per character that takes 43 characters without padding.
    EXPECT_EQ(generated.size(), 43u);
    EXPECT_NE(generated, generate_backup_key());
}

// The repository is inserted as raw JSON, so callers can pass any object. Text in extra lands
// before the closing brace and must begin with a comma.
std::string key_file_text(const std::string& key, const std::string& fingerprint, int version,
                          const std::string& repository, const std::string& extra = "") {
    return R"({"format":"ambrel-data-backup-key","version":)" + std::to_string(version) +
           R"(,"name":"n","repository":)" + repository + R"(,"key":")" + key + R"(","fingerprint":")" + fingerprint +
           R"(","created_at":"2026-01-01T00:00:00Z")" + extra + "}";
}

TEST(BackupKeys, KeyFileCases) {
    const std::string fp = key_fingerprint(kKey);
    const std::string storage = R"({"bucket":"b"})";
    const std::string newer = "This key file was made by a newer version of Ambervault. Update the app.";
    const std::string damaged = "The key file is damaged: its key does not match its fingerprint.";
    const std::string not_key = "This is not an Ambervault key file.";
    // Same digits in lower case, to show that the comparison with the stored fingerprint is exact.
    std::string lower_fp = fp;
    for (auto& c : lower_fp) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    const std::string key31 = "AAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwdHg";    // 31 bytes
    const std::string key33 = "AAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwdHh8g";  // 33 bytes
    // An empty error means that the text must parse.
    struct Case {
        std::string what, text, error;
    };
    // The version must cover what the repository uses: a bucket alone needs 1, the files format 2,
    // plain folder names 3. A file that claims less, a version above 3 and an unknown kind all
    // give the "newer" text. The 31 and 33 byte keys carry their own matching fingerprints, so
    // what rejects them is their length. The repeated field is refused even though many JSON
    // parsers would let the last value win.
    const Case cases[] = {
        {"plain", key_file_text(kKey, fp, 1, storage), ""},
        {"two BOMs", "\xEF\xBB\xBF\xEF\xBB\xBF" + key_file_text(kKey, fp, 1, storage), ""},
        {"extra field, no note", key_file_text(kKey, fp, 1, storage, R"(,"x":1)"), ""},
        {"not json", "hello", not_key},
        {"repeated field", key_file_text(kKey, fp, 1, storage, R"(,"name":"m")"), not_key},
        {"other format",
         R"({"format":"x","version":1,"name":"n","repository":{},"key":"k","fingerprint":"f","created_at":"c"})",
         not_key},
        {"lower-case fingerprint", key_file_text(kKey, lower_fp, 1, storage), damaged},
        {"padded key", key_file_text(std::string(kKey) + "=", fp, 1, storage), damaged},
        {"31 bytes", key_file_text(key31, key_fingerprint(key31), 1, storage), damaged},
        {"33 bytes", key_file_text(key33, key_fingerprint(key33), 1, storage), damaged},
        {"version 2 files", key_file_text(kKey, fp, 2, R"({"bucket":"b","format":"files"})"), ""},
        {"version 3 files plain",
         key_file_text(kKey, fp, 3, R"({"bucket":"b","format":"files","plain_folder_names":true})"), ""},
        {"version 2 plain", key_file_text(kKey, fp, 2, R"({"bucket":"b","format":"files","plain_folder_names":true})"),
         newer},
        {"version 1 files", key_file_text(kKey, fp, 1, R"({"bucket":"b","format":"files"})"), newer},
        {"version 4", key_file_text(kKey, fp, 4, storage), newer},
        {"no bucket", key_file_text(kKey, fp, 1, "{}"), "The key file does not name a bucket."},
        {"local without bucket", key_file_text(kKey, fp, 1, R"({"kind":"local","path":"/b"})"), ""},
        {"unknown kind", key_file_text(kKey, fp, 1, R"({"kind":"tape"})"), newer},
    };
    for (const auto& c : cases) EXPECT_EQ(error_of([&] { (void)parse_key_file(c.text); }), c.error) << c.what;
}

TEST(BackupKeys, KeyFilesOnDisk) {
    TempDir dir;
    // Sizes: exactly 65,536 bytes is read, one more is refused unread.
    std::string base = key_file_text(kKey, key_fingerprint(kKey), 1, R"({"bucket":"b"})");
    // Spaces go in before the closing brace, where JSON allows them: (size - 1) + (65536 - size) +
    // 1 = 65536 bytes of valid text.
    std::string exact = base.substr(0, base.size() - 1) + std::string(65536 - base.size(), ' ') + "}";
    ASSERT_EQ(exact.size(), 65536u);
    std::ofstream(dir / "exact.ambrelkey", std::ios::binary) << exact;
    // The extra space is harmless to JSON, so a refusal can come from the size alone.
    std::ofstream(dir / "over.ambrelkey", std::ios::binary) << exact << " ";
    EXPECT_EQ(error_of([&] { (void)read_key_file(dir / "exact.ambrelkey"); }), "");
    EXPECT_EQ(error_of([&] { (void)read_key_file(dir / "over.ambrelkey"); }), "This is not an Ambervault key file.");
    EXPECT_EQ(error_of([&] { (void)read_key_file(dir / "missing"); }), "The key file could not be opened.");
    // There but not readable, root included: a write-only kernel setting.
    EXPECT_EQ(error_of([] { (void)read_key_file("/proc/sys/vm/drop_caches"); }), "The key file could not be opened.");

    // Written 0600, also over a wider file, and read back.
    std::ofstream(dir / "saved.ambrelkey") << "old";
    ::chmod((dir / "saved.ambrelkey").c_str(), 0644);
    KeyFileRepository repository;
    repository.bucket = "b";
    auto file = new_key_file("Office", repository, kKey);
    write_key_file(dir / "saved.ambrelkey", file);
    struct stat st {};
    ASSERT_EQ(::stat((dir / "saved.ambrelkey").c_str(), &st), 0);
    // The mask drops the file type bits and leaves the permissions. The file existed as 0644, so
    // setting a mode at creation would not be enough.
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    auto back = read_key_file(dir / "saved.ambrelkey");
    EXPECT_EQ(back.key, kKey);
    // A repository that needs no newer feature is written with the lowest version, which keeps the
    // file readable for older readers.
    EXPECT_EQ(back.version, 1u);
    std::string text = key_file_json(file);
    // Kind and format are left out when they hold their defaults, yet an empty endpoint is still
    // written.
    EXPECT_EQ(text.find("\"kind\""), std::string::npos);
    EXPECT_EQ(text.find("\"format\": \"snapshots\""), std::string::npos);
    EXPECT_NE(text.find("\"endpoint\": \"\""), std::string::npos);
    EXPECT_EQ(text.back(), '\n');
}

TEST(BackupKeys, FolderMarkers) {
    auto marker = new_files_marker("Docs", "ABCD-EF01-2345", true);
    auto back = parse_files_marker(files_marker_json(marker));
    ASSERT_TRUE(back);
    EXPECT_TRUE(back->plain_folder_names);
    EXPECT_EQ(back->note, marker.note);
    // The flag is written when true and left out when false.
    EXPECT_EQ(files_marker_json(new_files_marker("D", "F", false)).find("plain_folder_names"), std::string::npos);
    // An incomplete marker or one with another format gives an empty result instead of an
    // exception.
    EXPECT_FALSE(parse_files_marker("{}"));
    EXPECT_FALSE(parse_files_marker(R"({"format":"other","version":1,"name":"n","fingerprint":"f","created_at":"c"})"));
    EXPECT_EQ(format_unix_time(1767322845), "2026-01-02T03:00:45Z");
    // A time too far ahead for the calendar falls back to the epoch. The value above is an
    // ordinary one: one day, 3 hours and 45 seconds after the start of 2026.
    EXPECT_EQ(format_unix_time(INT64_MAX), "1970-01-01T00:00:00Z");
}

}  // namespace
}  // namespace av::plans

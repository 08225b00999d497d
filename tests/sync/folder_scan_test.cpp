/*
 * Checks the local side of sync without a server: filter patterns, the folder scan, the spool
 * folder and the entries for URL imports. Refusals are mostly compared as whole error texts
 * through error_of, which yields an empty string when nothing is thrown, so a changed wording
 * fails here. The scan tests build real trees below a temporary folder and read back keys, digests
 * and errors. Two tests touch state of the whole process: one lowers the open-file limit and must
 * put it back, the other sets the spool folder that later spool files use.
 */
#include "error_text.hpp"
#include "temp_dir.hpp"

#include "base/command_args.hpp"
#include "sync/folder_scan.hpp"
#include "sync/url_imports.hpp"
#include "transfer/spool_file.hpp"

#include <gtest/gtest.h>

#include <sys/resource.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <set>

namespace av::test {
namespace {
namespace fs = std::filesystem;

// Shared by the patterns refused for their shape as a path. Patterns with bad glob syntax get
// another text that names the pattern.
const char* kPatternRule =
    "Configuration error: Patterns must be relative paths of 1 to 1,024 bytes, using forward slashes.";

// Creates the parent folders first, because an ofstream does not. The stream is a temporary, so
// the file is closed and its bytes are flushed before the caller goes on to scan it.
void write(const fs::path& path, const std::string& text) {
    fs::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary) << text;
}

// The third field is skip_existing, left off because these cases are about patterns alone.
SyncFilter filter_of(std::vector<std::string> include, std::vector<std::string> exclude) {
    return compile_sync_filters({std::move(include), std::move(exclude), false});
}

TEST(SyncFilters, IncludeAndExcludeMatchWholeKeysCaseSensitively) {
    struct Case {
        std::vector<std::string> include, exclude;
        std::string path;
        bool allowed;
    };
    const Case cases[] = {
        {{}, {}, "anything/at/all", true},
        {{"*.txt"}, {}, "a.txt", true},
        {{"*.txt"}, {}, "dir/a.txt", false},
        {{"**/*.txt"}, {}, "a.txt", true},
        {{"**/*.txt"}, {}, "dir/deep/a.txt", true},
        {{"*.TXT"}, {}, "a.txt", false},
        {{"*"}, {}, ".env", true},
        {{"?.md"}, {}, "ab.md", false},
        {{"[ab].md"}, {}, "b.md", true},
        {{"[!ab].md"}, {}, "b.md", false},
        {{}, {".git/**"}, ".git/objects/x", false},
        {{}, {".git/**"}, "src/.git", true},
        {{"**/*.txt"}, {"tmp/**"}, "tmp/a.txt", false},
    };
    for (const auto& c : cases)
        EXPECT_EQ(sync_filter_allows(filter_of(c.include, c.exclude), c.path), c.allowed) << c.path;
}

TEST(SyncFilters, PatternRefusals) {
    // A leading slash, a backslash, an empty pattern, one byte too many and two control
    // characters. The last is U+0085, two bytes in UTF-8, so a check of single bytes below 0x20
    // would miss it.
    for (std::string bad : {std::string("/abs"), std::string("a\\b"), std::string(), std::string(1025, 'a'),
                            std::string("a\x01"), std::string("a\xc2\x85")})
        EXPECT_EQ(error_of([&] { validate_filter_pattern(bad); }), kPatternRule) << bad;
    // The limit is inclusive: 1,024 bytes pass and the 1,025 above do not.
    EXPECT_EQ(error_of([] { validate_filter_pattern(std::string(1024, 'a')); }), "");
    // These have the shape of a relative path but are broken globs: an unclosed bracket, or "**"
    // sharing a path segment with other characters. The start of the message is compared, and the
    // explanation after the pattern is left open.
    for (std::string bad : {"a[b", "**a", "***", "a/b**"}) {
        auto text = error_of([&] { validate_filter_pattern(bad); });
        EXPECT_TRUE(text.starts_with("Configuration error: Invalid filter " + bad + ": ")) << text;
    }
    // The limit counts both lists together: 60 + 40 = 100 passes, and the one exclude pattern
    // added below makes 101.
    SyncOptions hundred{std::vector<std::string>(60, "*.a"), std::vector<std::string>(40, "*.b"), false};
    EXPECT_EQ(error_of([&] { compile_sync_filters(hundred); }), "");
    hundred.exclude.push_back("*.c");
    EXPECT_EQ(error_of([&] { compile_sync_filters(hundred); }),
              "Configuration error: Use at most 100 filter patterns.");
}

// Absent keys fall back to defaults, here an empty exclude list. A misspelled key is refused
// instead of ignored, as ignoring it would silently run a sync without the option the caller asked
// for.
TEST(SyncFilters, OptionsTakeOnlyTheirThreeKeys) {
    auto options = decode_sync_options(Json{{"include", {"*.txt"}}, {"skip_existing", true}});
    EXPECT_EQ(options.include, std::vector<std::string>{"*.txt"});
    EXPECT_TRUE(options.exclude.empty());
    EXPECT_TRUE(options.skip_existing);
    try {
        decode_sync_options(Json{{"skipExisting", true}});
        ADD_FAILURE() << "an unknown key was taken";
    } catch (const DecodeFailure& f) {
        // The message has to name both the key it got and the key it knows, so a camelCase slip
        // can be seen from the text.
        EXPECT_NE(f.reason.find("`skipExisting`"), std::string::npos) << f.reason;
        EXPECT_NE(f.reason.find("`skip_existing`"), std::string::npos) << f.reason;
    }
    try {
        decode_sync_options(Json::array());
        ADD_FAILURE() << "an array was taken";
    } catch (const DecodeFailure& f) {
        EXPECT_NE(f.reason.find("struct SyncOptions"), std::string::npos) << f.reason;
    }
}

// Gives each test an empty folder to scan. The root sits inside the temporary folder, which leaves
// room beside it for links that point at it.
class FolderScan : public ::testing::Test {
protected:
    TempDir dir;
    // Built from dir, so it has to stay declared after it: members are initialised in the order of
    // declaration.
    fs::path root = dir / "root";
    void SetUp() override { fs::create_directories(root); }
    // Returns an empty string when the scan succeeds, which the key length test uses to show that
    // a tree is accepted.
    std::string scan_error(const std::string& prefix = "") {
        return error_of([&] { scan_sync_folder(root.string(), prefix); });
    }
};

// The prefix goes in front of the path below the root to make the key, while source.relative keeps
// the path without it: "a/" and "b/c.txt" give the key "a/b/c.txt".
TEST_F(FolderScan, KeysDigestsAndEmptyFolders) {
    fs::create_directories(root / "empty/deeper");
    write(root / "b/c.txt", "hello");
    write(root / "zero", "");
    auto entries = scan_sync_folder(root.string(), "a/");
    // Two files, two entries: the nested empty folders add none.
    ASSERT_EQ(entries.size(), 2u);
    // Indexed by key so that the checks do not depend on the order of the scan. A missing key
    // makes at() throw, which fails the test.
    std::map<std::string, SyncFileEntry> by_key;
    for (auto& e : entries) by_key.emplace(e.key, e);
    const auto& hello = by_key.at("a/b/c.txt");
    EXPECT_EQ(hello.source.sha256, "2cf24dba5fb0a30e26e83b2ac5b9e29e1b161e5c1fa7425e73043362938b9824");
    EXPECT_EQ(hello.md5, "5d41402abc4b2a76b9719d911017c592");
    EXPECT_EQ(hello.source.size, 5u);
    EXPECT_EQ(hello.source.relative, fs::path("b/c.txt"));
    EXPECT_TRUE(hello.source.made_this_run);
    EXPECT_TRUE(hello.source.profile_identity.empty());
    const auto& zero = by_key.at("a/zero");
    // The SHA-256 and MD5 of empty input. A file of no bytes is still an entry with real digests.
    EXPECT_EQ(zero.source.sha256, "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
    EXPECT_EQ(zero.md5, "d41d8cd98f00b204e9800998ecf8427e");
    EXPECT_EQ(scan_sync_folder(root.string(), "")[0].key.find("a/"), std::string::npos);

    // A tree of folders without any file is a valid source that yields an empty list, not an
    // error.
    fs::remove_all(root);
    fs::create_directories(root / "only/empty");
    EXPECT_TRUE(scan_sync_folder(root.string(), "").empty());
}

TEST_F(FolderScan, RootRules) {
    const std::string not_absolute = "IO error: Choose an absolute folder path, not a symbolic link";
    // A relative path and a root that is itself a link are refused with the same text.
    EXPECT_EQ(error_of([] { scan_sync_folder("relative/folder", ""); }), not_absolute);
    fs::create_symlink(root, dir / "link");
    EXPECT_EQ(error_of([&] { scan_sync_folder((dir / "link").string(), ""); }), not_absolute);
    // A folder below a linked ancestor is fine and recorded in its real place.
    fs::create_directories(root / "inner");
    write(root / "inner/f", "x");
    // Here the link is a parent of the chosen folder, not the folder itself. The entry records the
    // resolved root, so it no longer goes through the link.
    auto entries = scan_sync_folder((dir / "link/inner").string(), "");
    ASSERT_EQ(entries.size(), 1u);
    EXPECT_EQ(entries[0].source.root, fs::canonical(root / "inner"));
}

// Each offending item is removed before the next one is made. Otherwise the scan could stop at the
// earlier one and the later message would prove nothing.
TEST_F(FolderScan, RefusesLinksSpecialFilesAndLongKeys) {
    write(root / "real.txt", "x");
    fs::create_directories(root / "sub");
    fs::create_symlink(root / "real.txt", root / "sub/alias");
    EXPECT_EQ(scan_error(), "IO error: The folder contains a symbolic link. Select a folder without links.");
    fs::remove(root / "sub/alias");

    // Opening a pipe for reading normally blocks until a writer appears, so the scan has to
    // recognise it by its type instead of trying to read it.
    ASSERT_EQ(::mkfifo((root / "sub/pipe").c_str(), 0600), 0);
    EXPECT_EQ(scan_error(), "IO error: The folder contains a non-regular file");
    fs::remove(root / "sub/pipe");

    // A key of 1,024 bytes passes, 1,025 do not: "p/" + "sub/" + four 200-byte folders + the name.
    fs::path deep = root / "sub";
    for (int i = 0; i < 4; ++i) deep /= std::string(200, 'd');
    // 1024 - 2 - 4 - 804 = 214, where 804 is four folder names of 200 bytes with their slashes.
    // Names of 214 and 215 bytes stay below the usual 255-byte limit for a file name, so the key
    // is what becomes too long.
    const std::size_t name_bytes = 1024 - 2 - 4 - 4 * 201;
    write(deep / std::string(name_bytes, 'k'), "");
    EXPECT_EQ(scan_error("p/"), "");
    write(deep / std::string(name_bytes + 1, 'k'), "");
    EXPECT_EQ(scan_error("p/"), "IO error: A destination key exceeds S3's 1,024-byte limit");
    fs::remove_all(root / "sub");

    // The byte 0xff cannot occur in UTF-8, yet Linux accepts it in a file name.
    write(root / std::string("bad\xff"), "x");
    EXPECT_EQ(scan_error(), "IO error: Sync filenames must be valid Unicode");
}

// Folder handles are held for at most 16 levels, however deep the folder: the scan passes with
// only 16 handles to spare.
TEST_F(FolderScan, ADeepFolderNeedsNoMoreThanSixteenHandles) {
    fs::path at = root;
    std::set<std::string> expected;
    std::string key;
    // Files are placed at levels 20, 40 and so on up to 200, two at each, which makes 20 expected
    // keys along a single chain of folders.
    for (int level = 1; level <= 200; ++level) {
        at /= "d";
        key += "d/";
        if (level % 20 == 0) {
            // A side folder and a file: the walk comes back up to levels whose handles it gave up.
            write(at / "side" / "g", "side");
            write(at / "f", "file");
            expected.insert(key + "side/g");
            expected.insert(key + "f");
        }
    }
    fs::create_directories(at);
    // The limit applies to descriptor numbers, not to how many are open, so the highest number in
    // use is the base. With a highest of 9 the limit becomes 26, which leaves the sixteen numbers
    // 10 to 25 above it.
    int highest = 0;
    for (const auto& entry : fs::directory_iterator("/proc/self/fd"))
        highest = std::max(highest, std::stoi(entry.path().filename().string()));
    struct rlimit was {};
    ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &was), 0);
    // Only the soft limit is lowered. The hard limit stays, so the process may raise the soft one
    // again without privileges.
    struct rlimit tight = was;
    tight.rlim_cur = rlim_t(highest + 1 + 16);
    ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &tight), 0);
    // An error is kept as text instead of leaving the test, so that the old limit is restored
    // before anything is checked. Otherwise the tests after this one would run short of
    // descriptors.
    std::string failure;
    std::vector<SyncFileEntry> entries;
    try {
        entries = scan_sync_folder(root.string(), "");
    } catch (const AppError& e) {
        failure = e.text();
    }
    ::setrlimit(RLIMIT_NOFILE, &was);
    EXPECT_EQ(failure, "");
    // Compared as sets, since this test is about completeness and not about order.
    std::set<std::string> keys;
    for (const auto& entry : entries) keys.insert(entry.key);
    EXPECT_EQ(keys, expected);
}

// The limit is inclusive, and empty files count towards it like others. Each stream is a temporary
// that creates its file and closes it at once, so the loop does not pile up open files.
TEST_F(FolderScan, TenThousandFilesPassOneMoreDoesNot) {
    for (int i = 0; i < 10'000; ++i) std::ofstream(root / ("f" + std::to_string(i)));
    EXPECT_EQ(scan_sync_folder(root.string(), "").size(), 10'000u);
    std::ofstream(root / "one-more");
    EXPECT_EQ(scan_error(), "IO error: Sync is limited to 10,000 files. Choose a smaller folder.");
}

TEST(SpoolFolder, CopiesLiveOnDiskInAPrivateFolderThatStartsEmpty) {
    static TempDir storage;  // lives as long as the program: later spool files go there too
    const auto folder = storage / "spool";
    fs::create_directories(folder);
    // Both files must exist before use_spool_folder runs, as that call does the cleaning. The
    // leftover with the temporary name goes, and the unrelated file stays.
    write(folder / ".tmpLEFT01", "left by a crash");
    write(folder / "unrelated", "kept");
    use_spool_folder(folder);
    EXPECT_EQ(fs::status(folder).permissions() & fs::perms::all, fs::perms::owner_all);
    EXPECT_FALSE(fs::exists(folder / ".tmpLEFT01"));
    EXPECT_TRUE(fs::exists(folder / "unrelated"));
    // Kept outside the block so that the path can still be checked once the spool object is gone.
    fs::path made;
    {
        auto spool = SpoolFile::create();
        made = spool.path();
        EXPECT_EQ(made.parent_path(), folder);
        // The file is readable and writable by its owner alone, in addition to the folder being
        // closed to others.
        EXPECT_EQ(fs::status(made).permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);
    }
    EXPECT_FALSE(fs::exists(made)) << "dropped with its owner";
}

// An entry that passes validation as it stands. Each case below starts from a fresh one, so a
// refusal comes from that case's change and not from an earlier one.
ImportEntry import_entry() {
    ImportEntry e;
    e.url = "https://example.com/file.bin";
    e.path = "a/b.txt";
    e.max_bytes = 1;
    return e;
}

TEST(UrlImportEntries, EveryRuleRefusesWithItsText) {
    struct Case {
        std::function<void(ImportEntry&)> change;
        std::string text;  // empty: accepted
    };
    // One text for all path faults: empty segments, dot segments, a leading or trailing slash, a
    // backslash and control characters.
    const std::string path_rule =
        "Configuration error: Enter a relative destination filename/path without empty or dot segments.";
    // Both ends are inclusive. 5 TiB is 5 × 1,099,511,627,776 = 5,497,558,138,880 bytes, which is
    // accepted, and one byte more is refused.
    const std::string size_rule = "Configuration error: Size limit must be between 1 byte and 5 TiB.";
    const std::string sha_rule = "Configuration error: SHA-256 must contain exactly 64 hexadecimal characters.";
    const std::string attempts_rule = "Configuration error: Download attempts must be between 1 and 5.";
    const std::vector<Case> cases = {
        {[](ImportEntry&) {}, ""},
        {[](ImportEntry& e) { e.max_attempts = 0; }, attempts_rule},
        {[](ImportEntry& e) { e.max_attempts = 6; }, attempts_rule},
        {[](ImportEntry& e) { e.max_attempts = 5; }, ""},
        {[](ImportEntry& e) { e.url = "https://example.com/x#part"; },
         "Configuration error: Remove the URL fragment before importing."},
        {[](ImportEntry& e) { e.url = "ftp://example.com/x"; },
         "Configuration error: Use HTTP or HTTPS without embedded credentials."},
        {[](ImportEntry& e) { e.path = "a//b"; }, path_rule},
        {[](ImportEntry& e) { e.path = "./a"; }, path_rule},
        {[](ImportEntry& e) { e.path = "a/.."; }, path_rule},
        {[](ImportEntry& e) { e.path = "/a"; }, path_rule},
        {[](ImportEntry& e) { e.path = "a/"; }, path_rule},
        {[](ImportEntry& e) { e.path = "a\\b"; }, path_rule},
        {[](ImportEntry& e) { e.path = "a\tb"; }, path_rule},
        {[](ImportEntry& e) { e.max_bytes = 0; }, size_rule},
        {[](ImportEntry& e) { e.max_bytes = 5'497'558'138'881; }, size_rule},
        {[](ImportEntry& e) { e.max_bytes = 5'497'558'138'880; }, ""},
        {[](ImportEntry& e) { e.sha256 = std::string(63, 'a'); }, sha_rule},
        {[](ImportEntry& e) { e.sha256 = std::string(65, 'a'); }, sha_rule},
        {[](ImportEntry& e) { e.sha256 = std::string(63, 'a') + "g"; }, sha_rule},
        {[](ImportEntry& e) { e.sha256 = std::string(64, 'A'); }, ""},
        {[](ImportEntry& e) {
             // Range and Cookie are short here, so they are refused for their names. Authorization
             // and X-Api-Key further down are let through.
             e.headers = {{"Range", "bytes=0-"}};
         },
         "Configuration error: Source header is reserved or too long."},
        {[](ImportEntry& e) {
             e.headers = {{"Cookie", "a=b"}};
         },
         "Configuration error: Source header is reserved or too long."},
        {[](ImportEntry& e) {
             e.headers = {{"Authorization", "Bearer x"}, {"X-Api-Key", "k"}};
         },
         ""},
        {[](ImportEntry& e) {
             // HTTP header names ignore case, so these two are the same header and count as a
             // duplicate.
             e.headers = {{"accept", "a"}, {"Accept", "b"}};
         },
         "Configuration error: Duplicate source header."},
    };
    // Many cases share an expected text, so the index is printed to tell which one failed.
    for (std::size_t i = 0; i < cases.size(); ++i) {
        auto entry = import_entry();
        cases[i].change(entry);
        EXPECT_EQ(error_of([&] { validate_import_entry(entry); }), cases[i].text) << "case " << i;
    }
}

// Decoding fills in what may be left out: three attempts, no replacement and no checksum. The URL
// and a path are given by the caller, and an entry without a path is refused instead of getting a
// made-up one.
TEST(UrlImportEntries, DecodingAppliesDefaultsAndNamesMissingFields) {
    auto entries =
        decode_import_entries(Json::array({Json{{"url", "https://e.com/a"}, {"path", "a"}, {"max_bytes", 9}}}));
    ASSERT_EQ(entries.size(), 1u);
    EXPECT_EQ(entries[0].max_attempts, 3);
    EXPECT_FALSE(entries[0].replace);
    EXPECT_FALSE(entries[0].sha256);
    try {
        decode_import_entries(Json::array({Json{{"url", "https://e.com/a"}, {"max_bytes", 9}}}));
        ADD_FAILURE() << "an entry without a path was taken";
    } catch (const DecodeFailure& f) {
        EXPECT_EQ(f.reason, "missing field `path`");
    }
}

}  // namespace
}  // namespace av::test

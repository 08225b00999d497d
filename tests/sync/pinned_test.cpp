// Destination prefixes, the pinned list and its file, and the reading of a launch's command line.
#include "error_text.hpp"
#include "log_capture.hpp"
#include "temp_dir.hpp"

#include "sync/pinned.hpp"
#include "sync/quick_upload.hpp"

#include <gtest/gtest.h>

#include <fstream>

namespace av::test {
namespace {
namespace fs = std::filesystem;

TEST(KeyPrefix, NormalisesOrRefuses) {
    struct Case {
        std::string text;
        std::string prefix;  // "!" = refused
    } cases[] = {
        {" photos\\2024\\ ", "photos/2024/"},
        {"photos", "photos/"},
        {"/photos/", "photos/"},
        {"a/b", "a/b/"},
        {"/", ""},
        {"", ""},
        {"\\\\server\\share", "server/share/"},
        {"\xC2\xA0"
         "docs\xE3\x80\x80",
         "docs/"},  // Unicode white space at both ends
        {"a//b", "!"},
        {"a/./b", "!"},
        {"../a", "!"},
        {"a/../b", "!"},
        {"a\tb", "!"},
        {"a\nb", "!"},
        {"a\xC2\x85"
         "b",
         "!"},  // U+0085 inside a segment
    };
    for (const auto& c : cases) {
        // The message quotes the text as the caller gave it, before any trimming or change of
        // slashes.
        if (c.prefix == "!")
            EXPECT_EQ(error_of([&] { normalize_key_prefix(c.text); }),
                      "Configuration error: \"" + c.text + "\" is not a valid folder path")
                << c.text;
        else
            EXPECT_EQ(normalize_key_prefix(c.text), c.prefix) << c.text;
    }
}

// Each test gets its own empty directory, so the list starts without entries and the file exists
// only once something writes it.
class PinnedListTest : public ::testing::Test {
protected:
    fs::path file() const { return dir / "pinned-destinations.json"; }
    // Parses the file from disk on each call, so checks through it cover what was saved and not
    // the list in memory.
    Json stored() const { return Json::parse(read_file(file())); }
    // Must stay above the list: members are initialised in declaration order, and the list's
    // initialiser reads this directory's path.
    TempDir dir;
    PinnedList list = read_pinned_destinations(dir.path());
};

TEST_F(PinnedListTest, PinningTheSameDestinationTwiceRefreshesOneEntry) {
    auto first = upsert_pinned_destination(list, "p1", "photos", "photos", 100);
    EXPECT_EQ(first.id.size(), 12u);
    EXPECT_EQ(first.id.find_first_not_of("0123456789abcdef"), std::string::npos);
    EXPECT_EQ(first.prefix, "photos/");
    // Both spellings normalise to "photos/", so they match the first pin: its id stays and its
    // time moves from 100 to 200.
    for (auto prefix : {"/photos/", "photos\\"}) {
        auto again = upsert_pinned_destination(list, "p1", "photos", prefix, 200);
        EXPECT_EQ(again.id, first.id);
        EXPECT_EQ(again.last_used_at, 200);
    }
    ASSERT_EQ(list.entries.size(), 1u);
    // The file is the whole list, pretty-printed, keys in their order.
    EXPECT_EQ(read_file(file()), json::pretty(to_json(list.entries)));
    // Holds only while Json keeps insertion order; with sorted keys "bucket" would come first.
    EXPECT_EQ(stored()[0].begin().key(), "id");

    // " b" is another bucket than "b"; a bucket of blanks is refused without a change.
    upsert_pinned_destination(list, "p1", "b", "", 300);
    upsert_pinned_destination(list, "p1", " b", "", 400);
    EXPECT_EQ(list.entries.size(), 3u);
    EXPECT_EQ(error_of([&] { upsert_pinned_destination(list, "p1", "   ", "", 500); }),
              "Configuration error: Choose a bucket");
    EXPECT_EQ(error_of([&] { upsert_pinned_destination(list, "p1", "b", "a/../b", 500); }),
              "Configuration error: \"a/../b\" is not a valid folder path");
    // Both refused calls threw before touching the list, so the three pins made at 200, 300 and
    // 400 remain.
    EXPECT_EQ(list.entries.size(), 3u);
    EXPECT_EQ(list.entries[0].bucket, " b");  // newest first
}

TEST_F(PinnedListTest, ASixthPinDropsTheOldest) {
    std::vector<std::string> ids;
    // The times run from 10 to 15, so the sixth insertion pushes out bucket0, the entry with the
    // lowest time.
    for (int i = 0; i < 6; ++i)
        ids.push_back(upsert_pinned_destination(list, "p", "bucket" + std::to_string(i), "", 10 + i).id);
    ASSERT_EQ(list.entries.size(), 5u);
    EXPECT_FALSE(find_pinned_destination(list, ids[0]));
    EXPECT_EQ(list.entries.front().id, ids[5]);
    EXPECT_EQ(stored().size(), 5u);
    // Read back in file order.
    auto again = read_pinned_destinations(dir.path());
    ASSERT_EQ(again.entries.size(), 5u);
    EXPECT_EQ(again.entries[0].id, ids[5]);
}

// The limit of five is applied by an upsert, not by reading, removing or touching, so a longer
// file loses nothing until a new pin is made.
TEST_F(PinnedListTest, AFileOfSevenIsUsedAsItStandsUntilAChange) {
    Json seven = Json::array();
    // Eleven zeros and one digit make a valid 12-digit id. The times rise with the index, the
    // reverse of the order an upsert leaves, so a sort during reading would show.
    for (int i = 0; i < 7; ++i)
        seven.push_back(
            to_json(PinnedDestination{"00000000000" + std::to_string(i), "p", "b" + std::to_string(i), "", i}));
    std::ofstream(file()) << seven.dump();
    auto loaded = read_pinned_destinations(dir.path());
    ASSERT_EQ(loaded.entries.size(), 7u);
    EXPECT_EQ(loaded.entries[0].id, "000000000000");  // file order, oldest first here

    // Unknown ids: nothing changes, nothing is written.
    fs::remove(file());
    touch_pinned_destination(loaded, "ffffffffffff", 99);
    EXPECT_FALSE(remove_pinned_destination(loaded, "ffffffffffff"));
    EXPECT_FALSE(fs::exists(file()));

    // A removal keeps the order of the rest; a touch sorts without cutting; an upsert cuts to five.
    EXPECT_TRUE(remove_pinned_destination(loaded, "000000000003"));
    EXPECT_EQ(loaded.entries.size(), 6u);
    // Entry 4 moved up into the gap. Had the removal sorted newest first, entry 2 would stand
    // here.
    EXPECT_EQ(loaded.entries[3].id, "000000000004");
    // Its time goes from 0 to 50, above the remaining maximum of 6, which brings it to the front.
    touch_pinned_destination(loaded, "000000000000", 50);
    EXPECT_EQ(loaded.entries.size(), 6u);
    EXPECT_EQ(loaded.entries[0].id, "000000000000");
    // Seven entries sorted by time are 60, 50, 6, 5, 4, 2, 1; the last two are cut.
    upsert_pinned_destination(loaded, "p", "new", "", 60);
    EXPECT_EQ(loaded.entries.size(), 5u);
    EXPECT_EQ(loaded.entries[0].bucket, "new");
}

TEST_F(PinnedListTest, BadFilesGiveAnEmptyListAndBadIdsAreSkipped) {
    LogCapture log;
    std::ofstream(file()) << "{\"not\": \"a list\"}";
    EXPECT_TRUE(read_pinned_destinations(dir.path()).entries.empty());
    EXPECT_TRUE(log.contains("Pinned destinations at " + file().string() + " are unreadable"));
    EXPECT_EQ(read_file(file()), "{\"not\": \"a list\"}");  // left as it is until the next save

    // A missing key rejects the whole file, whereas a malformed id further down costs only its own
    // entry.
    std::ofstream(file(), std::ios::trunc) << "[{\"id\": \"abc\"}]";  // a key missing
    EXPECT_TRUE(read_pinned_destinations(dir.path()).entries.empty());

    // Only 12 lower-case hex digits reach the file manager's command lines.
    Json pins = Json::array();
    // Between the two good ids stand one with upper-case digits, one with shell text and one of 13
    // digits. The additional key in each entry is tolerated.
    for (std::string id : {"0123456789ab", "0123456789AB", "\" --x; rm -rf", "0123456789abc", "abcdefabcdef"})
        pins.push_back(Json{
            {"id", id}, {"profile_id", "p"}, {"bucket", "b"}, {"prefix", ""}, {"last_used_at", 1}, {"extra", true}});
    std::ofstream(file(), std::ios::trunc) << pins.dump();
    auto loaded = read_pinned_destinations(dir.path());
    ASSERT_EQ(loaded.entries.size(), 2u);
    EXPECT_EQ(loaded.entries[0].id, "0123456789ab");
    EXPECT_EQ(loaded.entries[1].id, "abcdefabcdef");
}

// A launch needs "--upload" before any "--" and at least one file. "--dest" takes the next
// argument whatever it looks like, so "--dest --upload a.txt" swallows the switch and yields no
// launch. The last destination wins, a missing or empty one counts as none, and other options
// before "--" are skipped.
TEST(LaunchArgs, ReadsUploadDestinationAndPaths) {
    struct Case {
        std::vector<std::string> args;
        bool launch;
        std::vector<std::string> files;
        std::optional<std::string> dest;
    } cases[] = {
        {{"prog", "--upload", "a.txt", "b.txt"}, true, {"/home/u/a.txt", "/home/u/b.txt"}, std::nullopt},
        {{"prog", "--upload"}, false, {}, std::nullopt},
        {{"prog", "a.txt"}, false, {}, std::nullopt},
        {{"prog", "--upload", "/x/a", "--dest"}, true, {"/x/a"}, std::nullopt},
        {{"prog", "--upload", "--dest", "", "/x/a"}, true, {"/x/a"}, std::nullopt},
        {{"prog", "--upload", "--dest=", "/x/a"}, true, {"/x/a"}, std::nullopt},
        {{"prog", "--upload", "--dest", "x", "--dest=y", "/x/a"}, true, {"/x/a"}, "y"},
        {{"prog", "--dest", "-v", "--upload", "/x/a"}, true, {"/x/a"}, "-v"},
        {{"prog", "-v", "--hidden", "--upload", "/x/a"}, true, {"/x/a"}, std::nullopt},
        {{"prog", "--dest", "--upload", "a.txt"}, false, {}, std::nullopt},
        {{"prog", "--upload", "--dest", "0123456789ab", "sub/c d"}, true, {"/home/u/sub/c d"}, "0123456789ab"},
        // After "--" every argument is a file, whatever it looks like.
        {{"prog", "--upload", "--dest", "0123456789ab", "--", "--dest=ffffffffffff", "-v", "--", "/x/a"},
         true,
         {"/home/u/--dest=ffffffffffff", "/home/u/-v", "/home/u/--", "/x/a"},
         "0123456789ab"},
        {{"prog", "--", "--upload", "a.txt"}, false, {}, std::nullopt},
    };
    for (const auto& c : cases) {
        // The second argument is the directory that relative paths are joined to: "sub/c d"
        // becomes "/home/u/sub/c d", while "/x/a" stays as it is.
        auto launch = parse_quick_upload_args(c.args, "/home/u");
        ASSERT_EQ(launch.has_value(), c.launch) << Json(c.args).dump();
        // A refused launch has no value to dereference, so its row ends here.
        if (!launch) continue;
        EXPECT_EQ(launch->files, c.files) << Json(c.args).dump();
        EXPECT_EQ(launch->destination, c.dest) << Json(c.args).dump();
    }
}

}  // namespace
}  // namespace av::test

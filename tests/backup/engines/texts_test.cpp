// The pure readers and texts of the engines: log lines, error lines, failure texts, listings,
// configuration values, arguments, sizes, names at destinations and restic's JSON.
#include "backup/engines/failure_texts.hpp"
#include "backup/engines/log_line.hpp"
#include "backup/engines/markers.hpp"
#include "backup/engines/rclone.hpp"
#include "backup/engines/remotes.hpp"
#include "backup/engines/restic.hpp"
#include "base/error.hpp"

#include <gtest/gtest.h>

namespace av::backup {
using namespace plans;
namespace {

// A line is accepted whole or not at all. Leading spaces are allowed, while trailing text, a
// repeated key or a member of the wrong type rejects the line. Byte counts in stats must be whole
// and not negative, whereas size must be whole but may be negative.
TEST(LogLines, ParsesOnlyWholeJsonObjectsWithExactTypes) {
    struct Case {
        const char* line;
        bool parsed;
    };
    const Case cases[] = {
        {R"(   {"level":"info","msg":"x"})", true},
        {R"({"level":"info","msg":"x"} trailing)", false},
        {R"({"level":null,"msg":"x"})", false},
        {R"({"level":"info","level":"error"})", false},
        {R"({"stats":{"bytes":1.5}})", false},
        {R"({"stats":{"bytes":-1}})", false},
        {R"({"size":1.5})", false},
        {R"({"size":-1})", true},
        {"plain text", false},
        {"{\"msg\":\"caf\xC3\xA9\"}", true},
    };
    for (const auto& c : cases) EXPECT_EQ(parse_rclone_log_line(c.line).has_value(), c.parsed) << c.line;

    // A missing level is read as an empty text, which is no error level. That differs from a null
    // level, which rejects the line.
    auto bare = parse_rclone_log_line(R"({"msg":"hello"})");
    ASSERT_TRUE(bare);
    EXPECT_EQ(bare->level, "");
    EXPECT_FALSE(is_rclone_error_level(*bare));
    EXPECT_EQ(parse_rclone_log_line(R"({"size":-1})")->size, -1);
    // Null stats count as absent, but the line itself still parses. An empty stats object counts
    // as present, with its numbers at zero.
    EXPECT_FALSE(parse_rclone_log_line(R"({"stats":null})")->stats);
    auto empty_stats = parse_rclone_log_line(R"({"stats":{}})");
    ASSERT_TRUE(empty_stats->stats);
    EXPECT_EQ(empty_stats->stats->bytes, 0u);
    // Speed is a floating-point number, so both 12 and 12.5 are accepted, unlike the byte counts.
    EXPECT_EQ(parse_rclone_log_line(R"({"stats":{"speed":12}})")->stats->speed, 12.0);
    EXPECT_EQ(parse_rclone_log_line(R"({"stats":{"speed":12.5,"totalBytes":7}})")->stats->total_bytes, 7u);
}

TEST(LogLines, ErrorLevelsAreExactLowerCase) {
    // The first entry spells out its type so that the list's element type can be deduced; the
    // other entries can then be plain braces.
    for (auto [level, error] : {std::pair{"error", true},
                                {"critical", true},
                                {"alert", true},
                                {"emergency", true},
                                {"ERROR", false},
                                {"notice", false},
                                {"", false}})
        EXPECT_EQ(is_rclone_error_level(LogLine{level, "", {}, {}, {}, {}}), error) << level;
}

// The action must be exactly "copy" or "delete" and an object must be named: "Copy", "delete "
// with a trailing space and a delete without an object add nothing. The lines are dereferenced
// unchecked, so each one put here must parse.
TEST(LogLines, DryRunLinesBecomePlannedChanges) {
    PlannedChanges changes;
    for (const char* line : {R"({"skipped":"copy","object":"a"})", R"({"skipped":"copy","object":"a","size":5})",
                             R"({"skipped":"Copy","object":"b"})", R"({"skipped":"delete ","object":"c"})",
                             R"({"skipped":"delete"})", R"({"skipped":"delete","object":"d"})"})
        collect_planned_changes(changes, *parse_rclone_log_line(line));
    // The two lines for "a" are both kept, in order and without merging. The one without a size is
    // recorded as 0.
    ASSERT_EQ(changes.copies.size(), 2u);
    EXPECT_EQ(changes.copies[0], (std::pair<std::string, std::int64_t>{"a", 0}));
    EXPECT_EQ(changes.copies[1], (std::pair<std::string, std::int64_t>{"a", 5}));
    EXPECT_EQ(changes.deletions, std::vector<std::string>{"d"});
}

// The tail collects the lines that can explain a failure, while the handler receives the parsed
// JSON lines. Plain lines lose what stands before the message: "2024/01/01 ERROR : a.txt: boom"
// becomes "a.txt: boom". The usage line stays out although it contains "failed".
TEST(RcloneErrorStream, KeepsTheRightLinesInTheTail) {
    std::vector<std::string> tail;
    std::vector<std::string> handled;
    LogLineHandler on_line = [&](const LogLine& l) { handled.push_back(l.msg); };
    for (const char* line :
         {"Usage: rclone copy failed", "2024/01/01 ERROR : a.txt: boom", "something failed here", "just info",
          R"({"level":"error","object":"a/b.txt","msg":"not found"})",
          R"({"level":"error","object":"a/b.txt","msg":"a/b.txt: gone "})", R"({"level":"info","msg":"fine"})",
          "x CRITICAL: y Failed to z", R"({"level":"notice","msg":"Config file not found - using defaults"})",
          R"({"level":"notice","msg":"Failed to copy: can't use --copy-dest here"})"})
        handle_rclone_error_stream_line(tail, line, on_line);
    // The object's name is put before the message unless the message already starts with it, so
    // "a/b.txt" is not doubled in the fourth entry. The last entry has only the level "notice" and
    // is kept for its "Failed to" text; the notice about the config file is not.
    EXPECT_EQ(tail,
              (std::vector<std::string>{"a.txt: boom", "something failed here", "a/b.txt: not found", "a/b.txt: gone",
                                        "y Failed to z", "Failed to copy: can't use --copy-dest here"}));
    // Five of the ten lines are JSON, and each reaches the handler whatever its level and whether
    // or not it enters the tail.
    EXPECT_EQ(handled.size(), 5u);

    std::vector<std::string> many;
    for (int i = 0; i < 25; ++i) push_tail_line(many, "line " + std::to_string(i));
    ASSERT_EQ(many.size(), 20u);
    EXPECT_EQ(many.front(), "line 5");
    // An empty line is ignored, so it cannot push out a useful one or become the last line that a
    // failure text quotes.
    push_tail_line(many, "");
    EXPECT_EQ(many.back(), "line 24");
}

// The failure text uses the engine's own words when there are any. The exit code appears only
// while the tail is empty, and a process without a code is reported as "unknown".
TEST(RcloneFailures, DescribeAndNotFound) {
    RcloneOutput out;
    out.exit_code = 3;
    EXPECT_EQ(describe_engine_failure(out, "Copying"), "Copying failed (rclone exit code 3).");
    out.exit_code.reset();
    EXPECT_EQ(describe_engine_failure(out, "Copying"), "Copying failed (rclone exit code unknown).");
    // The last line of the tail is quoted here, not the first.
    out.tail = {"first", "the operation timed out"};
    EXPECT_EQ(describe_engine_failure(out, "Copying"), "Copying failed: the operation timed out");
    out.tail = {"error reading source root directory: directory not found"};
    EXPECT_TRUE(is_not_found_message(out));
    // A missing bucket is not treated like a missing directory, though both say that something is
    // not there.
    out.tail = {"bucket does not exist"};
    EXPECT_FALSE(is_not_found_message(out));
}

// Engine lines are matched to causes a user can act on. The address comes out of the line itself,
// with the brackets of an IPv6 host kept.
TEST(EngineFailures, CommonFailuresGetAPlainCauseAndTheEngineLine) {
    struct Case {
        const char* line;
        const char* cause;  // nullptr: the line alone
    };
    const Case cases[] = {
        {"Failed to create file system for \"dst:/x\": NewFs: couldn't connect SSH: dial tcp 127.0.0.1:47200: "
         "connect: connection refused",
         "Could not connect to 127.0.0.1:47200 (connection refused). Check that the server is running and that the "
         "address and port are right."},
        {"Fatal: unable to open repository at s3:http://[::1]:9/b: Get \"http://[::1]:9/b/\": dial tcp [::1]:9: "
         "connect: connection refused",
         "Could not connect to [::1]:9 (connection refused). Check that the server is running and that the address "
         "and port are right."},
        {"NewFs: couldn't connect SSH: dial tcp: lookup nas.invalid on 127.0.0.53:53: no such host",
         "The server name nas.invalid could not be found. Check the address and the network connection."},
        {"couldn't connect SSH: dial tcp 10.255.255.1:22: i/o timeout",
         "Could not reach 10.255.255.1:22 (no answer in time). Check the network connection and that the server is "
         "running."},
        {"NewFs: couldn't connect SSH: ssh: handshake failed: ssh: unable to authenticate, attempted methods [none "
         "password], no supported methods remain",
         "The server refused the sign-in. Check the user name and the password or key of the connection."},
        {"couldn't list files: 401 Unauthorized",
         "The server refused the sign-in. Check the user name and the password or key of the connection."},
        {"NewFs: couldn't connect SSH: ssh: handshake failed: knownhosts: key mismatch",
         "The server's host key has changed since the connection was saved: it may not be the same server. If it "
         "was reinstalled, test the connection and save it again."},
        {"a.txt: Failed to copy: open /mnt/x/a.txt: permission denied",
         "Access was refused. Check that this user may read and write the folder."},
        {"a.txt: Failed to copy: write /mnt/x/a.txt: no space left on device",
         "The destination is full. Free some space there or choose another destination."},
        {"the operation timed out", nullptr},
        {"directory not found", nullptr},
    };
    for (const auto& c : cases) {
        auto cause = plain_engine_failure(c.line);
        // The placeholder stands for "no cause" on both sides, so a missing cause and an
        // unexpected one both show up as a readable difference.
        EXPECT_EQ(cause.value_or("(none)"), c.cause ? c.cause : "(none)") << c.line;
        RcloneOutput out;
        out.tail = {c.line};
        ResticOutput restic;
        // Code 1 has no text of its own. With 11 or 12 the restic text would come from the code
        // and hide the line under test.
        restic.exit_code = 1;
        restic.tail = {c.line};
        // The engine's line always follows the plain cause, so the detail is not lost. Without a
        // cause the line stands alone. Both engines must give the same sentence.
        const std::string expected = c.cause
                                         ? std::string("Copying failed: ") + c.cause + " The engine reported: " + c.line
                                         : std::string("Copying failed: ") + c.line;
        EXPECT_EQ(describe_engine_failure(out, "Copying"), expected);
        EXPECT_EQ(describe_restic_failure(restic, "Copying"), expected);
    }
}

TEST(RcloneConfig, ValuesTokensAndReplacement) {
    // The text mixes what a lookup must cope with: the same key in two sections, a carriage
    // return, spaces around key and value, and a line without an equals sign.
    std::string config = "[a]\ntoken = {\"old\":1}\r\n[b]\n token = {\"b\":2} \nx\n";
    EXPECT_EQ(config_value(config, "b", "token"), "{\"b\":2}");
    EXPECT_EQ(config_value(config, "c", "token"), std::nullopt);
    // The stored token differs from the known one only by a leading space, so it does not count as
    // refreshed.
    EXPECT_EQ(refreshed_token_from_config(config, "b", " {\"b\":2}"), std::nullopt);
    // "plain" differs from the known token but is not JSON, so it is not reported as a new token.
    EXPECT_EQ(refreshed_token_from_config("[b]\ntoken = plain\n", "b", "{}"), std::nullopt);
    EXPECT_EQ(refreshed_token_from_config(config, "b", "{\"b\":1}"), "{\"b\":2}");
    // Only the key in the named section changes; the same key in [a] and the line order stay as
    // they were.
    auto replaced = replace_config_value("[a]\ntoken = 1\n[b]\ntoken = 2\n", "b", "token", "{\"n\":3}");
    EXPECT_EQ(replaced, "[a]\ntoken = 1\n[b]\ntoken = {\"n\":3}\n");
}

TEST(RcloneArgs, PathsListingsAndCopyArguments) {
    // A slash is added only where one is needed: not straight after the colon of a remote and not
    // after a path that already ends in one.
    EXPECT_EQ(format_location_message("src:", "a"), "src:a");
    EXPECT_EQ(format_location_message("src:dir", "a"), "src:dir/a");
    EXPECT_EQ(format_location_message("/data/", "a"), "/data/a");
    // Everything up to the colon goes, and the two slashes after it become one. A path without a
    // remote is returned as it is.
    EXPECT_EQ(strip_remote_name("dst://x/y"), "/x/y");
    EXPECT_EQ(strip_remote_name("/local"), "/local");

    // Each line is a size, a tab and a name. A size that is negative or not a number becomes 0, so
    // the file still counts as present. Lines without a tab or without a name are dropped, and a
    // carriage return is not part of the name.
    auto listing = parse_lsf_listing("12\ta b.txt\n-1\tdoc\r\nxyz\tz\nno tab\n5\t\n");
    EXPECT_EQ(listing, (std::map<std::string, std::uint64_t>{{"a b.txt", 12}, {"doc", 0}, {"z", 0}}));

    // A limit of 0 means no --bwlimit argument. The exact count makes any added or lost argument
    // visible here.
    auto plain = rclone_transfer_args("s", "d", 0);
    EXPECT_EQ(plain.size(), 16u);
    // The "--" ends the options, so a path that begins with a dash is not read as one. Anything
    // new must go before it, as --bwlimit does below.
    EXPECT_EQ(std::vector<std::string>(plain.end() - 3, plain.end()), (std::vector<std::string>{"--", "s", "d"}));
    auto limited = rclone_transfer_args("s", "d", 1024);
    EXPECT_EQ(std::vector<std::string>(limited.end() - 5, limited.end()),
              (std::vector<std::string>{"--bwlimit", "1024k", "--", "s", "d"}));

    EngineRemote remote;
    // rclone can read a remote's settings from environment variables of this form. The remote's
    // name and the key are put in upper case and the dash stays. The value is passed on untouched,
    // with its leading space and line break.
    push_config_line(remote, "my-dst2", "key_file_pass", " v\n");
    EXPECT_EQ(remote.env.back(), (std::pair<std::string, std::string>{"RCLONE_CONFIG_MY-DST2_KEY_FILE_PASS", " v\n"}));
}

// Reduces a line of restic's output to the part worth showing, or to nothing. A summary such as "3
// errors" is dropped although it contains the word.
TEST(ResticTexts, ErrorLinesAndFailures) {
    struct Case {
        const char* line;
        std::optional<std::string> kept;
    };
    // A repeated "Fatal:" prefix is removed completely, but the all-capitals form stays. For JSON
    // errors the item goes before the message unless the message already contains it, and a
    // missing message becomes "error". Broken JSON is dropped, not shown raw.
    const Case cases[] = {
        {"Fatal: fatal: wrong password or no key found", "wrong password or no key found"},
        {"FATAL: unable to open", "FATAL: unable to open"},
        {"[0:01] 10 files 1 MiB, 3 errors", std::nullopt},
        {"error: load index", "error: load index"},
        {R"({"message_type":"error","error":{"message":"open /x/a: denied"},"item":"/x/a"})", "open /x/a: denied"},
        {R"({"message_type":"error","error":{"message":"denied"},"item":"/x/a"})", "/x/a: denied"},
        {R"({"message_type":"error","item":"/x/a"})", "/x/a: error"},
        {R"({"message_type":"status"})", std::nullopt},
        {"{not json", std::nullopt},
        {"   ", std::nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(clean_restic_error_line(c.line), c.kept) << c.line;

    ResticOutput out;
    // Codes 12 and 11 have fixed texts that win over the tail: "something" is not quoted until the
    // code is 1.
    out.exit_code = 12;
    out.tail = {"something"};
    EXPECT_EQ(describe_restic_failure(out, "Backing up"),
              "Backing up failed: the key does not open this encrypted backup.");
    out.exit_code = 11;
    EXPECT_EQ(describe_restic_failure(out, "Clean-up"),
              "Clean-up failed: the encrypted backup is in use by another computer or run. Try again later.");
    out.exit_code = 1;
    EXPECT_EQ(describe_restic_failure(out, "X"), "X failed: something");
    // With no line to quote, the text falls back to the exit code, and then to "unknown" when
    // there is none.
    out.tail.clear();
    EXPECT_EQ(describe_restic_failure(out, "X"), "X failed (exit code 1).");
    out.exit_code.reset();
    EXPECT_EQ(describe_restic_failure(out, "X"), "X failed (exit code unknown).");
}

// A count of 0 leaves its flag out instead of passing "0", so a retention with only zeros gives no
// flags.
TEST(ResticTexts, RetentionSnapshotPathsAndBackupMessages) {
    Retention r{0, 7, 4, 0, 0};
    EXPECT_EQ(restic_retention_flags(r), (std::vector<std::string>{"--keep-daily", "7", "--keep-weekly", "4"}));
    EXPECT_TRUE(restic_retention_flags(Retention{0, 0, 0, 0, 0}).empty());

    // A drive letter becomes an upper-case top folder without its colon, and backslashes become
    // slashes. Trailing slashes go, except that the root stays "/"; an empty path also means the
    // root.
    for (auto [in, out] :
         {std::pair{"C:\\Users\\ann\\", "/C/Users/ann"}, {"d:", "/D"}, {"/home/a//", "/home/a"}, {"", "/"}, {"/", "/"}})
        EXPECT_EQ(restic_snapshot_path(in), out) << in;

    BackupProgress p;
    // A member of the wrong type does not reject the message: bytes_done is taken while
    // total_files stays 0.
    EXPECT_TRUE(apply_backup_message(p, Json::parse(R"({"message_type":"status","bytes_done":5,"total_files":"x"})")));
    EXPECT_EQ(p.bytes_done, 5u);
    EXPECT_EQ(p.total_files, 0u);
    apply_backup_message(p, Json::parse(R"({"message_type":"verbose_status","item":"/a/","action":"new"})"));
    apply_backup_message(p, Json::parse(R"({"message_type":"verbose_status","item":"/a/b","action":"modified"})"));
    // The list of new paths stops at 2000 entries, so a large first backup cannot grow it without
    // bound. This loop sends one more than that.
    for (int i = 0; i < 2001; ++i)
        apply_backup_message(
            p, Json{{"message_type", "verbose_status"}, {"item", "/n" + std::to_string(i)}, {"action", "new"}});
    EXPECT_EQ(p.new_paths.size(), 2000u);
    EXPECT_EQ(p.modified_paths, std::vector<std::string>{"/a/b"});
    // The id comes from the summary message, so it is empty until that message has been applied.
    EXPECT_FALSE(summary_snapshot_id(p));
    apply_backup_message(
        p, Json::parse(R"({"message_type":"summary","snapshot_id":"abc","files_new":2,"data_added":-1})"));
    EXPECT_EQ(summary_snapshot_id(p), "abc");
    EXPECT_EQ(summary_count(p, "files_new"), 2u);
    // The summary gives -1 here; a negative count is read as 0 and does not wrap to a huge
    // unsigned number.
    EXPECT_EQ(summary_count(p, "data_added"), 0u);
}

// The input is oldest first and the list comes back newest first, so b1 moves to index 0.
TEST(ResticTexts, SnapshotRecords) {
    auto list = parse_snapshot_list(
        R"([{"id":"a1","short_id":"a","time":"2025-01-01T00:00:00Z"},
            {"id":"b1","short_id":"b","time":"2025-02-01T00:00:00Z","hostname":"h","paths":["/x"],"tags":["t"],
             "summary":{"data_added":9}}])");
    ASSERT_EQ(list.size(), 2u);
    EXPECT_EQ(list[0].id, "b1");
    // Absent members are written out with defaults instead of being left out. Hostname and paths
    // become empty values, while tags and summary become null. The comparison also fixes the order
    // of the keys.
    EXPECT_EQ(
        json::compact(snapshot_to_json(list[1])),
        R"({"id":"a1","short_id":"a","time":"2025-01-01T00:00:00Z","hostname":"","paths":[],"tags":null,"summary":null})");
    EXPECT_EQ(snapshot_to_json(list[0])["summary"]["data_added"], 9);
    // The time is required, unlike the members above: without it the record is refused.
    EXPECT_THROW(snapshot_from_json(Json::parse(R"({"id":"a","short_id":"a"})")), AppError);

    // Local times with offsets and fractions: newest instant first, whatever the text says.
    auto by_instant = parse_snapshot_list(
        R"([{"id":"early","short_id":"e","time":"2025-03-01T10:30:00.5+02:00"},
            {"id":"late","short_id":"l","time":"2025-03-01T09:00:00.123456789Z"},
            {"id":"odd","short_id":"o","time":"yesterday"},
            {"id":"middle","short_id":"m","time":"2025-03-01T03:45:00-05:00"}])");
    // In UTC, "early" is 08:30:00.5, "middle" is 08:45 and "late" is just after 09:00. Sorted as
    // text, the 10:30 of "early" would wrongly come first. A time that cannot be read goes last
    // instead of failing the whole list.
    std::vector<std::string> order;
    for (const auto& s : by_instant) order.push_back(s.id);
    EXPECT_EQ(order, (std::vector<std::string>{"late", "middle", "early", "odd"}));
}

// An id is 4 to 64 hexadecimal digits in either case. This also shuts out texts that a command
// line could take for an option and ids with a path after a colon.
TEST(ResticTexts, SnapshotIds) {
    for (const char* id : {"abcd", "0123456789abcdef", "ABCDEF12"}) EXPECT_TRUE(is_snapshot_id(id)) << id;
    const std::string too_long(65, 'a');
    // The long id is passed as a C string because every element of a braced list must have the
    // same type.
    for (std::string id : {"abc", "--password-command=sh", "-h", "abcd:/x", "12 34", "", too_long.c_str()})
        EXPECT_FALSE(is_snapshot_id(id)) << id;
    EXPECT_TRUE(is_snapshot_id(std::string(64, 'f')));
}

TEST(Sizes, FormatSizeAndCounts) {
    // Units step by 1024, and whole bytes have no decimals. The unit is chosen before rounding:
    // 1048575 is still below 1 MB, so it prints as "1024.00 KB".
    for (auto [n, text] : {std::pair<std::uint64_t, const char*>{0, "0 B"},
                           {1023, "1023 B"},
                           {1024, "1.00 KB"},
                           {1536, "1.50 KB"},
                           {1048575, "1024.00 KB"},
                           {1048576, "1.00 MB"},
                           {1073741824, "1.00 GB"},
                           {1099511627776ull, "1.00 TB"}})
        EXPECT_EQ(format_size(n), text);
    EXPECT_EQ(count_text(1, "file", "files"), "1 file");
    // Only 1 takes the singular; zero takes the plural.
    EXPECT_EQ(count_text(0, "file", "files"), "0 files");
}

TEST(DestinationNames, RunFoldersDumpsAndMarkers) {
    EXPECT_EQ(run_folder_name(0), "1970-01-01_000000");
    // Times before 1970 count backwards correctly: -1 is the last second of 1969.
    EXPECT_EQ(run_folder_name(-1), "1969-12-31_235959");
    EXPECT_EQ(run_folder_name(86399), "1970-01-01_235959");
    EXPECT_EQ(run_stamp(0), "1970-01-01T000000Z");

    // Each call moves on to the next line that is a dated folder and skips the others. A suffix
    // needs digits, so "_2" passes while a bare "_" or "x" does not, and month 13 is no date.
    RunFolderLines lines(
        "notes/\n2025-01-01_000000/\n2025-01-01_000000_2/\n2025-01-01_000000_/\n"
        "2025-01-01_000000x/\n2025-13-01_000000/\n");
    EXPECT_EQ(lines.next_run_folder_name(), "2025-01-01_000000");
    EXPECT_EQ(lines.next_run_folder_name(), "2025-01-01_000000_2");
    EXPECT_EQ(lines.next_run_folder_name(), std::nullopt);
    // The closing slash of a folder listing is tolerated. The suffix "_1" is refused, although
    // "_2" was accepted above.
    EXPECT_EQ(run_folder_time("1970-01-02_000000/"), 86400);
    EXPECT_EQ(run_folder_time("1970-01-02_000000_1"), std::nullopt);

    // Leading dots are dropped, and the slash and the space each become an underscore, so the name
    // cannot lead out of its folder.
    EXPECT_EQ(safe_file_stem("../my db"), "_my_db");
    // When nothing usable is left, a fixed stem keeps the file name from being empty.
    EXPECT_EQ(safe_file_stem("..."), "database");
    // Letters outside ASCII pass through with their UTF-8 bytes intact; only the spaces change.
    EXPECT_EQ(safe_file_stem("C\xC3\xB4ng ty ti\xE1\xBA\xBFn"), "C\xC3\xB4ng_ty_ti\xE1\xBA\xBFn");
    EXPECT_EQ(dump_object_name("shop/main", "sql.gz", 0), "shop_main-1970-01-01T000000Z.sql.gz");

    std::vector<std::string> files;
    for (int day = 1; day <= 5; ++day) files.push_back(dump_object_name("db", "sql", day * 86400));
    // This name belongs to another database. It must neither be listed for removal nor count among
    // the files to keep.
    files.push_back("other-1970-01-02T000000Z.sql");
    auto old = oldest_beyond_newest("db", files, 3);
    // Five files with three to keep leave the two oldest, oldest first. Keeping 0 lists all five
    // of "db", and still not the other one.
    ASSERT_EQ(old.size(), 2u);
    EXPECT_EQ(old[0].first, files[0]);
    EXPECT_EQ(oldest_beyond_newest("db", files, 0).size(), 5u);

    RunMarker marker{"p1", "d1", "Plan \"x\"", 0, false};
    auto text = run_marker_text(marker);
    // The exact layout is compared: key order, two-space indent and escaped quotes in the plan
    // name. Reading the text back must restore the name.
    EXPECT_EQ(text,
              "{\n  \"plan\": \"p1\",\n  \"destination\": \"d1\",\n  \"plan_name\": \"Plan \\\"x\\\"\",\n"
              "  \"started_at\": 0,\n  \"complete\": false\n}");
    auto back = parse_run_marker(text);
    ASSERT_TRUE(back);
    EXPECT_EQ(back->plan_name, "Plan \"x\"");
    // Only the plan name may be missing, which gives an empty one. A start time written as text or
    // a missing "complete" makes the marker unreadable.
    EXPECT_EQ(parse_run_marker(R"({"plan":"p","destination":"d","started_at":1,"complete":true})")->plan_name, "");
    EXPECT_FALSE(parse_run_marker(R"({"plan":"p","destination":"d","started_at":"1","complete":true})"));
    EXPECT_FALSE(parse_run_marker(R"({"plan":"p","destination":"d","started_at":1})"));
}

// Fixed-width fields make the order of the texts the order of the times. The raw numbers in the
// last check would not sort this way as text, since "1000000000" comes before "999999999".
TEST(RunStamps, UtcStartSortsByTime) {
    EXPECT_EQ(run_stamp(0), "1970-01-01T000000Z");
    EXPECT_EQ(run_stamp(1'709'210'096), "2024-02-29T123456Z");
    EXPECT_LT(run_stamp(1'709'210'096), run_stamp(1'709'210'097));
    EXPECT_LT(run_stamp(999'999'999), run_stamp(1'000'000'000));
}

// The whole name must be a stamp of a real time. Even a closing slash is refused here, though
// run_folder_time accepts one.
TEST(RunStamps, OnlyWholeStampsOfRealTimes) {
    struct Case {
        const char* name;
        bool stamp;
    };
    const Case cases[] = {
        {"2024-02-29T123456Z", true},
        {"1970-01-01T000000Z", true},
        {"2023-02-29T123456Z", false},  // no such day
        {"2024-13-01T000000Z", false},
        {"2024-01-01T240000Z", false},
        {"2024-01-01T000000", false},
        {"2024-01-01T000000Z.unfinished", false},
        {"2024-01-01T000000Z/", false},
        {"2024-01-01_000000", false},  // a dated folder's name, not a set's
        {"", false},
    };
    for (const auto& c : cases) EXPECT_EQ(run_stamp_time(c.name).has_value(), c.stamp) << c.name;
}

}  // namespace
}  // namespace av::backup

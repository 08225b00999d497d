// The reader of rclone's JSON log lines on its own: escapes, nesting, member order, unknown members,
// numbers at their limits, broken, truncated and very long lines, and agreement with the strict
// JSON reader on lines broken at random.
#include "backup/engines/log_line.hpp"
#include "base/json.hpp"
#include "base/text.hpp"

#include <gtest/gtest.h>

#include <random>

namespace av::backup {
namespace {

// A copy line as rclone 1.75 writes it, and one of its statistics lines.
const std::string kCopied =
    R"j({"time":"2026-12-17T19:58:02.875092454Z","level":"info","msg":"Copied (new)","size":100,)j"
    R"j("object":"folder-7/document-7000.txt","objectType":"*local.Object","source":"operations/copy.go:382"})j";
// Its "transferring" entries have "bytes" and "size" members of their own (286 and 289), which
// must not be taken for the totals or for the line's size.
const std::string kStats =
    R"j({"time":"2026-12-17T19:58:04.707914171Z","level":"info","msg":"\nTransferred:   \t    1.714 MiB / 3.333 MiB, )j"
    R"j(51%\nElapsed time:         2.0s\n\n","stats":{"bytes":1796930,"checks":0,"deletedDirs":0,"deletes":0,)j"
    R"j("elapsedTime":1.999953168,"errors":0,"eta":1,"fatalError":false,"listed":10010,"speed":1341357.7918318172,)j"
    R"j("totalBytes":3494421,"totalChecks":0,"totalTransfers":10000,"transferring":[{"bytes":286,"dstFs":"dst",)j"
    R"j("eta":null,"name":"folder-4/document-4686.txt","percentage":100,"size":286},{"dstFs":"dst",)j"
    R"j("name":"folder-4/document-4689.txt","size":289}],"transfers":5503},"source":"accounting/stats.go:549"})j";

// Puts `inner` inside `levels` pairs of `open` and `close` under one member: nested(2, "[", "1",
// "]") gives {"deep":[[1]]}.
std::string nested(int levels, const std::string& open, const std::string& inner, const std::string& close) {
    std::string text = R"({"deep":)";
    for (int i = 0; i < levels; ++i) text += open;
    text += inner;
    for (int i = 0; i < levels; ++i) text += close;
    return text + "}";
}

TEST(LogLineReader, ReadsTheMembersItNeedsFromRealLines) {
    auto copied = parse_rclone_log_line(kCopied);
    ASSERT_TRUE(copied);
    EXPECT_EQ(copied->level, "info");
    EXPECT_EQ(copied->msg, "Copied (new)");
    EXPECT_EQ(copied->object, "folder-7/document-7000.txt");
    EXPECT_EQ(copied->size, 100);
    EXPECT_FALSE(copied->skipped);
    // Optional members that are absent stay empty, whereas a missing level or msg reads as an
    // empty string, as the next test shows.
    EXPECT_FALSE(copied->stats);

    auto stats = parse_rclone_log_line(kStats);
    ASSERT_TRUE(stats && stats->stats);
    EXPECT_EQ(stats->msg, "\nTransferred:   \t    1.714 MiB / 3.333 MiB, 51%\nElapsed time:         2.0s\n\n");
    EXPECT_FALSE(stats->object);
    EXPECT_FALSE(stats->size);  // the sizes inside "transferring" are not the line's
    EXPECT_EQ(stats->stats->bytes, 1796930u);
    EXPECT_EQ(stats->stats->total_bytes, 3494421u);
    EXPECT_EQ(stats->stats->transfers, 5503u);
    EXPECT_EQ(stats->stats->total_transfers, 10000u);
    EXPECT_EQ(stats->stats->speed, 1341357.7918318172);

    // Every shorter piece of either line is refused.
    for (const auto* line : {&kCopied, &kStats})
        for (std::size_t cut = 0; cut < line->size(); ++cut)
            EXPECT_FALSE(parse_rclone_log_line(std::string_view(*line).substr(0, cut))) << cut;
}

TEST(LogLineReader, DecodesEscapesAndTakesMembersInAnyOrder) {
    struct Case {
        std::string line;
        std::string level, msg;
        std::optional<std::string> object;
    };
    const Case cases[] = {
        {R"({"msg":"a\"b\\c\/d\b\f\n\r\te","level":"notice"})", "notice", "a\"b\\c/d\b\f\n\r\te", {}},
        {R"({"object":"caf\u00e9 \u00E9\ud83d\ude00","msg":"\u0041"})", "", "A",
         "caf\xC3\xA9 \xC3\xA9\xF0\x9F\x98\x80"},
        {"{\"object\":\"caf\xC3\xA9\",\"level\":\"error\"}", "error", "", "caf\xC3\xA9"},
        {R"({"msg":"nul \u0000 inside"})", "", std::string("nul \0 inside", 12), {}},
        // A name spelled with escapes is the same name.
        {R"({"lev\u0065l":"debug","\u006dsg":"m"})", "debug", "m", {}},
        // Members the runner does not read, of every kind, also ones named like its own inside them.
        {R"({"x":{"level":"error","msg":"inner","object":"no"},"level":"info","y":[1,-2.5e3,true,false,null,)"
         R"("s",{"stats":7},[]],"z":{},"object":null,"msg":"outer"})",
         "info",
         "outer",
         {}},
        {" \t{\"msg\":\"spaced\"}\r\n ", "", "spaced", {}},
        {"\xC2\xA0{ \"msg\" : \"unicode spaces around\" }\xE3\x80\x80", "", "unicode spaces around", {}},
    };
    for (const auto& c : cases) {
        auto line = parse_rclone_log_line(c.line);
        ASSERT_TRUE(line) << c.line;
        EXPECT_EQ(line->level, c.level) << c.line;
        EXPECT_EQ(line->msg, c.msg) << c.line;
        EXPECT_EQ(line->object, c.object) << c.line;
    }
}

TEST(LogLineReader, NumbersKeepTheirKinds) {
    struct Case {
        const char* line;
        // Empty both when "size" is null and when the line has no such member.
        std::optional<std::int64_t> size;  // of an accepted line
        bool parsed;
    };
    // "size" has to be an integer that fits 64 signed bits, so 1e2 is refused although it equals
    // 100. Members that are not read still need JSON's number grammar and a finite value: 1e400 is
    // beyond the largest double, about 1.8e308, but the 30-digit integer is fine as a double.
    const Case cases[] = {
        {R"({"size":0})", 0, true},
        {R"({"size":-0})", 0, true},
        {R"({"size":9223372036854775807})", INT64_MAX, true},
        {R"({"size":9223372036854775808})", {}, false},
        {R"({"size":-9223372036854775808})", INT64_MIN, true},
        {R"({"size":-9223372036854775809})", {}, false},
        {R"({"size":1e2})", {}, false},
        {R"({"size":null})", {}, true},
        {R"({"size":"5"})", {}, false},
        {R"({"other":1e400})", {}, false},  // not finite, wherever it stands
        {R"({"other":-1e400})", {}, false},
        {R"({"other":1e-400})", {}, true},  // underflows to zero
        {R"({"other":123456789012345678901234567890})", {}, true},
        {R"({"other":1E+2,"o2":0.5e-1,"o3":-0.0})", {}, true},
        {R"({"other":01})", {}, false},
        {R"({"other":1.})", {}, false},
        {R"({"other":.5})", {}, false},
        {R"({"other":+1})", {}, false},
        {R"({"other":-})", {}, false},
        {R"({"other":1e})", {}, false},
        {R"({"other":0x10})", {}, false},
    };
    for (const auto& c : cases) {
        auto line = parse_rclone_log_line(c.line);
        ASSERT_EQ(line.has_value(), c.parsed) << c.line;
        if (line) {
            EXPECT_EQ(line->size, c.size) << c.line;
        }
    }

    // The counters are unsigned, so "errors" may reach 2^64 - 1 and one more is refused. "speed"
    // is a floating-point number and takes the integer 3 as 3.0. A null counter is refused, unlike
    // a null "size".
    auto stats = parse_rclone_log_line(R"({"stats":{"bytes":-0,"errors":18446744073709551615,"speed":3}})");
    ASSERT_TRUE(stats && stats->stats);
    EXPECT_EQ(stats->stats->errors, UINT64_MAX);
    EXPECT_EQ(stats->stats->speed, 3.0);
    for (const char* refused : {R"({"stats":{"errors":18446744073709551616}})", R"({"stats":{"speed":"fast"}})",
                                R"({"stats":{"checks":null}})", R"({"stats":[]})", R"({"stats":1})"})
        EXPECT_FALSE(parse_rclone_log_line(refused)) << refused;
}

TEST(LogLineReader, RefusesBrokenLines) {
    // One row per rule, since a log line is either read whole or refused whole. In the row with
    // "tab\there" the compiler turns \t into a raw tab, which JSON forbids inside a string. The
    // broken UTF-8 rows are, in order, a cut-off sequence, an overlong space, an encoded surrogate
    // (U+D800), a value past U+10FFFF, and a byte that UTF-8 never uses.
    const std::string refused[] = {
        "",
        "   ",
        "2026/12/17 19:58:02 ERROR : a.txt: boom",
        "[1,2]",
        R"("text")",
        R"({"level":"info"}{"level":"info"})",
        R"({"level":"info"},)",
        "{\"level\":\"info\"}\x01",
        "{\v\"level\":\"info\"}",
        R"({"a":1,})",
        R"({,"a":1})",
        R"({"a" 1})",
        R"({"a":[1,]})",
        R"({"a":tru})",
        R"({"a":true1})",
        R"({"a":nul})",
        R"({'a':1})",
        R"({a:1})",
        // Names twice, at the top, inside, in objects within arrays, spelled differently.
        R"({"msg":"a","msg":"b"})",
        R"({"x":{"k":1,"k":2}})",
        R"({"x":[{"k":1},{"k":1,"j":0,"k":3}]})",
        R"({"msg":"a","m\u0073g":"b"})",
        // Strings: bad escapes, lone surrogates, control bytes, broken UTF-8.
        R"({"msg":"\x41"})",
        R"({"msg":"\u12"})",
        R"({"msg":"\ud83d"})",
        R"({"msg":"\ud83d\u0041"})",
        R"({"msg":"\ude00"})",
        "{\"msg\":\"tab\there\"}",
        "{\"msg\":\"caf\xC3\"}",
        "{\"msg\":\"\xC0\xA0\"}",
        "{\"msg\":\"\xED\xA0\x80\"}",
        "{\"msg\":\"\xF4\x90\x80\x80\"}",
        "{\"msg\":\"\xFF\"}",
        // Members of the wrong kind.
        R"({"level":null})",
        R"({"msg":1})",
        R"({"object":true})",
        R"({"skipped":{}})",
        R"({"msg":"unterminated)",
    };
    for (const auto& line : refused) EXPECT_FALSE(parse_rclone_log_line(line)) << line;
    // Two objects that are the same apart from one name are both fine.
    EXPECT_TRUE(parse_rclone_log_line(R"({"x":[{"k":1},{"k":1}],"y":{"k":{"k":{}}}})"));
}

TEST(LogLineReader, HugeAndDeepLines) {
    // A message of 4 MiB, and an object with 20,000 members.
    std::string long_text(4 << 20, 'x');
    // The whole message has to arrive, with no cap on its length.
    auto line = parse_rclone_log_line(R"({"level":"info","msg":")" + long_text + R"("})");
    ASSERT_TRUE(line);
    EXPECT_EQ(line->msg.size(), long_text.size());
    // The closing brace is left off so that each check below can add its own ending.
    std::string many = R"({"level":"info")";
    for (int i = 0; i < 20000; ++i) many += ",\"m" + std::to_string(i) + "\":" + std::to_string(i);
    EXPECT_TRUE(parse_rclone_log_line(many + "}"));
    // m10000 was already added halfway through the loop, so the repeated name must be found across
    // the whole object and not just among its neighbours.
    EXPECT_FALSE(parse_rclone_log_line(many + R"(,"m10000":1})"));

    // json::kMaxDepth levels in all; one more is refused, for arrays and objects alike.
    const int inside = json::kMaxDepth - 2;  // around the top object and its member
    // A scalar counts as a level too. Here the top object, `inside` arrays and the 1 make 1 +
    // (kMaxDepth - 2) + 1 = kMaxDepth, which is allowed. One array more fits only when the
    // innermost is empty, as in the next line; with a 1 in it the count is kMaxDepth + 1.
    EXPECT_TRUE(parse_rclone_log_line(nested(inside, "[", "1", "]")));
    EXPECT_TRUE(parse_rclone_log_line(nested(inside + 1, "[", "", "]")));
    EXPECT_FALSE(parse_rclone_log_line(nested(inside + 1, "[", "1", "]")));
    EXPECT_FALSE(parse_rclone_log_line(nested(inside + 2, "[", "", "]")));
    // The innermost {} takes the place of the scalar in the count. Giving it a member, as in the
    // next line, adds the one level too many.
    EXPECT_TRUE(parse_rclone_log_line(nested(inside, R"({"k":)", "{}", "}")));
    EXPECT_FALSE(parse_rclone_log_line(nested(inside, R"({"k":)", R"({"z":1})", "}")));
    // Far past the limit: the reader has to stop at the limit rather than let its stack use grow
    // with the input.
    EXPECT_FALSE(parse_rclone_log_line(nested(100000, "[", "", "]")));
}

// Lines broken at random are read exactly when the strict JSON reader takes them, with the same
// texts.
TEST(LogLineReader, AgreesWithTheStrictJsonReaderOnDamagedLines) {
    // Besides the two real lines, the seeds bring escaped quotes, a name spelled with an escape, a
    // surrogate pair and numbers with an exponent and a negative zero, so that damage also lands
    // inside those.
    const std::string seeds[] = {kCopied, kStats, R"({"skipped":"copy","object":"a \"b\"","size":5})",
                                 R"({"m\u0073g":"\ud83d\ude00","x":[{"k":1e5},{"k":-0}]})"};
    // Drawn from JSON's punctuation, escape letters, number parts and white space, plus bytes that
    // make or break UTF-8, so that many changes give near-valid lines instead of plain noise.
    const std::string alphabet = std::string("{}[]\":,\\u0123456789aefE-+.tnl \t\n/") + "\xC3\xA9\xED\xC0\x80\xBF\x01";
    // The seed is fixed and the generator's numbers are laid down by the C++ standard, so a
    // failing line comes back on the next run.
    std::mt19937 random(11);
    int read = 0;
    for (int round = 0; round < 20000; ++round) {
        std::string line = seeds[random() % std::size(seeds)];
        for (int change = 0, changes = 1 + static_cast<int>(random() % 3); change < changes; ++change) {
            // The size cannot be zero here: three changes remove at most 3 * 3 = 9 bytes, and each
            // seed is much longer.
            const auto at = random() % line.size();
            switch (random() % 3) {
            case 0: line[at] = alphabet[random() % alphabet.size()]; break;
            // An erase that reaches past the end is cut short there, so this can also truncate the
            // line.
            case 1: line.erase(at, 1 + random() % 3); break;
            default: line.insert(at, 1, alphabet[random() % alphabet.size()]);
            }
        }
        auto parsed = parse_rclone_log_line(line);
        // Trimmed first because the log line reader accepts Unicode spaces around the object,
        // which are not JSON white space.
        auto strict = json::try_parse_strict(trim_white_space(line));
        // Valid JSON that is no object, such as a bare number, has to be refused as well.
        if (!strict || !strict->is_object()) {
            EXPECT_FALSE(parsed) << line;
            continue;
        }
        // Gives "" for an absent or non-string member, which matches what the reader leaves for an
        // absent level or msg and, through value_or, for an absent or null object.
        auto text_of = [&](const char* name) {
            return strict->contains(name) && (*strict)[name].is_string() ? (*strict)[name].get<std::string>()
                                                                         : std::string();
        };
        if (!parsed) continue;  // a member of the wrong kind
        ++read;
        EXPECT_EQ(parsed->level, text_of("level")) << line;
        EXPECT_EQ(parsed->msg, text_of("msg")) << line;
        EXPECT_EQ(parsed->object.value_or(""), text_of("object")) << line;
    }
    // Guards against a test that compares nothing: more than 1000 of the 20,000 lines must have
    // been read and their texts compared.
    EXPECT_GT(read, 1000);
}

}  // namespace
}  // namespace av::backup

/*
 * Runs tables of text through the UTF-8, line and word helpers and compares the results byte for
 * byte. Each row carries a label that is printed when it fails, so a new case needs only a new
 * row. Lines and words come back as string views, so the row's text has to outlive the result
 * compared with it.
 */
#include "base/text.hpp"

#include <gtest/gtest.h>

namespace av {
namespace {

TEST(Utf8Text, WellFormedAndLossyForms) {
    struct Case {
        const char* what;
        std::string bytes;
        bool valid;
        std::string lossy;
    };
    const std::string fffd = "\xEF\xBF\xBD";
    // The number of replacements depends on how far a sequence could still have become valid. E1
    // 80 is a proper start that was cut short, so both bytes give one replacement. In E0 80 AF the
    // 80 may not follow E0 at all, so each of the three bytes gets its own.
    const Case cases[] = {
        {"empty", "", true, ""},
        {"ASCII with a nul", std::string("a\0b", 3), true, std::string("a\0b", 3)},
        {"two to four bytes", "\xC3\xA9\xE1\xBB\x87\xF0\x9F\x93\x81", true, "\xC3\xA9\xE1\xBB\x87\xF0\x9F\x93\x81"},
        {"a replacement character of its own", fffd, true, fffd},
        {"range edges", "\xED\x9F\xBF\xEE\x80\x80\xF4\x8F\xBF\xBF", true, "\xED\x9F\xBF\xEE\x80\x80\xF4\x8F\xBF\xBF"},
        {"lone continuation", "a\x80z", false, "a" + fffd + "z"},
        {"lead without its end", "a\xE1\x80", false, "a" + fffd},
        {"lead cut short by ASCII", "\xE1\x80z", false, fffd + "z"},
        {"invalid lead", "\xFF", false, fffd},
        {"overlong", "\xC0\x80", false, fffd + fffd},
        {"overlong of three bytes", "\xE0\x80\xAF", false, fffd + fffd + fffd},
        {"surrogate", "\xED\xA0\x80", false, fffd + fffd + fffd},
        {"past U+10FFFF", "\xF4\x90\x80\x80", false, fffd + fffd + fffd + fffd},
        {"lead F5", "\xF5\x80\x80\x80", false, fffd + fffd + fffd + fffd},
        {"lead F8", "\xF8\x80", false, fffd + fffd},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(is_valid_utf8(c.bytes), c.valid) << c.what;
        // One replacement per maximal ill-formed part, and the result is always well-formed.
        EXPECT_EQ(lossy_utf8(c.bytes), c.lossy) << c.what;
        EXPECT_TRUE(is_valid_utf8(lossy_utf8(c.bytes))) << c.what;
    }
}

// The limit counts bytes. In "aéb" the é takes the second and third byte, so a limit of 2 would
// split it and the prefix falls back to "a".
TEST(Utf8Text, PrefixEndsAtACharacterStart) {
    struct Case {
        const char* what;
        std::string text;
        std::size_t most;
        std::string prefix;
    } cases[] = {
        {"short enough", "abc", 3, "abc"},
        {"cut between characters", "abcd", 2, "ab"},
        {"cut inside a two-byte character", "a\u00e9b", 2, "a"},
        {"cut inside a four-byte character", "ab\U0001F600", 5, "ab"},
        {"right after a four-byte character", "\U0001F600c", 4, "\U0001F600"},
        {"nothing", "\u00e9", 0, ""},
    };
    for (const auto& c : cases) EXPECT_EQ(utf8_prefix(c.text, c.most), c.prefix) << c.what;
}

TEST(LineReader, LinesWithoutTheirEnds) {
    using Lines = std::vector<std::string_view>;
    struct Case {
        const char* what;
        std::string text;
        Lines lines;
    };
    const Case cases[] = {
        {"empty", "", {}},
        {"one line with its end", "a\n", {"a"}},
        {"a last line without an end", "a\nb", {"a", "b"}},
        {"empty lines", "\n\na\n\n", {"", "", "a", ""}},
        {"CR LF ends", "a\r\nb\r\n", {"a", "b"}},
        {"a CR inside a line", "a\rb\n", {"a\rb"}},
    };
    // Both ways of splitting have to agree. An empty line must come from next() as a present but
    // empty value, or the loop would stop early: "\n\na\n\n" yields four lines, three of them
    // empty.
    for (const auto& c : cases) {
        EXPECT_EQ(split_lines(c.text), c.lines) << c.what;
        LineReader reader(c.text);
        Lines read;
        while (auto line = reader.next()) read.push_back(*line);
        EXPECT_EQ(read, c.lines) << c.what;
    }
}

TEST(AsciiWords, ColumnsAsToolsWriteThem) {
    using Words = std::vector<std::string_view>;
    struct Case {
        const char* what;
        std::string line;
        std::size_t most;
        Words words;
    };
    // Words past the limit are dropped and not joined to the last one: with a limit of 2, "hash
    // name with blanks" ends at "name".
    const Case cases[] = {
        {"blank", " \t ", 5, {}},
        {"runs of blanks between and around", "  a\t\tb  c\r", 5, {"a", "b", "c"}},
        {"only the first ones", "hash  name with blanks", 2, {"hash", "name"}},
        {"none asked", "a b", 0, {}},
        {"a non-breaking space is part of a word", "a\u00a0b c", 5, {"a\u00a0b", "c"}},
    };
    for (const auto& c : cases) EXPECT_EQ(split_ascii_words(c.line, c.most), c.words) << c.what;
}

}  // namespace
}  // namespace av

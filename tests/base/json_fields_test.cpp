/*
 * Checks the field tables that map structs to JSON and back. Sample has a JsonRecord table that
 * uses each field rule under test and nests Inner, and the tests run it through the tree form, the
 * direct text form and the reader. The two written forms must agree, and a value that does not fit
 * must be refused with a reason that names the problem.
 */
#include "base/json_fields.hpp"

#include <gtest/gtest.h>

namespace av {

// The comparison is needed by the test that checks `extra` after reading.
struct Inner {
    std::string name;
    bool operator==(const Inner&) const = default;
};

struct Sample {
    std::string id;
    // The default 3 is what a record without this key gets; the type also sets the accepted range,
    // so 256 is refused.
    std::uint8_t attempts = 3;
    std::optional<std::string> note;
    std::optional<bool> flag;
    std::string secret;
    std::vector<Inner> items;
    std::optional<Inner> extra;
};

template <>
struct JsonRecord<Inner> {
    static constexpr std::string_view expected = "struct Inner";
    static constexpr auto fields = std::tuple{field::required("name", &Inner::name)};
};

// The order of this tuple is the order of the keys written. Required keys must be present,
// defaulted ones keep the member's initial value when absent, and optional ones are written as
// null when empty. omit_when_absent leaves the key out instead, and incoming is read but not
// written.
template <>
struct JsonRecord<Sample> {
    static constexpr std::string_view expected = "struct Sample";
    static constexpr auto fields = std::tuple{
        field::required("id", &Sample::id),         field::defaulted("attempts", &Sample::attempts),
        field::optional("note", &Sample::note),     field::omit_when_absent("flag", &Sample::flag),
        field::incoming("secret", &Sample::secret), field::defaulted("items", &Sample::items),
        field::optional("extra", &Sample::extra),
    };
};

namespace {

// Gives the reason of a refusal, or an empty text when the record was read. Other exception types
// are not caught and fail the test.
std::string read_error(const Json& v) {
    try {
        record_from_json<Sample>(v);
    } catch (const DecodeFailure& f) {
        return f.reason;
    }
    return "";
}

TEST(JsonFields, WritesEveryKeyInTableOrderButNeverAnIncomingOne) {
    // `flag` and `note` are both empty, yet only `note` appears, as null; `secret` has a value and
    // is still left out.
    Sample s{"a", 4, std::nullopt, std::nullopt, "hidden", {{"x"}}, std::nullopt};
    EXPECT_EQ(json::compact(record_to_json(s)),
              R"({"id":"a","attempts":4,"note":null,"items":[{"name":"x"}],"extra":null})");
    s.flag = true;
    s.note = "n";
    EXPECT_EQ(record_to_json(s)["flag"], true);
    EXPECT_EQ(record_to_json(s)["note"], "n");
}

// The text written straight away must equal the tree's compact form byte for byte: stored files
// written either way are compared and read back by both.
TEST(JsonFields, TextFormEqualsTheTreeForm) {
    // Covers escapes, control characters, valid sequences at the edges of their ranges (U+D7FF,
    // U+E000, U+10FFFF) and malformed UTF-8. Both writers must treat malformed bytes alike; the
    // test does not fix what they write for them. The text with zero bytes has an explicit length,
    // or it would end at the first.
    const std::vector<std::string> texts = {
        "",
        "plain",
        "quote \" backslash \\ slash /",
        "\b\f\n\r\t",
        std::string("nul \0 and \x01 \x1f \x7f", 16),
        "Vi\xe1\xbb\x87t Nam \xf0\x9f\x93\x81",        // two- to four-byte sequences
        "\xed\x9f\xbf \xee\x80\x80 \xf4\x8f\xbf\xbf",  // edges of the valid ranges
        "lone \x80 continuation",
        "overlong \xc0\x80 and \xc1\xbf",
        "overlong \xe0\x80\x80 three",
        "surrogate \xed\xa0\x80",
        "past the end \xf4\x90\x80\x80",
        "lead \xf5\x80\x80\x80",
        "cut short \xe1\x80",
        "cut short at the end \xf0\x9f\x93",
    };
    for (const auto& text : texts) {
        EXPECT_EQ(to_json_text(text), json::compact(Json(text))) << text;
        // The same text also goes through an optional, a list and a nested record, so every path
        // that writes a string is compared.
        Sample s{text, 0, text, true, "", {{text}}, Inner{text}};
        EXPECT_EQ(to_json_text(s), json::compact(record_to_json(s))) << text;
    }

    Sample none{"a", 255, std::nullopt, std::nullopt, "hidden", {}, std::nullopt};
    EXPECT_EQ(to_json_text(none), json::compact(record_to_json(none)));
    // The widest integers check the signs and digits; the key with a line break checks that map
    // keys are escaped like values.
    const std::map<std::string, std::vector<std::int64_t>> numbers = {{"b", {INT64_MIN, -1, 0, INT64_MAX}},
                                                                      {"a\n", {}}};
    EXPECT_EQ(to_json_text(numbers), json::compact(JsonCodec<decltype(numbers)>::write(numbers)));
    EXPECT_EQ(to_json_text(std::optional<double>(0.1)), "0.1");
    EXPECT_EQ(to_json_text(std::filesystem::path("/tmp/\xc3\xa9")), "\"/tmp/\xc3\xa9\"");
    // A path that is not valid UTF-8 is refused, unlike a plain string with such bytes, which is
    // written.
    EXPECT_THROW(to_json_text(std::filesystem::path("a\xff")), AppError);
}

TEST(JsonFields, ReadsBackWhatItWrote) {
    // `attempts`, `note` and `items` are missing and `unknown` is in no table; the read must
    // succeed all the same.
    Json in = {{"id", "a"}, {"secret", "s"}, {"flag", false}, {"extra", {{"name", "e"}}}, {"unknown", 1}};
    auto s = record_from_json<Sample>(in);
    EXPECT_EQ(s.id, "a");
    EXPECT_EQ(s.attempts, 3);
    EXPECT_EQ(s.secret, "s");
    EXPECT_EQ(s.flag, false);
    EXPECT_EQ(s.extra, Inner{"e"});
    EXPECT_FALSE(s.note);
    // The JSON forms are compared, not the structs, because `secret` is lost on the way: it is not
    // written and comes back empty.
    auto back = record_from_json<Sample>(record_to_json(s));
    EXPECT_EQ(record_to_json(back), record_to_json(s));
    EXPECT_TRUE(back.secret.empty());
}

TEST(JsonFields, RefusalsNameTheProblem) {
    const Json base = {{"id", "a"}};
    struct Case {
        const char* what;
        Json change;
        std::string error;
    };
    // A null is refused for required and defaulted fields, as the first is given `id` as null and
    // not left out, but accepted for optional ones. An empty error means that the record must be
    // read.
    const std::vector<Case> cases = {
        {"not an object", Json::array(), "invalid type: a sequence, expected struct Sample"},
        {"missing required", {{"id", nullptr}}, "invalid type: null, expected a string"},
        {"wrong type", {{"note", 5}}, "invalid type: integer `5`, expected a string"},
        {"null defaulted", {{"attempts", nullptr}}, "invalid type: null, expected u8"},
        {"out of range", {{"attempts", 256}}, "invalid value: integer `256`, expected u8"},
        {"not a list", {{"items", "x"}}, "invalid type: string \"x\", expected a sequence"},
        {"nested missing", {{"items", Json::array({Json::object()})}}, "missing field `name`"},
        {"null optional", {{"note", nullptr}, {"flag", nullptr}, {"extra", nullptr}}, ""},
    };
    for (const auto& c : cases) {
        Json v = base;
        // An object is laid over the valid base key by key, so one field at a time goes wrong; any
        // other value replaces the record whole.
        if (c.change.is_object())
            for (const auto& [key, value] : c.change.items()) v[key] = value;
        else
            v = c.change;
        EXPECT_EQ(read_error(v), c.error) << c.what;
    }
    EXPECT_EQ(read_error(Json::object()), "missing field `id`");
}

TEST(JsonFields, NumbersMustBeFiniteAndPathsValidText) {
    // A number inside a string is refused, not converted.
    EXPECT_THROW(JsonCodec<double>::read("1"), DecodeFailure);
    EXPECT_EQ(JsonCodec<double>::read(1.5), 1.5);
    EXPECT_THROW(JsonCodec<std::filesystem::path>::write(std::filesystem::path("a\xff")), AppError);
}

}  // namespace
}  // namespace av

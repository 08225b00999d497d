#include "base/json_fields.hpp"

#include <gtest/gtest.h>

namespace av {

struct Inner {
    std::string name;
    bool operator==(const Inner&) const = default;
};

struct Sample {
    std::string id;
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

std::string read_error(const Json& v) {
    try {
        record_from_json<Sample>(v);
    } catch (const DecodeFailure& f) {
        return f.reason;
    }
    return "";
}

TEST(JsonFields, WritesEveryKeyInTableOrderButNeverAnIncomingOne) {
    Sample s{"a", 4, std::nullopt, std::nullopt, "hidden", {{"x"}}, std::nullopt};
    EXPECT_EQ(json::compact(record_to_json(s)),
              R"({"id":"a","attempts":4,"note":null,"items":[{"name":"x"}],"extra":null})");
    s.flag = true;
    s.note = "n";
    EXPECT_EQ(record_to_json(s)["flag"], true);
    EXPECT_EQ(record_to_json(s)["note"], "n");
}

TEST(JsonFields, ReadsBackWhatItWrote) {
    Json in = {{"id", "a"}, {"secret", "s"}, {"flag", false}, {"extra", {{"name", "e"}}}, {"unknown", 1}};
    auto s = record_from_json<Sample>(in);
    EXPECT_EQ(s.id, "a");
    EXPECT_EQ(s.attempts, 3);
    EXPECT_EQ(s.secret, "s");
    EXPECT_EQ(s.flag, false);
    EXPECT_EQ(s.extra, Inner{"e"});
    EXPECT_FALSE(s.note);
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
        if (c.change.is_object())
            for (const auto& [key, value] : c.change.items()) v[key] = value;
        else
            v = c.change;
        EXPECT_EQ(read_error(v), c.error) << c.what;
    }
    EXPECT_EQ(read_error(Json::object()), "missing field `id`");
}

TEST(JsonFields, NumbersMustBeFiniteAndPathsValidText) {
    EXPECT_THROW(JsonCodec<double>::read("1"), DecodeFailure);
    EXPECT_EQ(JsonCodec<double>::read(1.5), 1.5);
    EXPECT_THROW(JsonCodec<std::filesystem::path>::write(std::filesystem::path("a\xff")), AppError);
}

}  // namespace
}  // namespace av

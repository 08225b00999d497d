/*
 * Checks the strict JSON parser: what it refuses, the error text it gives and the key order it
 * keeps. The parser has a form that returns nothing and fills an error text, and one that throws
 * AppError; the first test holds both to the same refusals.
 */
#include "base/json.hpp"
#include "base/error.hpp"

#include <gtest/gtest.h>

namespace av {
namespace {

TEST(StrictJson, RefusesRepeatedKeysAtAnyDepth) {
    // Repeated keys are refused even with equal values and inside arrays, as are text after the
    // value and an empty input.
    const char* refused[] = {
        R"({"a":1,"a":2})", R"({"x":{"b":1,"b":1}})", R"([{"k":1},{"k":2,"k":3}])", R"({"a":1} trailing)", "",
    };
    for (const char* text : refused) {
        std::string error;
        EXPECT_FALSE(json::try_parse_strict(text, &error)) << text;
        EXPECT_FALSE(error.empty()) << text;
        EXPECT_THROW(json::parse_strict(text), AppError) << text;
    }
}

TEST(StrictJson, AcceptsSameKeyInSiblingObjectsAndKeepsOrder) {
    // The keys are not in alphabetical order, so a parser that sorted them would fail here.
    auto v = json::parse_strict(R"({"z":{"k":1},"a":{"k":2},"m":[{"k":3},{"k":4}]})");
    EXPECT_EQ(json::compact(v), R"({"z":{"k":1},"a":{"k":2},"m":[{"k":3},{"k":4}]})");
}

TEST(StrictJson, DuplicateKeyIsNamed) {
    std::string error;
    json::try_parse_strict(R"({"id":1,"id":2})", &error);
    EXPECT_EQ(error, "duplicate field `id`");
}

TEST(StrictJson, RefusesDeepNestingWithoutCrashing) {
    auto nested = [](int levels, char open, char close) {
        return std::string(static_cast<std::size_t>(levels), open) +
               std::string(static_cast<std::size_t>(levels), close);
    };
    struct Case {
        std::string text;
        bool accepted;
    };
    // The first two rows sit on either side of the limit. The 55000 levels, of arrays and of
    // objects, show that the depth is cut off by the count and not by running out of stack.
    const Case cases[] = {
        {nested(json::kMaxDepth, '[', ']'), true},
        {nested(json::kMaxDepth + 1, '[', ']'), false},
        {nested(55000, '[', ']'), false},
        {[] {
             std::string s;
             for (int i = 0; i < 55000; ++i) s += "{\"a\":";
             return s + "1" + std::string(55000, '}');
         }(),
         false},
    };
    for (const auto& c : cases) {
        std::string error;
        auto parsed = json::try_parse_strict(c.text, &error);
        EXPECT_EQ(parsed.has_value(), c.accepted) << c.text.size();
        if (!c.accepted) {
            EXPECT_EQ(error, "nested more than 128 levels deep");
        }
    }
}

}  // namespace
}  // namespace av

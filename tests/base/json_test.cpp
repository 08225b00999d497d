#include "base/error.hpp"
#include "base/json.hpp"

#include <gtest/gtest.h>

namespace av {
namespace {

TEST(StrictJson, RefusesRepeatedKeysAtAnyDepth) {
    const char* refused[] = {
        R"({"a":1,"a":2})",
        R"({"x":{"b":1,"b":1}})",
        R"([{"k":1},{"k":2,"k":3}])",
        R"({"a":1} trailing)",
        "",
    };
    for (const char* text : refused) {
        std::string error;
        EXPECT_FALSE(json::try_parse_strict(text, &error)) << text;
        EXPECT_FALSE(error.empty()) << text;
        EXPECT_THROW(json::parse_strict(text), AppError) << text;
    }
}

TEST(StrictJson, AcceptsSameKeyInSiblingObjectsAndKeepsOrder) {
    auto v = json::parse_strict(R"({"z":{"k":1},"a":{"k":2},"m":[{"k":3},{"k":4}]})");
    EXPECT_EQ(json::compact(v), R"({"z":{"k":1},"a":{"k":2},"m":[{"k":3},{"k":4}]})");
}

TEST(StrictJson, DuplicateKeyIsNamed) {
    std::string error;
    json::try_parse_strict(R"({"id":1,"id":2})", &error);
    EXPECT_EQ(error, "duplicate field `id`");
}

}  // namespace
}  // namespace av

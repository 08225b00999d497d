// The keyring entry names that stored secrets are found by.
#include "backup/plans/secret_names.hpp"

#include <gtest/gtest.h>

namespace av::plans {
namespace {

TEST(SecretNames, PrefixAndIdJoinedAsStored) {
    struct Case {
        std::string (*name)(std::string_view);
        std::string_view id;
        std::string expected;
    };
    const Case cases[] = {
        {connection_secret_name, "c-42", "sync-connection-c-42"},
        {source_secret_name, "plan 7", "sync-source-plan 7"},
        {backup_key_name, "r1", "backup-key-r1"},
        // The id is taken as it is: no separator of its own and no escaping.
        {backup_key_name, "", "backup-key-"},
        {connection_secret_name, "a/b", "sync-connection-a/b"},
    };
    for (const auto& c : cases) EXPECT_EQ(c.name(c.id), c.expected) << c.id;
}

}  // namespace
}  // namespace av::plans

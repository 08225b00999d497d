// The plan editor's instance listing of an OpenStack source, called through avcall as the page
// calls it, against the test cloud: the servers, the secret's sources, the certificate choice and
// the cloud's own refusal.
#include "avcall_runner.hpp"
#include "openstack_double.hpp"
#include "temp_dir.hpp"

#include <gtest/gtest.h>

namespace av::test {
namespace {

Json source_json(const std::string& listener, bool tls_insecure) {
    const auto source = OpenStackDouble::shared().source(listener);
    return {{"platform", "openstack"}, {"auth_url", source.auth_url},  {"credential_id", source.credential_id},
            {"region", source.region}, {"tls_insecure", tls_insecure}, {"machines", Json::array()}};
}

TEST(OpenStackListing, ListsTheServersOnlyWithASecretAndACheckedOrChosenCertificate) {
    TempDir storage;
    const Json servers =
        Json::parse(R"([{"name": "web-raw", "detail": "ACTIVE"}, {"name": "db-qcow2", "detail": "SHUTOFF"},
                                         {"name": "twin", "detail": ""}, {"name": "twin", "detail": ""}])");
    const std::string refused =
        "Signing in to OpenStack failed (401 Unauthorized): "
        "The request you have made requires authentication.";
    struct Case {
        const char* name;
        Json args;
        Json answer;
    };
    const std::vector<Case> cases{
        {"typed secret",
         {{"source", source_json("trusted", false)}, {"secret", OpenStackDouble::kSecret}},
         {{"ok", servers}}},
        {"self-signed, chosen",
         {{"source", source_json("selfsigned", true)}, {"secret", OpenStackDouble::kSecret}},
         {{"ok", servers}}},
        {"no secret",
         {{"source", source_json("trusted", false)}, {"secret", ""}, {"jobId", nullptr}},
         {{"err", "Enter the application credential secret."}}},
        {"unsaved plan",
         {{"source", source_json("trusted", false)}, {"jobId", "plan-unsaved"}},
         {{"err", "Enter the application credential secret."}}},
        {"wrong secret", {{"source", source_json("trusted", false)}, {"secret", "not-the-secret"}}, {{"err", refused}}},
    };
    for (const auto& c : cases) EXPECT_EQ(avcall_one(storage.path(), "sync_list_machines", c.args), c.answer) << c.name;

    // An unchecked certificate is never accepted by default: the handshake fails before any request.
    OpenStackDouble::shared().take_requests();
    auto answer = avcall_one(storage.path(), "sync_list_machines",
                             {{"source", source_json("selfsigned", false)}, {"secret", OpenStackDouble::kSecret}});
    ASSERT_TRUE(answer.contains("err")) << answer;
    EXPECT_TRUE(answer["err"].get<std::string>().starts_with("Could not reach the identity service: ")) << answer;
    EXPECT_TRUE(OpenStackDouble::shared().take_requests().empty());
}

}  // namespace
}  // namespace av::test

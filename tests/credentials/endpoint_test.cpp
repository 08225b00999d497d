// The endpoint rules of profiles and the JSON form of profile records.
#include "base/command_args.hpp"
#include "base/error.hpp"
#include "credentials/manager.hpp"
#include "credentials/profile.hpp"
#include "platform/http/web_url.hpp"
#include "storage/client.hpp"

#include <gtest/gtest.h>

namespace av {
namespace {

TEST(EndpointRules, Normalisation) {
    const std::pair<const char*, const char*> cases[] = {
        {"minio.local:9000", "https://minio.local:9000"},
        {"  http://127.0.0.1:9000///  ", "http://127.0.0.1:9000"},
        {"https://s3.test/", "https://s3.test"},
        {"HTTP://upper.test", "https://HTTP://upper.test"},
    };
    for (const auto& [in, out] : cases) EXPECT_EQ(normalize_endpoint_url(in), out) << in;
}

TEST(EndpointRules, TextsNeverCarryUserInfo) {
    const std::pair<const char*, const char*> cases[] = {
        {"https://user:pw@s3.test:9000/x?y=1", "https://s3.test:9000/x?y=1"},
        {"http://a@b@s3.test", "http://s3.test"},
        {"user:pw@s3.test", "s3.test"},
        {"https://s3.test/path@x", "https://s3.test/path@x"},
        {"not a url", "not a url"},
    };
    for (const auto& [in, out] : cases) EXPECT_EQ(without_user_info(in), out) << in;

    Profile profile;
    profile.name = "p";
    profile.credential_type = CustomEndpointCredentials{"https://alice:s3cret@s3.test/bucket", "AK", "SK"};
    try {
        check_profile_endpoint(profile);
        ADD_FAILURE() << "an endpoint with a path was accepted";
    } catch (const AppError& e) {
        EXPECT_EQ(e.text().find("s3cret"), std::string::npos) << e.text();
        EXPECT_NE(e.text().find("https://s3.test/bucket"), std::string::npos) << e.text();
    }
}

TEST(EndpointRules, Validity) {
    const std::pair<const char*, bool> cases[] = {
        {"minio.local:9000", true},
        {"https://s3.test", true},
        {"https://s3.test/", true},
        {"http://[::1]:9000", true},
        {" \thttps://s3.test\n", true},
        {"", false},
        {"   ", false},
        {"https://s3.test/bucket", false},
        {"https://s3.test?x=1", false},
        {"https://s3.test?", false},
        {"https://s3.test#f", false},
        {"https://user@s3.test", false},
        {"https://user:pw@s3.test", false},
        {"https://s3 .test", false},
        {"https://s3.test\xc2\xa0x", false},  // a no-break space inside
        {"ftp://s3.test", false},
        {"https://", false},
        {"https://s3.test:99999", false},
    };
    for (const auto& [in, valid] : cases) EXPECT_EQ(is_valid_endpoint_url(in), valid) << in;
}

TEST(ProfileRecords, DecodingErrorsNameTheProblem) {
    auto error = [](const Json& v) -> std::string {
        try {
            profile_from_json(v);
        } catch (const DecodeFailure& f) {
            return f.reason;
        }
        return "";
    };
    Json base = {{"name", "n"}, {"credential_type", {{"type", "Environment"}}}, {"is_default", false}};
    EXPECT_EQ(error(base), "");
    Json no_name = base;
    no_name.erase("name");
    EXPECT_EQ(error(no_name), "missing field `name`");
    Json bad_type = base;
    bad_type["credential_type"] = {{"type", "Sso"}};
    EXPECT_EQ(error(bad_type),
              "unknown variant `Sso`, expected one of `Environment`, `SharedConfig`, `Manual`, `CustomEndpoint`");
    Json bad_region = base;
    bad_region["region"] = 5;
    EXPECT_EQ(error(bad_region), "invalid type: integer `5`, expected a string");
    Json bad_time = base;
    bad_time["created_at"] = "yesterday";
    EXPECT_NE(error(bad_time), "");
    Json no_key = base;
    no_key["credential_type"] = {{"type", "CustomEndpoint"}, {"endpoint_url", "e"}};
    EXPECT_EQ(error(no_key), "missing field `access_key_id`");
}

TEST(ProfileRecords, TheSecretComesInButNeverGoesOut) {
    Json in = {
        {"name", "n"},
        {"credential_type",
         {{"type", "CustomEndpoint"}, {"endpoint_url", "e"}, {"access_key_id", "AK"}, {"secret_access_key", "SK"}}},
        {"is_default", true},
        {"unknown", 1}};
    Profile p = profile_from_json(in);
    EXPECT_EQ(std::get<CustomEndpointCredentials>(p.credential_type).secret_access_key, "SK");
    Json out = to_json(p);
    EXPECT_EQ(out.dump().find("SK"), std::string::npos);
    EXPECT_FALSE(out.contains("unknown"));
    EXPECT_EQ(out["public_urls"],
              Json({{"base_url", ""}, {"include_bucket", false}, {"bucket_overrides", Json::object()}}));
}

TEST(ProfileRecords, ClientKeyFollowsTheLastChange) {
    Profile p = profile_from_json(
        {{"id", "abc"}, {"name", "n"}, {"credential_type", {{"type", "Environment"}}}, {"is_default", false}});
    EXPECT_EQ(profile_client_key(p), "abc:");
    p.updated_at = ProfileTime(std::chrono::seconds(1700000000)) + std::chrono::microseconds(120);
    EXPECT_EQ(profile_client_key(p), "abc:2023-11-14T22:13:20.00012Z");
}

}  // namespace
}  // namespace av

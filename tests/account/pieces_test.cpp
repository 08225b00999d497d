// The small rules of the cloud code, by table.
#include "account/account_answer.hpp"
#include "account/checks.hpp"
#include "account/request.hpp"
#include "account/storage_api.hpp"
#include "account/tokens.hpp"
#include "cloud_double.hpp"
#include "error_text.hpp"

#include <gtest/gtest.h>

namespace av::test {
namespace {

std::string b64url(std::string_view text) {
    static const char* a = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
    std::string out;
    int bits = 0, count = 0;
    for (unsigned char c : text) {
        bits = (bits << 8) | c;
        count += 8;
        while (count >= 6) out.push_back(a[(bits >> (count -= 6)) & 63]);
    }
    if (count) out.push_back(a[(bits << (6 - count)) & 63]);
    return out;
}

TEST(Tokens, ClaimsAreReadFromEitherAlphabetWithOrWithoutPadding) {
    const std::string payload = b64url(R"({"exp":1})");
    EXPECT_EQ(account::decode_jwt_claims("h." + payload + ".s"), Json::parse(R"({"exp":1})"));
    EXPECT_EQ(account::decode_jwt_claims("h." + payload + "=="), Json::parse(R"({"exp":1})"));
    EXPECT_EQ(account::decode_jwt_claims("." + payload), Json::parse(R"({"exp":1})"));
    EXPECT_EQ(account::decode_jwt_claims(payload), Json::object());
    EXPECT_EQ(account::decode_jwt_claims("h." + b64url("[1]")), Json::object());
    const std::string standard = b64url(R"({"n":"??>"})");  // holds '-' or '_' in the URL alphabet
    std::string plus = standard;
    for (auto& c : plus) c = c == '-' ? '+' : c == '_' ? '/' : c;
    EXPECT_EQ(account::decode_jwt_claims("h." + plus)["n"], "?\?>");

    EXPECT_EQ(account::jwt_expiry("h." + b64url(R"({"exp":-1})")), std::nullopt);
    EXPECT_EQ(account::jwt_expiry("h." + b64url(R"({"exp":1.5})")), std::nullopt);
    EXPECT_TRUE(account::jwt_has_cloud_audience("h." + b64url(R"({"aud":["x",3,"ambrel-secure-cloud"]})")));
    EXPECT_FALSE(account::jwt_has_cloud_audience("h." + b64url(R"({"aud":"AMBREL-SECURE-CLOUD"})")));
}

TEST(Tokens, TokenPairIsFoundWhereverTheAnswerKeepsIt) {
    using Pair = std::pair<std::string, std::string>;
    auto pair = [](const char* text) { return account::read_token_pair(Json::parse(text)); };
    EXPECT_EQ(pair(R"({"data":{"token":{"access_token":"a"}}})"), Pair("a", ""));
    EXPECT_EQ(pair(R"({"token":{"accessToken":"a","refreshToken":"r"}})"), Pair("a", "r"));
    EXPECT_EQ(pair(R"({"accessToken":"  "})"), Pair("", ""));
    EXPECT_EQ(pair(R"({"data":{"accessToken":" a ","refresh_token":"r"}})"), Pair(" a ", "r"));
}

TEST(AccountAnswer, SecretsAreRemovedAtEveryDepth) {
    auto redacted = account::redact_secrets(Json::parse(
        R"({"name":"n","accessToken":"t","tokens":[1],"nested":{"apiSecret":"s","theme":"d"},"list":[{"apiToken":"x","v":1.5}]})"));
    EXPECT_EQ(redacted, Json::parse(R"({"name":"n","nested":{"theme":"d"},"list":[{"v":1.5}]})"));
    account::CloudResponse r{200, R"({"signedIn":"true"})", std::nullopt, std::nullopt};
    account::after_sign_in_hook(r);  // a text "true" starts nothing, and does not throw
}

TEST(FileNames, LocalNamesAreSafeAndNeverEmpty) {
    struct Case {
        const char* key;
        std::string name;
    };
    const Case cases[] = {
        {"folder/sub/", "sub"},   {"///", "file"},        {"docs/...", "file"},     {"a/b:c?.txt", "b_c_.txt"},
        {"photos/2024/", "2024"}, {"x/ name . ", "name"}, {"a/<|>*\"\\", "______"}, {"k/", "k"},
    };
    for (const auto& c : cases) EXPECT_EQ(account::local_file_name_for_key(c.key), c.name) << c.key;
    EXPECT_EQ(account::local_file_name_for_key(std::string(300, 'n')), std::string(180, 'n'));

    EXPECT_EQ(error_of([] { account::check_text_argument(std::string(1024, 'k'), "key"); }), "");
    EXPECT_EQ(error_of([] { account::check_text_argument(std::string(1025, 'k'), "key"); }),
              "Configuration error: Invalid key");
    EXPECT_EQ(error_of([] { account::check_text_argument("", "project"); }), "Configuration error: Invalid project");
    EXPECT_EQ(error_of([] { account::check_text_argument("a\u0085b", "bucket"); }),
              "Configuration error: Invalid bucket");
}

TEST(StorageApi, PathsNumbersAndLinks) {
    EXPECT_EQ(account::cloud_project_path("p 1", "a/b"), "/api/v1/projects/p%201/object-storage/buckets/a%2Fb");

    struct U64 {
        Json value;
        std::optional<std::uint64_t> expected;
    };
    for (const auto& c :
         {U64{5, 5}, U64{"5", 5}, U64{"+5", 5}, U64{"-5", std::nullopt}, U64{5.5, std::nullopt}, U64{5.0, std::nullopt},
          U64{"5x", std::nullopt}, U64{"", std::nullopt}, U64{true, std::nullopt},
          U64{"18446744073709551615", UINT64_MAX}, U64{"18446744073709551616", std::nullopt}}) {
        EXPECT_EQ(account::json_u64_value(c.value), c.expected) << c.value.dump();
    }

    const std::string origin = CloudDouble::shared().storage_origin();  // https://localhost:port
    const std::string port = origin.substr(origin.rfind(':'));
    auto link_error = [](const std::string& link) { return error_of([&] { account::check_storage_link(link); }); };
    EXPECT_EQ(link_error(origin + "/get/x?sig=1"), "");
    EXPECT_EQ(link_error("https://LOCALHOST" + port + "/x"), "");
    EXPECT_EQ(link_error("http://localhost" + port + "/x"),
              "Access Denied: the storage link points to an unknown server");
    EXPECT_EQ(link_error("https://localhost:1/x"), "Access Denied: the storage link points to an unknown server");
    EXPECT_EQ(link_error("https://user@localhost" + port + "/x"), "Access Denied: invalid storage link");
    EXPECT_EQ(link_error(origin + "/x#f"), "Access Denied: invalid storage link");
    EXPECT_EQ(link_error("not a url"), "Access Denied: invalid storage link");
}

TEST(StorageApi, FailuresBecomeTheUsersText) {
    auto text = [](account::CloudFailure f) { return account::cloud_storage_message(f).text(); };
    using account::CloudErrorJson;
    EXPECT_EQ(text({std::string("no session")}), "Access Denied: Sign in to your Ambrel account again, then retry.");
    EXPECT_EQ(text({std::string("network: connection refused")}),
              "Connection failed: Could not reach the Ambrel servers. Check the connection and retry.");
    EXPECT_EQ(text({std::string("session refresh unavailable")}), "Connection failed: session refresh unavailable");
    EXPECT_EQ(text({CloudErrorJson{"", std::nullopt, 403}}),
              "Access Denied: You do not have permission to do this here.");
    EXPECT_EQ(text({CloudErrorJson{"QUOTA_EXCEEDED", std::nullopt, 409}}), "S3 error: The storage plan is full.");
    EXPECT_EQ(text({CloudErrorJson{"quota_exceeded", std::nullopt, 409}}),
              "S3 error: Ambrel storage refused the request: AMBR 409 quota_exceeded");
    EXPECT_EQ(account::cloud_failure_text({CloudErrorJson{"C", "r-1", 409}}), "AMBR 409 C (request r-1)");
    EXPECT_EQ(account::cloud_failure_text({CloudErrorJson{"", std::nullopt, 500}}), "AMBR 500");
}

TEST(Request, RetryAfterIsWholeSecondsOnly) {
    auto read = [](const char* v) { return account::parse_retry_after({{"Retry-After", v}}); };
    EXPECT_EQ(read("120"), 120u);
    EXPECT_EQ(read(" +7 "), 7u);
    EXPECT_EQ(read("-1"), std::nullopt);
    EXPECT_EQ(read("1.5"), std::nullopt);
    EXPECT_EQ(read("Wed, 21 Oct 2015 07:28:00 GMT"), std::nullopt);
    EXPECT_EQ(account::parse_retry_after({}), std::nullopt);
}

TEST(Request, BodiesAreDecodedWithReplacement) {
    EXPECT_EQ(account::parse_json_body({200, "", std::nullopt, std::nullopt}), nullptr);
    EXPECT_EQ(account::parse_json_body({200, "[1]", std::nullopt, std::nullopt}), Json::parse("[1]"));
}

}  // namespace
}  // namespace av::test

/*
 * Checks which requests a page may send through the proxy command and how the proxy behaves when
 * the cloud refuses, throttles or fails. The first group calls the checking functions directly,
 * without a session or a server. The second group signs in, scripts answers on the test cloud,
 * sends ambrel_request and then reads back what the servers received and which waits were made.
 * Access tokens are revoked after sign-in where a test needs a 401, because that is what leads the
 * proxy to refresh the session.
 */
#include "account_fixture.hpp"

#include "account/proxy.hpp"
#include "base/error.hpp"

#include <thread>

namespace av::test {
namespace {

// Turns the outcome of the check into text: the message of a TextError, or an empty string when
// the request is accepted. An exception of another type is not caught here and fails the test.
std::string refusal(const char* method, const std::string& path, std::optional<std::string> target = std::nullopt) {
    try {
        account::check_proxy_request(method, path, target);
    } catch (const TextError& e) {
        return e.text();
    }
    return "";
}

TEST(ProxyAllowList, RefusesWhatThePageMustNotReach) {
    const std::string bucket = "/api/v1/projects/p1/object-storage/buckets/b1";
    // An empty target stands for a request that names none, and an empty expected text means
    // accepted.
    struct Case {
        const char* method;
        std::string path;
        std::optional<std::string> target;
        const char* expected;
    };
    // The target selects the rules: without one, PATCH on a project passes, while PATCH on
    // /api/v1/me for iam is refused by path. Methods match in either case, and so does the path
    // after its prefix, but the prefix /api/v1/ and the target must be in lower case. The long
    // path has 8 + 4089 = 4097 characters, one more than 4096. A query is accepted and a fragment
    // is not.
    const Case cases[] = {
        {"get", "/api/v1/me", std::nullopt, ""},
        {"GET", "/api/v1/me", "iam", ""},
        {"HEAD", "/api/v1/me", std::nullopt, "method not allowed"},
        {"PUT", "/api/v1/me", std::nullopt, "method not allowed"},
        {"GET", bucket + "/uploads", std::nullopt, "path not allowed"},
        {"POST", bucket + "/uploads:abc", std::nullopt, "path not allowed"},
        {"POST", bucket + "/objects:presignDownload", std::nullopt, "path not allowed"},
        {"GET", bucket + "/objects", std::nullopt, ""},
        {"GET", bucket + "/objects?prefix=a%2Fb%2F", std::nullopt, ""},
        {"GET", "/api/v1/projects/p1/object-storage/access-keys", std::nullopt, "path not allowed"},
        {"GET", "/api/v1/projects/p1/object-storage/Access-Keys/new", std::nullopt, "path not allowed"},
        {"GET", "/API/v1/me", "iam", "path not allowed"},
        {"GET", "/api/v1/ME", "iam", ""},
        {"GET", "/api/v1/me?x=1", "iam", ""},
        {"GET", "/api/v1/me#x", "iam", "path not allowed"},
        {"GET", "/api/v1/me/", "iam", "path not allowed"},
        {"GET", "/api/v1/me/organizations", "iam", ""},
        {"GET", "/api/v1/organizations/o1/users", "iam", ""},
        {"POST", "/api/v1/organizations/o1/storage-users", "iam", ""},
        {"POST", "/api/v1/organizations//storage-users", "iam", "path not allowed"},
        {"DELETE", "/api/v1/organizations/o1/storage-users/u1", "iam", ""},
        {"DELETE", "/api/v1/organizations/o1/storage-users/", "iam", "path not allowed"},
        {"PATCH", "/api/v1/me", "iam", "path not allowed"},
        {"PATCH", "/api/v1/projects/p1", std::nullopt, ""},
        {"GET", "/api/v1/me", "IAM", "target not allowed"},
        {"GET", "/api/v1/../v2/me", std::nullopt, "path not allowed"},
        {"GET", "/api/v1/x/http://evil", std::nullopt, "path not allowed"},
        {"GET", "/api/v1/a b", std::nullopt, "path not allowed"},
        {"GET", "/api/v1/a\\b", std::nullopt, "path not allowed"},
        {"GET", "/api/v1/a\u00a0b", std::nullopt, "path not allowed"},
        {"GET", "/api/v1/" + std::string(4089, 'a'), std::nullopt, "path not allowed"},
        // Encoded dots, slashes and backslashes in the path, in any case.
        {"GET", "/api/v1/%2e%2e/admin", std::nullopt, "path not allowed"},
        {"GET", "/api/v1/%2E%2E/admin", std::nullopt, "path not allowed"},
        {"GET", "/api/v1/projects/p1/object-storage/buckets/b1%2Fuploads", std::nullopt, "path not allowed"},
        {"GET", "/api/v1/projects/p1/object-storage/buckets/b1/x%5c..", std::nullopt, "path not allowed"},
        {"GET", "/api/v1/projects/p1/object-storage%2faccess-keys", std::nullopt, "path not allowed"},
        // Paths the server would normalise into a refused one.
        {"GET", "/api/v1/projects/p1/object-storage//access-keys", std::nullopt, "path not allowed"},
        {"GET", "/api/v1/projects/p1/object-storage/./access-keys", std::nullopt, "path not allowed"},
        {"POST", bucket + "//uploads", std::nullopt, "path not allowed"},
        {"POST", bucket + "/./uploads:abc", std::nullopt, "path not allowed"},
        {"POST", "/api/v1/projects/p1/object-storage/buckets//b1/objects:presignDownload", std::nullopt,
         "path not allowed"},
        {"GET", "/api/v1//me", "iam", "path not allowed"},
        {"GET", "/api/v1/./me", "iam", "path not allowed"},
        {"GET", "/api/v1/me/.", "iam", "path not allowed"},
        // Folder names travel in the query: dots there are values, not path steps.
        {"GET", bucket + "/objects?prefix=a..b%2F&pageSize=200", std::nullopt, ""},
        {"GET", bucket + "/objects?prefix=..%2F", std::nullopt, ""},
        {"GET", bucket + "/a..b/objects", std::nullopt, "path not allowed"},
    };
    // Both the method and the path are printed on a mismatch, since many rows share one of them.
    for (const auto& c : cases) EXPECT_EQ(refusal(c.method, c.path, c.target), c.expected) << c.method << " " << c.path;
}

TEST(ProxyAllowList, IdempotencyKeyIsOneTo255VisibleCharacters) {
    auto refused = [](const std::string& key) {
        try {
            account::check_idempotency_key(key);
        } catch (const TextError& e) {
            return e.text();
        }
        return std::string();
    };
    // The limits are tried on both sides: 255 characters pass, 256 and 0 do not. A space is
    // refused although it is ASCII, and an accented letter although it is visible.
    EXPECT_EQ(refused(std::string(255, 'k')), "");
    EXPECT_EQ(refused(std::string(256, 'k')), "invalid Idempotency-Key");
    EXPECT_EQ(refused(""), "invalid Idempotency-Key");
    EXPECT_EQ(refused("a b"), "invalid Idempotency-Key");
    EXPECT_EQ(refused("é"), "invalid Idempotency-Key");
}

TEST(ProxyAllowList, CloudErrorJsonReadsTheErrorObjectOrTheBody) {
    // The code comes from the nested error object, and the request id from the argument, as the
    // body has none.
    auto a = account::cloud_error_json(409, R"({"error":{"code":"QUOTA_EXCEEDED"}})", "r1");
    EXPECT_EQ(a.code, "QUOTA_EXCEEDED");
    EXPECT_EQ(a.request_id, "r1");
    // Without an error object the same fields are read from the top of the body, which also
    // supplies the request id when the argument is empty.
    auto b = account::cloud_error_json(400, R"({"code":"X","request_id":"r2"})", std::nullopt);
    EXPECT_EQ(b.code, "X");
    EXPECT_EQ(b.request_id, "r2");
    // A body that is not JSON gives an empty code instead of an exception, so an HTML error page
    // can still be reported by its status.
    EXPECT_EQ(account::cloud_error_json(500, "<html>", std::nullopt).code, "");
}

using Proxy = AccountTest;

TEST_F(Proxy, WithoutSessionTheRequestFails) {
    EXPECT_EQ(error("ambrel_request", {{"method", "GET"}, {"path", "/api/v1/me"}, {"target", "iam"}}), "no session");
}

TEST_F(Proxy, TwoRequestsMeetingA401RefreshOnceAndBothSucceed) {
    sign_in_plain();
    // Both requests now carry a token the cloud rejects. Whichever refreshes first, the other has
    // to use the resulting tokens, so the count of refreshes stays at 1 even if the threads happen
    // to run one after the other.
    cloud.revoke_access_tokens();
    // Each thread writes only its own element, and both are read after the joins, so no lock is
    // needed.
    Json answers[2];
    std::thread a([&] {
        answers[0] = call("ambrel_request", {{"method", "GET"}, {"path", "/api/v1/me"}, {"target", "iam"}});
    });
    std::thread b([&] {
        answers[1] =
            call("ambrel_request", {{"method", "GET"}, {"path", "/api/v1/me/organizations"}, {"target", "iam"}});
    });
    a.join();
    b.join();
    EXPECT_EQ(answers[0]["status"], 200) << answers[0].dump();
    EXPECT_EQ(answers[1]["status"], 200) << answers[1].dump();
    EXPECT_EQ(cloud.stats()["refreshes"], 1);
}

TEST_F(Proxy, GetAnswered503IsSentFourTimesWithGrowingWaits) {
    sign_in_plain();
    // Four failures cover the first send and its three repeats. The waits of 1, 2 and 4 seconds
    // fall between the sends, and the last 503 is handed to the caller as an ordinary answer, not
    // as an error.
    cloud.script("GET /api/v1/projects",
                 Json::array({{{"status", 503}}, {{"status", 503}}, {{"status", 503}}, {{"status", 503}}}));
    auto answer = call("ambrel_request", {{"method", "GET"}, {"path", "/api/v1/projects"}});
    EXPECT_EQ(answer["status"], 503);
    EXPECT_EQ(requests("ambr", "/api/v1/projects").size(), 4u);
    EXPECT_EQ(waits(), (std::vector<std::int64_t>{1, 2, 4}));
}

TEST_F(Proxy, PostIsNeverRepeatedAndThrottledGetWaitsRetryAfterWithinLimits) {
    sign_in_plain();
    // One failure is enough: a repeated POST would appear as a second entry in the list of
    // requests below.
    cloud.script("POST /api/v1/projects", Json::array({{{"status", 503}}}));
    EXPECT_EQ(call("ambrel_request", {{"method", "POST"},
                                      {"path", "/api/v1/projects"},
                                      {"body", {{"name", "x"}}},
                                      {"idempotencyKey", "k-1"}})["status"],
              503);
    // Read before the GETs that follow, which go to the same path.
    auto posts = requests("ambr", "/api/v1/projects");
    ASSERT_EQ(posts.size(), 1u);
    EXPECT_EQ(posts[0]["idempotencyKey"], "k-1");
    EXPECT_EQ(posts[0]["body"]["name"], "x");

    // The asked wait is held between 1 and 10 seconds: 30 becomes 10 and 0 becomes 1. The third
    // GET has no scripted answer left and succeeds. The list of waits has just these two entries,
    // so the failed POST added none.
    cloud.script("GET /api/v1/projects", Json::array({{{"status", 429}, {"headers", {{"Retry-After", "30"}}}},
                                                      {{"status", 429}, {"headers", {{"Retry-After", "0"}}}}}));
    EXPECT_EQ(call("ambrel_request", {{"method", "GET"}, {"path", "/api/v1/projects"}})["status"], 200);
    EXPECT_EQ(waits(), (std::vector<std::int64_t>{10, 1}));
}

// The body is any JSON value, sent as compact text with object members in byte order of their
// names; null sends no body.
TEST_F(Proxy, BodyGoesOutCompactWithMembersInByteOrder) {
    sign_in_plain();
    // A string that happens to contain JSON is sent as a quoted string, not parsed and sent as an
    // object.
    const struct {
        Json body;
        Json sent;  // the text the server received, null for none
    } cases[] = {
        {Json{{"name", "x"},
              {"acl", "private"},
              {"nested", {{"b", 1}, {"a", Json::array({1, {{"z", 0}, {"y", "é"}}})}}}},
         R"({"acl":"private","name":"x","nested":{"a":[1,{"y":"é","z":0}],"b":1}})"},
        {Json("{\"a\": 1}"), R"("{\"a\": 1}")"},
        {Json::array({3, 2}), "[3,2]"},
        {nullptr, nullptr},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(
            call("ambrel_request", {{"method", "POST"}, {"path", "/api/v1/projects"}, {"body", c.body}})["status"],
            200);
    }
    // The calls are made one after the other, so the n-th request received belongs to the n-th
    // case.
    auto posts = requests("ambr", "/api/v1/projects");
    ASSERT_EQ(posts.size(), std::size(cases));
    for (std::size_t i = 0; i < posts.size(); ++i) EXPECT_EQ(posts[i]["text"], cases[i].sent) << cases[i].body;
}

TEST_F(Proxy, RefusedRefreshEndsTheSession) {
    // Signing in with remember set creates the kept marker, so its absence at the end shows that
    // the refused refresh removed it.
    sign_in_plain(true);
    cloud.revoke_access_tokens();
    // A 400 from the token endpoint is final: the caller gets the same error as with no session at
    // all, and the account is gone from memory too.
    cloud.script("POST /api/v1/auth/token", Json::array({{{"status", 400}}}));
    EXPECT_EQ(error("ambrel_request", {{"method", "GET"}, {"path", "/api/v1/me"}, {"target", "iam"}}), "no session");
    EXPECT_EQ(call("ambrel_account_info")["account"], nullptr);
    EXPECT_FALSE(std::filesystem::exists(data->path() / "ambrel-account-kept"));
}

TEST_F(Proxy, UnavailableRefreshKeepsTheSession) {
    sign_in_plain();
    cloud.revoke_access_tokens();
    // A 503 says nothing about whether the refresh token is still good, so the request fails with
    // its own error text and the user stays signed in.
    cloud.script("POST /api/v1/auth/token", Json::array({{{"status", 503}}}));
    EXPECT_EQ(error("ambrel_request", {{"method", "GET"}, {"path", "/api/v1/me"}, {"target", "iam"}}),
              "session refresh unavailable");
    EXPECT_EQ(call("ambrel_account_info")["account"]["signedIn"], true);
}

}  // namespace
}  // namespace av::test

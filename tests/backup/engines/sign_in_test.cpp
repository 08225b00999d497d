// The provider formats of a cloud-drive sign-in: rclone's authorize options and printed token, the
// access token inside it, and the account service's replies (a loopback HTTP server).
#include "http_test_server.hpp"

#include "backup/engines/sign_in.hpp"
#include "base/command_args.hpp"
#include "base/error.hpp"

#include <gtest/gtest.h>

namespace av::backup {
namespace {

// Encodes bytes six bits at a time, so that the tests can build both the provider options they
// expect and the printed text they feed to the parser. One input byte leaves two bits over: "a"
// gives "YQ", or "YQ==" when pad is set. The url_safe alphabet has '-' and '_' where the other has
// '+' and '/'.
std::string base64(std::string_view bytes, bool url_safe, bool pad) {
    const char* alphabet = url_safe ? "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_"
                                    : "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string out;
    unsigned buffer = 0;
    int bits = 0;
    for (unsigned char c : bytes) {
        // Bits already written stay in the buffer above the live ones. The mask with 63 hides
        // them, and an unsigned shift may drop the oldest ones without harm.
        buffer = buffer << 8 | c;
        bits += 8;
        while (bits >= 6) out += alphabet[buffer >> (bits -= 6) & 63];
    }
    // Two or four bits can remain. They move to the top of a last group of six, with zeros below:
    // "a" leaves 01, which becomes 010000, or 'Q'.
    if (bits) out += alphabet[buffer << (6 - bits) & 63];
    while (pad && out.size() % 4) out += '=';
    return out;
}

// Returns the request as it came, still encoded. The checks do not stop the test, so the caller's
// comparison runs even after a forbidden character is found.
std::string decoded_request(Provider p, bool read_only) {
    auto text = oauth_authorize_request(p, read_only);
    EXPECT_EQ(text.find('='), std::string::npos);
    EXPECT_EQ(text.find('+'), std::string::npos);
    EXPECT_EQ(text.find('/'), std::string::npos);
    return text;
}

// The JSON is compared in encoded form, so key order, spacing and scope order count as well as the
// content.
TEST(SignIn, AuthorizeOptionsCarryOnlyTheScope) {
    EXPECT_EQ(decoded_request(Provider::GoogleDrive, true), base64(R"({"scope":"drive.readonly"})", true, false));
    EXPECT_EQ(decoded_request(Provider::GoogleDrive, false), base64(R"({"scope":"drive"})", true, false));
    EXPECT_EQ(
        decoded_request(Provider::OneDrive, false),
        base64(
            R"({"access_scopes":"Files.Read Files.ReadWrite Files.Read.All Files.ReadWrite.All Sites.Read.All offline_access"})",
            true, false));
    // Read-only drops both ReadWrite scopes but keeps offline_access, without which Microsoft's
    // sign-in issues no refresh token.
    EXPECT_EQ(decoded_request(Provider::OneDrive, true),
              base64(R"({"access_scopes":"Files.Read Files.Read.All Sites.Read.All offline_access"})", true, false));
    EXPECT_STREQ(provider_backend(Provider::GoogleDrive), "drive");
    EXPECT_STREQ(provider_name(Provider::OneDrive), "onedrive");
    EXPECT_EQ(provider_from_json(Json("google_drive")), Provider::GoogleDrive);
    // An unknown provider name must throw, not fall back to one of the known providers.
    EXPECT_THROW(provider_from_json(Json("dropbox")), DecodeFailure);
}

TEST(SignIn, PrintedTokenForms) {
    const std::string token = R"({"access_token":"at","token_type":"Bearer","expiry":"2030-01-01T00:00:00Z"})";
    // Here the token is a JSON string that itself holds JSON, hence the doubled escapes. The
    // parser must unwrap it twice to reach {"access_token":"at"}.
    const std::string wrapped = R"({"token":")" + std::string("{\\\"access_token\\\":\\\"at\\\"}") + R"("})";
    const std::string as_object = R"({"token":{"access_token":"at","x":1}})";
    // An empty token means that nothing usable was printed. The opening marker may be missing, but
    // reversed markers, a line break inside the base64 and JSON without an access_token are all
    // refused.
    struct Case {
        std::string output;
        std::optional<std::string> token;
    } cases[] = {
        {"Paste the following into your remote machine --->\n" + token + "\n<---End paste\n", token},
        {"  " + token + "  \n<---End", token},
        {token, token},
        {"--->" + base64(wrapped, false, true) + "<---", R"({"access_token":"at"})"},
        {"--->" + base64(wrapped, true, false) + "<---", R"({"access_token":"at"})"},
        {"--->" + base64(as_object, false, true) + "<---", R"({"access_token":"at","x":1})"},
        {"--->" + base64(R"({"token":42})", true, false) + "<---", std::nullopt},
        {"--->" + base64(wrapped, true, false).insert(8, "\n") + "<---", std::nullopt},
        {"--->{\"refresh_token\":\"r\"}<---", std::nullopt},
        {"--->{broken<---", std::nullopt},
        {"<---x--->", std::nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(parse_rclone_authorize_output(c.output), c.token) << c.output;

    // The parser returns this text unchanged, spaces included, and does not check the type of the
    // value. That check belongs to token_from_oauth_reply, which refuses the same text below.
    EXPECT_EQ(parse_rclone_authorize_output(R"({"access_token": 42})"), R"({"access_token": 42})");
    EXPECT_EQ(token_from_oauth_reply(token), "at");
    for (const char* bad : {R"({"access_token": 42})", "{}", "x"}) {
        try {
            token_from_oauth_reply(bad);
            // Reached only when no exception came. Without it, a call that quietly returned would
            // pass.
            ADD_FAILURE() << bad;
        } catch (const AppError& e) {
            EXPECT_EQ(e.text(), "The sign-in did not return an access token.");
        }
    }
}

TEST(SignIn, TextMembers) {
    Json reply = Json::parse(R"({"user":{"displayName":null,"emailAddress":"a@b.c","n":5}})");
    EXPECT_EQ(json_str_or_empty(reply, "/user/emailAddress"), "a@b.c");
    EXPECT_EQ(json_str_or_empty(reply, "/user/displayName"), "");
    EXPECT_EQ(json_str_or_empty(reply, "/user/n"), "");
    EXPECT_EQ(json_str_or_empty(reply, "/missing/x"), "");
    // A non-empty JSON pointer must start with a slash. A malformed one gives an empty text, like
    // a missing, null or numeric member.
    EXPECT_EQ(json_str_or_empty(reply, "no pointer"), "");
}

// Turns the outcome into a text to compare. A request that succeeds gives "no failure", so it
// cannot be mistaken for an expected error.
std::string failure_of(const std::string& url) {
    try {
        rt::block_on(get_oauth_json(url, "secret-token"));
    } catch (const AppError& e) {
        return e.text();
    }
    return "no failure";
}

TEST(SignIn, AccountServiceReplies) {
    test::HttpTestServer server;
    // The status decides, not the body: an "error" member in a 200 reply is ordinary data.
    server.on("/ok", [](const auto&) { return test::HttpReply::text(200, R"({"error":{"message":"still json"}})"); });
    server.on("/refused",
              [](const auto&) { return test::HttpReply::text(401, R"({"error":{"message":"Token expired"}})"); });
    // An error object without a message makes the caller use its own words, "request refused".
    server.on("/bare", [](const auto&) { return test::HttpReply::text(401, R"({"error":{}})"); });
    server.on("/html", [](const auto&) { return test::HttpReply::text(403, "<html>no</html>"); });

    auto ok = rt::block_on(get_oauth_json(server.base_url() + "/ok", "secret-token"));
    EXPECT_EQ(ok["error"]["message"], "still json");
    // Index 0 is the /ok request because it is the first one sent; keep it ahead of the failing
    // ones.
    EXPECT_EQ(server.requests().at(0).header("Authorization"), "Bearer secret-token");
    EXPECT_EQ(failure_of(server.base_url() + "/refused"), "The service refused the request: Token expired");
    EXPECT_EQ(failure_of(server.base_url() + "/bare"), "The service refused the request: request refused");
    // rfind with position 0 is a prefix test; the rest of the text is left open.
    EXPECT_EQ(failure_of(server.base_url() + "/html").rfind("Unexpected reply from the service: ", 0), 0u);
    auto port = server.port();
    // Stopping the server leaves the saved port without a listener, so the next request fails
    // while connecting, not while reading a reply.
    server.stop();
    EXPECT_EQ(
        failure_of("http://127.0.0.1:" + std::to_string(port) + "/gone").rfind("Could not reach the service: ", 0), 0u);
}

}  // namespace
}  // namespace av::backup

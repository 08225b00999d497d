// Signing and presigning checked against botocore, the reference implementation, at a fixed clock.
#include "platform/s3/signing.hpp"
#include "base/sha256.hpp"
#include "platform/s3/detail/addressing.hpp"
#include "platform/s3/s3.hpp"
#include "python_json.hpp"
#include "test_paths.hpp"

#include <gtest/gtest.h>

#include <map>

namespace av::s3 {
namespace {

using namespace detail;

// Python script that works out the expected values. A test hands it all its cases in one call and
// matches the answers to its own results by position, so the order of the cases must stay the same
// on both sides.
const std::filesystem::path kVectors = av::test::source_dir() / "tests/platform/s3/botocore_vectors.py";
const Credentials kCredentials{"AKIDEXAMPLE", "wJalrXUtnFEMI/K7MDENG+bPxRfiCYEXAMPLEKEY"};
// The same instant as kNow, written the way the script receives it. Our code signs with kNow and
// the script with this text, so changing one without the other makes every signature comparison
// fail.
const std::string kTime = "20240102T030405Z";
// 2024-01-02 03:04:05 UTC
const auto kNow = std::chrono::system_clock::time_point(std::chrono::seconds(1704164645));

// Fields that the "sign" and "presign" cases share. The region here has to equal the one given to
// sign_request in sign_case and the one in presign_config, because it goes into the signature.
Json base_case(const char* kind) {
    return {{"kind", kind},
            {"region", "eu-central-1"},
            {"access_key", kCredentials.access_key_id},
            {"secret_key", kCredentials.secret_access_key},
            {"time", kTime}};
}

// One request to sign, in raw form: nothing in it is percent-encoded beforehand except where a
// header value itself carries encoded text, as x-amz-copy-source does.
struct SignCase {
    const char* name;
    const char* method;
    const char* endpoint;
    bool path_style;
    std::string bucket;
    // Unencoded object key; address() turns it into the path. It is empty for the bucket listing.
    std::string key;
    // A parameter whose value is nullopt is a bare flag such as "?acl", which differs on the wire
    // from an empty value such as "prefix=".
    std::vector<QueryParam> query;
    http::Headers headers;
    std::string body;
    // When set, kUnsignedPayload takes the place of the body's hash, and the script is told so
    // through "unsigned".
    bool streamed = false;
};

// Each entry aims at one rule that is easy to break: path segments that must not be merged or
// resolved, characters with a meaning in URLs, header values with runs of blanks, and query
// parameters given out of sorted order.
std::vector<SignCase> sign_cases() {
    return {
        {"dot segments", "GET", "http://127.0.0.1:9000", true, "bucket", "a/../b", {}, {}, ""},
        {"double slash", "GET", "http://127.0.0.1:9000", true, "bucket", "a//b", {}, {}, ""},
        {"blanks around",
         "PUT",
         "http://127.0.0.1:9000",
         true,
         "bucket",
         " x ",
         {},
         {{"Content-Type", "text/plain"}},
         "hello"},
        {"plus, empty PUT", "PUT", "http://127.0.0.1:9000", true, "bucket", "+", {}, {}, ""},
        {"percent", "GET", "http://127.0.0.1:9000", true, "bucket", "%", {}, {}, ""},
        {"question mark", "GET", "http://127.0.0.1:9000", true, "bucket", "?", {}, {}, ""},
        {"hash", "HEAD", "http://127.0.0.1:9000", true, "bucket", "#", {}, {}, ""},
        {"non-ASCII", "GET", "http://127.0.0.1:9000", true, "bucket", "ключ/日本語 ü.txt", {}, {}, ""},
        {"streamed body",
         "PUT",
         "https://s3.example.com",
         true,
         "bucket",
         "big.bin",
         {},
         {{"Content-Type", "application/octet-stream"}},
         "",
         true},
        {"flag query", "GET", "http://127.0.0.1:9000", true, "bucket", "k", {{"acl", std::nullopt}}, {}, ""},
        {"listing query",
         "GET",
         "http://127.0.0.1:9000",
         true,
         "bucket",
         "",
         {{"list-type", "2"},
          {"prefix", ""},
          {"delimiter", "/"},
          {"continuation-token", "1/a+b=="},
          {"max-keys", "1000"},
          {"encoding-type", "url"}},
         {},
         ""},
        {"virtual host", "GET", "http://s3.test:9000", false, "my-bucket", "dir/file name.txt", {}, {}, ""},
        {"conditions and metadata",
         "PUT",
         "http://127.0.0.1:9000",
         true,
         "bucket",
         "doc.json",
         {},
         {{"Content-Type", "application/json"},
          {"Content-MD5", "XrY7u+Ae7tCTyyK7j1rNww=="},
          {"If-None-Match", "*"},
          {"x-amz-meta-note", "  spaced   out  value "},
          {"x-amz-tagging", "a=1&b=two%20words"}},
         "{\"a\":1}"},
        {"copy with range",
         "PUT",
         "http://127.0.0.1:9000",
         true,
         "bucket",
         "dst",
         {{"partNumber", "3"}, {"uploadId", "u/1+2"}},
         {{"x-amz-copy-source", "src/dir%2Fa%20b%2Bc.txt?versionId=42"},
          {"x-amz-copy-source-range", "bytes=0-1048575"},
          {"x-amz-copy-source-if-match", "\"abc\""}},
         ""},
        {"multipart complete",
         "POST",
         "http://127.0.0.1:9000",
         true,
         "bucket",
         "obj",
         {{"uploadId", "xyz"}},
         {{"Content-Type", "application/xml"}, {"If-Match", "\"etag\""}},
         "<CompleteMultipartUpload><Part><PartNumber>1</PartNumber><ETag>\"e\"</ETag></Part></"
         "CompleteMultipartUpload>"},
    };
}

struct Signed {
    std::string url;
    http::Headers headers;
    Signature signature;
};

// Signs one case with our code and also returns the URL and the headers used, so that the script
// can be given exactly the same request.
Signed sign_case(const SignCase& c) {
    auto target = address(parse_endpoint(c.endpoint), c.path_style, c.bucket, c.key);
    std::string payload = c.streamed ? std::string(kUnsignedPayload) : sha256_hex(c.body);
    http::Headers headers = c.headers;
    // Both headers have to be in the list before signing, since the signature is made over this
    // list and the same list goes to the script. The payload value appears twice, here and as the
    // last field of the request, and the two must agree.
    headers.push_back({"x-amz-date", amz_date(kNow)});
    headers.push_back({"x-amz-content-sha256", payload});
    Signed s;
    std::string query = wire_query(c.query);
    // The question mark is added only when there is a query. The flag query case gives
    // ".../bucket/k?acl", the plain ones end with the path.
    s.url = target.url_base + target.encoded_path + (query.empty() ? "" : "?" + query);
    s.signature = sign_request({c.method, target.host, target.encoded_path, c.query, headers, payload}, kCredentials,
                               "eu-central-1", kNow);
    s.headers = headers;
    return s;
}

// The script signs the URL built by sign_case, so this test compares the signing itself; how a key
// becomes a path is compared separately in the next test.
TEST(Signing, MatchesBotocoreForAwkwardRequests) {
    auto cases = sign_cases();
    Json input = {{"cases", Json::array()}};
    std::vector<Signed> ours;
    for (const auto& c : cases) {
        ours.push_back(sign_case(c));
        Json j = base_case("sign");
        j["method"] = c.method;
        j["url"] = ours.back().url;
        j["headers"] = Json::array();
        // Headers go over as a list of [name, value] pairs, which keeps their order and would keep
        // a repeated name, unlike a JSON object.
        for (const auto& h : ours.back().headers) j["headers"].push_back({h.name, h.value});
        j["body"] = c.body;
        j["unsigned"] = c.streamed;
        input["cases"].push_back(j);
    }
    Json expected = test::run_python_json(kVectors, input);
    // The loop below reads the answers by index, so a differing count has to end the test here.
    ASSERT_EQ(expected.size(), cases.size());
    for (std::size_t i = 0; i < cases.size(); ++i) {
        SCOPED_TRACE(cases[i].name);
        // The canonical request is compared before the authorization that is derived from it: when
        // both differ, the first message shows which part of the request went wrong, where a
        // differing signature alone would not.
        EXPECT_EQ(ours[i].signature.canonical_request, expected[i]["canonical_request"].get<std::string>());
        EXPECT_EQ(ours[i].signature.authorization, expected[i]["authorization"].get<std::string>());
    }
}

TEST(Signing, KeysEncodeAsBotocoreWritesThem) {
    const std::vector<std::string> keys = {
        "a/../b",           "a//b",      " x ",     "+", "%", "?", "#", "ключ/日本語 ü.txt", "~tilde_-.", "a=b&c",
        "semi;colon,comma", "tab\there", "*'()!$@:"};
    Json input = {{"cases", Json::array()}};
    // Nothing is signed here, so the case needs only the key and none of the fields of base_case.
    for (const auto& k : keys) input["cases"].push_back({{"kind", "key_path"}, {"key", k}});
    Json expected = test::run_python_json(kVectors, input);
    auto ep = parse_endpoint("http://127.0.0.1:9000");
    for (std::size_t i = 0; i < keys.size(); ++i) {
        SCOPED_TRACE(keys[i]);
        // The script returns the encoded key alone. Path style puts the bucket in front, hence the
        // added "/b/".
        EXPECT_EQ(address(ep, true, "b", keys[i]).encoded_path, "/b/" + expected[i]["path"].get<std::string>());
    }
}

// Of the ten headers given, four are signed, and the host joins them although it comes from the
// request's own field. The names come out in lower case, sorted and joined by semicolons, whatever
// their spelling and order in the input.
TEST(Signing, OnlyTheAgreedHeadersAreSigned) {
    http::Headers headers = {{"User-Agent", "ambervault"}, {"Expect", "100-continue"}, {"Transfer-Encoding", "chunked"},
                             {"Connection", "keep-alive"}, {"Content-Length", "5"},    {"Range", "bytes=0-1"},
                             {"If-Match", "\"e\""},        {"Content-Type", "a/b"},    {"X-Amz-Meta-A", "1"},
                             {"Cache-Control", "no-cache"}};
    auto sig =
        sign_request({"GET", "h", "/b/k", {}, headers, kUnsignedPayload.data()}, kCredentials, "us-east-1", kNow);
    EXPECT_EQ(sig.signed_headers, "content-type;host;if-match;range;x-amz-meta-a");
}

TEST(Signing, EachAttemptSignsWithItsOwnDate) {
    // The request carries no date header, so the clock argument is the only thing that differs
    // between the two calls.
    RequestToSign r{"GET", "h", "/b/k", {}, {}, sha256_hex("")};
    auto a = sign_request(r, kCredentials, "us-east-1", kNow);
    auto b = sign_request(r, kCredentials, "us-east-1", kNow + std::chrono::seconds(1));
    EXPECT_NE(a.signature, b.signature);
}

// The canonical form sorts by name and then by value, so a=z, a=y becomes a=y, a=z, while the wire
// form keeps the given order. The flag "uploads" gains an equals sign only in the canonical form;
// a blank is %20 in both.
TEST(Signing, CanonicalQuerySortsEncodedPairsAndGivesFlagsAnEmptyValue) {
    std::vector<QueryParam> q = {{"uploads", std::nullopt}, {"b", "2 3"}, {"a", "z"}, {"a", "y"}, {"prefix", ""}};
    EXPECT_EQ(canonical_query(q), "a=y&a=z&b=2%203&prefix=&uploads=");
    EXPECT_EQ(wire_query(q), "uploads&b=2%203&a=z&a=y&prefix=");
}

ClientConfig presign_config(const char* endpoint, bool path_style) {
    ClientConfig config;
    config.endpoint = endpoint;
    config.region = "eu-central-1";
    config.path_style = path_style;
    config.credentials = kCredentials;
    // The client takes its time from this hook, which pins the date in the URL to the instant
    // given to the script.
    config.hooks.now = [] { return kNow; };
    return config;
}

// Splits a URL's query into a map, so that two URLs compare equal whatever the order of their
// parameters. Values stay percent-encoded, so a difference in encoding still shows. For "u?a=1&b"
// the result is a with "1" and b with an empty value.
std::map<std::string, std::string> query_of(const std::string& url) {
    std::map<std::string, std::string> out;
    auto q = url.find('?');
    std::string rest = q == std::string::npos ? "" : url.substr(q + 1);
    std::size_t pos = 0;
    // An empty query must not enter the loop, or it would add an entry with an empty name.
    // Position equal to the size is allowed, as substr accepts it and returns an empty string.
    while (pos <= rest.size() && !rest.empty()) {
        auto amp = rest.find('&', pos);
        std::string pair = rest.substr(pos, amp == std::string::npos ? std::string::npos : amp - pos);
        auto eq = pair.find('=');
        out[pair.substr(0, eq)] = eq == std::string::npos ? "" : pair.substr(eq + 1);
        if (amp == std::string::npos) break;
        pos = amp + 1;
    }
    return out;
}

TEST(Presigning, MatchesBotocore) {
    struct Case {
        const char* endpoint;
        bool path_style;
        std::string key;
        // Seconds. The cases include both ends of the range: 0 and 604800, which is seven days.
        std::uint64_t expires;
        bool pdf;
    };
    const std::vector<Case> cases = {
        {"http://127.0.0.1:9000", true, "Report.PDF", 3600, true},
        {"http://127.0.0.1:9000", true, "notes.pdf.txt", 0, false},
        {"http://127.0.0.1:9000", true, "dir/a b+c ü?#%.txt", 604800, false},
        {"https://s3.example.com", false, "dir/file.txt", 900, false},
    };
    Json input = {{"cases", Json::array()}};
    std::vector<std::string> ours;
    for (const auto& c : cases) {
        S3Client client(presign_config(c.endpoint, c.path_style));
        // The disposition is set in every case, so at least one parameter stands before
        // X-Amz-Algorithm. The cut below searches for it with a leading ampersand and depends on
        // that.
        S3Client::PresignGetObject request{"my-bucket", c.key, c.expires, "inline", std::nullopt};
        if (c.pdf) request.response_content_type = "application/pdf";
        ours.push_back(client.presign_get_object(request));
        // botocore gets the address without our X-Amz parameters and signs it itself.
        std::string unsigned_url = ours.back().substr(0, ours.back().find("&X-Amz-Algorithm"));
        Json j = base_case("presign");
        j["url"] = unsigned_url;
        j["expires"] = c.expires;
        input["cases"].push_back(j);
    }
    Json expected = test::run_python_json(kVectors, input);
    for (std::size_t i = 0; i < cases.size(); ++i) {
        SCOPED_TRACE(cases[i].key);
        std::string theirs = expected[i]["url"].get<std::string>();
        EXPECT_EQ(ours[i].substr(0, ours[i].find('?')), theirs.substr(0, theirs.find('?')));
        EXPECT_EQ(query_of(ours[i]), query_of(theirs));
        // Two maps that both lack the parameter would compare equal, so its presence is checked on
        // its own.
        EXPECT_EQ(query_of(ours[i])["response-content-disposition"], "inline");
    }
}

TEST(Presigning, ValidityAboveOneWeekIsRefused) {
    S3Client client(presign_config("http://127.0.0.1:9000", true));
    try {
        client.presign_get_object({"b", "k", kMaxPresignSeconds + 1, std::nullopt, std::nullopt});
        // FAIL records the failure and returns from the test, which is what reports a call that
        // did not throw.
        FAIL() << "accepted a validity above one week";
    } catch (const S3Failure& f) {
        EXPECT_EQ(f.kind(), FailureKind::Construction);
        // The short text stays general; the reason with the limit is found only in full_text().
        EXPECT_EQ(std::string(f.what()), "failed to construct request");
        EXPECT_NE(f.full_text().find("one week"), std::string::npos);
    }
}

// The same bucket and key give the bucket as part of the host name in one style and as the first
// path segment in the other.
TEST(Presigning, FollowsTheAddressingStyleAndKeepsTheSecretOut) {
    S3Client vhost(presign_config("http://s3.test:9000", false));
    auto url = vhost.presign_get_object({"my-bucket", "k", 60, std::nullopt, std::nullopt});
    EXPECT_TRUE(url.starts_with("http://my-bucket.s3.test:9000/k?")) << url;
    EXPECT_EQ(url.find(kCredentials.secret_access_key), std::string::npos);
    S3Client path(presign_config("http://s3.test:9000", true));
    EXPECT_TRUE(path.presign_get_object({"my-bucket", "k", 60, std::nullopt, std::nullopt})
                    .starts_with("http://s3.test:9000/my-bucket/k?"));
}

}  // namespace
}  // namespace av::s3

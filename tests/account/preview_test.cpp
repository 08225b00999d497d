/*
 * Opens cloud objects through the preview command and reads them back with
 * account::serve_preview_request, checking byte ranges, resumed downloads and clean-up. The open
 * call itself downloads the object into a folder named by a new id, and that id then selects the
 * file when serving and closing. Faults are therefore scripted on the test cloud before the open
 * call, and the requests and waits are inspected after it. Signing in comes first in each test.
 */
#include "account_fixture.hpp"

#include "account/preview.hpp"
#include "base/sha256.hpp"

#include <filesystem>

namespace av::test {
namespace {

namespace fs = std::filesystem;
using Preview = AccountTest;

std::string sha256_hex(std::string_view bytes) {
    Sha256 digest;
    digest.update(bytes);
    return digest.hex();
}

// A missing header reads as an empty string, so an expected "" in the tests below means that the
// header is absent or empty.
std::string header(const account::PreviewResponse& r, const char* name) {
    return http::find_header(r.headers, name).value_or("");
}

TEST_F(Preview, ServesRangesOfAtMost8MiBWithSandboxHeadersAndClosesItsFolder) {
    sign_in_plain();
    cloud.put_object("p1", "b1", "media/clip.mp4", {{"size", 20971520}});
    auto file = call("ambrel_preview_open", {{"projectId", "p1"}, {"bucket", "b1"}, {"key", "media/clip.mp4"}});
    EXPECT_EQ(file["size"], 20971520);
    EXPECT_EQ(file["name"], "clip.mp4");
    EXPECT_EQ(file["contentType"], "video/mp4");
    const std::string id = file["id"];
    EXPECT_EQ(file["url"], "ambrelpreview://localhost/" + id);

    // The range asks for 100000000 bytes of a 20 MiB file. The answer stops at 8 MiB, so its last
    // byte is 8388608 - 1 = 8388607, while the total after the slash stays the full size.
    auto part = account::serve_preview_request("/" + id, "bytes=0-99999999");
    EXPECT_EQ(part.status, 206);
    EXPECT_EQ(part.body.size(), 8388608u);
    EXPECT_EQ(header(part, "Content-Range"), "bytes 0-8388607/20971520");
    EXPECT_EQ(header(part, "Content-Security-Policy"), "sandbox");
    EXPECT_EQ(header(part, "X-Content-Type-Options"), "nosniff");

    const auto folder = data->path() / "ambrel-temp" / "preview" / id;
    EXPECT_TRUE(fs::exists(folder));
    EXPECT_EQ(call("ambrel_preview_close", {{"id", id}}), nullptr);
    EXPECT_FALSE(fs::exists(folder));
    EXPECT_EQ(account::serve_preview_request("/" + id, std::nullopt).status, 404);
}

TEST_F(Preview, RangeRulesOnATenByteFile) {
    sign_in_plain();
    cloud.put_object("p1", "b1", "t.txt", {{"text", "0123456789"}});
    const std::string id = call("ambrel_preview_open", {{"projectId", "p1"}, {"bucket", "b1"}, {"key", "t.txt"}})["id"];
    struct Case {
        std::optional<std::string> range;
        int status;
        const char* body;
        const char* content_range;
    };
    // For ten bytes, a suffix of 3 starts at 10 - 3 = 7, and a suffix of 30 is cut to the whole
    // file. Of several ranges only the first is served. An empty suffix, a reversed range, a start
    // at the size itself and unreadable text all give 416 with the size alone.
    const Case cases[] = {
        {std::nullopt, 200, "0123456789", ""},        {"bytes=0-", 206, "0123456789", "bytes 0-9/10"},
        {"bytes=-3", 206, "789", "bytes 7-9/10"},     {"bytes=-30", 206, "0123456789", "bytes 0-9/10"},
        {"bytes=0-1,5-6", 206, "01", "bytes 0-1/10"}, {"bytes=-0", 416, "", "bytes */10"},
        {"bytes=5-2", 416, "", "bytes */10"},         {"bytes=10-", 416, "", "bytes */10"},
        {"items=0-1", 416, "", "bytes */10"},         {"bytes=abc-", 416, "", "bytes */10"},
        {"bytes=-", 416, "", "bytes */10"},
    };
    for (const auto& c : cases) {
        // Path text after the id does not change which file is served.
        auto r = account::serve_preview_request("/" + id + "/anything", c.range);
        EXPECT_EQ(r.status, c.status) << c.range.value_or("none");
        EXPECT_EQ(r.body, c.body) << c.range.value_or("none");
        EXPECT_EQ(header(r, "Content-Range"), c.content_range) << c.range.value_or("none");
        if (c.status == 416) EXPECT_EQ(r.headers.size(), 1u);
    }
    EXPECT_EQ(header(account::serve_preview_request("/" + id, std::nullopt), "Content-Type"), "text/plain");
}

TEST_F(Preview, CutAndStalledBodiesContinueFromTheBytesWritten) {
    sign_in_plain();
    cloud.put_object("p1", "b1", "big.bin", {{"size", 3000000}});
    // Scripted answers are used up in order: the first GET breaks off after 1048576 bytes, the
    // second gets 503, and the third is served normally. The 503 adds no bytes, so the third still
    // asks from 1048576.
    cloud.script("GET /get/", Json::array({{{"cut", 1048576}}, {{"status", 503}}}));
    auto file = call("ambrel_preview_open", {{"projectId", "p1"}, {"bucket", "b1"}, {"key", "big.bin"}});
    EXPECT_EQ(file["size"], 3000000);
    auto gets = requests("storage", "/get/");
    ASSERT_EQ(gets.size(), 3u);
    EXPECT_EQ(gets[0]["range"], nullptr);
    EXPECT_EQ(gets[2]["range"], "bytes=1048576-");
    EXPECT_EQ(waits(), (std::vector<std::int64_t>{1, 2}));
    // At 3000000 bytes the file is below 8 MiB, so one request returns all of it for the digest.
    auto whole = account::serve_preview_request("/" + file["id"].get<std::string>(), std::nullopt);
    EXPECT_EQ(sha256_hex(whole.body), cloud.object_digest("p1", "b1", "big.bin")["sha256"]);
}

TEST_F(Preview, IgnoredRangeRestartsTheFileFromItsStart) {
    sign_in_plain();
    cloud.put_object("p1", "b1", "r.bin", {{"size", 2000000}});
    // The second answer sends the whole file although a range was asked for. Appending it to the
    // 500000 bytes already written would give 2500000 instead of 2000000.
    cloud.script("GET /get/", Json::array({{{"cut", 500000}}, {{"ignoreRange", true}}}));
    auto file = call("ambrel_preview_open", {{"projectId", "p1"}, {"bucket", "b1"}, {"key", "r.bin"}});
    EXPECT_EQ(file["size"], 2000000);
    auto whole = account::serve_preview_request("/" + file["id"].get<std::string>(), std::nullopt);
    EXPECT_EQ(sha256_hex(whole.body), cloud.object_digest("p1", "b1", "r.bin")["sha256"]);
}

TEST_F(Preview, FailuresLeaveNoFolder) {
    sign_in_plain();
    EXPECT_EQ(error("ambrel_preview_open", {{"projectId", "p1"}, {"bucket", "b1"}, {"key", "missing"}}),
              "Access Denied: Not found, or you no longer have access to it.");
    EXPECT_EQ(error("ambrel_preview_open", {{"projectId", "p1"}, {"bucket", "b\n1"}, {"key", "k"}}),
              "Configuration error: Invalid bucket");
    cloud.put_object("p1", "b1", "gone.bin", {{"size", 10}});
    cloud.script("GET /get/", Json::array({{{"status", 404}}}));
    EXPECT_EQ(error("ambrel_preview_open", {{"projectId", "p1"}, {"bucket", "b1"}, {"key", "gone.bin"}}),
              "S3 error: Ambrel Object Storage answered 404.");
    // fs::is_empty throws on a missing path, so the parent folder must remain while the folders of
    // the failed opens are gone.
    EXPECT_TRUE(fs::is_empty(data->path() / "ambrel-temp" / "preview"));
}

TEST_F(Preview, SignOutRemovesTheTemporaryFolder) {
    sign_in_plain();
    cloud.put_object("p1", "b1", "a.txt", {{"text", "a"}});
    call("ambrel_preview_open", {{"projectId", "p1"}, {"bucket", "b1"}, {"key", "a.txt"}});
    EXPECT_TRUE(fs::exists(data->path() / "ambrel-temp"));
    // No close call came before this, so sign-out has to remove previews that are still open.
    call("ambrel_logout");
    EXPECT_FALSE(fs::exists(data->path() / "ambrel-temp"));
}

}  // namespace
}  // namespace av::test

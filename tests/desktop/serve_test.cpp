/*
 * Follows a page request from its address to the response: finding an entry in the asset table,
 * decompressing it, choosing a content type and building the policy header. The tests build a
 * FixtureTable, ask serve_page_request for an address and compare status, body and headers.
 * Policies are split into maps first, so that directives compare without regard to their order.
 * Content types, script hashes and reading a single asset are also checked by direct calls, which
 * reach cases that a request would hide behind its fallback to the root page.
 */
#include "app/app_config.hpp"
#include "app/page_assets.hpp"
#include "fixture_table.hpp"

#include <gtest/gtest.h>

#include <map>
#include <random>

namespace av {
namespace {

using test::FixtureTable;
using namespace std::string_literals;

// Every body is different, so comparing a response's body tells which file answered. Literals
// holding NUL bytes need the s suffix, because a plain literal converted to std::string ends at
// the first NUL.
const std::map<std::string, std::string> kFiles = {
    {"/index.html", "<!DOCTYPE html><html><head><title>Home</title></head><body>root page</body></html>"},
    {"/404.html", "<!DOCTYPE html><html><body>not found page</body></html>"},
    {"/storage.html", "<html><body>storage page</body></html>"},
    {"/storage/browse.html", "\n<!doctype html><html><body>browse page</body></html>"},
    {"/storage/browse.txt", "1:{\"route\":\"/storage/browse\"}"},
    {"/docs/index.html", "<html><body>docs index page</body></html>"},
    {"/my notes/read me.txt", "a file whose path holds spaces"},
    {"/100%.txt", "a file whose path holds a percent sign"},
    {"/assets/app-1a2b.js", "console.log('app')"},
    {"/assets/app-1a2b.css", "body{margin:0}"},
    {"/media/tour/manifest.json", "{\"cues\":[]}"},
    {"/media/tour/en/overview/intro.mp3", "ID3\x04\0\0\0\0\0\0audio"s},
    {"/guide-assets/vi/bucket-create.webp", "RIFF\x24\0\0\0WEBPVP8 picture"s},
    {"/icon.svg", "<!-- logo --> <svg xmlns=\"http://www.w3.org/2000/svg\"></svg>"},
};

// The quotes are part of each value, as a policy source needs them; the expected policies below
// contain these strings unchanged.
const std::vector<std::string> kAllScriptHashes = {"'sha256-script1='", "'sha256-script2='"};

// /storage.html has no entry here, and the tests rely on that to see what a page without its own
// list receives.
const std::map<std::string, FixtureTable::Page> kPages = {
    {"/index.html", {{"'sha256-root1='", "'sha256-root2='", "'sha256-root3='"}}},
    {"/storage/browse.html", {{"'sha256-browse1='", "'sha256-browse2='"}}},
    {"/404.html", {{"'sha256-missing1='"}}},
};

// Damaged entries: not brotli at all, and a page whose data is not what was embedded.
const std::map<std::string, std::string> kDamaged = {
    {"/broken.html", "this is not a brotli stream"},
    {"/broken/index.html", test::brotli("<html>broken folder page</html>") + "trailing bytes"},
};

// Returns the first value under exactly this name, case included. An absent header and an empty
// one both give "", so has_header is needed to tell them apart.
std::string header(const PageResponse& response, std::string_view name) {
    for (const auto& [key, value] : response.headers) {
        if (key == name) return value;
    }
    return {};
}

// Looks at names only, so a header with an empty value still counts as present.
bool has_header(const PageResponse& response, std::string_view name) {
    for (const auto& [key, value] : response.headers) {
        if (key == name) return true;
    }
    return false;
}

// Directive name -> its sources as written.
std::map<std::string, std::string> directives(std::string_view policy) {
    // The map owns copies of the text, so a caller may pass a temporary string as the policy.
    std::map<std::string, std::string> out;
    while (!policy.empty()) {
        auto end = policy.find(';');
        // Without a further ";" end is npos, and substr then takes all that remains.
        auto directive = policy.substr(0, end);
        while (directive.starts_with(' ')) directive.remove_prefix(1);
        // Skips the empty piece left by a doubled ";".
        if (!directive.empty()) {
            auto space = directive.find(' ');
            // The name ends at the first space and the rest stays one string: "script-src 'self'
            // x" gives "script-src" -> "'self' x". A directive without sources maps to "".
            out[std::string(directive.substr(0, space))] =
                space == std::string_view::npos ? "" : std::string(directive.substr(space + 1));
        }
        // The last directive has to leave the loop here: npos + 1 wraps to 0, so remove_prefix
        // would remove nothing and the loop would not end.
        if (end == std::string_view::npos) break;
        policy.remove_prefix(end + 1);
    }
    return out;
}

// The path is appended as written, without escaping, so a case controls the exact bytes of the
// address; url("") is the bare origin.
std::string url(std::string_view path) { return std::string(config::page_origin) + std::string(path); }

// Gives each test its own table built from the constants above, damaged entries included.
class ServePageTest : public ::testing::Test {
protected:
    // Must be declared before assets, which is initialised from it and refers into it.
    FixtureTable fixture{kFiles, kAllScriptHashes, kPages, kDamaged};
    const AssetTable& assets = fixture.table();
};

// A request that finds no usable file still answers 200, with the root page. The expected body
// therefore matters more than the status in these cases.
TEST_F(ServePageTest, RequestsFindTheirFileOrFallBack) {
    struct Case {
        std::string url;
        std::string served;  // the file whose content answers
    };
    // The name is tried as it stands, then with .html, then as a folder's index.html. For
    // "/broken" both /broken.html and /broken/index.html are damaged, so /index.html answers.
    // Query and fragment play no part in the lookup, and percent escapes are decoded:
    // "/100%25.txt?v=%zz" finds "/100%.txt".
    const Case cases[] = {
        {url("/storage/browse?project=p&bucket=b&prefix=a%2Fb%2F"), "/storage/browse.html"},
        {url("/storage/browse.txt?_rsc=x1y2"), "/storage/browse.txt"},
        {url("/storage/browse.txt#top"), "/storage/browse.txt"},
        {url("/"), "/index.html"},
        {url(""), "/index.html"},
        {url("/?tab=recent"), "/index.html"},
        {url("/index.html#section"), "/index.html"},
        {url("/unknown/path"), "/index.html"},
        {url("/storage/"), "/storage.html"},
        {url("/storage"), "/storage.html"},
        {url("/docs"), "/docs/index.html"},
        {url("/docs/"), "/docs/index.html"},
        {url("/my%20notes/read%20me.txt"), "/my notes/read me.txt"},
        {url("/my%20notes/read me.txt"), "/my notes/read me.txt"},
        {url("/%61ssets/app-1a2b.js"), "/assets/app-1a2b.js"},
        {url("/100%.txt"), "/100%.txt"},  // a "%" without two hex digits stays as written
        {url("/100%25.txt?v=%zz"), "/100%.txt"},
        // Damaged entries count as missing: the next candidate answers.
        {url("/broken.html"), "/index.html"},
        {url("/broken"), "/index.html"},
        // Another origin, or one that only begins like ours, names nothing of ours.
        {"https://example.com/storage.html", "/index.html"},
        {"ambervault://localhost.example/storage.html", "/index.html"},
        {"ambervault://localhost:8080/storage.html", "/index.html"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.url);
        auto response = serve_page_request(assets, c.url);
        EXPECT_EQ(response.status, 200);
        EXPECT_EQ(response.body, kFiles.at(c.served));
        EXPECT_EQ(header(response, "Access-Control-Allow-Origin"), "ambervault://localhost");
        // The policy depends on the file that answers, not on the address: "/unknown/path" has no
        // extension but gets the root page, and so a policy.
        EXPECT_EQ(has_header(response, "Content-Security-Policy"), c.served.ends_with(".html"));
        // Pins the full set: a content type and the allowed origin for any file, plus the policy
        // for a page.
        EXPECT_EQ(response.headers.size(), c.served.ends_with(".html") ? 3u : 2u);
    }
}

// The hashes belong to the page that answers, so "/unknown/path" carries those of the root page it
// falls back to.
TEST_F(ServePageTest, PagePolicyCarriesTheHashesOfItsScriptsInsteadOfUnsafeInline) {
    struct Case {
        std::string url;
        std::string script_src;
    };
    // Joined in table order with single spaces, since the directive is compared as one string.
    const std::string all = "'sha256-script1=' 'sha256-script2='";
    const Case cases[] = {
        {url("/"), "'self' " + all + " 'sha256-root1=' 'sha256-root2=' 'sha256-root3='"},
        {url("/unknown/path"), "'self' " + all + " 'sha256-root1=' 'sha256-root2=' 'sha256-root3='"},
        {url("/storage/browse?bucket=b"), "'self' " + all + " 'sha256-browse1=' 'sha256-browse2='"},
        {url("/404.html"), "'self' " + all + " 'sha256-missing1='"},
        // A page without a list of its own still gets every script file's hash.
        {url("/storage"), "'self' " + all},
    };
    const auto configured = directives(config::content_security_policy());
    // Guards the premise of this test: if the configured policy had no 'unsafe-inline', its
    // absence from the served one would show nothing.
    ASSERT_EQ(configured.at("script-src"), "'self' 'unsafe-inline'");
    for (const auto& c : cases) {
        SCOPED_TRACE(c.url);
        auto response = serve_page_request(assets, c.url);
        auto served = directives(header(response, "Content-Security-Policy"));
        EXPECT_EQ(served.at("script-src"), c.script_src);
        // Every other directive stays as configured.
        auto others = served;
        // script-src is taken out of both maps, so a directive that was added, lost or altered
        // elsewhere makes them differ.
        others.erase("script-src");
        auto expected = configured;
        expected.erase("script-src");
        EXPECT_EQ(others, expected);
    }
}

// With both hash lists empty there is nothing to replace 'unsafe-inline' with. It stays, and the
// page's inline scripts may still run.
TEST(ServePage, PolicyWithoutAnyHashKeepsScriptSourcesAsConfigured) {
    FixtureTable fixture({{"/index.html", "<html>no scripts</html>"}}, {}, {});
    auto response = serve_page_request(fixture.table(), url("/"));
    EXPECT_EQ(directives(header(response, "Content-Security-Policy")).at("script-src"), "'self' 'unsafe-inline'");
}

TEST_F(ServePageTest, ScriptHashesForAPageAreAllScriptFilesThenItsInlineScripts) {
    EXPECT_EQ(script_hashes_for(assets, "/404.html"),
              (std::vector<std::string_view>{"'sha256-script1='", "'sha256-script2='", "'sha256-missing1='"}));
    EXPECT_EQ(script_hashes_for(assets, "/storage.html"),
              (std::vector<std::string_view>{"'sha256-script1='", "'sha256-script2='"}));
}

// Checks the type through a whole request, where the bytes examined are those of the file that
// answered.
TEST_F(ServePageTest, ContentTypeFollowsTheRequestedPath) {
    struct Case {
        std::string url;
        std::string type;
    };
    const Case cases[] = {
        {url("/storage/browse?x=1"), "text/html"},
        {url("/unknown/file.js"), "text/html"},  // the root page, recognised by its bytes
        {url("/storage/browse.txt"), "text/plain"},
        {url("/assets/app-1a2b.js"), "text/javascript"},
        {url("/assets/app-1a2b.css"), "text/css"},
        {url("/media/tour/manifest.json"), "application/json"},
        {url("/media/tour/en/overview/intro.mp3"), "audio/mpeg"},
        {url("/guide-assets/vi/bucket-create.webp"), "image/webp"},
        {url("/icon.svg"), "image/svg+xml"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.url);
        EXPECT_EQ(header(serve_page_request(assets, c.url), "Content-Type"), c.type);
    }
}

// A known signature at the start of the bytes decides first, then the extension, and text/html is
// the answer when neither is known. So "logo" without an extension is still image/png, and
// "app.js.map" ends as text/html because only its last extension counts.
TEST(ContentType, SignatureFirstThenExtension) {
    struct Case {
        std::string path;
        std::string bytes;
        std::string type;
    };
    // In page.txt the leading spaces and newline are skipped and the doctype outweighs .txt. "<b"
    // has no byte after the tag name to end it, so it is no HTML signature and the extension
    // decides. The video bytes are split into two literals because the f of "ftyp" would otherwise
    // be read as another hex digit of \x18.
    const Case cases[] = {
        {"logo.png", "\x89PNG\r\n\x1A\n\0\0\0\rIHDR"s, "image/png"},
        {"logo", "\x89PNG\r\n\x1A\n\0\0\0\rIHDR"s, "image/png"},
        {"photo.jpg", "\xFF\xD8\xFF\xE0\0\x10JFIF"s, "image/jpeg"},
        {"anim.gif", "GIF89a\1\0\1\0", "image/gif"},
        {"old.gif", "GIF87a\1\0\1\0", "image/gif"},
        {"pic.webp", "RIFF\0\0\0\0WEBPVP8L"s, "image/webp"},
        {"wave.wav", "RIFF\0\0\0\0WAVEfmt "s, "text/html"},  // RIFF alone is not WebP
        {"favicon.ico", "\0\0\1\0\1\0\x10\x10"s, "image/vnd.microsoft.icon"},
        {"tagged.mp3", "ID3\x03\0\0\0\0\0\0"s, "audio/mpeg"},
        {"frame.mp3", "\xFF\xFB\x90\x64\0"s, "audio/mpeg"},
        {"f.woff", "wOFF\0\1\0\0", "font/woff"},
        {"f.woff2", "wOF2\0\1\0\0"s, "font/woff2"},
        {"f.ttf", "\0\1\0\0\0\x10\0\x80"s, "font/ttf"},
        {"f.otf", "OTTO\0\x0B\0\x80"s, "font/otf"},
        {"doc.pdf", "%PDF-1.7\n", "application/pdf"},
        {"a.zip", "PK\3\4\x14\0"s, "application/zip"},
        {"a.gz", "\x1F\x8B\x08\0\0\0\0\0"s, "application/gzip"},
        {"page.txt", "  \n<!DOCTYPE html><html>", "text/html"},
        {"page", "<HTML>", "text/html"},
        {"page", "<p class=x>", "text/html"},
        {"page", "<!-- comment -->", "text/html"},
        // "<pre" is not "<p": no HTML signature.
        {"pre.txt", "<pre>text</pre>", "text/plain"},
        {"note.txt", "<b", "text/plain"},
        // SVG is never sniffed: it may begin like an HTML document.
        {"icon.svg", "<!-- icon --><svg/>", "image/svg+xml"},
        // Extensions, when the bytes say nothing.
        {"a.css", "body{}", "text/css"},
        {"a.less", "@x: 1;", "text/css"},
        {"a.sass", "a", "text/css"},
        {"a.styl", "a", "text/css"},
        {"a.csv", "a,b", "text/csv"},
        {"a.html", "hello", "text/html"},
        {"a.ico", "not an icon", "image/vnd.microsoft.icon"},
        {"a.js", "let a", "text/javascript"},
        {"a.mjs", "let a", "text/javascript"},
        {"a.json", "{}", "application/json"},
        {"a.jsonld", "{}", "application/ld+json"},
        {"a.mp4",
         "\0\0\0\x18"
         "ftypmp42"s,
         "video/mp4"},
        {"a.bin", "x", "application/octet-stream"},
        {"a.rtf", "{\\rtf1", "application/rtf"},
        {"a.txt", "text", "text/plain"},
        {"app.js.map", "{\"version\":3}", "text/html"},
        {"THIRD-PARTY-NOTICES.md", "# Notices", "text/html"},
        {"no-extension", "plain", "text/html"},
        {"empty.js", "", "text/javascript"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.path);
        EXPECT_EQ(content_type_for(c.path, c.bytes), c.type);
    }
}

// Once the root page can't be read either there is no fallback left, and the response becomes a
// 500 in plain text without a policy.
TEST(ServePage, MissingRootPageAnswers500WithThePath) {
    struct Case {
        std::string url;
        std::string body;
    };
    FixtureTable empty({}, {}, {});
    FixtureTable damaged_root({}, {}, {}, {{"/index.html", "damaged"}});
    // The path in the message is decoded, has lost its query and carries no outer slashes:
    // "/nothing%20here/?x=1" becomes "nothing here". The bare root and a foreign origin are both
    // reported as index.html.
    const Case cases[] = {
        {url("/nothing%20here/?x=1"), "asset not found: nothing here"},
        {url("/"), "asset not found: index.html"},
        {"other://host/page", "asset not found: index.html"},
    };
    // A root page that is damaged must be reported exactly like one that is absent, so both tables
    // share the expected answers.
    for (const auto* table : {&empty, &damaged_root}) {
        for (const auto& c : cases) {
            SCOPED_TRACE(c.url);
            auto response = serve_page_request(table->table(), c.url);
            EXPECT_EQ(response.status, 500);
            EXPECT_EQ(response.body, c.body);
            EXPECT_EQ(response.headers,
                      (std::vector<std::pair<std::string, std::string>>{
                          {"Content-Type", "text/plain"}, {"Access-Control-Allow-Origin", "ambervault://localhost"}}));
        }
    }
}

// The same bytes are stored under two names: the page has its invalid UTF-8 replaced, the text
// file does not. The name decides this, since content_type_for takes a leading "<p>" for HTML
// under either.
TEST(ServePage, PagesAreServedAsValidUtf8AndOtherFilesByteForByte) {
    struct Case {
        std::string raw;
        std::string served;
    };
    // U+FFFD, the replacement character, encoded in UTF-8.
    const std::string fffd = "\xEF\xBF\xBD";
    // A valid beginning of a sequence is replaced as a whole, so E2 82 gives one mark. Bytes that
    // can't begin or continue one are replaced singly: after ED the byte A0 is out of range, so ED
    // A0 80 gives three. In C3 28 the second byte is "(", which survives.
    const Case cases[] = {
        {"<p>caf\xC3\xA9 \xE2\x82\xAC \xF0\x9F\x98\x80</p>", "<p>caf\xC3\xA9 \xE2\x82\xAC \xF0\x9F\x98\x80</p>"},
        {"<p>\xC3\x28</p>", "<p>" + fffd + "(</p>"},
        {"<p>\xE2\x82</p>", "<p>" + fffd + "</p>"},                               // truncated sequence: one replacement
        {"<p>\xED\xA0\x80</p>", "<p>" + fffd + fffd + fffd + "</p>"},             // a surrogate is no character
        {"<p>\xC0\xAF</p>", "<p>" + fffd + fffd + "</p>"},                        // overlong
        {"<p>\xF4\x90\x80\x80</p>", "<p>" + fffd + fffd + fffd + fffd + "</p>"},  // past U+10FFFF
        {"<p>\xE2\x82", "<p>" + fffd},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.served);
        FixtureTable fixture({{"/index.html", c.raw}, {"/raw.txt", c.raw}}, {}, {});
        EXPECT_EQ(serve_page_request(fixture.table(), url("/")).body, c.served);
        EXPECT_EQ(serve_page_request(fixture.table(), url("/raw.txt")).body, c.raw);
    }
}

TEST(ReadAsset, DecompressesLargeFilesAndRefusesDamagedEntries) {
    // Larger than one 4096-byte block in and out, and barely compressible.
    std::mt19937 random(42);
    std::string large(300'000, '\0');
    // Every seventh byte is random, about 42,900 of the 300,000, which keeps the compressed form
    // well above one block too. The fixed seed makes the data the same on each run.
    for (std::size_t i = 0; i < large.size(); ++i) large[i] = static_cast<char>(i % 7 == 0 ? random() : 'a');
    // Compressed here so that the damaged entries can be cut from, or added to, a stream that is
    // valid by itself.
    const std::string packed = test::brotli("some text that is long enough to be a stream of its own");
    FixtureTable fixture(
        {{"/large.bin", large}, {"/empty.txt", ""}}, {}, {},
        {{"/truncated.txt", packed.substr(0, packed.size() / 2)}, {"/trailing.txt", packed + "x"}, {"/zero.txt", ""}});
    const AssetTable& assets = fixture.table();
    EXPECT_EQ(read_asset(assets, "/large.bin"), large);
    // Empty content is still stored as a short valid stream and reads back as "", unlike
    // /zero.txt, which stores no bytes at all and counts as damaged.
    EXPECT_EQ(read_asset(assets, "/empty.txt"), "");
    EXPECT_EQ(read_asset(assets, "/missing.txt"), std::nullopt);
    // Names match exactly: neither a difference in case nor a missing leading slash is forgiven.
    EXPECT_EQ(read_asset(assets, "/LARGE.bin"), std::nullopt);
    EXPECT_EQ(read_asset(assets, "large.bin"), std::nullopt);
    EXPECT_EQ(read_asset(assets, "/truncated.txt"), std::nullopt);
    EXPECT_EQ(read_asset(assets, "/trailing.txt"), std::nullopt);
    EXPECT_EQ(read_asset(assets, "/zero.txt"), std::nullopt);

    // An index that points past the blob is damage too, not a read out of bounds.
    const AssetEntry beyond[] = {{"/a.txt", 0, assets.blob.size() + 1}, {"/b.txt", assets.blob.size() + 5, 1}};
    // The copy still refers to the fixture's blob; only its index is exchanged. /a.txt starts
    // inside the blob but runs one byte past its end, while /b.txt already starts five bytes
    // beyond it.
    AssetTable broken = assets;
    broken.entries = beyond;
    EXPECT_EQ(read_asset(broken, "/a.txt"), std::nullopt);
    EXPECT_EQ(read_asset(broken, "/b.txt"), std::nullopt);
}

}  // namespace
}  // namespace av

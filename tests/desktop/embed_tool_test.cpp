// The build's asset embedder, run on small fixture folders: its index, blob and hash lists.
#include "app/page_assets.hpp"
#include "test_paths.hpp"

#include <gtest/gtest.h>

#include <sys/wait.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <regex>
#include <string>
#include <vector>

namespace av {
namespace {

namespace fs = std::filesystem;
using namespace std::string_literals;

const fs::path kTool = av::test::binary_dir() / "tools" / "av_embed_assets";

// A file that cannot be opened reads as "", the same as an empty one.
std::string read_file(const fs::path& file) {
    std::ifstream in(file, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// Makes the parent folders first, so nested fixture paths can be written directly.
void write_file(const fs::path& file, std::string_view content) {
    fs::create_directories(file.parent_path());
    std::ofstream(file, std::ios::binary) << content;
}

// The value of a C++ string literal as the embedder writes them (\\, \" and \ooo escapes).
std::string unescape(std::string_view literal) {
    std::string out;
    // Starts after the opening quote and stops before the closing one.
    for (std::size_t i = 1; i + 1 < literal.size(); ++i) {
        if (literal[i] != '\\') {
            out += literal[i];
        } else if (literal[i + 1] >= '0' && literal[i + 1] <= '7') {
            // Octal escapes are read as exactly three digits: \341 gives 3*64 + 4*8 + 1 = 225, the
            // byte 0xE1. Skipping 3 here and 1 in the loop passes all four characters.
            out += static_cast<char>(std::stoi(std::string(literal.substr(i + 1, 3)), nullptr, 8));
            i += 3;
        } else {
            out += literal[++i];
        }
    }
    return out;
}

// A backslash is matched together with the character after it, so an escaped quote does not end
// the literal.
const std::regex kLiteral(R"re("(?:[^"\\]|\\.)*")re");

std::vector<std::string> literals(const std::string& text) {
    std::vector<std::string> out;
    for (std::sregex_iterator it(text.begin(), text.end(), kLiteral), end; it != end; ++it)
        out.push_back(unescape(it->str()));
    return out;
}

// The initialiser of the generated array `name`, or "" when the source has none.
std::string array_body(const std::string& source, const std::string& name) {
    // The leading space and the brackets fix both ends of the name, so looking for kPage0 cannot
    // hit a longer name that contains it.
    auto start = source.find(" " + name + "[] = {");
    if (start == std::string::npos) return {};
    // The body ends at the first line that starts with the closing brace and semicolon.
    auto end = source.find("\n};", start);
    return source.substr(start, end - start);
}

// Gives each test a new folder with the input in `dist`, the results in `out` and the tool's error
// text in "stderr".
class EmbedToolTest : public ::testing::Test {
protected:
    fs::path dir;
    fs::path dist;
    fs::path out;

    void SetUp() override {
        ASSERT_TRUE(fs::exists(kTool)) << kTool << " is missing: build the target av_embed_assets";
        // mkdtemp() replaces the six X in place, so `pattern` holds the real path afterwards.
        std::string pattern = (fs::temp_directory_path() / "av-embed-XXXXXX").string();
        ASSERT_NE(mkdtemp(pattern.data()), nullptr);
        dir = pattern;
        dist = dir / "dist";
        out = dir / "out";
        // Only the input folder is made; creating `out` is left to the tool.
        fs::create_directories(dist);
    }
    void TearDown() override {
        // With an error code remove_all() does not throw, so a failed clean-up does not fail the
        // test.
        std::error_code ec;
        fs::remove_all(dir, ec);
    }

    // Runs the tool through the shell, with each path in single quotes because a path may contain
    // spaces. Error text goes to a file that every run overwrites. The result is the exit code, or
    // -1 if the shell did not exit normally, which a test expecting 1 will not mistake for an
    // orderly failure.
    int run_tool(const fs::path& input, const std::vector<fs::path>& extra = {}) {
        std::string command = "'" + kTool.string() + "' '" + input.string() + "' '" + out.string() + "'";
        for (const auto& folder : extra) command += " '" + folder.string() + "'";
        command += " 2>'" + (dir / "stderr").string() + "'";
        int status = std::system(command.c_str());
        return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    }
};

TEST_F(EmbedToolTest, EmbedsEveryFileSortedWithScriptHashes) {
    // Only three of these scripts count as inline: the alert, the upper-case one and the one whose
    // quoted attribute contains a ">". The script with a src, the commented one and the <scripts>
    // element must be passed over.
    const std::string index_page =
        "<!doctype html>\n<html><head>\n"
        "<script type=\"module\" crossorigin src=\"/assets/a.js\"></script>\n"
        "<script>alert(1)</script>\n"
        "<!-- <script>commented()</script> -->\n"
        "<SCRIPT type=\"application/ld+json\">{\"a\":1}</SCRIPT>\n"
        "<scripts>not a script element</scripts>\n"
        "</head><body><script data-note='a > b'>\r\nx()\r\n</script></body></html>\n";
    // The s suffix keeps the zero bytes; as a plain C string the content would end after five
    // bytes.
    const std::string picture = "RIFF\x10\0\0\0WEBPVP8 \0\xFF\x80"s;
    // The map's byte order is also the order expected of the index. The path with quotes and
    // non-ASCII letters puts the escapes to the test.
    const std::map<std::string, std::string> files = {
        {"/index.html", index_page},
        {"/assets/a.js", "console.log('a')"},
        {"/assets/b.js", "export const b = 2;"},
        {"/assets/a.js.map", "{\"version\":3}"},
        {"/nested/page.html", "<html><body>no scripts</body></html>"},
        {"/guide-assets/vi/\xE1\xBA\xA3nh \"\xC4\x91\xE1\xBA\xB9p\".webp", picture},
        {"/empty.txt", ""},
    };
    // Without its leading slash the path is relative; joined as it stands, "/index.html" would
    // replace `dist` altogether.
    for (const auto& [path, content] : files) write_file(dist / path.substr(1), content);

    ASSERT_EQ(run_tool(dist), 0) << read_file(dir / "stderr");
    const std::string source = read_file(out / "page_assets_table.cpp");
    const std::string blob = read_file(out / "page_assets.bin");

    // The index: every file once, sorted by path, streams back to back.
    std::vector<std::string> paths;
    std::vector<AssetEntry> entries;
    const std::string index = array_body(source, "kEntries");
    const std::regex entry(R"re(\{("(?:[^"\\]|\\.)*"), (\d+), (\d+)\})re");
    for (std::sregex_iterator it(index.begin(), index.end(), entry), end; it != end; ++it) {
        paths.push_back(unescape((*it)[1].str()));
        entries.push_back({{}, std::stoul((*it)[2].str()), std::stoul((*it)[3].str())});
    }
    std::vector<std::string> expected_paths;
    for (const auto& [path, content] : files) expected_paths.push_back(path);
    ASSERT_EQ(paths, expected_paths);
    // Each offset must equal the sum of the lengths before it, and the final sum the size of the
    // blob, which rules out gaps, overlaps and trailing bytes.
    std::size_t next = 0;
    for (std::size_t i = 0; i < entries.size(); ++i) {
        // Filled in only now that `paths` has stopped growing, so an entry that merely points at
        // one of its strings stays valid.
        entries[i].path = paths[i];
        EXPECT_EQ(entries[i].offset, next) << paths[i];
        next += entries[i].length;
    }
    EXPECT_EQ(next, blob.size());
    EXPECT_NE(source.find("{av_page_assets_blob, " + std::to_string(blob.size()) + "}"), std::string::npos);

    // Read back through the same lookup the program uses.
    AssetTable table{{reinterpret_cast<const unsigned char*>(blob.data()), blob.size()}, entries, {}, {}};
    for (const auto& [path, content] : files) EXPECT_EQ(read_asset(table, path), content) << path;

    // Hashes checked against values computed with `openssl dgst -sha256 -binary | base64`.
    EXPECT_EQ(literals(array_body(source, "kAllScriptHashes")),
              (std::vector<std::string>{"'sha256-TFqR+/FwKGOctQMUMNsKBsJ6b5w4L3p1yvx4gZqtbp8='",     // a.js
                                        "'sha256-NPD2bOZJoN8NPVutU3w7hnsRsvvrXu434cdaeVVEpO0='"}));  // b.js
    const std::string pages = array_body(source, "kPageScriptHashes");
    EXPECT_NE(pages.find("{\"/index.html\", kPage0}"), std::string::npos) << pages;
    // C++ has no arrays of length zero, so a page without inline scripts gets an empty span
    // instead.
    EXPECT_NE(pages.find("{\"/nested/page.html\", std::span<const std::string_view>{}}"), std::string::npos) << pages;
    // Inline scripts only, in document order; line ends as the browser's parser gives them.
    EXPECT_EQ(literals(array_body(source, "kPage0")),
              (std::vector<std::string>{"'sha256-bhHHL3z2vDgxUt0W3dWQOrprscmda2Y5pLsLg4GF+pI='",     // alert(1)
                                        "'sha256-AVq9f1zFei3ZS3WQ8ErYCEJzkF7jPsXOvq5iJ2qX+GI='",     // {"a":1}
                                        "'sha256-F4wm3/HuV6MrPWziU0ZEzTNInvfl5dk7Nc+6nvtdZFo='"}));  // \nx()\n

    // The path in the assembly is absolute, so it does not depend on the folder the assembler runs
    // in.
    const std::string assembly = read_file(out / "page_assets_blob.S");
    // The directive in two pieces: ccache does not cache a source whose text holds it.
    EXPECT_NE(assembly.find(".inc"
                            "bin \"" +
                            fs::absolute(out / "page_assets.bin").string() + "\""),
              std::string::npos)
        << assembly;
    // The symbol must be global, because the table refers to it from another source file.
    EXPECT_NE(assembly.find(".globl av_page_assets_blob"), std::string::npos);
}

TEST_F(EmbedToolTest, EmptyFolderGivesAnEmptyTable) {
    ASSERT_EQ(run_tool(dist), 0) << read_file(dir / "stderr");
    const std::string source = read_file(out / "page_assets_table.cpp");
    EXPECT_EQ(read_file(out / "page_assets.bin"), "");
    EXPECT_NE(source.find("{av_page_assets_blob, 0}"), std::string::npos);
    EXPECT_NE(source.find("std::span<const AssetEntry>{}"), std::string::npos);
    EXPECT_NE(source.find("std::span<const PageScriptHashes>{}"), std::string::npos);
    // An empty body here means that the source has no such array at all.
    EXPECT_EQ(array_body(source, "kAllScriptHashes"), "");
}

TEST_F(EmbedToolTest, FilesMadeBesideThePageJoinItsTable) {
    write_file(dist / "index.html", "<html></html>");
    write_file(dir / "extra/favicon.ico", "icon");
    write_file(dir / "extra/THIRD-PARTY-NOTICES.md", "# notices");
    ASSERT_EQ(run_tool(dist, {dir / "extra"}), 0) << read_file(dir / "stderr");
    std::vector<std::string> paths;
    const std::string index = array_body(read_file(out / "page_assets_table.cpp"), "kEntries");
    for (const auto& literal : literals(index)) paths.push_back(literal);
    // Files from both folders are sorted together by byte value, so the upper-case "T" comes
    // before "f" and "i".
    EXPECT_EQ(paths, (std::vector<std::string>{"/THIRD-PARTY-NOTICES.md", "/favicon.ico", "/index.html"}));

    // A file of the page's own is never replaced by one made beside it.
    write_file(dir / "again/index.html", "<html>other</html>");
    // Clears the first run's results; otherwise its table would still be there for the last check
    // to find.
    fs::remove_all(out);
    EXPECT_EQ(run_tool(dist, {dir / "extra", dir / "again"}), 1);
    EXPECT_NE(read_file(dir / "stderr").find("/index.html is in two of the folders"), std::string::npos)
        << read_file(dir / "stderr");
    // A refused run leaves no table behind that a build could pick up.
    EXPECT_FALSE(fs::exists(out / "page_assets_table.cpp"));
}

TEST_F(EmbedToolTest, MissingFolderFailsWithItsName) {
    EXPECT_EQ(run_tool(dir / "no-such-dist"), 1);
    // The message has to name the folder as it was given.
    EXPECT_NE(read_file(dir / "stderr").find("not a folder: " + (dir / "no-such-dist").string()), std::string::npos);
    EXPECT_FALSE(fs::exists(out / "page_assets_table.cpp"));
}

}  // namespace
}  // namespace av

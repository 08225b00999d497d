// Embeds the built page into the program:
//   av_embed_assets DIST_DIR OUT_DIR [EXTRA_DIR...]
// takes every file of DIST_DIR and of the EXTRA_DIRs (files made beside the page's build, such as
// its licence notices; one path in two folders is refused) and writes into OUT_DIR
//   page_assets.bin        every file of DIST_DIR brotli-compressed, one stream after another;
//   page_assets_blob.S     the blob as the symbol av_page_assets_blob (assembler .incbin: fast to
//                          build at any size);
//   page_assets_table.cpp  `embedded_assets()`: the index (path, offset, length) sorted by path,
//                          the hashes of every script file and of each page's inline scripts.
// An empty DIST_DIR gives an empty table.
#include <brotli/encode.h>
#include <openssl/evp.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <iterator>
#include <set>
#include <sstream>
#include <stdexcept>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

namespace fs = std::filesystem;

namespace {

struct Asset {
    std::string path;  // "/index.html"
    std::size_t offset = 0;
    std::size_t length = 0;
    std::vector<std::string> inline_script_hashes{};  // pages only
    bool page = false;
};

std::string read_file(const fs::path& file) {
    std::ifstream in(file, std::ios::binary);
    if (!in) throw std::runtime_error("cannot read " + file.string());
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// Written beside the target and renamed over it, so a failed run leaves no half file behind.
void write_file(const fs::path& file, std::string_view content) {
    fs::path temp = file;
    temp += ".tmp";
    {
        std::ofstream out(temp, std::ios::binary | std::ios::trunc);
        out.write(content.data(), static_cast<std::streamsize>(content.size()));
        if (!out.flush()) throw std::runtime_error("cannot write " + temp.string());
    }
    fs::rename(temp, file);
}

bool has_extension(std::string_view path, std::initializer_list<std::string_view> extensions) {
    return std::ranges::any_of(extensions, [&](std::string_view e) { return path.ends_with(e); });
}

std::string brotli_compress(std::string_view data, std::string_view path) {
    // Pictures, sounds and woff2 fonts are compressed already: the slow best setting gains nothing.
    const bool compressed_format =
        has_extension(path, {".png", ".jpg", ".jpeg", ".gif", ".webp", ".mp3", ".woff2", ".gz", ".zip"});
    const int quality = compressed_format ? 5 : BROTLI_MAX_QUALITY;
    std::size_t size = BrotliEncoderMaxCompressedSize(data.size());
    if (size == 0) size = data.size() + 1024;
    std::string out(size, '\0');
    if (!BrotliEncoderCompress(quality, BROTLI_DEFAULT_WINDOW, BROTLI_MODE_GENERIC, data.size(),
                               reinterpret_cast<const std::uint8_t*>(data.data()), &size,
                               reinterpret_cast<std::uint8_t*>(out.data())))
        throw std::runtime_error("brotli could not compress " + std::string(path));
    out.resize(size);
    return out;
}

// "'sha256-<base64 of the SHA-256 digest>'", a content security policy hash source.
std::string hash_source(std::string_view data) {
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int digest_size = 0;
    if (!EVP_Digest(data.data(), data.size(), digest, &digest_size, EVP_sha256(), nullptr))
        throw std::runtime_error("SHA-256 failed");
    std::string base64(4 * ((digest_size + 2) / 3), '\0');
    EVP_EncodeBlock(reinterpret_cast<unsigned char*>(base64.data()), digest, static_cast<int>(digest_size));
    return "'sha256-" + base64 + "'";
}

std::string ascii_lower(std::string_view text) {
    std::string out(text);
    for (char& c : out) {
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    return out;
}

bool is_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f'; }

// The end of a start tag that begins at `pos` (just past the tag name): the index of its ">",
// with the names of its attributes.
std::size_t parse_start_tag(std::string_view lower, std::size_t pos, std::set<std::string>& attributes) {
    while (pos < lower.size()) {
        while (pos < lower.size() && (is_space(lower[pos]) || lower[pos] == '/')) ++pos;
        if (pos >= lower.size() || lower[pos] == '>') return pos;
        std::size_t name_start = pos;
        while (pos < lower.size() && !is_space(lower[pos]) && lower[pos] != '=' && lower[pos] != '>' &&
               lower[pos] != '/')
            ++pos;
        attributes.emplace(lower.substr(name_start, pos - name_start));
        while (pos < lower.size() && is_space(lower[pos])) ++pos;
        if (pos >= lower.size() || lower[pos] != '=') continue;
        ++pos;
        while (pos < lower.size() && is_space(lower[pos])) ++pos;
        if (pos < lower.size() && (lower[pos] == '"' || lower[pos] == '\'')) {
            auto close = lower.find(lower[pos], pos + 1);
            pos = close == std::string_view::npos ? lower.size() : close + 1;
        } else {
            while (pos < lower.size() && !is_space(lower[pos]) && lower[pos] != '>') ++pos;
        }
    }
    return lower.size();
}

// The text of every script element without a src attribute, in document order, with line ends
// normalised to "\n" as the browser's parser does before it hashes them.
std::vector<std::string> inline_scripts(std::string_view html) {
    const std::string lower = ascii_lower(html);
    std::vector<std::string> scripts;
    std::size_t pos = 0;
    while (pos < lower.size()) {
        auto comment = lower.find("<!--", pos);
        auto script = lower.find("<script", pos);
        if (script == std::string::npos) break;
        if (comment < script) {
            auto end = lower.find("-->", comment + 4);
            if (end == std::string::npos) break;
            pos = end + 3;
            continue;
        }
        std::size_t after_name = script + 7;
        if (after_name < lower.size() && !is_space(lower[after_name]) && lower[after_name] != '>' &&
            lower[after_name] != '/') {
            pos = after_name;  // <scripts>, <script-x>: another element
            continue;
        }
        std::set<std::string> attributes;
        std::size_t tag_end = parse_start_tag(lower, after_name, attributes);
        if (tag_end >= lower.size()) break;
        std::size_t text_start = tag_end + 1;
        std::size_t close = lower.find("</script", text_start);
        if (close == std::string::npos) close = lower.size();
        if (!attributes.contains("src")) {
            std::string text;
            std::string_view raw = html.substr(text_start, close - text_start);
            for (std::size_t i = 0; i < raw.size(); ++i) {
                if (raw[i] == '\r') {
                    text.push_back('\n');
                    if (i + 1 < raw.size() && raw[i + 1] == '\n') ++i;
                } else {
                    text.push_back(raw[i]);
                }
            }
            scripts.push_back(std::move(text));
        }
        pos = close + 8;
    }
    return scripts;
}

// A C++ string literal; bytes outside printable ASCII as three-digit octal escapes.
std::string cpp_literal(std::string_view text) {
    std::string out = "\"";
    for (char c : text) {
        auto byte = static_cast<unsigned char>(c);
        if (c == '"' || c == '\\') {
            out += '\\';
            out += c;
        } else if (byte < 0x20 || byte >= 0x7F) {
            char escape[5];
            std::snprintf(escape, sizeof escape, "\\%03o", byte);
            out += escape;
        } else {
            out += c;
        }
    }
    return out + "\"";
}

std::string table_source(const std::vector<Asset>& assets, const std::vector<std::string>& script_hashes,
                         std::size_t blob_size) {
    std::ostringstream out;
    out << "// Generated by av_embed_assets from the built page. Do not edit.\n"
           "#include \"app/page_assets.hpp\"\n\n"
           "extern \"C\" const unsigned char av_page_assets_blob[];\n\n"
           "namespace av {\nnamespace {\n\n";

    auto list = [&](const std::string& name, const std::string& type, const auto& items, auto write_item) {
        if (items.empty()) return std::string("std::span<const " + type + ">{}");
        out << "constexpr " << type << ' ' << name << "[] = {\n";
        for (const auto& item : items) out << "    " << write_item(item) << ",\n";
        out << "};\n";
        return name;
    };

    std::string entries = list("kEntries", "AssetEntry", assets, [](const Asset& a) {
        return "{" + cpp_literal(a.path) + ", " + std::to_string(a.offset) + ", " + std::to_string(a.length) + "}";
    });
    std::string all_hashes = list("kAllScriptHashes", "std::string_view", script_hashes, cpp_literal);

    std::vector<std::string> pages;
    for (const auto& asset : assets) {
        if (!asset.page) continue;
        std::string hashes = list("kPage" + std::to_string(pages.size()), "std::string_view",
                                  asset.inline_script_hashes, cpp_literal);
        pages.push_back("{" + cpp_literal(asset.path) + ", " + hashes + "}");
    }
    std::string page_hashes =
        list("kPageScriptHashes", "PageScriptHashes", pages, [](const std::string& p) { return p; });

    out << "\n}  // namespace\n\n"
           "const AssetTable& embedded_assets() {\n"
           "    static const AssetTable table{\n"
           "        {av_page_assets_blob, "
        << blob_size << "},\n        " << entries << ",\n        " << all_hashes << ",\n        " << page_hashes
        << ",\n    };\n    return table;\n}\n\n}  // namespace av\n";
    return out.str();
}

std::string blob_source(const fs::path& blob) {
    std::string path;
    for (char c : blob.string()) {
        if (c == '"' || c == '\\') path += '\\';
        path += c;
    }
    return "// Generated by av_embed_assets. Do not edit.\n"
           "    .section .rodata.av_page_assets,\"a\"\n"
           "    .balign 16\n"
           "    .globl av_page_assets_blob\n"
           "    .type av_page_assets_blob, @object\n"
           "av_page_assets_blob:\n"
           // In two pieces: ccache does not cache a source whose text holds the directive.
           "    .inc"
           "bin \"" +
           path +
           "\"\n"
           "    .size av_page_assets_blob, . - av_page_assets_blob\n"
           "    .section .note.GNU-stack,\"\",@progbits\n";
}

void embed(const std::vector<fs::path>& inputs, const fs::path& out_dir) {
    // (path in the table, file), in the table's order.
    std::vector<std::pair<std::string, fs::path>> files;
    for (const auto& input : inputs) {
        if (!fs::is_directory(input)) throw std::runtime_error("not a folder: " + input.string());
        for (const auto& entry : fs::recursive_directory_iterator(input)) {
            if (entry.is_regular_file())
                files.emplace_back("/" + entry.path().lexically_relative(input).generic_string(), entry.path());
        }
    }
    std::ranges::sort(files);
    auto twice = std::ranges::adjacent_find(files, {}, &std::pair<std::string, fs::path>::first);
    if (twice != files.end()) throw std::runtime_error(twice->first + " is in two of the folders");

    std::string blob;
    std::vector<Asset> assets;
    std::vector<std::string> script_hashes;
    for (const auto& [path, file] : files) {
        const std::string data = read_file(file);
        const std::string compressed = brotli_compress(data, path);
        Asset asset{.path = path, .offset = blob.size(), .length = compressed.size()};
        blob += compressed;
        if (path.ends_with(".js")) script_hashes.push_back(hash_source(data));
        if (path.ends_with(".html")) {
            asset.page = true;
            for (const auto& script : inline_scripts(data)) asset.inline_script_hashes.push_back(hash_source(script));
        }
        assets.push_back(std::move(asset));
    }

    fs::create_directories(out_dir);
    const fs::path blob_file = fs::absolute(out_dir / "page_assets.bin");
    write_file(blob_file, blob);
    write_file(out_dir / "page_assets_blob.S", blob_source(blob_file));
    write_file(out_dir / "page_assets_table.cpp", table_source(assets, script_hashes, blob.size()));
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 3) {
        std::cerr << "usage: av_embed_assets DIST_DIR OUT_DIR [EXTRA_DIR...]\n";
        return 2;
    }
    try {
        std::vector<fs::path> inputs{argv[1]};
        for (int i = 3; i < argc; ++i) inputs.emplace_back(argv[i]);
        embed(inputs, argv[2]);
    } catch (const std::exception& e) {
        std::cerr << "av_embed_assets: " << e.what() << '\n';
        return 1;
    }
    return 0;
}

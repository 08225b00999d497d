/*
 * Answers page requests from a compressed asset table held in memory. A URL is reduced to a path,
 * a short list of candidate keys is tried in order, and the first one that can be read is
 * decompressed and given a content type. HTML answers also get a security policy that combines the
 * configured one with the script hashes stored for the matched page. Lookups are binary searches,
 * so the table's entries must stay sorted, and nothing here changes the table or keeps state
 * between requests.
 */
#include "app/page_assets.hpp"

#include "app/app_config.hpp"
#include "base/encoding.hpp"
#include "base/logging.hpp"
#include "base/text.hpp"

#include <brotli/decode.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <memory>

namespace av {
namespace {

using namespace std::string_view_literals;

// Decompression reads and writes in blocks of this size.
constexpr std::size_t kBlockSize = 4096;

// Feeds the decoder block by block and collects its output until it reports the end of the stream.
// Gives nothing for damaged, truncated or overlong input, so a caller never sees a partial file.
std::optional<std::string> brotli_decompress(std::span<const unsigned char> data) {
    std::unique_ptr<BrotliDecoderState, decltype(&BrotliDecoderDestroyInstance)> decoder(
        BrotliDecoderCreateInstance(nullptr, nullptr, nullptr), &BrotliDecoderDestroyInstance);
    if (!decoder) return std::nullopt;
    std::string out;
    out.reserve(data.size());
    std::array<std::uint8_t, kBlockSize> block;
    std::size_t consumed = 0;
    std::size_t available_in = 0;
    const std::uint8_t* next_in = nullptr;
    for (;;) {
        // Refills only once the decoder has used up the last block; 10000 bytes go in as 4096,
        // 4096 and 1808.
        if (available_in == 0 && consumed < data.size()) {
            next_in = data.data() + consumed;
            available_in = std::min(kBlockSize, data.size() - consumed);
            consumed += available_in;
        }
        std::size_t available_out = block.size();
        std::uint8_t* next_out = block.data();
        auto result =
            BrotliDecoderDecompressStream(decoder.get(), &available_in, &next_in, &available_out, &next_out, nullptr);
        // `available_out` is what the decoder left free, so the difference is what it wrote in
        // this round.
        out.append(reinterpret_cast<const char*>(block.data()), block.size() - available_out);
        switch (result) {
        case BROTLI_DECODER_RESULT_SUCCESS:
            // Bytes after the end of the stream mean the entry is not what was embedded.
            if (available_in != 0 || consumed < data.size()) return std::nullopt;
            return out;
        case BROTLI_DECODER_RESULT_NEEDS_MORE_OUTPUT: break;
        case BROTLI_DECODER_RESULT_NEEDS_MORE_INPUT:
            if (consumed >= data.size()) return std::nullopt;  // truncated
            break;
        case BROTLI_DECODER_RESULT_ERROR: return std::nullopt;
        }
    }
}

const AssetEntry* find_entry(const AssetTable& assets, std::string_view path) {
    // Finds the first entry not less than `path`, which may be a different one, hence the equality
    // test after it.
    auto it = std::ranges::lower_bound(assets.entries, path, {}, &AssetEntry::path);
    return it != assets.entries.end() && it->path == path ? &*it : nullptr;
}

// The asset path a request names: the path below our origin, without query, fragment, one trailing
// "/" and percent escapes, and without its leading "/"; "index.html" for the root.
std::string request_path(std::string_view url) {
    // Cut before decoding, so an escaped "%3F" stays part of the path instead of starting a query.
    url = url.substr(0, url.find_first_of("?#"));
    std::string_view path;
    if (url.starts_with(config::page_origin)) {
        auto rest = url.substr(config::page_origin.size());
        // The origin must end there or be followed by "/", so a longer host name that merely
        // begins with it is not taken for ours. Such a URL leaves `path` empty and gets the root
        // page.
        if (rest.empty() || rest.front() == '/') path = rest;
    }
    if (path.ends_with('/')) path.remove_suffix(1);
    // Below our origin, "/a%20b/?x=1" has become "/a%20b" here and ends up as "a b".
    std::string decoded = percent_decode(path);
    if (decoded.empty()) return "index.html";
    if (decoded.front() == '/') decoded.erase(0, 1);
    return decoded;
}

// Empty parts are dropped, so "a;;b;" gives "a" and "b". The parts are views into `text` and must
// not outlive it.
std::vector<std::string_view> split(std::string_view text, char separator) {
    std::vector<std::string_view> parts;
    while (!text.empty()) {
        auto end = text.find(separator);
        auto part = text.substr(0, end);
        if (!part.empty()) parts.push_back(part);
        if (end == std::string_view::npos) break;
        text.remove_prefix(end + 1);
    }
    return parts;
}

// The configured policy with the page's script hashes in script-src. With hashes present the web
// view ignores 'unsafe-inline' for scripts, so it is left out rather than shown as allowed.
std::string page_policy(std::string_view policy, const std::vector<std::string_view>& script_hashes) {
    std::string out;
    for (auto directive : split(policy, ';')) {
        auto words = split(directive, ' ');
        if (words.empty()) continue;
        // With one hash H, "script-src 'unsafe-inline'" becomes "script-src 'self' H". Other
        // directives pass through with just their spacing normalised, and a policy without
        // script-src gains none.
        if (words.front() == "script-src" && !script_hashes.empty()) {
            std::erase(words, "'unsafe-inline'"sv);
            if (std::ranges::find(words, "'self'"sv) == words.end()) words.push_back("'self'");
            words.insert(words.end(), script_hashes.begin(), script_hashes.end());
        }
        if (!out.empty()) out += "; ";
        for (std::size_t i = 0; i < words.size(); ++i) {
            if (i > 0) out += ' ';
            out += words[i];
        }
    }
    return out;
}

// Bytes expected at a fixed offset. The default, no bytes at offset 0, matches any content, which
// lets a signature leave its second part empty.
struct Magic {
    std::size_t offset = 0;
    std::string_view bytes;
};

struct Signature {
    std::string_view type;
    Magic first;
    Magic second;
};

// Tried from top to bottom, first match wins. The sv suffix is needed because some patterns
// contain zero bytes: without it, a pattern starting with "\0" would be read as an empty string
// and match everything.
constexpr Signature kSignatures[] = {
    {"image/png", {0, "\x89PNG\r\n\x1A\n"sv}, {}},
    {"image/jpeg", {0, "\xFF\xD8\xFF"sv}, {}},
    {"image/gif", {0, "GIF87a"sv}, {}},
    {"image/gif", {0, "GIF89a"sv}, {}},
    {"image/webp", {0, "RIFF"sv}, {8, "WEBP"sv}},
    {"image/vnd.microsoft.icon", {0, "\0\0\1\0"sv}, {}},
    {"audio/mpeg", {0, "ID3"sv}, {}},
    {"audio/mpeg", {0, "\xFF\xFB"sv}, {}},
    {"audio/mpeg", {0, "\xFF\xF3"sv}, {}},
    {"audio/mpeg", {0, "\xFF\xF2"sv}, {}},
    {"font/woff", {0, "wOFF"sv}, {}},
    {"font/woff2", {0, "wOF2"sv}, {}},
    {"font/ttf", {0, "\0\1\0\0\0"sv}, {}},
    {"font/otf", {0, "OTTO"sv}, {}},
    {"application/pdf", {0, "%PDF"sv}, {}},
    {"application/zip", {0, "PK\3\4"sv}, {}},
    {"application/gzip", {0, "\x1F\x8B\x08"sv}, {}},
};

bool has_magic(std::string_view bytes, const Magic& magic) {
    // The length test comes first so that substr cannot throw; "WEBP" at offset 8 needs at least
    // 12 bytes.
    return bytes.size() >= magic.offset + magic.bytes.size() &&
           bytes.substr(magic.offset, magic.bytes.size()) == magic.bytes;
}

// Tags that open an HTML document, each followed by a space or ">", after leading white space.
constexpr std::string_view kHtmlOpenings[] = {
    "<!DOCTYPE HTML", "<HTML",  "<HEAD", "<SCRIPT", "<IFRAME", "<H1", "<DIV", "<FONT", "<TABLE", "<A",
    "<STYLE",         "<TITLE", "<B",    "<BODY",   "<BR",     "<P",  "<!--",
};

bool looks_like_html(std::string_view bytes) {
    auto start = bytes.find_first_not_of("\t\n\f\r ");
    if (start == std::string_view::npos) return false;
    bytes.remove_prefix(start);
    // Changes ASCII letters only, so the result does not depend on the locale.
    auto upper = [](char c) { return c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c; };
    return std::ranges::any_of(kHtmlOpenings, [&](std::string_view opening) {
        // Equal length is not enough, because one more byte must follow the tag. That byte keeps
        // "<B" from matching "<BODY>", which is then found by its own entry.
        if (bytes.size() <= opening.size()) return false;
        if (!std::equal(opening.begin(), opening.end(), bytes.begin(),
                        [&](char want, char have) { return want == upper(have); }))
            return false;
        char next = bytes[opening.size()];
        return next == ' ' || next == '>';
    });
}

std::optional<std::string_view> sniff_content_type(std::string_view bytes) {
    for (const auto& signature : kSignatures) {
        if (has_magic(bytes, signature.first) && has_magic(bytes, signature.second)) return signature.type;
    }
    if (looks_like_html(bytes)) return "text/html";
    return std::nullopt;
}

struct ExtensionType {
    std::string_view extension;
    std::string_view type;
};

// Consulted when the leading bytes decide nothing, as for style sheets and scripts. The match is
// exact, so "CSS" in capitals is not found.
constexpr ExtensionType kExtensionTypes[] = {
    {"css", "text/css"},
    {"less", "text/css"},
    {"sass", "text/css"},
    {"styl", "text/css"},
    {"csv", "text/csv"},
    {"html", "text/html"},
    {"ico", "image/vnd.microsoft.icon"},
    {"js", "text/javascript"},
    {"mjs", "text/javascript"},
    {"json", "application/json"},
    {"jsonld", "application/ld+json"},
    {"mp4", "video/mp4"},
    {"bin", "application/octet-stream"},
    {"rtf", "application/rtf"},
    {"svg", "image/svg+xml"},
    {"txt", "text/plain"},
};

}  // namespace

std::optional<std::string> read_asset(const AssetTable& assets, std::string_view path) {
    const AssetEntry* entry = find_entry(assets, path);
    // Once the offset is known to lie within the blob, the subtraction cannot wrap around, whereas
    // adding offset and length could.
    if (!entry || entry->offset > assets.blob.size() || entry->length > assets.blob.size() - entry->offset)
        return std::nullopt;
    return brotli_decompress(assets.blob.subspan(entry->offset, entry->length));
}

std::vector<std::string_view> script_hashes_for(const AssetTable& assets, std::string_view page) {
    std::vector<std::string_view> hashes(assets.all_script_hashes.begin(), assets.all_script_hashes.end());
    // A page without inline scripts may have no entry; the result then holds just the script
    // files' hashes. The views point into the table's data.
    auto it = std::ranges::lower_bound(assets.page_script_hashes, page, {}, &PageScriptHashes::page);
    if (it != assets.page_script_hashes.end() && it->page == page)
        hashes.insert(hashes.end(), it->hashes.begin(), it->hashes.end());
    return hashes;
}

std::string_view content_type_for(std::string_view path, std::string_view bytes) {
    // An SVG file may begin like an HTML document; its extension is the truth.
    if (!path.ends_with(".svg")) {
        if (auto sniffed = sniff_content_type(bytes)) return *sniffed;
    }
    auto dot = path.rfind('.');
    auto extension = dot == std::string_view::npos ? std::string_view() : path.substr(dot + 1);
    for (const auto& [known, type] : kExtensionTypes) {
        if (known == extension) return type;
    }
    // Reached for paths without an extension, such as page routes, and for unknown extensions.
    return "text/html";
}

PageResponse serve_page_request(const AssetTable& assets, std::string_view url) {
    const std::string path = request_path(url);
    // For "settings" the keys are "/settings", "/settings.html", "/settings/index.html" and
    // "/index.html". The exact file must come first and the root page last, since the root page
    // would otherwise hide the others.
    const std::string keys[] = {"/" + path, "/" + path + ".html", "/" + path + "/index.html", "/index.html"};
    for (const auto& key : keys) {
        auto bytes = read_asset(assets, key);
        if (!bytes) {
            log::target("ambrel_data_lib::page_assets")->debug("No page asset at {}", key);
            continue;
        }
        PageResponse response;
        // The type is judged by the requested path, not by the key that matched.
        response.headers.emplace_back("Content-Type", content_type_for(path, *bytes));
        response.headers.emplace_back("Access-Control-Allow-Origin", config::page_origin);
        // Here the matched key counts: a route answered with the root page needs the hashes of
        // "/index.html", not of its own path.
        if (key.ends_with(".html")) {
            response.headers.emplace_back("Content-Security-Policy", page_policy(config::content_security_policy(),
                                                                                 script_hashes_for(assets, key)));
            response.body = lossy_utf8(*bytes);
        } else {
            response.body = std::move(*bytes);
        }
        return response;
    }
    // Even the root page could not be read, as with an empty table.
    PageResponse missing;
    missing.status = 500;
    missing.headers.emplace_back("Content-Type", "text/plain");
    missing.headers.emplace_back("Access-Control-Allow-Origin", config::page_origin);
    missing.body = "asset not found: " + path;
    return missing;
}

}  // namespace av

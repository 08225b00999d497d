// The embedded page: every file of the built front end, brotli-compressed into the program at
// build time (tools/embed_assets), and the answers the window host gives to the page's requests.
#pragma once
#include <cstddef>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace av {

struct AssetEntry {
    std::string_view path;  // "/index.html": the exact, case-sensitive lookup key
    std::size_t offset;     // of the file's brotli stream in the table's blob
    std::size_t length;
};

struct PageScriptHashes {
    std::string_view page;                     // "/index.html"
    std::span<const std::string_view> hashes;  // of its inline scripts, in document order
};

// A read-only view of one asset table. `entries` and `page_script_hashes` are sorted by path.
// Hash sources are written "'sha256-<base64>'".
struct AssetTable {
    std::span<const unsigned char> blob;
    std::span<const AssetEntry> entries;
    std::span<const std::string_view> all_script_hashes;  // one per script file
    std::span<const PageScriptHashes> page_script_hashes;
};

// The table linked into the program (library av_assets; empty in a build without the page).
// The back end itself never names it, so tests serve tables of their own.
const AssetTable& embedded_assets();

// The decompressed file; nothing when the path has no entry or its data is damaged.
std::optional<std::string> read_asset(const AssetTable& assets, std::string_view path);

// Every script file's hash, then those of the page's inline scripts.
std::vector<std::string_view> script_hashes_for(const AssetTable& assets, std::string_view page);

// The content type of a file: by its leading bytes, else by the extension of `path`.
std::string_view content_type_for(std::string_view path, std::string_view bytes);

struct PageResponse {
    int status = 200;
    std::vector<std::pair<std::string, std::string>> headers;
    std::string body;
};

// The answer to one request of the page's own scheme: the file, an HTML page's content security
// policy with its script hashes, and the root page for any path that names no file.
PageResponse serve_page_request(const AssetTable& assets, std::string_view url);

}  // namespace av

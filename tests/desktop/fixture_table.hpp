// A small asset table built in memory, shaped like the embedded one: entries sorted by path, each
// file brotli-compressed into one blob.
#pragma once
#include "app/page_assets.hpp"

#include <map>
#include <string>
#include <vector>

namespace av::test {

class FixtureTable {
public:
    struct Page {
        std::vector<std::string> inline_script_hashes;
    };

    // `files`: path -> content; `raw` lets a test place bytes in the blob as they are (damage).
    FixtureTable(std::map<std::string, std::string> files, std::vector<std::string> all_script_hashes,
                 std::map<std::string, Page> pages, std::map<std::string, std::string> raw = {});
    FixtureTable(const FixtureTable&) = delete;
    FixtureTable& operator=(const FixtureTable&) = delete;

    const AssetTable& table() const { return table_; }

private:
    std::string blob_;
    std::vector<std::string> paths_;
    std::vector<AssetEntry> entries_;
    std::vector<std::string> all_hashes_;
    std::vector<std::string_view> all_hash_views_;
    std::map<std::string, std::vector<std::string>> page_hashes_;
    std::vector<std::vector<std::string_view>> page_hash_views_;
    std::vector<PageScriptHashes> pages_;
    AssetTable table_;
};

std::string brotli(std::string_view data);

}  // namespace av::test

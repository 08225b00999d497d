/*
 * Builds an asset table in memory for tests: content is brotli-compressed, joined into one blob
 * and indexed by path. The finished table refers to storage the fixture owns, so each container
 * has to be filled completely before anything refers into it.
 */
#include "fixture_table.hpp"

#include <brotli/encode.h>

#include <stdexcept>

namespace av::test {

std::string brotli(std::string_view data) {
    std::size_t size = BrotliEncoderMaxCompressedSize(data.size());
    // The bound is 0 when the library can't express it for this size, so a plain allowance takes
    // its place.
    if (size == 0) size = data.size() + 64;
    std::string out(size, '\0');
    if (!BrotliEncoderCompress(5, BROTLI_DEFAULT_WINDOW, BROTLI_MODE_GENERIC, data.size(),
                               reinterpret_cast<const std::uint8_t*>(data.data()), &size,
                               reinterpret_cast<std::uint8_t*>(out.data())))
        throw std::runtime_error("brotli failed");
    out.resize(size);
    return out;
}

FixtureTable::FixtureTable(std::map<std::string, std::string> files, std::vector<std::string> all_script_hashes,
                           std::map<std::string, Page> pages, std::map<std::string, std::string> raw)
    : all_hashes_(std::move(all_script_hashes)) {
    // emplace keeps a path that raw already holds, so bytes given there win over a file of the
    // same path.
    for (auto& [path, content] : files) raw.emplace(path, brotli(content));
    // std::map keeps the paths sorted, as the table requires.
    for (const auto& [path, stored] : raw) {
        paths_.push_back(path);
        entries_.push_back({{}, blob_.size(), stored.size()});
        blob_ += stored;
    }
    // Paths are assigned only now: while paths_ was still growing, its strings could have moved.
    for (std::size_t i = 0; i < entries_.size(); ++i) entries_[i].path = paths_[i];
    all_hash_views_.assign(all_hashes_.begin(), all_hashes_.end());
    for (auto& [page, info] : pages) page_hashes_.emplace(page, std::move(info.inline_script_hashes));
    for (const auto& [page, hashes] : page_hashes_) page_hash_views_.emplace_back(hashes.begin(), hashes.end());
    std::size_t i = 0;
    for (const auto& [page, hashes] : page_hashes_) pages_.push_back({page, page_hash_views_[i++]});
    table_ = {{reinterpret_cast<const unsigned char*>(blob_.data()), blob_.size()}, entries_, all_hash_views_, pages_};
}

}  // namespace av::test

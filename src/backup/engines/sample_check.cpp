/*
 * Picks a small spread of files and judges each one by its first bytes. The two selectors keep
 * paths whose extension can be checked and pass them to `choose`, replaced or modified files ahead
 * of new ones. `check_sample_content` then compares the bytes with the known leading bytes or, for
 * text-like names, measures their entropy. Its text is a finding against the file; no value means
 * nothing was found, which also covers an empty or unreadable file.
 */
#include "backup/engines/sample_check.hpp"

#include <fcntl.h>
#include <unistd.h>
#include <algorithm>
#include <array>
#include <cerrno>
#include <cmath>

namespace av::backup {
namespace {

using namespace std::string_view_literals;

constexpr std::string_view kZip[] = {"PK\x03\x04"sv, "PK\x05\x06"sv};
constexpr std::string_view kPdf[] = {"%PDF"sv};
constexpr std::string_view kPng[] = {"\x89PNG"sv};
constexpr std::string_view kJpeg[] = {"\xFF\xD8\xFF"sv};
constexpr std::string_view kGif[] = {"GIF8"sv};
constexpr std::string_view kOle[] = {"\xD0\xCF\x11\xE0"sv};

constexpr std::string_view kTextLike[] = {"md",  "js",  "ts",  "py",   "cs",   "go",   "rs",   "txt", "csv",
                                          "tsv", "xml", "htm", "log",  "yml",  "ini",  "cfg",  "sql", "rtf",
                                          "svg", "php", "css", "json", "html", "yaml", "conf", "java"};

template <typename Pick>
void pick_spread(std::vector<std::string>& out, std::size_t count, std::size_t quota, Pick pick) {
    // A list that fits the quota is taken whole, so the step below is above 1 and no index comes
    // twice.
    if (count <= quota) {
        for (std::size_t i = 0; i < count; ++i) out.push_back(pick(i));
        return;
    }
    if (quota == 0) return;
    // 30 paths with a quota of 12 give a step of 2.5 and the indexes 0, 2, 5, 7 and so on up to
    // 27, which stays below the count.
    double step = static_cast<double>(count) / static_cast<double>(quota);
    for (std::size_t i = 0; i < quota; ++i)
        out.push_back(pick(static_cast<std::size_t>(static_cast<double>(i) * step)));
}

// The first list spread over 12, then the second over what is left (at most 6).
std::vector<std::string> choose(const std::vector<std::string_view>& first,
                                const std::vector<std::string_view>& second) {
    std::vector<std::string> out;
    pick_spread(out, first.size(), kMaxContentSamples, [&](std::size_t i) { return std::string(first[i]); });
    // 8 picks from the first list leave 4 places for the second; 3 leave 9, which is cut to 6; 12
    // leave none.
    std::size_t quota = std::min<std::size_t>(kMaxContentSamples - out.size(), 6);
    pick_spread(out, second.size(), quota, [&](std::size_t i) { return std::string(second[i]); });
    return out;
}

}  // namespace

std::span<const std::string_view> magic_prefixes_for(std::string_view e) {
    for (auto zip : {"odt"sv, "ods"sv, "odp"sv, "zip"sv, "docx"sv, "xlsx"sv, "pptx"sv, "epub"sv, "docm"sv, "xlsm"sv})
        if (e == zip) return kZip;
    if (e == "pdf") return kPdf;
    if (e == "png") return kPng;
    if (e == "jpg" || e == "jpeg") return kJpeg;
    if (e == "gif") return kGif;
    if (e == "doc" || e == "xls" || e == "ppt" || e == "msg") return kOle;
    return {};
}

bool is_text_like_extension(std::string_view extension) {
    return std::find(std::begin(kTextLike), std::end(kTextLike), extension) != std::end(kTextLike);
}

bool is_checkable_file(std::string_view path) {
    auto extension = plans::file_extension(path);
    return extension && (!magic_prefixes_for(*extension).empty() || is_text_like_extension(*extension));
}

// The result runs from 0, when one byte value repeats, to 8, when all 256 values are equally
// frequent.
double byte_entropy(std::string_view bytes) {
    if (bytes.empty()) return 0;
    std::array<std::size_t, 256> counts{};
    for (unsigned char c : bytes) ++counts[c];
    double n = static_cast<double>(bytes.size()), sum = 0;
    // Values that do not occur are skipped, because log2(0) is minus infinity and would turn the
    // sum into NaN.
    for (auto k : counts)
        if (k) {
            double p = static_cast<double>(k) / n;
            sum -= p * std::log2(p);
        }
    return sum;
}

std::optional<std::string> check_sample_content(std::string_view path, std::string_view bytes) {
    if (bytes.empty()) return std::nullopt;
    auto extension = plans::file_extension(path);
    if (!extension) return std::nullopt;
    auto prefixes = magic_prefixes_for(*extension);
    // With known leading bytes the prefix alone decides. Entropy would mislead here, since intact
    // compressed formats look random too.
    if (!prefixes.empty()) {
        for (auto prefix : prefixes)
            if (bytes.starts_with(prefix)) return std::nullopt;
        return "not a valid ." + *extension + " file";
    }
    // The entropy of n bytes cannot exceed log2(n): 128 bytes stop at 7 whatever they hold, while
    // 256 can reach 8. Shorter samples are therefore not judged.
    if (is_text_like_extension(*extension) && bytes.size() >= 256 && byte_entropy(bytes) > 7.2)
        return "random-looking content in a ." + *extension + " file";
    return std::nullopt;
}

std::string read_file_bytes(const std::filesystem::path& path) {
    // O_NONBLOCK keeps the open from waiting for a writer when the path is a FIFO, and O_NOCTTY
    // keeps a terminal from becoming the controlling one.
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
    if (fd < 0) return {};
    std::string buffer(kSampleBytes, '\0');
    ssize_t got;
    do got = ::read(fd, buffer.data(), buffer.size());
    while (got < 0 && errno == EINTR);
    ::close(fd);
    buffer.resize(got > 0 ? static_cast<std::size_t>(got) : 0);
    return buffer;
}

std::vector<std::string> select_guard_samples(std::span<const std::pair<std::string, std::int64_t>> copies,
                                              const plans::FileSizes& destination) {
    std::vector<std::string_view> replaced, added;
    for (const auto& [path, size] : copies) {
        // An empty file has no bytes to judge and would waste one of the few places.
        if (size == 0 || !is_checkable_file(path)) continue;
        (destination.contains(path) ? replaced : added).push_back(path);
    }
    return choose(replaced, added);
}

// No sizes are given here, so an empty file can take a place; its check then gives no finding.
std::vector<std::string> select_snapshot_samples(std::span<const std::string> new_paths,
                                                 std::span<const std::string> modified_paths) {
    std::vector<std::string_view> modified, added;
    for (const auto& path : modified_paths)
        if (is_checkable_file(path)) modified.push_back(path);
    for (const auto& path : new_paths)
        if (is_checkable_file(path)) added.push_back(path);
    return choose(modified, added);
}

}  // namespace av::backup

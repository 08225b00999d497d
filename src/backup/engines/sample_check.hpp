// The content check of the guards: which files to sample, and whether a file's first bytes fit the
// type its name promises or look encrypted.
#pragma once
#include "backup/plans/change_guard.hpp"

#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace av::backup {

inline constexpr std::size_t kMaxContentSamples = 12;
inline constexpr std::size_t kSampleBytes = 4096;

// The leading bytes a file with this lower-case extension starts with; empty when none are known.
std::span<const std::string_view> magic_prefixes_for(std::string_view extension);
bool is_text_like_extension(std::string_view extension);
// The path has an extension with known leading bytes, or a text-like one.
bool is_checkable_file(std::string_view path);
// Shannon entropy in bits per byte; 0 for no bytes.
double byte_entropy(std::string_view bytes);
std::optional<std::string> check_sample_content(std::string_view path, std::string_view bytes);
// One read of at most 4,096 bytes from the start; nothing when the file cannot be opened or read.
std::string read_file_bytes(const std::filesystem::path& path);

// At most 12 of the planned copies of non-zero size: replaced files first, then at most 6 new ones.
std::vector<std::string> select_guard_samples(std::span<const std::pair<std::string, std::int64_t>> copies,
                                              const plans::FileSizes& destination);
// At most 12: modified paths first, then at most 6 new ones.
std::vector<std::string> select_snapshot_samples(std::span<const std::string> new_paths,
                                                 std::span<const std::string> modified_paths);

}  // namespace av::backup

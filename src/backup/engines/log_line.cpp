#include "backup/engines/log_line.hpp"

#include "base/json.hpp"
#include "base/text.hpp"

#include <limits>

namespace av::backup {
namespace {

struct Invalid {};

std::uint64_t unsigned_of(const Json& v) {
    if (v.is_number_unsigned()) return v.get<std::uint64_t>();
    if (v.is_number_integer() && v.get<std::int64_t>() >= 0) return static_cast<std::uint64_t>(v.get<std::int64_t>());
    throw Invalid{};
}

std::string text_of(const Json& v) {
    if (!v.is_string()) throw Invalid{};
    return v.get<std::string>();
}

std::optional<std::string> optional_text(const Json& v) {
    if (v.is_null()) return std::nullopt;
    return text_of(v);
}

Stats stats_of(const Json& v) {
    if (!v.is_object()) throw Invalid{};
    Stats s;
    for (const auto& [key, value] : v.items()) {
        if (key == "bytes") s.bytes = unsigned_of(value);
        else if (key == "totalBytes") s.total_bytes = unsigned_of(value);
        else if (key == "transfers") s.transfers = unsigned_of(value);
        else if (key == "totalTransfers") s.total_transfers = unsigned_of(value);
        else if (key == "errors") s.errors = unsigned_of(value);
        else if (key == "deletes") s.deletes = unsigned_of(value);
        else if (key == "checks") s.checks = unsigned_of(value);
        else if (key == "totalChecks") s.total_checks = unsigned_of(value);
        else if (key == "speed") {
            if (!value.is_number()) throw Invalid{};
            s.speed = value.get<double>();
        }
    }
    return s;
}

}  // namespace

std::optional<LogLine> parse_rclone_log_line(std::string_view line) {
    auto trimmed = trim_white_space(line);
    if (!trimmed.starts_with('{')) return std::nullopt;
    auto doc = json::try_parse_strict(trimmed);
    if (!doc || !doc->is_object()) return std::nullopt;
    try {
        LogLine out;
        for (const auto& [key, value] : doc->items()) {
            if (key == "level") out.level = text_of(value);
            else if (key == "msg") out.msg = text_of(value);
            else if (key == "object") out.object = optional_text(value);
            else if (key == "skipped") out.skipped = optional_text(value);
            else if (key == "size") {
                if (value.is_null()) continue;
                if (value.is_number_integer() && !value.is_number_unsigned()) out.size = value.get<std::int64_t>();
                else if (value.is_number_unsigned() &&
                         value.get<std::uint64_t>() <= std::uint64_t(std::numeric_limits<std::int64_t>::max()))
                    out.size = static_cast<std::int64_t>(value.get<std::uint64_t>());
                else throw Invalid{};
            } else if (key == "stats") {
                if (!value.is_null()) out.stats = stats_of(value);
            }
        }
        return out;
    } catch (const Invalid&) {
        return std::nullopt;
    }
}

bool is_rclone_error_level(const LogLine& line) {
    return line.level == "error" || line.level == "critical" || line.level == "alert" || line.level == "emergency";
}

void collect_planned_changes(PlannedChanges& changes, const LogLine& line) {
    if (!line.object || !line.skipped) return;
    if (*line.skipped == "delete") changes.deletions.push_back(*line.object);
    else if (*line.skipped == "copy") changes.copies.emplace_back(*line.object, line.size.value_or(0));
}

}  // namespace av::backup

namespace av::backup {

void count_copy_log_line(CopyCounters& c, const LogLine& line) {
    if (!line.object) return;
    const auto& object = *line.object;
    std::string_view msg = line.msg;
    if (msg.starts_with("Skipping undecryptable")) {
        if (object != ".ambrel-encrypted.json") c.undecryptable.insert(object);
        return;
    }
    if (c.count_server_side && msg.starts_with("Copied (server-side copy)")) {
        ++c.server_side_copies;
        return;
    }
    if (msg.starts_with("Copied (server-side copy)") || msg.starts_with("Moved (server-side)")) {
        ++c.archived;
        if (msg.starts_with("Copied (server-side copy)")) c.moved.insert(object);
        return;
    }
    if (msg.starts_with("Copied") || msg.starts_with("Multi-thread Copied")) {
        ++c.copied;
        if (line.size && *line.size > 0) c.copied_bytes += static_cast<std::uint64_t>(*line.size);
        if (msg.find("replaced existing") != std::string_view::npos) ++c.archived;
        if (c.copied_paths.size() < kMaxCopiedPaths) c.copied_paths.push_back(object);
        return;
    }
    if (msg == "Deleted" && !c.moved.contains(object)) ++c.deleted;
}

}  // namespace av::backup

/*
 * Keeps the bucket folders a user has pinned as a JSON array in the storage directory.
 * read_pinned_destinations loads the file into a PinnedList that also remembers its path; the
 * caller holds that list and passes it to the functions that look up, add, touch or remove a pin.
 * Those that change the list write it back whole before returning, with the most recently used
 * pins first after an add or a touch. Prefixes are normalized when a pin is added, so one folder
 * typed in different ways stays one pin.
 */
#include "sync/pinned.hpp"

#include "base/clock.hpp"
#include "base/error.hpp"
#include "base/ids.hpp"
#include "base/logging.hpp"
#include "base/temp_file.hpp"
#include "base/text.hpp"

#include <algorithm>
#include <fstream>
#include <iterator>
#include <sstream>

namespace av {
namespace {

constexpr const char* kPinnedFile = "pinned-destinations.json";

// Accepts the form new_pinned_id makes: 12 lowercase hex digits. Change the two together, or saved
// pins are skipped at the next read.
bool is_pinned_id(std::string_view id) {
    return id.size() == 12 &&
           std::all_of(id.begin(), id.end(), [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

// Without dashes a UUID has 32 hex digits. The first 12 come before the version digit of a version
// 4 UUID, so all of them are random.
std::string new_pinned_id() {
    std::string uuid = new_uuid_v4();
    uuid.erase(std::remove(uuid.begin(), uuid.end(), '-'), uuid.end());
    return uuid.substr(0, 12);
}

// A missing field or a text field of another type throws, which read_pinned_destinations catches
// for the whole file.
PinnedDestination pin_from_json(const Json& v) {
    PinnedDestination pin;
    pin.id = v.at("id").get<std::string>();
    pin.profile_id = v.at("profile_id").get<std::string>();
    pin.bucket = v.at("bucket").get<std::string>();
    pin.prefix = v.at("prefix").get<std::string>();
    pin.last_used_at = v.at("last_used_at").get<std::int64_t>();
    return pin;
}

// The sort is stable, so pins with the same time keep their order.
void sort_newest_first(std::vector<PinnedDestination>& entries) {
    std::stable_sort(entries.begin(), entries.end(),
                     [](const auto& a, const auto& b) { return a.last_used_at > b.last_used_at; });
}

}  // namespace

// Gives an empty string for the bucket root, or segments that each end in "/". For example
// "\photos\2024" becomes "photos/2024/", and "///" becomes "".
std::string normalize_key_prefix(std::string_view text) {
    std::string rest(trim_white_space(text));
    std::replace(rest.begin(), rest.end(), '\\', '/');
    auto first = rest.find_first_not_of('/');
    if (first == std::string::npos) return "";
    // Slashes at both ends are dropped here, so an empty segment found below comes from a doubled
    // slash inside, as in "a//b", and is refused.
    rest = rest.substr(first, rest.find_last_not_of('/') - first + 1);

    std::string out;
    std::size_t start = 0;
    while (true) {
        auto end = rest.find('/', start);
        std::string_view segment = std::string_view(rest).substr(start, end == std::string::npos ? end : end - start);
        // "." and ".." are refused, not resolved, because an object key is plain text and has no
        // parent folder. The error quotes the text as it was given.
        if (segment.empty() || segment == "." || segment == ".." || contains_control_character(segment))
            throw AppError::config("\"" + std::string(text) + "\" is not a valid folder path");
        out.append(segment);
        out.push_back('/');
        if (end == std::string::npos) break;
        start = end + 1;
    }
    return out;
}

std::int64_t now_millis() { return unix_millis_now(); }

Json to_json(const PinnedDestination& pin) {
    return Json{{"id", pin.id},
                {"profile_id", pin.profile_id},
                {"bucket", pin.bucket},
                {"prefix", pin.prefix},
                {"last_used_at", pin.last_used_at}};
}

Json to_json(const std::vector<PinnedDestination>& pins) {
    Json out = Json::array();
    for (const auto& pin : pins) out.push_back(to_json(pin));
    return out;
}

PinnedList read_pinned_destinations(const std::filesystem::path& storage_dir) {
    // The path is set before anything can fail, so the list can be saved even when there was no
    // file yet.
    PinnedList list{storage_dir / kPinnedFile, {}};
    std::ifstream in(list.path, std::ios::binary);
    if (!in) return list;
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    if (in.bad()) return list;
    auto logger = log::target(kQuickUploadLogTarget);
    try {
        Json doc = json::parse_strict(text);
        if (!doc.is_array()) throw AppError::serialization("expected an array of pinned destinations");
        // Parsed into a local vector first, so an item that cannot be read leaves the result empty
        // instead of partly filled. A malformed id is milder: it drops just that pin, with a
        // warning.
        std::vector<PinnedDestination> entries;
        for (const auto& item : doc) entries.push_back(pin_from_json(item));
        for (auto& pin : entries) {
            if (is_pinned_id(pin.id))
                list.entries.push_back(std::move(pin));
            else
                logger->warn("Skipping a pinned destination with the malformed id {}", Json(pin.id).dump());
        }
    } catch (const AppError& e) {
        logger->error("Pinned destinations at {} are unreadable: {}", list.path.string(), e.text());
    } catch (const std::exception& e) {
        logger->error("Pinned destinations at {} are unreadable: {}", list.path.string(), e.what());
    }
    return list;
}

void save_pinned_destinations(const PinnedList& list) {
    std::string text;
    // The whole text is built before the disk is touched, so a list that cannot be turned into
    // JSON causes no write.
    try {
        text = json::pretty(to_json(list.entries));
    } catch (const std::exception& e) {
        throw AppError::serialization(e.what());
    }
    create_temp_file_beside(list.path, text);
}

PinnedDestination upsert_pinned_destination(PinnedList& list, const std::string& profile_id, const std::string& bucket,
                                            const std::string& prefix, std::int64_t now) {
    // Both checks run before the list is changed, so a bad prefix or a blank bucket leaves it as
    // it was.
    auto normalized = normalize_key_prefix(prefix);
    if (trim_white_space(bucket).empty()) throw AppError::config("Choose a bucket");
    // Profile, bucket and normalized prefix together identify a pin: "photos" and "/photos/" find
    // the same one, which keeps its id and gets a new time.
    auto same = std::find_if(list.entries.begin(), list.entries.end(), [&](const PinnedDestination& p) {
        return p.profile_id == profile_id && p.bucket == bucket && p.prefix == normalized;
    });
    PinnedDestination result;
    if (same != list.entries.end()) {
        same->last_used_at = now;
        // A copy, because the sort and the resize below move entries and would invalidate the
        // iterator.
        result = *same;
    } else {
        result = PinnedDestination{new_pinned_id(), profile_id, bucket, normalized, now};
        list.entries.push_back(result);
    }
    sort_newest_first(list.entries);
    // Runs after the sort, so the pins cut off are those used longest ago.
    if (list.entries.size() > kMaxPinnedDestinations) list.entries.resize(kMaxPinnedDestinations);
    save_pinned_destinations(list);
    return result;
}

// Returns a copy, which stays valid when the list is later sorted or trimmed.
std::optional<PinnedDestination> find_pinned_destination(const PinnedList& list, const std::string& id) {
    for (const auto& pin : list.entries)
        if (pin.id == id) return pin;
    return std::nullopt;
}

void touch_pinned_destination(PinnedList& list, const std::string& id, std::int64_t now) {
    auto it = std::find_if(list.entries.begin(), list.entries.end(), [&](const auto& p) { return p.id == id; });
    // An unknown id is ignored without writing the file.
    if (it == list.entries.end()) return;
    it->last_used_at = now;
    sort_newest_first(list.entries);
    save_pinned_destinations(list);
}

bool remove_pinned_destination(PinnedList& list, const std::string& id) {
    auto removed = std::erase_if(list.entries, [&](const auto& p) { return p.id == id; });
    // The file is written just when something was removed; false tells the caller that no pin had
    // this id.
    if (removed == 0) return false;
    save_pinned_destinations(list);
    return true;
}

}  // namespace av

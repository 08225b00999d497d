/*
 * Turns storage operations on a project's bucket into cloud requests, and keeps a local record of
 * multipart uploads that still have to be completed or aborted. Requests pass through
 * send_proxied_cloud_request; apart from abort, they use storage_call, which turns a failed call
 * into an AppError for the user. An upload is created, its parts are presigned and then it is
 * completed, while add_pending_upload and UploadAbortGuard cover the time between. The guard
 * writes no record itself, so the caller adds one. Disarming drops that record, whereas a lost
 * guard or abort_pending_uploads drops it only after the server no longer has the upload.
 */
#include "account/storage_api.hpp"

#include "account/endpoints.hpp"
#include "base/encoding.hpp"
#include "base/temp_file.hpp"
#include "base/text.hpp"

#include <charconv>
#include <fstream>
#include <mutex>
#include <sstream>

namespace av::account {
namespace fs = std::filesystem;
namespace {

// Held across the whole load, change and save of the pending file, so two changes in this process
// can't overwrite each other. The load and save functions don't take it themselves, and it isn't
// recursive: calling add or remove while holding it would deadlock.
std::mutex pending_uploads_mutex;

// T appears only in the return type, so callers have to name it. The parameters are taken by value
// because the coroutine frame must own them while the request is suspended. Exceptions other than
// CloudCallFailed pass through unchanged.
template <typename T>
rt::awaitable<T> storage_call(std::string method, std::string path, std::optional<Json> body) {
    try {
        co_return co_await send_proxied_cloud_request(std::move(method), std::move(path), std::move(body));
    } catch (const CloudCallFailed& f) {
        throw cloud_storage_message(f.failure);
    }
}

// Call with pending_uploads_mutex held. A failed write is swallowed, so an upload goes on even
// when its record could not be stored.
void save_pending_uploads(const std::vector<PendingUpload>& list) {
    auto path = pending_uploads_path();
    if (!path) return;
    std::error_code ec;
    // An empty list is stored as no file at all; the error code keeps a failed removal from
    // throwing.
    if (list.empty()) {
        fs::remove(*path, ec);
        return;
    }
    Json out = Json::array();
    for (const auto& e : list) {
        out.push_back({{"projectId", e.project_id}, {"bucket", e.bucket}, {"key", e.key}, {"uploadId", e.upload_id}});
    }
    try {
        create_temp_file_beside(*path, json::compact(out));
    } catch (const std::exception&) {}
}

}  // namespace

std::string json_text_member(const Json& value, const char* name) {
    if (!value.is_object()) return {};
    auto it = value.find(name);
    return it != value.end() && it->is_string() ? it->get<std::string>() : std::string();
}

// Takes raw names: one that is already encoded would have its percent signs encoded again.
std::string cloud_project_path(std::string_view project, std::string_view bucket) {
    return "/api/v1/projects/" + percent_encode(project) + "/object-storage/buckets/" + percent_encode(bucket);
}

// Accepts a non-negative integer or its decimal text, with one optional leading plus: 42, "42" and
// "+42" all give 42. Negative numbers, fractions, "", "+", "++5" and "12a" give nothing.
std::optional<std::uint64_t> json_u64_value(const Json& value) {
    if (value.is_number_unsigned()) return value.get<std::uint64_t>();
    if (value.is_number_integer()) {
        auto v = value.get<std::int64_t>();
        if (v < 0) return std::nullopt;
        return static_cast<std::uint64_t>(v);
    }
    if (!value.is_string()) return std::nullopt;
    std::string_view text = value.get_ref<const std::string&>();
    // from_chars takes no plus sign, so it is removed first.
    if (!text.empty() && text.front() == '+') text.remove_prefix(1);
    if (text.empty() || !std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; })) {
        return std::nullopt;
    }
    std::uint64_t out = 0;
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), out);
    // Catches overflow: "18446744073709551616" is one above the largest 64-bit value and gives
    // nothing instead of wrapping.
    if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
    return out;
}

rt::awaitable<Json> create_cloud_upload(std::string project, std::string bucket, std::string key, std::uint64_t size,
                                        std::string content_type) {
    // The size travels as decimal text, since JSON readers that use doubles lose exactness above
    // 2^53.
    Json body = {{"key", key}, {"sizeBytes", std::to_string(size)}, {"contentType", content_type}};
    co_return co_await storage_call<Json>("POST", cloud_project_path(project, bucket) + "/uploads", std::move(body));
}

// Malformed entries are skipped, not reported, so the result can be shorter than the request or
// empty. Match links by their number, not by their position.
rt::awaitable<std::vector<PartLink>> presign_upload_parts(std::string project, std::string bucket,
                                                          std::string upload_id, std::string key,
                                                          std::vector<std::uint32_t> numbers) {
    Json body = {{"key", key}, {"partNumbers", numbers}};
    auto path = cloud_project_path(project, bucket) + "/uploads/" + percent_encode(upload_id) + ":presignParts";
    auto answer = co_await storage_call<Json>("POST", std::move(path), std::move(body));
    std::vector<PartLink> links;
    if (!answer.is_object()) co_return links;
    auto parts = answer.find("parts");
    if (parts == answer.end() || !parts->is_array()) co_return links;
    for (const auto& p : *parts) {
        if (!p.is_object()) continue;
        auto n = p.find("number");
        auto u = p.find("url");
        if (n == p.end() || !n->is_number_integer() || u == p.end() || !u->is_string()) continue;
        auto number = json_u64_value(*n);
        // Without this check the cast below would wrap: 4294967296 would become part 0.
        if (!number || *number > UINT32_MAX) continue;
        links.push_back({static_cast<std::uint32_t>(*number), u->get<std::string>()});
    }
    co_return links;
}

// The parts are sent in the order given; nothing here sorts them or checks for gaps.
rt::awaitable<void> complete_cloud_upload(std::string project, std::string bucket, std::string upload_id,
                                          std::string key, std::vector<std::pair<std::uint32_t, std::string>> parts) {
    Json list = Json::array();
    for (const auto& [number, etag] : parts) list.push_back({{"number", number}, {"etag", etag}});
    Json body = {{"key", key}, {"parts", std::move(list)}};
    auto path = cloud_project_path(project, bucket) + "/uploads/" + percent_encode(upload_id) + ":complete";
    co_await storage_call<Json>("POST", std::move(path), std::move(body));
}

// Calls the proxy directly, because storage_call would replace the failure with an AppError and
// hide the status needed here. A 404 counts as success, as there is nothing left to abort. Any
// other CloudCallFailed gives false, and callers then keep the record for a later try.
rt::awaitable<bool> abort_cloud_upload(PendingUpload upload) {
    auto path = cloud_project_path(upload.project_id, upload.bucket) + "/uploads/" + percent_encode(upload.upload_id) +
                "?key=" + percent_encode(upload.key);
    try {
        co_await send_proxied_cloud_request("DELETE", std::move(path), std::nullopt);
        co_return true;
    } catch (const CloudCallFailed& f) {
        const auto* response = std::get_if<CloudErrorJson>(&f.failure.failure);
        co_return response && response->status == 404;
    }
}

rt::awaitable<DownloadLink> presign_cloud_download(std::string project, std::string bucket, std::string key) {
    // The suggested file name is what follows the last slash: "reports/a.pdf" gives "a.pdf", while
    // "reports/" leaves nothing and becomes "file".
    auto slash = key.rfind('/');
    std::string name = slash == std::string::npos ? key : key.substr(slash + 1);
    if (name.empty()) name = "file";
    Json body = {{"key", key}, {"filename", name}};
    auto answer = co_await storage_call<Json>("POST", cloud_project_path(project, bucket) + "/objects:presignDownload",
                                              std::move(body));
    // The link must pass its check or the call throws. Size and content type are optional: without
    // a readable "object" the size stays unset and the type empty.
    DownloadLink out{std::nullopt, check_storage_link(json_text_member(answer, "url")), {}};
    if (answer.is_object()) {
        if (auto object = answer.find("object"); object != answer.end() && object->is_object()) {
            if (auto size = object->find("sizeBytes"); size != object->end()) out.size = json_u64_value(*size);
            out.content_type = json_text_member(*object, "contentType");
        }
    }
    co_return out;
}

std::vector<std::pair<std::string, std::string>> read_upload_headers(const Json& answer) {
    std::vector<std::pair<std::string, std::string>> out;
    if (!answer.is_object()) return out;
    auto headers = answer.find("headers");
    if (headers == answer.end() || !headers->is_object()) return out;
    for (auto it = headers->begin(); it != headers->end(); ++it) {
        if (it->is_string()) out.emplace_back(it.key(), it->get<std::string>());
    }
    return out;
}

// Accepts a link only if it is https, has no fragment and its origin equals storage_origin(). An
// AppError from parsing is replaced, so the caller sees one message for malformed links.
WebUrl check_storage_link(std::string_view text) {
    WebUrl url;
    try {
        url = validate_web_url(text);
    } catch (const AppError&) {
        throw AppError::access_denied("invalid storage link");
    }
    if (url.fragment) throw AppError::access_denied("invalid storage link");
    std::string origin = url.scheme + "://" + url.host;
    const char* default_port = url.scheme == "https" ? "443" : "80";
    // A default port is left out and another kept, so 443 on https compares equal to no port,
    // while 8443 must match. Only the link's side is normalised: storage_origin() has to be lower
    // case and without a default port.
    if (url.port && *url.port != default_port) origin += ":" + *url.port;
    origin = ascii_lower(origin);
    // With no storage origin known, every link is refused.
    if (url.scheme != "https" || storage_origin().empty() || origin != storage_origin()) {
        throw AppError::access_denied("the storage link points to an unknown server");
    }
    return url;
}

// For a server answer the text is built from status, code and request id, leaving out the missing
// ones: 409 with QUOTA_EXCEEDED and request 7f ends in "409 QUOTA_EXCEEDED (request 7f)".
std::string cloud_failure_text(const CloudFailure& failure) {
    if (const auto* text = std::get_if<std::string>(&failure.failure)) return *text;
    const auto& e = std::get<CloudErrorJson>(failure.failure);
    std::string out = "AMBR " + std::to_string(e.status);
    if (!e.code.empty()) out += " " + e.code;
    if (e.request_id) out += " (request " + *e.request_id + ")";
    return out;
}

// Local failures are told apart by their wording, "no session" exactly and "network" as a prefix,
// so changing those texts where they are raised changes the message here. A 409 with another code
// falls through to the general text, which carries the status and code.
AppError cloud_storage_message(const CloudFailure& failure) {
    if (const auto* text = std::get_if<std::string>(&failure.failure)) {
        if (*text == "no session") return AppError::access_denied("Sign in to your Ambrel account again, then retry.");
        if (text->starts_with("network")) {
            return AppError::connection_failed("Could not reach the Ambrel servers. Check the connection and retry.");
        }
        return AppError::connection_failed(*text);
    }
    const auto& e = std::get<CloudErrorJson>(failure.failure);
    if (e.status == 403) return AppError::access_denied("You do not have permission to do this here.");
    if (e.status == 404) return AppError::access_denied("Not found, or you no longer have access to it.");
    if (e.status == 409 && e.code == "OBJECT_STORAGE_SUSPENDED") {
        return AppError::s3("Storage is suspended. Your data is kept; contact billing to resume it.");
    }
    if (e.status == 409 && e.code == "QUOTA_EXCEEDED") return AppError::s3("The storage plan is full.");
    return AppError::s3("Ambrel storage refused the request: " + cloud_failure_text(failure));
}

std::optional<fs::path> pending_uploads_path() {
    auto dir = app_data_dir();
    if (!dir) return std::nullopt;
    return *dir / "ambrel-pending-uploads.json";
}

// Gives an empty list when the file is missing, unreadable or not a JSON array. One malformed
// entry discards the whole list, so the next add writes a file holding only the new upload.
std::vector<PendingUpload> load_pending_uploads() {
    std::vector<PendingUpload> out;
    auto path = pending_uploads_path();
    if (!path) return out;
    std::ifstream in(*path, std::ios::binary);
    if (!in) return out;
    std::stringstream text;
    text << in.rdbuf();
    // With exceptions off, a parse error yields a discarded value, which fails the array test
    // below.
    auto value = Json::parse(text.str(), nullptr, false);
    if (!value.is_array()) return out;
    for (const auto& e : value) {
        if (!e.is_object()) return {};
        PendingUpload entry;
        for (auto [name, field] : {std::pair{"projectId", &entry.project_id},
                                   {"bucket", &entry.bucket},
                                   {"key", &entry.key},
                                   {"uploadId", &entry.upload_id}}) {
            auto it = e.find(name);
            if (it == e.end() || !it->is_string()) return {};
            *field = it->get<std::string>();
        }
        out.push_back(std::move(entry));
    }
    return out;
}

void add_pending_upload(const PendingUpload& entry) {
    std::lock_guard lock(pending_uploads_mutex);
    auto list = load_pending_uploads();
    // Adding an upload id that is already listed replaces its entry and moves it to the end.
    std::erase_if(list, [&](const PendingUpload& e) { return e.upload_id == entry.upload_id; });
    list.push_back(entry);
    save_pending_uploads(list);
}

void remove_pending_upload(const std::string& upload_id) {
    std::lock_guard lock(pending_uploads_mutex);
    auto list = load_pending_uploads();
    std::erase_if(list, [&](const PendingUpload& e) { return e.upload_id == upload_id; });
    save_pending_uploads(list);
}

// Takes every recorded entry, including that of an upload still running, so call it when none is
// in progress. Entries whose abort returns false stay for the next call.
rt::awaitable<void> abort_pending_uploads() {
    std::vector<PendingUpload> list;
    {
        // The lock covers only the copy: remove_pending_upload takes the same mutex, and it must
        // not be held while a request is suspended.
        std::lock_guard lock(pending_uploads_mutex);
        list = load_pending_uploads();
    }
    for (auto& entry : list) {
        // Copied first, because the entry is moved into the abort call.
        auto id = entry.upload_id;
        if (co_await abort_cloud_upload(std::move(entry))) remove_pending_upload(id);
    }
}

UploadAbortGuard::~UploadAbortGuard() {
    if (!upload_) return;
    // A destructor can't await, so the abort runs as a spawned coroutine. The upload is a
    // parameter and not a capture: parameters live in the coroutine frame, while captures would
    // die with this lambda when the destructor returns.
    auto abort = [](PendingUpload upload) -> rt::awaitable<void> {
        auto id = upload.upload_id;
        if (co_await abort_cloud_upload(std::move(upload))) remove_pending_upload(id);
    };
    rt::spawn(abort(std::move(*upload_)), "cloud upload abort");
}

// The guard is emptied before the record is removed, so its destructor then sends nothing, and
// disarming twice has no further effect.
void disarm_upload_guard(UploadAbortGuard& guard) {
    if (auto upload = std::exchange(guard.upload_, std::nullopt)) remove_pending_upload(upload->upload_id);
}

}  // namespace av::account

#include "account/preview.hpp"

#include "account/checks.hpp"
#include "account/endpoints.hpp"
#include "account/request.hpp"
#include "account/storage_api.hpp"
#include "base/content_type.hpp"
#include "base/error.hpp"
#include "base/ids.hpp"
#include "base/text.hpp"

#include <atomic>
#include <charconv>
#include <cstdio>
#include <fstream>
#include <map>
#include <mutex>

#include <unistd.h>

namespace av::account {
namespace fs = std::filesystem;
namespace {

struct PreviewEntry {
    fs::path path;
    std::string content_type;
};

std::mutex registry_mutex;
std::map<std::string, PreviewEntry> registry;

bool retryable_status(int status) { return status == 403 || status == 408 || status == 429 || status >= 500; }

struct FileCloser {
    void operator()(std::FILE* f) const {
        if (f) std::fclose(f);
    }
};
using File = std::unique_ptr<std::FILE, FileCloser>;

std::optional<std::uint64_t> parse_number(std::string_view text) {
    if (!text.empty() && text.front() == '+') text.remove_prefix(1);
    if (text.empty()) return std::nullopt;
    std::uint64_t v = 0;
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
    if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
    return v;
}

std::string_view trim_ascii(std::string_view t) {
    while (!t.empty() && (t.front() == ' ' || t.front() == '\t')) t.remove_prefix(1);
    while (!t.empty() && (t.back() == ' ' || t.back() == '\t')) t.remove_suffix(1);
    return t;
}

// First and last byte of a usable range, or none.
std::optional<std::pair<std::uint64_t, std::uint64_t>> parse_range(std::string_view value, std::uint64_t size) {
    value = trim_ascii(value);
    if (!value.starts_with("bytes=")) return std::nullopt;
    value.remove_prefix(6);
    value = value.substr(0, value.find(','));
    auto dash = value.find('-');
    if (dash == std::string_view::npos) return std::nullopt;
    auto start_text = trim_ascii(value.substr(0, dash));
    auto end_text = trim_ascii(value.substr(dash + 1));
    std::uint64_t first = 0, last = 0;
    if (!start_text.empty()) {
        auto start = parse_number(start_text);
        if (!start) return std::nullopt;
        std::optional<std::uint64_t> end;
        if (!end_text.empty() && !(end = parse_number(end_text))) return std::nullopt;
        if (size == 0) return std::nullopt;
        first = *start;
        last = end ? std::min(*end, size - 1) : size - 1;
    } else {
        auto suffix = parse_number(end_text);
        if (!suffix || size == 0) return std::nullopt;
        first = *suffix > size ? 0 : size - *suffix;
        last = size - 1;
    }
    if (first > last) return std::nullopt;
    return std::pair{first, last};
}

bool header_value_ok(std::string_view v) {
    return std::all_of(v.begin(), v.end(), [](char c) { return (c >= 0x20 && c <= 0x7e) || c == '\t'; });
}

bool is_pdf(std::string_view content_type) {
    return ascii_lower(trim_ascii(content_type.substr(0, content_type.find(';')))) == "application/pdf";
}

// A shared HTML or SVG file must run no script inside the window. A PDF is drawn by the web
// view's own viewer, whose scripts are its own, not the file's (no sniffing turns a PDF into a
// page); they load their parts in the document's origin. Either stays kept from the window: no
// navigation of it, no pop-ups, no forms.
void add_common_headers(http::Headers& h, const std::string& content_type) {
    h.push_back({"Content-Type", content_type});
    h.push_back({"Accept-Ranges", "bytes"});
    h.push_back({"Cache-Control", "no-store"});
    h.push_back({"X-Content-Type-Options", "nosniff"});
    h.push_back(
        {"Content-Security-Policy", is_pdf(content_type) ? "sandbox allow-scripts allow-same-origin" : "sandbox"});
}

}  // namespace

rt::awaitable<RangeFetch> fetch_download_range(std::string link, std::uint64_t start,
                                               std::chrono::steady_clock::duration limit) {
    auto request = cloud_http_request("GET", std::move(link));
    if (start > 0) request.headers.push_back({"range", "bytes=" + std::to_string(start) + "-"});
    auto pipe = std::make_shared<BodyPipe>();
    auto status = std::make_shared<std::atomic<int>>(0);
    request.on_headers = [pipe, status](int code, const http::Headers&) {
        status->store(code);
        pipe->head_ready();
    };
    // Only a 2xx body is the object; any other is dropped.
    request.on_body = [pipe, status](std::string_view piece) {
        int code = status->load();
        return code >= 200 && code <= 299 ? pipe->push(piece) : true;
    };
    request.pace = [pipe](std::size_t n, const http::Resume& resume) { return pipe->pace(n, resume); };
    auto transfer = [](http::Request request) -> rt::awaitable<void> {
        co_await http::Client::shared().send(std::move(request));
    };
    auto task = co_await PipeTask::start(pipe, transfer(std::move(request)));
    if (co_await pipe->wait_head(limit) != BodyPipe::Head::Ready) co_return RangeFetch{};
    const int code = status->load();
    if (code >= 200 && code <= 299) {
        RangeFetch out;
        out.body = DownloadBody{std::move(pipe), std::move(task), start > 0 && code != 206};
        co_return out;
    }
    if (retryable_status(code)) {
        RangeFetch out;
        out.status = code;
        co_return out;
    }
    throw AppError::s3("Ambrel Object Storage answered " + std::to_string(code) + ".");
}

rt::awaitable<std::optional<std::string>> next_body_chunk(DownloadBody& body,
                                                          std::chrono::steady_clock::duration limit) {
    try {
        co_return co_await body.pipe->next(limit);
    } catch (const PipeStalled&) {
    } catch (const http::Error& e) {
        if (e.kind() == http::ErrorKind::Cancelled) throw;
    } catch (const AppError&) {}
    throw BodyFailed{};
}

fs::path preview_temp_dir() {
    auto dir = app_data_dir();
    if (!dir) throw AppError::config("The app data folder is not available");
    return *dir / "ambrel-temp";
}

rt::awaitable<DownloadedFile> download_cloud_file_to_temp(std::string subfolder, std::string project,
                                                          std::string bucket, std::string key,
                                                          std::optional<std::uint64_t> limit) {
    DownloadedFile out;
    out.id = new_uuid_v4();
    const auto folder = preview_temp_dir() / subfolder / out.id;
    std::error_code ec;
    fs::create_directories(folder, ec);
    if (ec) throw AppError::from_error_code(ec);
    out.path = folder / local_file_name_for_key(key);
    try {
        File file(std::fopen(out.path.c_str(), "wb"));
        if (!file) throw AppError::from_errno(errno);
        const AppError too_large = AppError::invalid_content("This file is too large to preview. Download it instead.");
        std::uint64_t written = 0;
        int failed = 0;
        std::string content_type;
        for (;;) {
            auto link = co_await presign_cloud_download(project, bucket, key);
            content_type = link.content_type;
            if (limit && link.size && *link.size > *limit) throw too_large;
            auto fetch = co_await fetch_download_range(link.link.text, written);
            if (fetch.body) {
                if (fetch.body->range_ignored) {
                    if (std::fflush(file.get()) != 0 || ::ftruncate(::fileno(file.get()), 0) != 0)
                        throw AppError::from_errno(errno);
                    std::rewind(file.get());
                    written = 0;
                }
                bool complete = false;
                try {
                    while (auto chunk = co_await next_body_chunk(*fetch.body)) {
                        if (std::fwrite(chunk->data(), 1, chunk->size(), file.get()) != chunk->size())
                            throw AppError::from_errno(errno);
                        written += chunk->size();
                        if (limit && written > *limit) throw too_large;
                    }
                    complete = true;
                } catch (const BodyFailed&) {}
                if (complete) break;
            }
            if (++failed > 3)
                throw AppError::connection_failed("The file could not be downloaded. Check the connection and retry.");
            if (fetch.status != 403) co_await cloud_wait(std::chrono::seconds(1 << (failed - 1)));
        }
        if (std::fflush(file.get()) != 0) throw AppError::from_errno(errno);
        out.size = written;
        out.content_type = content_type.empty() || content_type == "application/octet-stream"
                               ? guess_content_type(out.path.filename().string())
                               : content_type;
        co_return out;
    } catch (...) {
        fs::remove_all(folder, ec);
        throw;
    }
}

rt::awaitable<Json> open_preview(std::string project, std::string bucket, std::string key) {
    check_text_argument(project, "project");
    check_text_argument(bucket, "bucket");
    check_text_argument(key, "key");
    auto file = co_await download_cloud_file_to_temp("preview", project, bucket, key, kPreviewLimit);
    {
        std::lock_guard lock(registry_mutex);
        registry[file.id] = PreviewEntry{file.path, file.content_type};
    }
    Json out = Json::object();
    out["id"] = file.id;
    out["url"] = "ambrelpreview://localhost/" + file.id;
    out["contentType"] = file.content_type;
    out["size"] = file.size;
    out["name"] = local_file_name_for_key(key);
    co_return out;
}

void remove_preview_entry(const std::string& id) {
    std::optional<PreviewEntry> entry;
    {
        std::lock_guard lock(registry_mutex);
        auto it = registry.find(id);
        if (it == registry.end()) return;
        entry = it->second;
        registry.erase(it);
    }
    std::error_code ec;
    fs::remove_all(entry->path.parent_path(), ec);
}

void clear_preview_files() {
    if (auto dir = app_data_dir()) {
        std::error_code ec;
        fs::remove_all(*dir / "ambrel-temp", ec);
    }
    std::lock_guard lock(registry_mutex);
    registry.clear();
}

PreviewResponse serve_preview_request(std::string_view path, const std::optional<std::string>& range) {
    while (!path.empty() && path.front() == '/') path.remove_prefix(1);
    const std::string id(path.substr(0, path.find('/')));
    std::optional<PreviewEntry> entry;
    {
        std::lock_guard lock(registry_mutex);
        if (auto it = registry.find(id); it != registry.end()) entry = it->second;
    }
    if (!entry) return {404, {}, {}};
    std::ifstream in(entry->path, std::ios::binary);
    if (!in) return {404, {}, {}};
    std::error_code ec;
    auto reported = fs::file_size(entry->path, ec);
    const std::uint64_t size = ec ? 0 : reported;
    // A content type no header can carry: an error, never an empty success.
    if (!header_value_ok(entry->content_type)) return {500, {}, {}};

    if (!range || !header_value_ok(*range)) {
        std::string body;
        body.reserve(size);
        body.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
        if (in.bad()) return {500, {}, {}};
        PreviewResponse out{200, {}, std::move(body)};
        add_common_headers(out.headers, entry->content_type);
        out.headers.push_back({"Content-Length", std::to_string(out.body.size())});
        return out;
    }
    auto usable = parse_range(*range, size);
    if (!usable) return {416, {{"Content-Range", "bytes */" + std::to_string(size)}}, {}};
    auto [first, last] = *usable;
    last = std::min(last, first + kPreviewRangeBytes - 1);
    const std::uint64_t count = last - first + 1;
    std::string body(count, '\0');
    in.seekg(static_cast<std::streamoff>(first));
    if (!in || !in.read(body.data(), static_cast<std::streamsize>(count))) return {500, {}, {}};
    PreviewResponse out{206, {}, std::move(body)};
    add_common_headers(out.headers, entry->content_type);
    out.headers.push_back(
        {"Content-Range", "bytes " + std::to_string(first) + "-" + std::to_string(last) + "/" + std::to_string(size)});
    out.headers.push_back({"Content-Length", std::to_string(count)});
    return out;
}

}  // namespace av::account

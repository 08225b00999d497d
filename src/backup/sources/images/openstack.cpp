#include "backup/sources/images/openstack.hpp"

#include "backup/engines/markers.hpp"
#include "backup/plans/log_targets.hpp"
#include "backup/sources/images/chunk_channel.hpp"
#include "backup/sources/images/qcow2_writer.hpp"
#include "base/encoding.hpp"
#include "base/logging.hpp"
#include "base/text.hpp"
#include "platform/http/http.hpp"

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <algorithm>
#include <condition_variable>
#include <fstream>
#include <future>
#include <mutex>
#include <nlohmann/json.hpp>

namespace av::sources {
namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

constexpr std::size_t kChannelChunks = 16;

std::string without_trailing(std::string text, std::string_view suffix) {
    while (!suffix.empty() && text.ends_with(suffix)) text.resize(text.size() - suffix.size());
    return text;
}

const std::string* text_at(const Json& value, const char* key) {
    if (!value.is_object()) return nullptr;
    auto it = value.find(key);
    return it != value.end() && it->is_string() ? &it->get_ref<const std::string&>() : nullptr;
}

// A header value that may be used as it is: tabs and visible ASCII only.
std::optional<std::string> plain_header(const http::Headers& headers, std::string_view name) {
    auto value = http::find_header(headers, name);
    if (!value) return std::nullopt;
    for (unsigned char c : *value)
        if (c != '\t' && (c < 0x20 || c > 0x7e)) return std::nullopt;
    return value;
}

std::string status_text(int status) {
    static const std::pair<int, const char*> kPhrases[] = {{400, "Bad Request"},
                                                           {401, "Unauthorized"},
                                                           {403, "Forbidden"},
                                                           {404, "Not Found"},
                                                           {405, "Method Not Allowed"},
                                                           {409, "Conflict"},
                                                           {413, "Payload Too Large"},
                                                           {429, "Too Many Requests"},
                                                           {500, "Internal Server Error"},
                                                           {501, "Not Implemented"},
                                                           {502, "Bad Gateway"},
                                                           {503, "Service Unavailable"},
                                                           {504, "Gateway Timeout"},
                                                           {300, "Multiple Choices"},
                                                           {301, "Moved Permanently"},
                                                           {302, "Found"},
                                                           {304, "Not Modified"},
                                                           {307, "Temporary Redirect"},
                                                           {308, "Permanent Redirect"},
                                                           {408, "Request Timeout"},
                                                           {410, "Gone"},
                                                           {412, "Precondition Failed"},
                                                           {415, "Unsupported Media Type"},
                                                           {422, "Unprocessable Entity"}};
    for (const auto& [code, phrase] : kPhrases)
        if (code == status) return std::to_string(status) + " " + phrase;
    return std::to_string(status) + " <unknown status code>";
}

http::Request request_for(const OpenStackSession& session, std::string method, std::string url) {
    http::Request request;
    request.method = std::move(method);
    request.url = std::move(url);
    request.connect_timeout = 30s;
    request.verify_tls = !session.tls_insecure;
    if (!session.token.empty()) request.headers.push_back({"X-Auth-Token", session.token});
    return request;
}

Json parse_json(std::string_view body) {
    try {
        return Json::parse(body);
    } catch (const std::exception& e) {
        throw AppError::serialization(e.what());
    }
}

bool is_instance_id(std::string_view text) {
    return text.size() == 36 &&
           std::all_of(text.begin(), text.end(), [](char c) { return c == '-' || hex_digit_value(c) >= 0; });
}

// "^" + the name with the pattern characters escaped + "$", percent-encoded.
std::string name_query(std::string_view name) {
    std::string pattern = "^";
    for (char c : name) {
        if (std::string_view("\\.^$|?*+()[]{}").find(c) != std::string_view::npos) pattern += '\\';
        pattern += c;
    }
    pattern += '$';
    return percent_encode(pattern);
}

rt::awaitable<void> pause_for(std::chrono::milliseconds interval, const std::function<bool()>& cancelled) {
    auto executor = co_await boost::asio::this_coro::executor;
    const auto end = std::chrono::steady_clock::now() + interval;
    while (!cancelled() && std::chrono::steady_clock::now() < end) {
        boost::asio::steady_timer timer(
            executor, std::min<std::chrono::steady_clock::duration>(end - std::chrono::steady_clock::now(), 250ms));
        co_await timer.async_wait(boost::asio::use_awaitable);
    }
}

// Hands the download's pieces to the image writer's channel without blocking the HTTP client's
// thread: a piece that finds the channel full is held, the transfer pauses, and the feeder thread
// delivers the piece once there is room and lets the transfer go on.
class DownloadFeed {
public:
    explicit DownloadFeed(ChunkChannel& channel) : channel_(channel), feeder_([this] { feed(); }) {}
    ~DownloadFeed() { stop(); }

    bool piece(std::string_view bytes) {
        std::string chunk(bytes);
        switch (channel_.offer(chunk, 0ms)) {
        case ChunkChannel::Offer::Taken: return true;
        case ChunkChannel::Offer::Gone: return false;
        case ChunkChannel::Offer::Full: break;
        }
        std::lock_guard lock(mutex_);
        held_ = std::move(chunk);
        return true;
    }
    bool pace(const http::Resume& resume) {
        std::lock_guard lock(mutex_);
        if (!held_) return true;
        resume_ = resume;
        wake_.notify_all();
        return false;
    }
    // Delivers a piece still held, then ends the feeder.
    void stop() {
        {
            std::lock_guard lock(mutex_);
            stopped_ = true;
            wake_.notify_all();
        }
        if (feeder_.joinable()) feeder_.join();
    }

private:
    void feed() {
        std::unique_lock lock(mutex_);
        for (;;) {
            wake_.wait(lock, [&] { return stopped_ || (held_ && resume_); });
            if (!held_) return;
            std::string chunk = std::move(*held_);
            held_.reset();
            http::Resume resume = std::exchange(resume_, nullptr);
            lock.unlock();
            channel_.send(std::move(chunk));
            if (resume) resume();
            lock.lock();
        }
    }

    ChunkChannel& channel_;
    std::mutex mutex_;
    std::condition_variable wake_;
    std::optional<std::string> held_;
    http::Resume resume_;
    bool stopped_ = false;
    std::thread feeder_;
};

// The stored image as downloaded; its length.
std::uint64_t write_plain_file(const fs::path& path, ChunkChannel& chunks) {
    std::ofstream out;
    out.exceptions(std::ios::failbit | std::ios::badbit);
    std::uint64_t written = 0;
    try {
        out.open(path, std::ios::binary | std::ios::trunc);
        while (auto chunk = chunks.receive()) {
            out.write(chunk->data(), static_cast<std::streamsize>(chunk->size()));
            written += chunk->size();
        }
        out.flush();
    } catch (const std::exception&) {
        chunks.drop_receiver();
        throw AppError::from_errno(errno);
    }
    return written;
}

struct Download {
    std::uint64_t received = 0;
    std::optional<AppError> failure;
};

// Steps 10 to 15 of one instance: the active image downloaded into its folder and checked.
rt::awaitable<ImageSet> download_image(const OpenStackSession& session, const std::string& image_id,
                                       const std::string& name, const std::string& stem, const Json& image,
                                       const fs::path& staging, ImageProgress& progress,
                                       const std::function<bool()>& cancelled) {
    std::uint64_t size = 0;
    if (auto it = image.find("size"); it != image.end() && it->is_number_unsigned()) size = it->get<std::uint64_t>();
    if (size == 0 || image.contains("block_device_mapping"))
        throw AppError::sync(
            "This instance boots from a volume: Nova made a volume snapshot, not an image to download. Back up the "
            "volume with Cinder instead.");
    const auto* format_text = text_at(image, "disk_format");
    const std::string format = format_text ? *format_text : "raw";
    const bool raw = format == "raw";

    const fs::path folder = staging / stem;
    std::error_code ignored;
    fs::remove_all(folder, ignored);

    ChunkChannel channel(kChannelChunks);
    const std::string extension = format == "qcow2" || raw ? "qcow2" : format;
    const fs::path file = folder / (stem + "." + backup::safe_file_stem(extension));
    std::future<std::uint64_t> writer;
    CloseOnExit close_channel(channel);
    std::optional<DownloadFeed> feed;
    Download download;
    const auto begun = std::chrono::steady_clock::now();
    auto last_report = begun;
    const std::string label = "Downloading " + stem;

    auto request = request_for(session, "GET", session.image_url + "/v2/images/" + image_id + "/file");
    int status = 0;
    std::string error_body;
    request.on_headers = [&](int answered, const http::Headers&) {
        status = answered;
        if (status < 200 || status > 299) return;
        std::error_code ec;
        fs::create_directories(folder, ec);
        if (ec) throw AppError::io(ec.message());
        writer = std::async(std::launch::async, [&] {
            return raw ? write_streamed_image(file, size, channel) : write_plain_file(file, channel);
        });
        feed.emplace(channel);
    };
    request.on_body = [&](std::string_view piece) {
        if (!feed) {
            if (error_body.size() < 64 * 1024) error_body.append(piece.substr(0, 64 * 1024 - error_body.size()));
            return true;
        }
        if (cancelled()) {
            download.failure = AppError::sync("Cancelled.");
            return false;
        }
        download.received += piece.size();
        const auto now = std::chrono::steady_clock::now();
        if (now - last_report >= 900ms) {
            last_report = now;
            progress(label, download.received, size);
        }
        return feed->piece(piece);
    };
    request.pace = [&](std::size_t, const http::Resume& resume) { return !feed || feed->pace(resume); };

    try {
        co_await http::Client::shared().send(std::move(request));
    } catch (const AppError& e) {
        if (!download.failure) download.failure = e;
    } catch (const http::Error& e) {
        // Aborted: the writer stopped taking pieces (its own failure is the result) or a cancel.
        if (!download.failure && e.kind() != http::ErrorKind::Aborted)
            download.failure = AppError::sync("Downloading the image failed: " + std::string(e.what()));
    }
    if (feed) feed->stop();
    channel.close();
    std::optional<std::string> writer_failure;
    std::uint64_t written = 0;
    if (writer.valid()) {
        try {
            written = co_await rt::run_blocking([&] { return writer.get(); });
        } catch (const TextError& e) {
            writer_failure = e.text();
        } catch (const AppError& e) {
            if (!download.failure) download.failure = e;
        }
    }
    if (download.failure) throw *download.failure;
    if (status != 0 && (status < 200 || status > 299))
        throw openstack_error_text("Downloading the image", status, error_body);
    if (raw && writer_failure) throw AppError::sync("Packing the image failed: " + *writer_failure);
    if (!raw && written != size)
        throw AppError::sync("The download stopped after " + std::to_string(download.received) + " of " +
                             std::to_string(size) + " bytes.");

    co_await rt::run_blocking([&] { sha256_files(folder); });
    ImageSet set;
    set.location = ImageSet::Location::Local;
    set.path = folder.string();
    set.folder = stem;
    std::error_code ec;
    const auto bytes = fs::file_size(file, ec);
    set.bytes = ec ? 0 : bytes;
    if (raw) set.notes.push_back(name + ": the raw snapshot was packed as compressed qcow2.");
    co_return set;
}

// Sends a request of a step: a failure to send it is `unsent` and the client's text, a failure
// while reading the answer its own text, a status outside 200-299 the cloud's error for `what`.
rt::awaitable<http::Response> send_checked(http::Request request, std::string unsent, std::string what) {
    http::Response answer;
    try {
        answer = co_await http::Client::shared().send(std::move(request));
    } catch (const http::Error& e) {
        if (e.kind() == http::ErrorKind::Transfer) throw AppError::sync(e.what());
        throw AppError::sync(unsent + e.what());
    }
    if (answer.status < 200 || answer.status > 299) throw openstack_error_text(what, answer.status, answer.body);
    co_return answer;
}

rt::awaitable<void> delete_image(const OpenStackSession& session, const std::string& image_id) {
    try {
        auto request = request_for(session, "DELETE", session.image_url + "/v2/images/" + image_id);
        auto answer = co_await http::Client::shared().send(std::move(request));
        if (answer.status < 200 || answer.status > 299)
            log::target(plans::kImagesLog)
                ->warn("The temporary OpenStack image {} was not deleted ({})", image_id, status_text(answer.status));
    } catch (const std::exception& e) {
        log::target(plans::kImagesLog)
            ->warn("The temporary OpenStack image {} was not deleted: {}", image_id, e.what());
    }
}

}  // namespace

std::string token_url(std::string_view auth_url) {
    std::string url = without_trailing(std::string(trim_white_space(auth_url)), "/");
    return url.ends_with("/v3") ? url + "/auth/tokens" : url + "/v3/auth/tokens";
}

std::optional<std::string> catalog_endpoint(const Json& catalog, std::string_view service_type,
                                            std::string_view region) {
    if (!catalog.is_array()) return std::nullopt;
    for (const auto& entry : catalog) {
        const auto* type = text_at(entry, "type");
        if (!type || *type != service_type) continue;
        auto endpoints = entry.find("endpoints");
        if (endpoints == entry.end() || !endpoints->is_array()) continue;
        for (const auto& endpoint : *endpoints) {
            const auto* interface = text_at(endpoint, "interface");
            if (!interface || *interface != "public") continue;
            const auto* region_id = text_at(endpoint, "region_id");
            const auto* region_name = text_at(endpoint, "region");
            if (!region.empty() && !(region_id && *region_id == region) && !(region_name && *region_name == region))
                continue;
            if (const auto* url = text_at(endpoint, "url")) return without_trailing(*url, "/");
            break;
        }
    }
    return std::nullopt;
}

AppError openstack_error_text(std::string_view what, int status, std::string_view body) {
    std::optional<std::string> detail;
    // Keys in sorted order, as the cloud's error objects are read.
    auto parsed = nlohmann::json::parse(body, nullptr, false);
    if (parsed.is_object()) {
        for (const auto& [key, value] : parsed.items())
            if (value.is_object() && value.contains("message") && value["message"].is_string()) {
                detail = value["message"].get<std::string>();
                break;
            }
        if (!detail && parsed.contains("message") && parsed["message"].is_string())
            detail = parsed["message"].get<std::string>();
    }
    if (!detail) {
        const std::string text = lossy_utf8(body);
        std::size_t pos = 0;
        for (int chars = 0; chars < 200 && pos < text.size(); ++chars) pos += utf8_at(text, pos).second;
        detail = text.substr(0, pos);
    }
    return AppError::sync(std::string(what) + " failed (" + status_text(status) + "): " + *detail);
}

std::vector<ServerRow> parse_server_rows(const Json& items) {
    std::vector<ServerRow> rows;
    if (!items.is_array()) return rows;
    for (const auto& item : items) {
        const auto* name = text_at(item, "name");
        if (!name) continue;
        const auto* status = text_at(item, "status");
        rows.push_back({*name, status ? *status : std::string()});
    }
    return rows;
}

std::vector<ServerRef> find_server_by_name(const Json& items, std::string_view name) {
    std::vector<ServerRef> found;
    if (!items.is_array()) return found;
    for (const auto& item : items) {
        const auto* id = text_at(item, "id");
        const auto* item_name = text_at(item, "name");
        if (id && item_name && *item_name == name) found.push_back({*id, *item_name});
    }
    return found;
}

rt::awaitable<OpenStackSession> openstack_sign_in(const plans::ImageSource& source, std::string secret) {
    OpenStackSession session;
    session.tls_insecure = source.tls_insecure;
    nlohmann::json body = {
        {"auth",
         {{"identity",
           {{"application_credential",
             {{"id", std::string(trim_white_space(source.credential_id))}, {"secret", std::move(secret)}}},
            {"methods", nlohmann::json::array({"application_credential"})}}}}}};
    auto request = request_for(session, "POST", token_url(source.auth_url));
    request.headers.push_back({"Content-Type", "application/json"});
    request.body = body.dump();
    const http::Response answer =
        co_await send_checked(std::move(request), "Could not reach the identity service: ", "Signing in to OpenStack");
    auto token = plain_header(answer.headers, "X-Subject-Token");
    if (!token) throw AppError::sync("OpenStack returned no token.");
    session.token = std::move(*token);
    const Json reply = parse_json(answer.body);
    const Json catalog =
        reply.contains("/token/catalog"_json_pointer) ? reply.at("/token/catalog"_json_pointer) : Json();
    const std::string region(trim_white_space(source.region));
    auto compute = catalog_endpoint(catalog, "compute", region);
    if (!compute) throw AppError::sync("The OpenStack catalog has no compute (Nova) endpoint for this region.");
    auto image = catalog_endpoint(catalog, "image", region);
    if (!image) throw AppError::sync("The OpenStack catalog has no image (Glance) endpoint for this region.");
    session.compute_url = std::move(*compute);
    session.image_url = without_trailing(std::move(*image), "/v2");
    co_return session;
}

rt::awaitable<Json> openstack_get_json(const OpenStackSession& session, std::string url, std::string what) {
    auto request = request_for(session, "GET", std::move(url));
    const http::Response answer = co_await send_checked(std::move(request), what + " failed: ", what);
    co_return parse_json(answer.body);
}

rt::awaitable<std::vector<ServerRow>> list_openstack_servers(const OpenStackSession& session) {
    const Json reply =
        co_await openstack_get_json(session, session.compute_url + "/servers/detail", "Listing the instances");
    co_return parse_server_rows(reply.is_object() && reply.contains("servers") ? reply["servers"] : Json());
}

rt::awaitable<ImageSet> snapshot_openstack_instance(const OpenStackSession& session, std::string machine,
                                                    fs::path staging, std::int64_t run_start, ImageProgress progress,
                                                    std::function<bool()> cancelled, SnapshotTiming timing) {
    const std::string entry(trim_white_space(machine));
    std::string id, name;
    if (is_instance_id(entry)) {
        id = entry;
        const Json reply =
            co_await openstack_get_json(session, session.compute_url + "/servers/" + id, "Finding the instance");
        const auto* found =
            reply.contains("/server/name"_json_pointer) && reply.at("/server/name"_json_pointer).is_string()
                ? &reply.at("/server/name"_json_pointer).get_ref<const std::string&>()
                : nullptr;
        name = found ? *found : id;
    } else {
        name = entry;
        const Json reply = co_await openstack_get_json(
            session, session.compute_url + "/servers?name=" + name_query(name), "Finding the instance");
        auto matches =
            find_server_by_name(reply.is_object() && reply.contains("servers") ? reply["servers"] : Json(), name);
        if (matches.empty()) throw AppError::sync("No instance named " + name + " was found.");
        if (matches.size() > 1)
            throw AppError::sync(std::to_string(matches.size()) + " instances are named " + name +
                                 ". Use the instance ID instead.");
        id = matches.front().id;
    }
    const std::string stem = machine_safe_name(name);
    progress("Snapshot of " + name, 0, 0);

    nlohmann::json body = {{"createImage",
                            {{"metadata", {{"ambrel_data", "backup"}}},
                             {"name", "ambrel-data-" + stem + "-" + backup::dump_timestamp(run_start)}}}};
    auto request = request_for(session, "POST", session.compute_url + "/servers/" + id + "/action");
    request.headers.push_back({"Content-Type", "application/json"});
    request.headers.push_back({"OpenStack-API-Version", "compute 2.45"});
    request.headers.push_back({"X-OpenStack-Nova-API-Version", "2.45"});
    request.body = body.dump();
    const http::Response answer =
        co_await send_checked(std::move(request), "Taking a snapshot failed: ", "Taking a snapshot");
    std::string image_id;
    const Json reply = Json::parse(answer.body, nullptr, false);
    if (const auto* made = text_at(reply, "image_id")) {
        image_id = *made;
    } else if (auto location = plain_header(answer.headers, "Location")) {
        auto slash = location->rfind('/');
        image_id = slash == std::string::npos ? *location : location->substr(slash + 1);
    } else {
        throw AppError::sync("Nova did not say which image it made.");
    }

    std::optional<ImageSet> set;
    std::optional<AppError> failure;
    try {
        progress("Waiting for the snapshot of " + name, 0, 0);
        const auto deadline = std::chrono::steady_clock::now() + timing.deadline;
        Json image;
        for (;;) {
            image = co_await openstack_get_json(session, session.image_url + "/v2/images/" + image_id,
                                                "Reading the snapshot");
            const auto* status = text_at(image, "status");
            if (status && *status == "active") break;
            if (status && (*status == "killed" || *status == "deleted" || *status == "deactivated" ||
                           *status == "pending_delete"))
                throw AppError::sync("The snapshot failed in OpenStack (" + *status + ").");
            if (cancelled()) throw AppError::sync("Cancelled.");
            if (std::chrono::steady_clock::now() >= deadline)
                throw AppError::sync("The snapshot was not ready after 6 hours.");
            co_await pause_for(timing.poll_interval, cancelled);
        }
        set = co_await download_image(session, image_id, name, stem, image, staging, progress, cancelled);
    } catch (const AppError& e) {
        failure = e;
    } catch (const std::exception& e) {
        failure = AppError::sync(e.what());
    }
    co_await delete_image(session, image_id);
    if (failure) throw *failure;
    co_return std::move(*set);
}

}  // namespace av::sources

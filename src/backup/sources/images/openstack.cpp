/*
 * Signs in to an OpenStack cloud with an application credential, lists its instances, and backs
 * one up by having Nova make a temporary image, downloading that from Glance into a local folder
 * and deleting it again. openstack_sign_in must come first: the session it fills carries the token
 * and the two service endpoints that the later requests use. During a download the HTTP callbacks
 * feed a bounded channel through DownloadFeed while a writer thread empties it into the file, so a
 * slow disk pauses the transfer instead of filling memory. Failures meant for the user travel as
 * AppError.
 */
#include "backup/sources/images/openstack.hpp"

#include "backup/engines/markers.hpp"
#include "backup/plans/log_targets.hpp"
#include "backup/sources/images/app_failure.hpp"
#include "backup/sources/images/image_pipeline.hpp"
#include "backup/sources/images/qcow2_writer.hpp"
#include "base/encoding.hpp"
#include "base/logging.hpp"
#include "base/private_folder.hpp"
#include "base/sha256.hpp"
#include "base/text.hpp"
#include "platform/http/http.hpp"
#include "platform/http/status_text.hpp"
#include "platform/runtime/attempt.hpp"
#include "platform/runtime/beside.hpp"

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <algorithm>
#include <condition_variable>
#include <fstream>
#include <mutex>
#include <nlohmann/json.hpp>

namespace av::sources {
namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

// With the channel full, DownloadFeed holds one more piece and pauses the transfer, so this bounds
// how much of the image waits in memory for the disk.
constexpr std::size_t kChannelChunks = 16;
// The clean-up may not hold the run for long: a cloud that does not answer is reported instead.
constexpr std::chrono::seconds kDeleteLimit{60};

// Removes the suffix as often as it occurs: "a//" without "/" becomes "a". The check for an empty
// suffix is needed because a string always ends with the empty string, and the loop would never
// finish.
std::string without_trailing(std::string text, std::string_view suffix) {
    while (!suffix.empty() && text.ends_with(suffix)) text.resize(text.size() - suffix.size());
    return text;
}

// The string under `key`, or null when the value is no object, lacks the key or holds another type
// there. Callers rely on this to read the cloud's answers without checking their shape first. The
// pointer leads into `value`, so it is good only while that object lives unchanged.
const std::string* text_at(const Json& value, const char* key) {
    if (!value.is_object()) return nullptr;
    auto it = value.find(key);
    return it != value.end() && it->is_string() ? &it->get_ref<const std::string&>() : nullptr;
}

// A header value that may be used as it is: tabs and visible ASCII only.
std::optional<std::string> plain_header(const http::Headers& headers, std::string_view name) {
    auto value = http::find_header(headers, name);
    if (!value) return std::nullopt;
    // One bad character drops the whole value instead of being cut out: the session token read
    // this way goes into a header of later requests, where a line break would split it.
    for (unsigned char c : *value)
        if (c != '\t' && (c < 0x20 || c > 0x7e)) return std::nullopt;
    return value;
}

// The base of the requests made here. The limit is on a transfer that stalls, not on its total
// length, since a whole disk may take hours; a caller that needs an overall limit sets it
// afterwards, as delete_image does. During sign-in the token is still empty and its header is left
// out.
http::Request request_for(const OpenStackSession& session, std::string method, std::string url,
                          std::chrono::seconds stall_limit = kOpenStackStallLimit) {
    http::Request request;
    request.method = std::move(method);
    request.url = std::move(url);
    request.connect_timeout = 30s;
    request.low_speed_bytes = 1;
    request.low_speed_time = stall_limit;
    request.verify_tls = !session.tls_insecure;
    if (!session.token.empty()) request.headers.push_back({"X-Auth-Token", session.token});
    return request;
}

// Turns the JSON library's exception into an AppError, so that an unreadable answer reaches the
// user like the other failures.
Json parse_json(std::string_view body) {
    try {
        return Json::parse(body);
    } catch (const std::exception& e) {
        throw AppError::serialization(e.what());
    }
}

// An ID is 32 hex digits and 4 dashes, 36 characters in all. What passes here is looked up as an
// ID and never as a name.
bool is_instance_id(std::string_view text) {
    return text.size() == 36 &&
           std::all_of(text.begin(), text.end(), [](char c) { return c == '-' || hex_digit_value(c) >= 0; });
}

// "^" + the name with the pattern characters escaped + "$", percent-encoded.
std::string name_query(std::string_view name) {
    // Nova reads the name filter as a regular expression. Without the anchors "web" would also
    // bring "web2", and without the escapes the dot in "db.1" would match any character; "db.1"
    // becomes "^db\.1$" before it is encoded.
    std::string pattern = "^";
    for (char c : name) {
        if (std::string_view("\\.^$|?*+()[]{}").find(c) != std::string_view::npos) pattern += '\\';
        pattern += c;
    }
    pattern += '$';
    return percent_encode(pattern);
}

// Sleeps in slices of at most 250 ms because `cancelled` can only be polled and cannot wake a
// timer: 600 ms is slept as about 250, 250 and 100. A cancel merely ends the pause early without
// an exception, so the caller has to check for it again.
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

    // Called for each piece of the body; false ends the transfer. The bytes are copied first
    // because the view is the client's. A wait of 0 ms means the call never blocks on a full
    // channel.
    bool piece(std::string_view bytes) {
        std::string chunk(bytes);
        switch (channel_.offer(chunk, 0ms)) {
        case ChunkChannel::Offer::Taken: return true;
        case ChunkChannel::Offer::Gone: return false;
        case ChunkChannel::Offer::Full: break;
        }
        std::lock_guard lock(mutex_);
        // The piece counts as accepted although the channel has not got it yet. There is room for
        // one only, so this relies on the client asking pace() before it brings the next piece.
        held_ = std::move(chunk);
        return true;
    }
    // True lets the transfer go on. With a piece held, the callback is stored for the feeder,
    // which calls it after delivery, and false pauses the transfer until then.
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
        // The join may last until the writer has made room for the held piece. The check makes a
        // second call harmless, as when the destructor follows an explicit stop().
        if (feeder_.joinable()) feeder_.join();
    }

private:
    void feed() {
        std::unique_lock lock(mutex_);
        for (;;) {
            // In normal running the feeder waits for both the piece and the resume callback, so
            // that one round delivers the piece and wakes the transfer paused for it. Once
            // stopped, it no longer waits for a callback that may never come.
            wake_.wait(lock, [&] { return stopped_ || (held_ && resume_); });
            // Reached with nothing held only after stop(). If a piece was still held then, the
            // loop first delivers it and comes back here to end.
            if (!held_) return;
            std::string chunk = std::move(*held_);
            held_.reset();
            // Takes the callback out of the member, so that the next held piece waits for a
            // callback of its own instead of reusing this one.
            http::Resume resume = std::exchange(resume_, nullptr);
            // The send can block for as long as the disk is slow. With the mutex still locked,
            // piece() and pace() would block the HTTP client's thread just as long.
            lock.unlock();
            channel_.send(std::move(chunk));
            // Only after the send: resumed earlier, the transfer could put its next piece into the
            // channel ahead of this one and the image's bytes would be out of order.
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
    // Declared last because the constructor starts the thread at once, and it uses the mutex, the
    // condition and the other members, which must exist by then.
    std::thread feeder_;
};

// The stored image as downloaded; its length. Each chunk is shown to `tap` first.
std::uint64_t write_plain_file(const fs::path& path, ChunkChannel& chunks, const ChunkTap& tap) {
    std::ofstream out;
    // Makes a failed open, write or flush throw, so that the one handler below covers them all and
    // no result has to be checked line by line.
    out.exceptions(std::ios::failbit | std::ios::badbit);
    std::uint64_t written = 0;
    try {
        out.open(path, std::ios::binary | std::ios::trunc);
        // An empty result means that the channel is closed and drained, which is the normal end of
        // the stream.
        while (auto chunk = chunks.receive()) {
            tap(*chunk);
            out.write(chunk->data(), static_cast<std::streamsize>(chunk->size()));
            written += chunk->size();
        }
        // Flushed inside the try block, because an error while the stream's destructor writes the
        // last buffer would go unnoticed.
        out.flush();
    } catch (const std::exception&) {
        throw AppError::from_errno(errno);
    }
    return written;
}

// The image's checksum as the image service publishes it: its own hash (os_hash_algo and
// os_hash_value, SHA-512 by default) or else the older MD5 "checksum"; nothing when it has neither
// in a form known here.
struct PublishedChecksum {
    Digest::Algorithm algorithm;
    std::string name;  // as the cloud names it
    std::string hex;   // lower case
};

// Prefers the service's own hash and falls back to MD5 when that hash is missing, empty or of an
// algorithm not in the table. Algorithm and value are lowered, so "SHA512" with "AB12" gives
// "sha512" with "ab12", the form that fetch_image compares with its digest.
std::optional<PublishedChecksum> published_checksum(const Json& image) {
    static const std::pair<std::string_view, Digest::Algorithm> kAlgorithms[] = {
        {"sha512", Digest::Algorithm::Sha512},
        {"sha384", Digest::Algorithm::Sha384},
        {"sha256", Digest::Algorithm::Sha256},
        {"md5", Digest::Algorithm::Md5},
    };
    const auto* algo = text_at(image, "os_hash_algo");
    const auto* value = text_at(image, "os_hash_value");
    if (algo && value && !value->empty())
        for (const auto& [name, algorithm] : kAlgorithms)
            if (ascii_lower(*algo) == name) return PublishedChecksum{algorithm, std::string(name), ascii_lower(*value)};
    if (const auto* md5 = text_at(image, "checksum"); md5 && !md5->empty())
        return PublishedChecksum{Digest::Algorithm::Md5, "md5", ascii_lower(*md5)};
    return std::nullopt;
}

// Ends the download it runs beside once the run is cancelled, however long the cloud is silent.
rt::awaitable<void> cancel_watch(const std::function<bool()>& cancelled) {
    for (;;) {
        if (cancelled()) throw AppError::sync("Cancelled.");
        co_await rt::sleep_for(250ms);
    }
}

// Where and how the image comes from the image service.
struct DownloadSpec {
    const OpenStackSession& session;
    std::string image_id;
    std::uint64_t size = 0;
    std::string label;  // of the progress
    ImageProgress& progress;
    const std::function<bool()>& cancelled;
    std::chrono::seconds stall_limit;
};

// A transfer's own failure in the user's words; nothing when the transfer was stopped on purpose
// (the writer stopped taking pieces, which is the pipeline's to report).
std::optional<AppError> transfer_failure(const http::Error& e, std::chrono::seconds stall_limit) {
    if (e.kind() == http::ErrorKind::Timeout)
        return AppError::sync("Downloading the image failed: no data came for " + std::to_string(stall_limit.count()) +
                              " seconds.");
    if (e.kind() == http::ErrorKind::Aborted) return std::nullopt;
    return AppError::sync("Downloading the image failed: " + std::string(e.what()));
}

// The image's bytes into the writer's channel: exactly the announced size, a cancel or a stall
// ending the transfer at once. Throws AppError: the transfer's first failure, the cloud's error,
// or a download that stopped short.
rt::awaitable<void> read_download(const DownloadSpec& spec, ChunkChannel& channel) {
    auto request = request_for(spec.session, "GET", spec.session.image_url + "/v2/images/" + spec.image_id + "/file",
                               spec.stall_limit);
    int status = 0;
    std::string error_body;
    std::uint64_t received = 0;
    // The first reason wins. A callback that stores one and returns false makes the client fail as
    // well, and the handlers below must not replace the real cause with that consequence.
    std::optional<AppError> failure;
    auto last_report = std::chrono::steady_clock::now();
    // Destroyed before the channel closes: a piece it still holds is delivered first.
    std::optional<DownloadFeed> feed;
    request.on_headers = [&](int answered, const http::Headers&) {
        status = answered;
        // Only a success status creates the feed. For any other answer it stays empty, which is
        // how the body callback knows that the bytes are an error text and not part of the image.
        if (status >= 200 && status <= 299) feed.emplace(channel);
    };
    request.on_body = [&](std::string_view piece) {
        if (!feed) {
            // Keeps at most the first 64 KiB of an error answer for the message; the rest is read
            // and dropped.
            if (error_body.size() < 64 * 1024) error_body.append(piece.substr(0, 64 * 1024 - error_body.size()));
            return true;
        }
        if (spec.cancelled()) {
            failure = AppError::sync("Cancelled.");
            return false;
        }
        // More than the image holds is refused at once: an endless answer would fill the disk.
        if (piece.size() > spec.size - received) {
            failure = AppError::sync("The download sent more than the " + std::to_string(spec.size) +
                                     " bytes OpenStack announced for the image.");
            return false;
        }
        received += piece.size();
        // Reports at most about once every 900 ms, since pieces can arrive far more often than a
        // display needs.
        if (const auto now = std::chrono::steady_clock::now(); now - last_report >= 900ms) {
            last_report = now;
            spec.progress(spec.label, received, spec.size);
        }
        return feed->piece(piece);
    };
    // Before the feed exists, and for error answers, nothing can be held, so the transfer never
    // pauses.
    request.pace = [&](std::size_t, const http::Resume& resume) { return !feed || feed->pace(resume); };

    try {
        co_await run_beside(http::Client::shared().send(std::move(request)), cancel_watch(spec.cancelled));
    } catch (const AppError& e) {
        if (!failure) failure = e;
    } catch (const http::Error& e) {
        if (!failure) failure = transfer_failure(e, spec.stall_limit);
    }
    if (failure) throw *failure;
    // Checked before the length, so that a refused download shows the cloud's own message and not
    // "stopped after 0 bytes". Status 0 means that no headers came; such a case falls through to
    // the length check, which fails it because the size is above 0.
    if (status != 0 && (status < 200 || status > 299))
        throw openstack_error_text("Downloading the image", status, error_body);
    if (received < spec.size)
        throw AppError::sync("The download stopped after " + std::to_string(received) + " of " +
                             std::to_string(spec.size) + " bytes.");
}

// The plain file's failure is already the program's error; the qcow2 writer's is its own text.
AppError writer_failure(const std::exception& e) {
    if (const auto* own = dynamic_cast<const AppError*>(&e)) return *own;
    return AppError::sync("Packing the image failed: " + std::string(e.what()));
}

// The image downloaded into `file` (packed into qcow2 when raw) and checked against the checksum
// the image service published.
rt::awaitable<void> fetch_image(const DownloadSpec& spec, const fs::path& file, bool raw,
                                std::optional<PublishedChecksum> checksum) {
    std::optional<Digest> digest;
    if (checksum) digest.emplace(checksum->algorithm);
    // Runs on the writer's thread. The digest needs no lock because it is read below only after
    // the pipeline has ended, and with it the writer.
    const ChunkTap tap = [&digest](std::string_view chunk) {
        if (digest) digest->update(chunk);
    };
    ImagePipeline<std::string> pipeline;
    pipeline.capacity = kChannelChunks;
    // The byte count was checked as the pieces came; the file's length is read at the end.
    pipeline.write = [&](ChunkChannel& chunks) {
        return raw ? write_streamed_image(file, spec.size, chunks, tap) : write_plain_file(file, chunks, tap);
    };
    pipeline.read = [&spec](ChunkChannel& chunks) { return read_download(spec, chunks); };
    pipeline.writer_failed = writer_failure;
    co_await run_image_pipeline(pipeline);
    // The comparison comes last because the digest is complete only once the writer has seen the
    // whole stream. A mismatch throws, and download_image then removes the folder.
    if (checksum && digest->hex() != checksum->hex)
        throw AppError::sync("The downloaded image differs from the " + checksum->name +
                             " checksum OpenStack published for it; try again.");
}

// The size of the image to download; an instance booted from a volume has none.
std::uint64_t downloadable_size(const Json& image) {
    std::uint64_t size = 0;
    // A size that is missing, null, negative or not a whole number stays 0 and is refused below
    // along with a real 0.
    if (auto it = image.find("size"); it != image.end() && it->is_number_unsigned()) size = it->get<std::uint64_t>();
    if (size == 0 || image.contains("block_device_mapping"))
        throw AppError::sync(
            "This instance boots from a volume: Nova made a volume snapshot, not an image to download. Back up the "
            "volume with Cinder instead.");
    return size;
}

// The snapshot's image as a local set that the run copies like a folder: only a whole image that
// matches what the cloud published is kept, nothing of a failed download is left to be mistaken
// for one.
rt::awaitable<ImageSet> download_image(const OpenStackSession& session, const std::string& image_id,
                                       const std::string& name, const std::string& stem, const Json& image,
                                       const fs::path& staging, ImageProgress& progress,
                                       const std::function<bool()>& cancelled, const SnapshotTiming& timing) {
    const std::uint64_t size = downloadable_size(image);
    const auto* format_text = text_at(image, "disk_format");
    // An image that names no format is treated as raw, so it is packed into qcow2 like one that
    // says so.
    const std::string format = format_text ? *format_text : "raw";
    const bool raw = format == "raw";
    // A size the image cannot have is refused before anything is downloaded.
    if (raw) {
        try {
            Qcow2Writer::check_size(size);
        } catch (const TextError& e) {
            throw AppError::sync("Packing the image failed: " + e.text());
        }
    }
    const fs::path folder = staging / stem;
    // Raw images get the qcow2 extension because they are packed on the way: "raw" and "qcow2"
    // both give ".qcow2", while "vmdk" gives ".vmdk". The format is text from the cloud, so it
    // passes through safe_file_stem before it becomes part of a path.
    const std::string extension = format == "qcow2" || raw ? "qcow2" : format;
    const fs::path file = folder / (stem + "." + backup::safe_file_stem(extension));
    const DownloadSpec spec{session, image_id, size, "Downloading " + stem, progress, cancelled, timing.stall_limit};
    co_await rt::run_blocking([&folder] { make_empty_private_folder(folder); });
    const auto checksum = published_checksum(image);
    co_await rt::undone_on_failure(fetch_image(spec, file, raw, checksum),
                                   [&folder] { return rt::run_blocking([&folder] { remove_work_folder(folder); }); });

    co_await rt::run_blocking([&] { sha256_files(folder); });
    ImageSet set;
    set.location = ImageSet::Location::Local;
    set.path = folder.string();
    std::error_code ec;
    // The variant with an error code does not throw: a size that cannot be read becomes 0 in the
    // set and does not fail a download that has already been checked.
    const auto bytes = fs::file_size(file, ec);
    set.bytes = ec ? 0 : bytes;
    if (raw) set.notes.push_back(name + ": the raw snapshot was packed as compressed qcow2.");
    co_return set;
}

// Sends a request of a step: a failure to send it is `unsent` and the client's text, a failure
// while reading the answer its own text, a status outside 200-299 the cloud's error for `what`.
rt::awaitable<http::Response> send_checked(http::Request request, std::string unsent, std::string what) {
    http::Response answer;
    // Copied before the request is moved into the client, because the timeout message needs it
    // afterwards.
    const auto stall_limit = request.low_speed_time;
    try {
        answer = co_await http::Client::shared().send(std::move(request));
    } catch (const http::Error& e) {
        if (e.kind() == http::ErrorKind::Transfer) throw AppError::sync(e.what());
        if (e.kind() == http::ErrorKind::Timeout)
            throw AppError::sync(unsent + "no answer came for " + std::to_string(stall_limit.count()) + " seconds.");
        throw AppError::sync(unsent + e.what());
    }
    if (answer.status < 200 || answer.status > 299) throw openstack_error_text(what, answer.status, answer.body);
    co_return answer;
}

// Deletes the temporary image; `left` is the sentence for the user when it stays in the cloud.
rt::awaitable<void> delete_image(const OpenStackSession& session, const std::string& image_id,
                                 const std::string& image_name, const std::string& machine,
                                 std::optional<std::string>& left) {
    auto request = request_for(session, "DELETE", session.image_url + "/v2/images/" + image_id);
    request.timeout = kDeleteLimit;
    auto answer = co_await rt::attempt_text<std::exception>(http::Client::shared().send(std::move(request)));
    std::string cause;
    if (!answer) {
        log::target(plans::kImagesLog)
            ->warn("The temporary OpenStack image {} was not deleted: {}", image_id, answer.failure());
        cause = answer.failure();
    } else if (answer->status < 200 || answer->status > 299) {
        cause = http::status_text(answer->status);
        log::target(plans::kImagesLog)->warn("The temporary OpenStack image {} was not deleted ({})", image_id, cause);
    } else {
        co_return;
    }
    left = "The temporary OpenStack image " + image_name + " (ID " + image_id + ") could not be deleted (" + cause +
           "): a full disk copy of " + machine + " stays in the cloud until you delete it there.";
}

// Waits for the snapshot's image to become active, then downloads it.
rt::awaitable<ImageSet> wait_and_download(const OpenStackSession& session, const std::string& image_id,
                                          const std::string& name, const std::string& stem, const fs::path& staging,
                                          ImageProgress& progress, const std::function<bool()>& cancelled,
                                          const SnapshotTiming& timing) {
    progress("Waiting for the snapshot of " + name, 0, 0);
    const auto deadline = std::chrono::steady_clock::now() + timing.deadline;
    Json image;
    // Polls until the image is active. An unknown or missing status counts as not ready yet, and
    // only the four final states below end the wait as a failure.
    for (;;) {
        image = co_await openstack_get_json(session, session.image_url + "/v2/images/" + image_id,
                                            "Reading the snapshot", timing.stall_limit);
        const auto* status = text_at(image, "status");
        if (status && *status == "active") break;
        if (status &&
            (*status == "killed" || *status == "deleted" || *status == "deactivated" || *status == "pending_delete"))
            throw AppError::sync("The snapshot failed in OpenStack (" + *status + ").");
        // Cancel and deadline are checked after the status, so an image found active is still
        // taken when the deadline has just passed. pause_for returns early on a cancel, and the
        // cancel is then raised here after one more status request.
        if (cancelled()) throw AppError::sync("Cancelled.");
        if (std::chrono::steady_clock::now() >= deadline)
            throw AppError::sync("The snapshot was not ready after 6 hours.");
        co_await pause_for(timing.poll_interval, cancelled);
    }
    co_return co_await download_image(session, image_id, name, stem, image, staging, progress, cancelled, timing);
}

}  // namespace

// Accepts the address with or without the version and with trailing slashes: a path of
// "/identity/" gives "/identity/v3/auth/tokens", and so does "/identity/v3".
std::string token_url(std::string_view auth_url) {
    std::string url = without_trailing(std::string(trim_white_space(auth_url)), "/");
    return url.ends_with("/v3") ? url + "/auth/tokens" : url + "/v3/auth/tokens";
}

// Returns the first public endpoint of the service type whose region matches by ID or by name; an
// empty region accepts the first public one. The address comes back without trailing slashes, so
// that paths can be appended directly.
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
            // A matching endpoint without an address ends the search in this entry only; a later
            // catalog entry of the same type may still supply one.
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
        // OpenStack usually wraps its error in an object named after the kind, so {"badRequest":
        // {"message": "x"}} yields "x". With several such objects the first in key order wins; a
        // message at the top level is used only when there is none.
        for (const auto& [key, value] : parsed.items())
            if (value.is_object() && value.contains("message") && value["message"].is_string()) {
                detail = value["message"].get<std::string>();
                break;
            }
        if (!detail && parsed.contains("message") && parsed["message"].is_string())
            detail = parsed["message"].get<std::string>();
    }
    if (!detail) {
        // For a body that is no JSON or has no message, the first 200 characters stand in. Invalid
        // bytes are replaced first and the cut is counted in whole characters, so it cannot split
        // one.
        const std::string text = lossy_utf8(body);
        std::size_t pos = 0;
        for (int chars = 0; chars < 200 && pos < text.size(); ++chars) pos += utf8_at(text, pos).second;
        detail = text.substr(0, pos);
    }
    // An answer without a body (a redirect that is not followed) says no more than its status.
    const std::string said = std::string(what) + " failed (" + http::status_text(status) + ")";
    if (trim_white_space(*detail).empty()) return AppError::sync(said + ".");
    return AppError::sync(said + ": " + *detail);
}

// Entries without a name are dropped, while a missing status becomes an empty text. Anything but
// an array gives an empty list.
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

// Compares the name exactly, whatever the cloud's own filter let through. It returns all matches
// rather than the first, so that the caller can refuse a name that several instances share.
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
    // The identity service delivers the token in this header and not in the body, which only
    // supplies the catalog.
    auto token = plain_header(answer.headers, "X-Subject-Token");
    if (!token) throw AppError::sync("OpenStack returned no token.");
    session.token = std::move(*token);
    const Json reply = parse_json(answer.body);
    // A reply without a catalog becomes a null value, for which catalog_endpoint finds nothing, so
    // the user gets the message about the missing endpoint.
    const Json catalog =
        reply.contains("/token/catalog"_json_pointer) ? reply.at("/token/catalog"_json_pointer) : Json();
    const std::string region(trim_white_space(source.region));
    auto compute = catalog_endpoint(catalog, "compute", region);
    if (!compute) throw AppError::sync("The OpenStack catalog has no compute (Nova) endpoint for this region.");
    auto image = catalog_endpoint(catalog, "image", region);
    if (!image) throw AppError::sync("The OpenStack catalog has no image (Glance) endpoint for this region.");
    session.compute_url = std::move(*compute);
    // Some catalogs list the image service with its version. The requests here append
    // "/v2/images/" themselves, so a "/v2" left in place would appear twice.
    session.image_url = without_trailing(std::move(*image), "/v2");
    co_return session;
}

// `what` names the step in both kinds of failure: "Finding the instance" becomes "Finding the
// instance failed: no answer came for ..." when the cloud is silent, and it begins the text for an
// error status as well.
rt::awaitable<Json> openstack_get_json(const OpenStackSession& session, std::string url, std::string what,
                                       std::chrono::seconds stall_limit) {
    auto request = request_for(session, "GET", std::move(url), stall_limit);
    const http::Response answer = co_await send_checked(std::move(request), what + " failed: ", what);
    co_return parse_json(answer.body);
}

rt::awaitable<std::vector<ServerRow>> list_openstack_servers(const OpenStackSession& session) {
    const Json reply =
        co_await openstack_get_json(session, session.compute_url + "/servers/detail", "Listing the instances");
    co_return parse_server_rows(reply.is_object() && reply.contains("servers") ? reply["servers"] : Json());
}

// Finds the instance, asks Nova for an image of it, then waits, downloads and deletes that image.
// The session is held by reference and must outlive the call; the other arguments are copies that
// live in the coroutine across its suspensions.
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
        // The name serves the messages and the file names only, so when the answer has none the ID
        // takes its place and the backup goes on.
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

    const std::string image_name = "ambrel-data-" + stem + "-" + backup::run_stamp(run_start);
    nlohmann::json body = {{"createImage", {{"metadata", {{"ambrel_data", "backup"}}}, {"name", image_name}}}};
    auto request = request_for(session, "POST", session.compute_url + "/servers/" + id + "/action", timing.stall_limit);
    request.headers.push_back({"Content-Type", "application/json"});
    // From compute version 2.45 on, Nova returns the new image's ID in the body. The next header
    // is the older spelling of the same request, and a cloud that honours neither answers with a
    // Location header, which is read below.
    request.headers.push_back({"OpenStack-API-Version", "compute 2.45"});
    request.headers.push_back({"X-OpenStack-Nova-API-Version", "2.45"});
    request.body = body.dump();
    const http::Response answer =
        co_await send_checked(std::move(request), "Taking a snapshot failed: ", "Taking a snapshot");
    std::string image_id;
    // Parsed without exceptions, unlike in parse_json: an empty body is a normal answer from an
    // older Nova, and text_at then finds nothing, which leads on to the header.
    const Json reply = Json::parse(answer.body, nullptr, false);
    if (const auto* made = text_at(reply, "image_id")) {
        image_id = *made;
    } else if (auto location = plain_header(answer.headers, "Location")) {
        auto slash = location->rfind('/');
        // The ID is the last part of the address: ".../images/abc" gives "abc". A value without a
        // slash is taken whole.
        image_id = slash == std::string::npos ? *location : location->substr(slash + 1);
    } else {
        throw AppError::sync("Nova did not say which image it made.");
    }

    // The temporary image goes whatever happened: it is a whole disk in the cloud's storage.
    std::optional<std::string> left;
    // The outcome is kept as a value instead of being thrown at once, because the clean-up's
    // sentence in `left` is known only afterwards and has to be joined to a failure as well as to
    // a success.
    auto made = co_await rt::attempt<AppError>(rt::cleaned_up(
        with_app_failure(wait_and_download(session, image_id, name, stem, staging, progress, cancelled, timing),
                         "The image could not be made."),
        [&] { return delete_image(session, image_id, image_name, name, left); }));
    if (!made) {
        // Keeps the failure's kind and appends the sentence about the image left behind, so that
        // neither message hides the other.
        if (left) throw AppError(made.failure().kind(), made.failure().detail() + " " + *left);
        throw made.failure();
    }
    // The download itself succeeded, so an image that could not be deleted makes the run end with
    // a warning and not as a failure.
    if (left) made->warnings.push_back(std::move(*left));
    co_return std::move(*made);
}

}  // namespace av::sources

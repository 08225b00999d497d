/*
 * Finds and fetches an update: check_for_update turns the configured endpoints into one manifest,
 * release_from_manifest picks a newer release for the target out of it, and download_release
 * brings that release's package to disk. Both network steps build their requests through
 * feed_request, so they share its proxy, redirect and HTTPS settings. The signature's trusted
 * comment is compared with the release before any package byte is requested, and the digest is
 * verified after the last one. Only then does the open file pass to the caller inside a
 * PendingUpdate. Most failures travel as exceptions, while an empty optional means there is
 * nothing newer.
 */
#include "update/feed.hpp"

#include "base/encoding.hpp"
#include "base/error.hpp"
#include "base/logging.hpp"
#include "platform/http/http.hpp"
#include "platform/runtime/attempt.hpp"
#include "update/minisign.hpp"
#include "update/state.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <charconv>
#include <random>
#include <vector>

namespace av::update {
namespace {

// The search resumes behind the inserted text, so a value that itself contains `from` is not
// expanded again. `from` must not be empty, since an empty search text matches at every position
// and the loop would not end.
std::string replace_all(std::string text, std::string_view from, std::string_view to) {
    for (auto at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size()))
        text.replace(at, from.size(), to);
    return text;
}

// Each placeholder is replaced both in its plain and in its percent-encoded spelling, as an
// address that went through a URL parser may carry "%7B%7Btarget%7D%7D" instead of "{{target}}".
// With version 1.2.0, "/{{arch}}/{{current_version}}" becomes "/x86_64/1.2.0". Values go in as
// they are, without encoding.
std::string endpoint_url(std::string url, std::string_view version, std::string_view target) {
    for (auto [name, value] : {std::pair<std::string_view, std::string_view>{"current_version", version},
                               {"target", target},
                               {"arch", "x86_64"}}) {
        url = replace_all(std::move(url), "{{" + std::string(name) + "}}", value);
        url = replace_all(std::move(url), "%7B%7B" + std::string(name) + "%7D%7D", value);
    }
    return url;
}

// Common to the manifest and the package request; the callers add what differs, a body limit for
// the first and the streaming handlers for the second.
http::Request feed_request(const UpdaterConfig& config, std::string url, std::string accept) {
    http::Request request;
    request.url = std::move(url);
    request.headers = {{"Accept", std::move(accept)}, {"User-Agent", "ambervault-updater/" + config.current_version}};
    request.proxy = http::Proxy::Environment;
    request.max_redirects = 5;
    request.https_only = true;
    request.extra_ca_file = config.extra_ca_file;
    return request;
}

// The package's file name: the last segment of its URL's path, decoded.
std::string package_file_name(std::string_view url) {
    // The query and fragment go first, because a slash inside them would otherwise be taken for
    // the last path separator: "/v1/App%20One.AppImage?from=a/b" gives "App One.AppImage".
    url = url.substr(0, url.find_first_of("?#"));
    return percent_decode(url.substr(url.rfind('/') + 1));
}

// The signature must name this very package and version in its trusted comment, which the key
// covers: the manifest's own version and URL are not signed, so an older signed package cannot
// be offered as a newer version, nor one target's package as another's.
void check_signed_release(const MinisignSignature& signature, const Release& release) {
    auto version = trusted_comment_field(signature.trusted_comment, "version");
    if (version) {
        while (version->starts_with('v')) version->erase(0, 1);
    }
    // The versions are compared as text, not by semantic order. Leading "v" letters were stripped
    // from both sides, here and in release_from_manifest, so a signed "v1.2.3" matches a release
    // 1.2.3.
    if (!version || *version != release.version)
        throw SignatureError("The update signature does not name version " + release.version + " of the package.");
    auto file = trusted_comment_field(signature.trusted_comment, "file");
    auto expected = package_file_name(release.url);
    if (!file || *file != expected)
        throw SignatureError("The update signature does not name the package file " + expected + ".");
}

void write_all(int fd, std::string_view bytes) {
    while (!bytes.empty()) {
        auto n = ::write(fd, bytes.data(), bytes.size());
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) throw AppError::from_errno(errno);
        // write may take fewer bytes than it was given; the loop goes on with the rest.
        bytes.remove_prefix(std::size_t(n));
    }
}

}  // namespace

UniqueFd open_unnamed_file(const std::filesystem::path& folder) {
    UniqueFd fd(::open(folder.c_str(), O_TMPFILE | O_RDWR | O_CLOEXEC, 0600));
    // These three errors are how open reports that the file system or kernel has no O_TMPFILE;
    // they lead to the named fallback below. Other errors, such as a missing folder or no
    // permission, would hit a named file too and are thrown at once.
    if (fd || (errno != EOPNOTSUPP && errno != EISDIR && errno != EINVAL)) {
        if (!fd) throw AppError::from_errno(errno);
        return fd;
    }
    // No unnamed files on this file system: a named one, gone from the folder at once.
    std::random_device random;
    // O_EXCL refuses a name that already exists, so a clash costs one attempt and a new random
    // name is tried, up to 16 times. After the unlink the open descriptor alone keeps the file
    // alive.
    for (int attempt = 0; attempt < 16; ++attempt) {
        auto path = folder / (".ambervault-update-" + std::to_string(random()));
        fd = UniqueFd(::open(path.c_str(), O_CREAT | O_EXCL | O_RDWR | O_CLOEXEC, 0600));
        if (fd) {
            ::unlink(path.c_str());
            return fd;
        }
        if (errno != EEXIST) break;
    }
    throw AppError::from_errno(errno);
}

// The version is judged before the package entry is looked at, so a manifest with nothing newer
// gives an empty result even when it lacks this target, a URL or a signature. For a running 1.4.0,
// "v1.4.0" is cleaned to "1.4.0", compares equal and ends there.
std::optional<Release> release_from_manifest(const Json& manifest, std::string_view running,
                                             const std::string& target) {
    if (!manifest.is_object()) throw std::runtime_error("The update manifest is not a JSON object.");
    // A missing key and a null value both count as absent; a value of another type is an error
    // rather than being ignored.
    auto text_of = [&](const Json& object, const char* key) -> std::optional<std::string> {
        auto it = object.find(key);
        if (it == object.end() || it->is_null()) return std::nullopt;
        if (!it->is_string())
            throw std::runtime_error(std::string("The update manifest's \"") + key + "\" is not text.");
        return it->get<std::string>();
    };
    auto version = text_of(manifest, "version");
    if (!version) version = text_of(manifest, "name");
    if (!version) throw std::runtime_error("The update manifest names no version.");
    std::string clean = *version;
    while (clean.starts_with('v')) clean.erase(0, 1);
    try {
        if (compare_versions(clean, running) <= 0) return std::nullopt;
    } catch (const std::invalid_argument&) {
        throw std::runtime_error("The update manifest's version " + *version + " is not a semantic version.");
    }
    Release release{clean, text_of(manifest, "notes"), {}, {}};
    // Two layouts are accepted: with "platforms", the URL and signature come from the target's
    // entry; without it, or when it is null, they come from the top level of the manifest.
    const Json* entry = &manifest;
    if (auto platforms = manifest.find("platforms"); platforms != manifest.end() && !platforms->is_null()) {
        if (!platforms->is_object()) throw std::runtime_error("The update manifest's platforms are not an object.");
        auto it = platforms->find(target);
        // A type of its own, so that check_and_download can report "up to date" here instead of a
        // failed check.
        if (it == platforms->end()) throw NoPackageForTarget(target);
        if (!it->is_object())
            throw std::runtime_error("The update manifest's entry for " + target + " is not an object.");
        entry = &*it;
    }
    auto url = text_of(*entry, "url");
    auto signature = text_of(*entry, "signature");
    if (!url) throw std::runtime_error("The update manifest names no package URL.");
    if (!signature) throw std::runtime_error("The update manifest has no signature for the package.");
    if (!url->starts_with("https://")) throw std::runtime_error("The update package address must use https.");
    release.url = *url;
    release.signature = *signature;
    return release;
}

// The first endpoint that answers with a JSON object decides. If release_from_manifest then
// rejects that manifest, the exception goes to the caller and the remaining endpoints are not
// asked.
rt::awaitable<std::optional<Release>> check_for_update(const UpdaterConfig& config, std::string target) {
    std::optional<std::string> last_error;
    std::optional<Json> manifest;
    for (const auto& endpoint : config.endpoints) {
        auto url = endpoint_url(endpoint, config.current_version, target);
        if (!url.starts_with("https://")) {
            last_error = "The update feed address must use https.";
            update_log()->error("failed to check for updates: {}", *last_error);
            continue;
        }
        auto request = feed_request(config, url, "application/json");
        request.max_body_bytes = kManifestLimit;
        auto sent = co_await rt::attempt_text<http::Error>(http::Client::shared().send(std::move(request)));
        if (!sent) {
            last_error = "Could not reach the update server: " + sent.failure();
            update_log()->error("failed to check for updates: {}", sent.failure());
            continue;
        }
        auto& response = *sent;
        // Must stand before the range test, which would let 204 through to the JSON parser with no
        // body to parse.
        if (response.status == 204) co_return std::nullopt;
        if (response.status < 200 || response.status > 299) {
            update_log()->error("update endpoint did not respond with a successful status code");
            continue;
        }
        std::string error;
        auto value = json::try_parse_strict(response.body, &error);
        if (!value || !value->is_object()) {
            // The parser leaves no message when the text is valid JSON of the wrong kind, such as
            // an array.
            if (value) error = "not a JSON object";
            last_error = "The update server's answer is not an update manifest: " + error;
            update_log()->error("failed to deserialize update response: {}", error);
            continue;
        }
        manifest = std::move(value);
        break;
    }
    if (!manifest) throw std::runtime_error(last_error.value_or("The update server offered no valid release."));
    co_return release_from_manifest(*manifest, config.current_version, target);
}

// `config` and `folder` are held by reference across the suspensions, so both must outlive the
// coroutine; `release` and `progress` are its own copies.
rt::awaitable<PendingUpdate> download_release(const UpdaterConfig& config, Release release,
                                              const std::filesystem::path& folder, DownloadProgress progress) {
    // Checked first, so a package that could never be installed is not downloaded for nothing.
    auto key = parse_minisign_public_key(config.pubkey);
    auto signature = parse_minisign_signature(release.signature, key);
    check_signed_release(signature, release);

    // Shared between this coroutine and the request's handlers, so the file and the digest live as
    // long as any of them still holds the pointer.
    struct Receiving {
        UniqueFd file;
        MinisignDigest digest;
        std::uint64_t size = 0;
        std::optional<std::uint64_t> total;
    };
    auto receiving = std::make_shared<Receiving>();
    receiving->file = co_await rt::run_blocking([&folder] { return open_unnamed_file(folder); });
    auto request = feed_request(config, release.url, "application/octet-stream");
    request.on_headers = [receiving](int, const http::Headers& headers) {
        if (auto length = http::find_header(headers, "Content-Length")) {
            // The length counts only when the whole header is one number that fits 64 bits. With
            // "12a" or an overflowing value `total` stays empty, and progress is reported without
            // a final size.
            std::uint64_t value = 0;
            auto [end, ec] = std::from_chars(length->data(), length->data() + length->size(), value);
            if (ec == std::errc() && end == length->data() + length->size()) receiving->total = value;
        }
    };
    // The package goes to disk as it arrives, its digest taken on the way: it is never whole in memory.
    request.on_body = [receiving, progress](std::string_view piece) {
        // The same bytes go to the file and into the digest in arrival order, so the digest
        // describes exactly what was written; `size` grows after the write and later tells the
        // installer how much to copy.
        write_all(receiving->file.get(), piece);
        receiving->digest.update(piece);
        receiving->size += piece.size();
        if (progress) progress(receiving->size, receiving->total);
        return true;
    };
    http::Response response;
    try {
        response = co_await http::Client::shared().send(std::move(request));
    } catch (const http::Error& e) {
        throw std::runtime_error(std::string("Could not download the update: ") + e.what());
    }
    // Tested before the digest, so that an error page is reported by its status and not as a bad
    // signature.
    if (response.status < 200 || response.status > 299)
        throw std::runtime_error("Could not download the update: the server answered with status " +
                                 std::to_string(response.status) + ".");
    // Has to precede the hand-over: whoever receives a PendingUpdate installs it without verifying
    // it again.
    receiving->digest.verify(signature, key);
    co_return PendingUpdate{std::move(release), std::move(receiving->file), receiving->size};
}

}  // namespace av::update

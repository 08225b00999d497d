/*
 * Finds the collector program for a server, builds the one-line installers, and reads what an
 * installer or program prints. collector_program tries the local folders, then fetches the
 * checksum list, then compares the cached copy with it, and downloads only when that copy does not
 * match. The URLs all start from release_base_url, so programs, scripts and checksums come from
 * one release folder. The two output readers share last_object_line but differ in strictness: a
 * bad install report throws, a missing version is just an empty result.
 */
#include "agent/install.hpp"

#include "base/error.hpp"
#include "base/error_chain.hpp"
#include "base/json_fields.hpp"
#include "base/sha256.hpp"
#include "base/temp_file.hpp"
#include "base/text.hpp"
#include "platform/http/http.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <cerrno>

#include <algorithm>
#include <limits>
#include <variant>

namespace av {

// Maps the JSON line of an installer onto InstallReport for record_from_json. read_install_report
// replaces a decode failure with its own message, so field errors do not reach the user.
template <>
struct JsonRecord<agent::InstallReport> {
    static constexpr std::string_view expected = "an install report";
    static constexpr auto fields = std::tuple{
        field::required("version", &agent::InstallReport::version),
        field::required("collector_id", &agent::InstallReport::collector_id),
        field::required("fingerprint", &agent::InstallReport::fingerprint),
        field::required("port", &agent::InstallReport::port),
        field::defaulted("notes", &agent::InstallReport::notes),
    };
};

namespace agent {
namespace fs = std::filesystem;
namespace {

constexpr std::string_view kFeedSuffix = "latest.json";

// What stands before "latest.json" in an https feed URL.
std::optional<std::string> feed_prefix(std::string_view feed_url) {
    // The suffix is cut before the scheme is tested, and both comparisons are case-sensitive. A
    // feed in folder "a/" thus yields a prefix ending in "a/", to which release_base_url adds
    // "latest/".
    std::string_view url = trim_white_space(feed_url);
    if (!url.ends_with(kFeedSuffix)) return std::nullopt;
    url.remove_suffix(kFeedSuffix.size());
    if (!url.starts_with("https://")) return std::nullopt;
    return std::string(url);
}

bool is_hex_fingerprint(std::string_view text) {
    return text.size() == 64 && std::all_of(text.begin(), text.end(), [](char c) {
               return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
           });
}

// The whole file; nothing when there is no regular file there, or one larger than `limit`.
// Throws AppError (IoError).
std::optional<std::string> read_regular_file(const fs::path& path,
                                             std::uint64_t limit = std::numeric_limits<std::uint64_t>::max()) {
    struct stat info {};
    // Testing the type before opening matters because opening a FIFO for reading would block until
    // a writer appears. A failing stat counts as no file, while a regular file that cannot be
    // opened or read throws.
    if (::stat(path.c_str(), &info) != 0 || !S_ISREG(info.st_mode)) return std::nullopt;
    if (static_cast<std::uint64_t>(info.st_size) > limit) return std::nullopt;
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY);
    if (fd < 0) throw AppError::from_errno(errno);
    std::string bytes;
    char buffer[1 << 16];
    for (;;) {
        auto got = ::read(fd, buffer, sizeof buffer);
        if (got < 0 && errno == EINTR) continue;
        if (got < 0) {
            // close may overwrite errno, so the reason for the failed read is saved first.
            int error = errno;
            ::close(fd);
            throw AppError::from_errno(error);
        }
        if (got == 0) break;
        bytes.append(buffer, static_cast<std::size_t>(got));
    }
    ::close(fd);
    return bytes;
}

// The body of a GET, or the text of what went wrong.
rt::awaitable<std::variant<std::string, std::string>> download_bytes(const ProgramSources& sources, std::string url,
                                                                     std::uint64_t limit) {
    // Both alternatives of the result are strings, so only the index tells them apart: 0 is the
    // body, 1 the failure text. Callers must test index() before taking either.
    http::Request request;
    request.url = std::move(url);
    request.max_body_bytes = limit;
    request.proxy = http::Proxy::Environment;
    request.https_only = true;
    request.max_redirects = 5;
    request.connect_timeout = sources.connect_limit;
    request.timeout = sources.request_limit;
    request.extra_ca_file = sources.extra_ca_file;
    std::string failure;
    try {
        auto response = co_await http::Client::shared().send(std::move(request));
        // An HTTP error still arrives as a normal response with a body. Without this test, a 404
        // page would be parsed as a checksum list or hashed as a program.
        if (response.status < 400 || response.status > 599)
            co_return std::variant<std::string, std::string>(std::in_place_index<0>, std::move(response.body));
        failure = "the server answered HTTP " + std::to_string(response.status);
    } catch (const http::Error& e) {
        failure = error_chain_text(e);
    }
    co_return std::variant<std::string, std::string>(std::in_place_index<1>, std::move(failure));
}

}  // namespace

std::optional<std::string> release_base_url(std::string_view feed_url) {
    auto prefix = feed_prefix(feed_url);
    if (!prefix) return std::nullopt;
    return *prefix + "latest/";
}

std::optional<plans::CollectorOs> installer_lines(std::string_view feed_url) {
    auto base = release_base_url(feed_url);
    if (!base) return std::nullopt;
    // Each line keeps the script in a new folder and runs it only once it matches the published
    // checksum: a cut-off or altered download never reaches a root shell.
    plans::CollectorOs lines;
    // The && chain stops at the first failing step, and curl's -f turns an HTTP error into such a
    // failure instead of saving the error page. --ignore-missing is needed because the list also
    // names files that were not downloaded here; sha256sum still fails when it could verify no
    // file at all.
    lines.linux_line = "cd \"$(mktemp -d)\" && curl -fsSLO " + *base + "install-collector.sh && curl -fsSLO " + *base +
                       "collector-SHA256SUMS && sha256sum --ignore-missing -c collector-SHA256SUMS && sudo sh "
                       "install-collector.sh";
    // -ErrorAction Stop ends the line when a download fails. PowerShell's -eq ignores case, so the
    // upper-case result of Get-FileHash matches a lower-case list entry.
    lines.windows_line =
        "powershell -ExecutionPolicy Bypass -Command \"cd (New-Item -ItemType Directory (Join-Path "
        "([IO.Path]::GetTempPath()) ([guid]::NewGuid()))); irm " +
        *base + "install-collector.ps1 -OutFile install-collector.ps1 -ErrorAction Stop; irm " + *base +
        "collector-SHA256SUMS -OutFile collector-SHA256SUMS -ErrorAction Stop; if ((Get-FileHash "
        "install-collector.ps1 -Algorithm SHA256).Hash -eq (Select-String -Path collector-SHA256SUMS -Pattern "
        "'^([0-9A-Fa-f]{64})\\s+\\*?install-collector\\.ps1\\s*\\z').Matches[0].Groups[1].Value) { "
        ".\\install-collector.ps1 } else { throw 'install-collector.ps1 differs from its published checksum' }\"";
    return lines;
}

std::string collector_arch(std::string_view machine_word) {
    std::string_view word = trim_white_space(machine_word);
    if (word == "x86_64" || word == "amd64") return "x86_64";
    // A 64-bit ARM kernel reports armv8l to 32-bit processes, so that word also selects the
    // aarch64 program.
    if (word == "aarch64" || word == "arm64" || word == "armv8l") return "aarch64";
    throw AppError::sync("The collector is made for x86_64 and ARM64 Linux servers; this server is " +
                         std::string(word) + ".");
}

std::string collector_program_name(std::string_view arch) { return "ambrel-data-collector-linux-" + std::string(arch); }

std::optional<std::string> published_checksum(std::string_view list, std::string_view file_name) {
    const std::string text = lossy_utf8(list);
    for (auto line : split_lines(text)) {
        auto words = split_ascii_words(line, 2);
        if (words.size() < 2) continue;
        // sha256sum marks binary mode with a star before the name, so "<hash> *file" and "<hash>
        // file" must find the same entry. The first matching line wins.
        std::string_view name = words[1];
        while (name.starts_with('*')) name.remove_prefix(1);
        // Lower case matches the form of sha256_hex, which callers compare with directly. A
        // malformed hash is not rejected here; it simply equals no digest, so the program is
        // refused later.
        if (name == file_name) return ascii_lower(words[0]);
    }
    return std::nullopt;
}

namespace {

// The last line of an installer's output that starts with "{" (after white space), as JSON;
// nothing when there is none or it is not JSON. Earlier lines are never tried.
std::optional<Json> last_object_line(std::string_view output) {
    const std::string text = lossy_utf8(output);
    const auto lines = split_lines(text);
    // Searching from the end skips closing messages after the report: for a "{" line followed by
    // "Done.", the "{" line is taken.
    for (auto line = lines.rbegin(); line != lines.rend(); ++line) {
        auto trimmed = trim_white_space(*line);
        if (trimmed.starts_with('{')) return json::try_parse_strict(trimmed);
    }
    return std::nullopt;
}

}  // namespace

InstallReport read_install_report(std::string_view output) {
    // One error serves three cases, no JSON line, a line of the wrong shape and an unusable
    // fingerprint, since for the user the outcome is the same.
    const auto no_report = [] {
        return AppError::sync("The collector was installed, but did not report its certificate.");
    };
    auto json = last_object_line(output);
    if (!json) throw no_report();
    InstallReport report;
    try {
        report = record_from_json<InstallReport>(*json);
    } catch (const DecodeFailure&) {
        throw no_report();
    }
    // The fingerprint becomes the pin of every later connection: anything else would store a
    // link that can never connect.
    if (!is_hex_fingerprint(report.fingerprint)) throw no_report();
    return report;
}

// Looks at nothing but "version", so other fields may be absent or change. A version that is not a
// string counts as none.
std::optional<std::string> read_program_version(std::string_view output) {
    auto json = last_object_line(output);
    if (!json || !json->is_object()) return std::nullopt;
    auto it = json->find("version");
    if (it == json->end() || !it->is_string()) return std::nullopt;
    return it->get<std::string>();
}

// Both parameters are taken by value because the coroutine suspends: its frame then owns them, and
// the references captured by the lambdas below stay valid across each co_await.
rt::awaitable<std::string> collector_program(ProgramSources sources, std::string arch) {
    const std::string name = collector_program_name(arch);
    // The first folder holding a regular file of this name wins. A missing file moves on to the
    // next folder, but a read error is not caught here.
    for (const auto& folder : sources.local_folders) {
        const fs::path path = folder / name;
        auto local = co_await rt::run_blocking([&path] { return read_regular_file(path); });
        if (local) co_return std::move(*local);
    }
    if (!sources.release_base)
        throw AppError::sync(
            "This copy of Ambervault has no release link to download the collector from. Install it "
            "on the server with the one-line installer, then pair with the code it shows.");
    // File names are appended directly, so the base must end with a slash, as the result of
    // release_base_url does.
    const std::string base = *sources.release_base;
    const auto failed = [&base](const std::string& cause) {
        return AppError::sync("Downloading the collector from " + base + " failed: " + cause +
                              ". This computer needs to reach the Ambervault release site; or install the collector on "
                              "the server with the one-line installer.");
    };

    // The list is fetched even when a cached program exists, because only the published hash can
    // tell whether that copy is current.
    auto list = co_await download_bytes(sources, base + "collector-SHA256SUMS", sources.list_limit);
    if (list.index() == 1) throw failed(std::get<1>(list));
    auto hash = published_checksum(std::get<0>(list), name);
    if (!hash) throw failed(name + " is not in the published checksums");

    const fs::path cache = sources.cache_folder / name;
    const std::uint64_t limit = sources.program_limit;
    // An unreadable or oversized cache file is treated like a missing one, so a damaged cache
    // costs a download and not the installation.
    auto cached = co_await rt::run_blocking([&cache, &limit]() -> std::optional<std::string> {
        try {
            return read_regular_file(cache, limit);
        } catch (const AppError&) {
            return std::nullopt;
        }
    });
    // A program cached from an earlier release has a different hash, fails here and is downloaded
    // anew.
    if (cached && sha256_hex(*cached) == *hash) co_return std::move(*cached);

    auto program = co_await download_bytes(sources, base + name, sources.program_limit);
    if (program.index() == 1) throw failed(std::get<1>(program));
    std::string bytes = std::move(std::get<0>(program));
    if (sha256_hex(bytes) != *hash)
        throw AppError::sync(
            "The downloaded collector is damaged (its checksum differs from the published one); try again.");
    // This runs only after the checksum matched, so a damaged download is never handed to the
    // cache.
    co_await rt::run_blocking([&cache, &bytes] {
        try {
            create_temp_file_beside(cache, bytes);
        } catch (const AppError&) {
            // Only the next install gets slower.
        }
    });
    co_return bytes;
}

}  // namespace agent
}  // namespace av

// Putting the collector onto a server: which program a server needs, where that program comes from
// (a local folder as it is; the cache and the release feed only when they match the published
// checksum), what its installer reports, and the one-line installers a user can run by hand.
#pragma once
#include "backup/plans/collector_views.hpp"
#include "platform/runtime/runtime.hpp"

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace av::agent {

// The release folder under a feed URL ".../latest.json": "...latest/". Nothing unless the URL,
// trimmed, ends so and begins with "https://".
std::optional<std::string> release_base_url(std::string_view feed_url);

// Shell and PowerShell lines that download the installer script and the checksum list, check the
// script against it and only then run it; nothing without a release base.
std::optional<plans::CollectorOs> installer_lines(std::string_view feed_url);

// "x86_64" or "aarch64" for a machine word of `uname -m`; AppError (Sync) for any other.
std::string collector_arch(std::string_view machine_word);
// "ambrel-data-collector-linux-{arch}".
std::string collector_program_name(std::string_view arch);

// The lower-cased hash that a checksum list gives for `file_name`, if any.
std::optional<std::string> published_checksum(std::string_view list, std::string_view file_name);

struct InstallReport {
    std::string version;
    std::string collector_id;
    std::string fingerprint;  // 64 hexadecimal digits, as reported
    std::uint16_t port = 0;
    std::vector<std::string> notes;
};
// The report line of an installer's output: the last line that starts with "{". AppError (Sync)
// "The collector was installed, but did not report its certificate." when there is none, or it
// is not a report, or its fingerprint is not 64 hexadecimal digits.
InstallReport read_install_report(std::string_view output);
// The version an uploaded program gives for "version --json": the text "version" of the last line
// that starts with "{"; nothing when it gives none.
std::optional<std::string> read_program_version(std::string_view output);

// Where the program may come from, in this order.
struct ProgramSources {
    std::vector<std::filesystem::path> local_folders;  // used as they are
    std::filesystem::path cache_folder;                // checked like a download
    std::optional<std::string> release_base;
    std::optional<std::filesystem::path> extra_ca_file;  // the feed's test root
    std::chrono::milliseconds connect_limit{std::chrono::seconds(20)};
    std::chrono::milliseconds request_limit{std::chrono::seconds(600)};
    // The largest checksum list and program taken from the feed (or the cache): a site that sends
    // more is refused before it fills this computer's memory.
    std::uint64_t list_limit = 1 << 20;
    std::uint64_t program_limit = 256ull << 20;
};

// The program's bytes for `arch`. A download that differs from its published checksum is refused
// before anyone runs it; a good one is kept in the cache for the next install.
rt::awaitable<std::string> collector_program(ProgramSources sources, std::string arch);

}  // namespace av::agent

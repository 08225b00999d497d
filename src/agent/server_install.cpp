/*
 * Installs the collector over an SSH session, then connects to it directly. The SSH stage asks for
 * the server's kind, uploads the matching program into a new folder under /tmp, checks its version
 * when one is already paired, and runs the installer through sudo. A failure there throws and
 * stops the rest, while nested clean-up steps remove the folder first and close the session after
 * it. The installer's report supplies the port and fingerprint for the direct connection; an
 * AppError at that point becomes a warning, since the program is installed by then.
 */
#include "agent/server_install.hpp"

#include "agent/collector_link.hpp"
#include "base/error.hpp"
#include "base/text.hpp"
#include "base/versions.hpp"
#include "platform/runtime/attempt.hpp"

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <exception>
#include <sstream>
#include <stdexcept>

namespace av::agent {
namespace {

using namespace std::chrono_literals;

// Must match the mktemp template in install_over_ssh: upload_folder rejects a path that starts
// otherwise.
constexpr std::string_view kUploadFolderPrefix = "/tmp/ambrel-data-collector.";
constexpr int kInfoAttempts = 5;

std::string output_text(const ssh::ExecOutput& output) { return lossy_utf8(output.stdout_bytes); }

bool succeeded(const ssh::ExecOutput& output) { return output.exit_status && *output.exit_status == 0; }

// Comparing a version with itself has no useful result; the call only tests whether
// compare_version_parts can read the text or throws invalid_argument.
bool orders(const std::string& version) {
    try {
        compare_version_parts(version, version);
        return true;
    } catch (const std::invalid_argument&) {
        return false;
    }
}

// The first two words of `uname -sm`: Linux and a machine the collector is made for, else the
// refusal texts.
std::string server_arch(const std::string& uname_output) {
    // Reading by words drops the line end: "Linux x86_64" gives "Linux" and "x86_64". Empty output
    // leaves both strings empty, and the refusal then says "unknown".
    std::istringstream words(uname_output);
    std::string system, machine;
    words >> system >> machine;
    if (system != "Linux")
        throw AppError::sync(
            "Over SSH, the collector installs on Linux servers (this one is " +
            (system.empty() ? std::string("unknown") : system) +
            "). On Windows Server, run the installer in PowerShell, then pair with the code it shows.");
    return collector_arch(machine);
}

// The folder the upload made, from the last line of its output.
std::optional<std::string> upload_folder(const ssh::ExecOutput& output) {
    std::string text = output_text(output);
    // Without this trim the newline that echo adds would be the last one found, and the last line
    // would come out empty.
    std::string_view trimmed = trim_white_space(text);
    auto start = trimmed.rfind('\n');
    std::string_view last = start == std::string_view::npos ? trimmed : trimmed.substr(start + 1);
    last = trim_white_space(last);
    // The result later goes into an rm -rf command, so a text without the expected prefix is not
    // accepted as a folder.
    if (!last.starts_with(kUploadFolderPrefix)) return std::nullopt;
    return std::string(last);
}

// The checksum list comes from the same site as the program, so it cannot tell an older release
// from the current one: the uploaded program says its version before its installer may run, and
// one older than the collector paired on the server is refused.
rt::awaitable<void> refuse_older_program(ssh::SshSession& session, const std::string& program,
                                         const std::string& paired) {
    auto asked = co_await ssh::exec(session, ssh::shell_quote(program) + " version --json", std::nullopt, 60s);
    std::optional<std::string> version;
    // A failed command leaves the version empty, which install_refusal treats as a reason to
    // refuse.
    if (succeeded(asked)) version = read_program_version(output_text(asked));
    if (auto refusal = install_refusal(version, paired)) throw AppError::sync(std::move(*refusal));
}

// Certificate, installer, report; the uploaded folder is removed afterwards in any case.
rt::awaitable<InstallReport> run_installer(ssh::SshSession& session, const std::string& folder,
                                           const ServerInstall& job) {
    const std::string program = folder + "/ambrel-data-collector";
    // Has to come before the installer runs. With no paired version there is nothing to compare,
    // so the check is skipped.
    if (job.paired) co_await refuse_older_program(session, program, *job.paired);
    const std::string trust = ssh::shell_quote(folder + "/trust.pem");
    auto copied = co_await ssh::exec(session, "cat > " + trust, certificate_pem(job.identity.certificate), 60s);
    if (!succeeded(copied))
        throw AppError::sync(ssh::command_failure_text(copied, "Copying Ambervault's certificate to the server"));
    auto [command, input] =
        ssh::sudo_wrap(session, ssh::shell_quote(program) + " install --json --port " + std::to_string(job.port) +
                                    " --trust " + trust + " --name " + ssh::shell_quote(job.client_name));
    auto installed = co_await ssh::exec(session, command, input, 600s);
    if (!succeeded(installed)) throw AppError::sync(ssh::command_failure_text(installed, "Installing the collector"));
    co_return read_install_report(output_text(installed));
}

// Everything done over SSH: the server's kind, the program, the upload and the installer.
// A folder left in /tmp harms nothing; the install's own outcome matters.
rt::awaitable<void> remove_upload_folder(ssh::SshSession& session, const std::string& folder) {
    co_await rt::attempt_text<std::exception>(
        ssh::exec(session, "rm -rf " + ssh::shell_quote(folder), std::nullopt, 60s));
}

rt::awaitable<InstallReport> install_over_ssh(ssh::SshSession& session, ServerInstall& job) {
    auto uname = co_await ssh::exec(session, "uname -sm", std::nullopt, 60s);
    // Worked out before the program is fetched or copied, so a server that is not Linux is refused
    // before anything is written to it.
    auto arch = server_arch(output_text(uname));
    auto program = co_await collector_program(std::move(job.sources), arch);

    // The program arrives on standard input. The steps are joined by &&, so the path is printed
    // only after the folder, the copy and the chmod all worked; umask 077 keeps the new file
    // closed to other accounts.
    auto uploaded = co_await ssh::exec(session,
                                       "umask 077; d=$(mktemp -d /tmp/ambrel-data-collector.XXXXXX) && cat > "
                                       "\"$d/ambrel-data-collector\" && chmod 700 \"$d/ambrel-data-collector\" && "
                                       "echo \"$d\"",
                                       std::move(program), 1800s);
    if (!succeeded(uploaded))
        throw AppError::sync(ssh::command_failure_text(uploaded, "Copying the collector to the server"));
    auto folder = upload_folder(uploaded);
    if (!folder) throw AppError::sync("Copying the collector to the server failed.");

    // The folder string lives in this coroutine's frame, and awaiting here keeps it alive for both
    // the installer and the clean-up that refer to it.
    co_return co_await rt::cleaned_up(run_installer(session, *folder, job),
                                      [&] { return remove_upload_folder(session, *folder); });
}

// The collector may still be starting: a few tries, a pause apart.
rt::awaitable<void> reach_collector(InstalledCollector& installed, std::string host, const ServerInstall& job) {
    plans::CollectorLink pinned;
    pinned.host = std::move(host);
    pinned.port = installed.report.port;
    pinned.fingerprint = installed.report.fingerprint;
    // Ends at the first answer; otherwise five tries with four pauses, as the first try does not
    // wait.
    for (int attempt = 0; attempt < kInfoAttempts && !installed.info; ++attempt) {
        if (attempt > 0) {
            boost::asio::steady_timer pause(co_await boost::asio::this_coro::executor, job.times.install_retry_pause);
            co_await pause.async_wait(boost::asio::use_awaitable);
        }
        try {
            installed.info = co_await fetch_collector_info(pinned, job.identity, job.times.channel);
        } catch (const AppError& e) {
            // Only an AppError leads to another try; other exceptions leave the function. Each
            // failure overwrites the one before, so the newest text remains.
            installed.warning = e.text();
        }
    }
    if (installed.info) installed.warning.clear();
}

}  // namespace

std::optional<std::string> paired_version(const plans::SyncData& data, const std::string& connection_id,
                                          const std::string& host) {
    std::optional<std::string> newest;
    for (const auto& link : data.collectors) {
        // Either match is enough, so a link stored under another connection still counts when its
        // host is the same.
        if (link.connection_id != connection_id && trim_white_space(link.host) != host) continue;
        if (trim_white_space(link.version).empty()) continue;  // stored without a version
        // Ends the search even if other links hold readable versions: after "1.2.0", an unreadable
        // one is still what gets returned.
        if (!orders(link.version)) return link.version;        // no install can be judged against it
        if (!newest || compare_version_parts(link.version, *newest) > 0) newest = link.version;
    }
    return newest;
}

std::optional<std::string> install_refusal(const std::optional<std::string>& program, const std::string& paired) {
    // Both texts are tested before the comparison below, which would throw on one it cannot read.
    if (!orders(paired))
        return "The collector paired on this server says it is version " + paired +
               ", which Ambervault cannot order, so it cannot tell whether the collector to install is older. It "
               "was not installed; if you mean to install it, forget this server in Ambervault first.";
    if (!program || !orders(*program))
        return "The collector to install did not say its version, so Ambervault cannot tell whether it is older "
               "than version " +
               paired +
               " on this server. It was not installed; if you mean to install it, forget this server in "
               "Ambervault first.";
    // An equal version passes, so 1.4.0 may be installed over 1.4.0 but not over 1.5.0.
    if (compare_version_parts(*program, paired) >= 0) return std::nullopt;
    return "The collector to install is version " + *program + ", older than version " + paired +
           " on this server. It was not installed; if you mean to go back to it, forget this server in Ambervault "
           "first.";
}

rt::awaitable<InstalledCollector> install_collector(ssh::SshSession session, std::string host, ServerInstall job) {
    InstalledCollector installed;
    // The session is moved into disconnect only when the install is over, since the install works
    // on it by reference until then.
    installed.report =
        co_await rt::cleaned_up(install_over_ssh(session, job), [&] { return ssh::disconnect(std::move(session)); });
    co_await reach_collector(installed, host, job);
    const auto& report = installed.report;
    installed.link = installed.info ? described_link(*installed.info, std::move(host), report.port, report.fingerprint)
                                    : reported_link(report, std::move(host), job.server_name);
    co_return installed;
}

}  // namespace av::agent

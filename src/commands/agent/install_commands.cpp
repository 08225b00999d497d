// Installing the collector on a server over a saved SFTP connection's SSH sign-in, and the
// one-line installers for doing it by hand. The certificate fingerprint that the installer reports
// over the signed-in channel becomes the pin of the stored link, so no pairing code is needed.
#include "agent/collector.hpp"
#include "agent/install.hpp"
#include "app/app.hpp"
#include "app/dispatcher.hpp"
#include "backup/plans/collector_views.hpp"
#include "backup/runs/place_remote.hpp"
#include "backup/sources/images/server_images.hpp"
#include "base/error.hpp"
#include "base/ids.hpp"
#include "base/text.hpp"
#include "commands/agent/agent_commands.hpp"
#include "commands/agent/collector_common.hpp"
#include "commands/backup/common.hpp"
#include "platform/ssh/ssh.hpp"
#include "update/feed.hpp"
#include "update/state.hpp"

#include <boost/asio/steady_timer.hpp>

#include <cstdlib>
#include <sstream>
#include <stdexcept>

namespace av {
namespace {
using namespace agent_commands;
using namespace std::chrono_literals;
using backup_commands::read_store;
using backup_commands::sync_service;

constexpr std::string_view kUploadFolderPrefix = "/tmp/ambrel-data-collector.";
constexpr int kInfoAttempts = 5;

// The updater's feed: the first of its endpoints.
std::optional<std::string> updater_feed_url(const App& app) {
    auto updates = app.try_state<update::Updates>();
    if (!updates || updates->config().endpoints.empty()) return std::nullopt;
    return updates->config().endpoints.front();
}

std::string output_text(const ssh::ExecOutput& output) { return lossy_utf8(output.stdout_bytes); }

bool succeeded(const ssh::ExecOutput& output) { return output.exit_status && *output.exit_status == 0; }

// The first two words of `uname -sm`: Linux and a machine the collector is made for, else the
// refusal texts.
std::string server_arch(const std::string& uname_output) {
    std::istringstream words(uname_output);
    std::string system, machine;
    words >> system >> machine;
    if (system != "Linux")
        throw AppError::sync(
            "Over SSH, the collector installs on Linux servers (this one is " +
            (system.empty() ? std::string("unknown") : system) +
            "). On Windows Server, run the installer in PowerShell, then pair with the code it shows.");
    return agent::collector_arch(machine);
}

// The folder the upload made, from the last line of its output.
std::optional<std::string> upload_folder(const ssh::ExecOutput& output) {
    std::string text = output_text(output);
    std::string_view trimmed = trim_white_space(text);
    auto start = trimmed.rfind('\n');
    std::string_view last = start == std::string_view::npos ? trimmed : trimmed.substr(start + 1);
    last = trim_white_space(last);
    if (!last.starts_with(kUploadFolderPrefix)) return std::nullopt;
    return std::string(last);
}

// The newest collector version stored for this server (found by its connection or its host), if
// any is a version at all.
std::optional<std::string> paired_version(const plans::SyncData& data, const std::string& connection_id,
                                          const std::string& host) {
    std::optional<std::string> newest;
    for (const auto& link : data.collectors) {
        if (link.connection_id != connection_id && trim_white_space(link.host) != host) continue;
        try {
            int order = update::compare_versions(link.version, newest ? *newest : link.version);
            if (!newest || order > 0) newest = link.version;
        } catch (const std::invalid_argument&) {
            // A version that is not one orders nothing.
        }
    }
    return newest;
}

// The checksum list comes from the same site as the program, so it cannot tell an older release
// from the current one: the uploaded program says its version before its installer may run, and
// one older than the collector paired on the server is refused.
rt::awaitable<void> refuse_older_program(ssh::SshSession& session, const std::string& program,
                                         const std::string& paired) {
    auto asked = co_await ssh::exec(session, ssh::shell_quote(program) + " version --json", std::nullopt, 60s);
    std::optional<std::string> version;
    if (succeeded(asked)) version = agent::read_program_version(output_text(asked));
    std::optional<int> order;
    if (version) {
        try {
            order = update::compare_versions(*version, paired);
        } catch (const std::invalid_argument&) {
            // Not a version: as good as none.
        }
    }
    if (order && *order >= 0) co_return;
    if (!order)
        throw AppError::sync(
            "The collector to install did not say its version, so Ambervault cannot tell whether it "
            "is older than version " +
            paired +
            " on this server. It was not installed; if you mean to install it, forget this server "
            "in Ambervault first.");
    throw AppError::sync("The collector to install is version " + *version + ", older than version " + paired +
                         " on this server. It was not installed; if you mean to go back to it, forget this server "
                         "in Ambervault first.");
}

// Certificate, installer, report; the uploaded folder is removed afterwards in any case.
rt::awaitable<agent::InstallReport> run_installer(ssh::SshSession& session, const std::string& folder,
                                                  const agent::ClientIdentity& identity, std::uint16_t port,
                                                  const std::optional<std::string>& paired) {
    const std::string program = folder + "/ambrel-data-collector";
    if (paired) co_await refuse_older_program(session, program, *paired);
    const std::string trust = ssh::shell_quote(folder + "/trust.pem");
    auto copied = co_await ssh::exec(session, "cat > " + trust, agent::certificate_pem(identity.certificate), 60s);
    if (!succeeded(copied))
        throw AppError::sync(ssh::command_failure_text(copied, "Copying Ambervault's certificate to the server"));
    auto [command, input] =
        ssh::sudo_wrap(session, ssh::shell_quote(program) + " install --json --port " + std::to_string(port) +
                                    " --trust " + trust + " --name " + ssh::shell_quote(client_name()));
    auto installed = co_await ssh::exec(session, command, input, 600s);
    if (!succeeded(installed)) throw AppError::sync(ssh::command_failure_text(installed, "Installing the collector"));
    co_return agent::read_install_report(output_text(installed));
}

// Everything done over SSH: the server's kind, the program, the upload and the installer.
rt::awaitable<agent::InstallReport> install_over_ssh(ssh::SshSession& session, agent::ProgramSources sources,
                                                     const agent::ClientIdentity& identity, std::uint16_t port,
                                                     const std::optional<std::string>& paired) {
    auto uname = co_await ssh::exec(session, "uname -sm", std::nullopt, 60s);
    auto arch = server_arch(output_text(uname));
    auto program = co_await agent::collector_program(std::move(sources), arch);

    auto uploaded = co_await ssh::exec(session,
                                       "umask 077; d=$(mktemp -d /tmp/ambrel-data-collector.XXXXXX) && cat > "
                                       "\"$d/ambrel-data-collector\" && chmod 700 \"$d/ambrel-data-collector\" && "
                                       "echo \"$d\"",
                                       std::move(program), 1800s);
    if (!succeeded(uploaded))
        throw AppError::sync(ssh::command_failure_text(uploaded, "Copying the collector to the server"));
    auto folder = upload_folder(uploaded);
    if (!folder) throw AppError::sync("Copying the collector to the server failed.");

    std::optional<agent::InstallReport> report;
    std::exception_ptr failure;
    try {
        report = co_await run_installer(session, *folder, identity, port, paired);
    } catch (...) {
        failure = std::current_exception();
    }
    try {
        co_await ssh::exec(session, "rm -rf " + ssh::shell_quote(*folder), std::nullopt, 60s);
    } catch (const std::exception&) {
        // A folder left in /tmp harms nothing; the install's own outcome matters.
    }
    if (failure) std::rethrow_exception(failure);
    co_return std::move(*report);
}

rt::awaitable<Json> collector_install(App& app, CommandArgs args) {
    auto connection_id = args.required<std::string>("connectionId");
    auto port = args.required<std::uint16_t>("port");
    auto sudo = args.required<bool>("sudo");
    if (port < 1024) throw AppError::sync("Choose a port from 1024 to 65535.");
    auto& service = sync_service(app);
    auto connection = co_await read_store(
        service, [&](const plans::SyncData& data) { return runs::find_connection(data, connection_id); });
    const auto* sftp = std::get_if<plans::SftpKind>(&connection.kind);
    if (!sftp) throw AppError::sync("Choose an SFTP connection: its SSH sign-in reaches the server.");
    const std::string host(trim_white_space(sftp->host));
    auto paired = co_await read_store(
        service, [&](const plans::SyncData& data) { return paired_version(data, connection.id, host); });
    auto identity = co_await client_identity(service);
    auto secret =
        co_await backup_commands::read_secret(service, backup_commands::connection_secret_name(connection.id));

    agent::ProgramSources sources;
    if (const char* folder = std::getenv("AMBREL_COLLECTOR_BINARIES")) sources.local_folders.emplace_back(folder);
    if (service.collector_dir()) sources.local_folders.push_back(*service.collector_dir());
    sources.cache_folder = service.data_dir() / "collector";
    if (auto feed = updater_feed_url(app)) sources.release_base = agent::release_base_url(*feed);
    if (auto updates = app.try_state<update::Updates>()) sources.extra_ca_file = updates->config().extra_ca_file;

    auto session = co_await sources::open_server_session(connection, std::move(secret), sudo);
    std::optional<agent::InstallReport> report;
    std::exception_ptr failure;
    try {
        report = co_await install_over_ssh(session, std::move(sources), identity, port, paired);
    } catch (...) {
        failure = std::current_exception();
    }
    co_await ssh::disconnect(std::move(session));
    if (failure) std::rethrow_exception(failure);

    // The collector may still be starting: a few tries, a pause apart.
    const auto times = collector_times(app);
    plans::CollectorLink pinned;
    pinned.host = host;
    pinned.port = report->port;
    pinned.fingerprint = report->fingerprint;
    std::optional<plans::CollectorInfo> info;
    std::string warning;
    for (int attempt = 0; attempt < kInfoAttempts && !info; ++attempt) {
        if (attempt > 0) {
            boost::asio::steady_timer pause(co_await boost::asio::this_coro::executor, times.install_retry_pause);
            co_await pause.async_wait(boost::asio::use_awaitable);
        }
        try {
            info = co_await agent::fetch_collector_info(pinned, identity, times.channel);
        } catch (const AppError& e) {
            warning = e.text();
        }
    }

    plans::CollectorLink link;
    if (info) {
        link = described_link(*info, host, report->port, report->fingerprint);
        warning.clear();
    } else {
        link.id = report->fingerprint.substr(0, 32);
        link.name = connection.name;
        link.host = host;
        link.port = report->port;
        link.fingerprint = report->fingerprint;
        link.os = "linux";
        link.version = report->version;
        link.paired_at = unix_now_secs();
    }
    link.connection_id = connection.id;
    co_await save_collector_link(app, service, link);
    co_return plans::to_json(plans::PairingView{std::move(link), std::move(info), std::move(warning), report->notes});
}

Json collector_installers(App& app, const CommandArgs&) {
    auto feed = updater_feed_url(app);
    auto lines = feed ? agent::installer_lines(*feed) : std::nullopt;
    return lines ? plans::to_json(*lines) : Json();
}

}  // namespace

namespace agent_commands {

void register_collector_install_commands(CommandRegistry& registry) {
    registry.add_async("collector_install", collector_install);
    registry.add_sync("collector_installers", collector_installers);
}

}  // namespace agent_commands
}  // namespace av

// Installing the collector on a server over a signed-in SSH session: the server's kind, the
// program's upload, its installer and report, then the new collector reached with the reported
// pin. The fingerprint comes over the signed-in channel, so no pairing code is needed.
#pragma once
#include "agent/collector.hpp"
#include "agent/identity.hpp"
#include "agent/install.hpp"
#include "backup/plans/collector_views.hpp"
#include "backup/plans/records.hpp"
#include "platform/runtime/runtime.hpp"
#include "platform/ssh/ssh.hpp"

#include <cstdint>
#include <optional>
#include <string>

namespace av::agent {

// The collector version stored for this server (found by its connection or its host) that an
// install must not go below: the newest, or a stored one that cannot be ordered at all (so the
// install is refused); nothing when no link stored a version.
std::optional<std::string> paired_version(const plans::SyncData& data, const std::string& connection_id,
                                          const std::string& host);

// Why a program that says `program` (nothing when it did not say) must not be installed over the
// `paired` version; nothing when it may. Versions may leave out their minor and patch parts.
std::optional<std::string> install_refusal(const std::optional<std::string>& program, const std::string& paired);

struct ServerInstall {
    std::uint16_t port = 0;
    ClientIdentity identity;
    std::string client_name;  // the name the collector shows for this computer
    std::string server_name;  // the link's name until the collector describes its server
    ProgramSources sources;
    // The version already paired on this server: an older program is not installed over it.
    std::optional<std::string> paired;
    CollectorTimes times;
};

struct InstalledCollector {
    InstallReport report;
    plans::CollectorLink link;                 // described by the collector, else from the report
    std::optional<plans::CollectorInfo> info;  // when the new collector answered
    std::string warning;                       // else the last attempt's failure
};

// Installs over `session`, closes it whatever the outcome, then reaches the collector at `host`
// with the reported port and pin, a few times a pause apart (it may still be starting).
rt::awaitable<InstalledCollector> install_collector(ssh::SshSession session, std::string host, ServerInstall job);

}  // namespace av::agent

/*
 * Fills a stored link from either the collector's description or its installer's report, and
 * stamps it with the current time in seconds.
 */
#include "agent/collector_link.hpp"

#include "base/clock.hpp"
#include "base/text.hpp"

namespace av::agent {

plans::CollectorLink described_link(const plans::CollectorInfo& info, std::string host, std::uint16_t port,
                                    std::string fingerprint) {
    plans::CollectorLink link;
    link.id = info.collector_id;
    std::string_view hostname = trim_white_space(info.hostname);
    // The name must be taken before the next line moves host away, or a blank host name would
    // leave the link unnamed.
    link.name = hostname.empty() ? host : std::string(hostname);
    link.host = std::move(host);
    link.port = port;
    link.fingerprint = ascii_lower(fingerprint);
    link.os = info.os;
    link.os_name = info.os_name;
    link.version = info.version;
    link.paired_at = unix_now_secs();
    return link;
}

plans::CollectorLink reported_link(const InstallReport& report, std::string host, std::string name) {
    plans::CollectorLink link;
    // The first 32 characters of the fingerprint serve as the id, since a report is the only
    // source here; a shorter fingerprint is taken whole.
    link.id = report.fingerprint.substr(0, 32);
    link.name = std::move(name);
    link.host = std::move(host);
    link.port = report.port;
    link.fingerprint = report.fingerprint;
    link.os = "linux";
    link.version = report.version;
    link.paired_at = unix_now_secs();
    return link;
}

}  // namespace av::agent

// The stored link to a collector: from its own description once it answered, or from its
// installer's report alone while it has not.
#pragma once
#include "agent/install.hpp"
#include "backup/plans/collector_views.hpp"

#include <cstdint>
#include <string>

namespace av::agent {

// Its own id, its host name (the address when blank), the fingerprint in lower case, paired now.
plans::CollectorLink described_link(const plans::CollectorInfo& info, std::string host, std::uint16_t port,
                                    std::string fingerprint);

// The report's fingerprint, port and version under the connection's name, paired now.
plans::CollectorLink reported_link(const InstallReport& report, std::string host, std::string name);

}  // namespace av::agent

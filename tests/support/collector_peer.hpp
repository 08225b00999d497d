// The test collector (scripts/peers/collector.sh) on two consecutive loopback ports (the second
// free for a port move), reachable on 127.0.0.1 and ::1.
//
//   CollectorPeer collector;        // started here, stopped at the end
//   collector.code();               // the pairing code it shows, "XXXX-XXXX-XXXX-XXXX"
//   collector.fingerprint();        // its certificate's SHA-256, lower-case hexadecimal
//   collector.set_knobs({{"ignore_pings", true}});   // faults, read again for every request
//   collector.requests();           // every request so far: method, headers, client, port, alpn, tls
//   collector.restart_with_new_certificate();        // a reinstalled collector (clients kept)
//   auto link = collector.pair(identity);            // paired by its code, as a pairing stores it
#pragma once
#include "agent/identity.hpp"
#include "backup/plans/records.hpp"
#include "base/json.hpp"
#include "script_peer.hpp"

#include <string>
#include <vector>

namespace av::test {

class CollectorPeer : public ScriptPeer {
public:
    CollectorPeer();

    const std::string& code() const { return value("COLLECTOR_CODE"); }
    const std::string& fingerprint() const { return value("COLLECTOR_FINGERPRINT"); }
    std::uint16_t second_port() const { return static_cast<std::uint16_t>(port() + 1); }

    void set_knobs(const Json& knobs) const;
    std::vector<Json> requests() const;
    // The double's state: "clients" (fingerprint, name, paired_at), "config", "collector_id".
    Json state() const;
    void restart_with_new_certificate() { restart({{"COLLECTOR_NEW_CERT", "1"}}); }
    // Pairs `identity` with the collector on 127.0.0.1 by its code; the link named after its host.
    plans::CollectorLink pair(const agent::ClientIdentity& identity) const;
};

}  // namespace av::test

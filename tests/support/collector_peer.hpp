// The test collector (scripts/peers/collector.sh) on two consecutive loopback ports (the second
// free for a port move), reachable on 127.0.0.1 and ::1: the double written here (h2, faults down
// to the frame), or the same collector on a stock gRPC server (Debian's grpcio), which admits only
// the client certificate it was started with.
//
//   CollectorPeer collector;        // the double, started here, stopped at the end
//   CollectorPeer grpcio(CollectorServer::Grpcio, identity);   // grpcio, trusting `identity`
//   collector.code();               // the pairing code it shows, "XXXX-XXXX-XXXX-XXXX"
//   collector.fingerprint();        // its certificate's SHA-256, lower-case hexadecimal
//   collector.set_knobs({{"ignore_pings", true}});   // faults, read again for every request
//   collector.requests();           // every request so far: method, headers, client, port, ...
//   collector.restart_with_new_certificate();        // a reinstalled collector (clients kept)
//   auto link = collector.pair(identity);            // paired by its code, as a pairing stores it
#pragma once
#include "agent/identity.hpp"
#include "backup/plans/records.hpp"
#include "base/json.hpp"
#include "script_peer.hpp"
#include "temp_dir.hpp"

#include <memory>
#include <string>
#include <vector>

namespace av::test {

enum class CollectorServer { Double, Grpcio };

// "Double" or "Grpcio", for the names of parameterised tests.
std::string collector_server_name(CollectorServer server);

class CollectorPeer : public ScriptPeer {
public:
    CollectorPeer();
    // `extra` goes to the script (GRPCIO_MIN_PING_MS, ...).
    CollectorPeer(CollectorServer server, const agent::ClientIdentity& trusted, const Env& extra = {});

    CollectorServer server() const { return server_; }
    const std::string& code() const { return value("COLLECTOR_CODE"); }
    const std::string& fingerprint() const { return value("COLLECTOR_FINGERPRINT"); }
    std::uint16_t second_port() const { return static_cast<std::uint16_t>(port() + 1); }

    void set_knobs(const Json& knobs) const;
    std::vector<Json> requests() const;
    // The collector's state: "clients" (fingerprint, name, paired_at), "config", "collector_id".
    Json state() const;
    void restart_with_new_certificate() { restart({{"COLLECTOR_NEW_CERT", "1"}}); }
    // Pairs `identity` with the collector on 127.0.0.1 by its code; the link named after its host.
    plans::CollectorLink pair(const agent::ClientIdentity& identity) const;

private:
    CollectorServer server_ = CollectorServer::Double;
    std::unique_ptr<TempDir> trust_;
};

// This test program's client identity, and the collectors that admit it, each started on first
// use and stopped when the program ends. The grpcio server takes a ping without data once a
// second at most (stock servers: once in five minutes), so keep-alive is held to that rule.
const agent::ClientIdentity& shared_client_identity();
CollectorPeer& shared_collector(CollectorServer server);

}  // namespace av::test

/*
 * Starts the collector script with its settings and talks to it in two ways: through files in the
 * peer's folder, for faults, recorded requests and state, and over the network with the program's
 * own agent client, for pairing. The shared collectors at the end are built on first request and
 * kept in static storage, so tests that use them also share their recorded requests and clients.
 */
#include "collector_peer.hpp"

#include "agent/collector.hpp"
#include "agent/pairing.hpp"
#include "base/temp_file.hpp"
#include "platform/runtime/runtime.hpp"

#include <fstream>
#include <sstream>

namespace av::test {

std::string collector_server_name(CollectorServer server) {
    return server == CollectorServer::Double ? "Double" : "Grpcio";
}

CollectorPeer::CollectorPeer() : ScriptPeer("collector.sh", "/usr/bin/protoc", 2) { start({}); }

CollectorPeer::CollectorPeer(CollectorServer server, const agent::ClientIdentity& trusted, const Env& extra)
    : ScriptPeer("collector.sh", "/usr/bin/protoc", 2), server_(server), trust_(std::make_unique<TempDir>()) {
    // The certificate must be on disk before start(), because the script is only given its path.
    // The stream is a temporary, so the file is closed by the end of the statement below.
    const auto trust = *trust_ / "client.pem";
    std::ofstream(trust) << agent::certificate_pem(trusted.certificate);
    Env settings = {{"COLLECTOR_TRUST", trust.string()},
                    {"COLLECTOR_SERVER", server == CollectorServer::Grpcio ? "grpcio" : "double"}};
    settings.insert(settings.end(), extra.begin(), extra.end());
    start(settings);
}

void CollectorPeer::set_knobs(const Json& knobs) const {
    create_temp_file_beside(folder() / "knobs.json", knobs.dump());
}

// Reads the file afresh on each call and gives the entries in file order. A file that cannot be
// opened gives an empty list.
std::vector<Json> CollectorPeer::requests() const {
    std::vector<Json> out;
    std::ifstream in(folder() / "requests.jsonl");
    for (std::string line; std::getline(in, line);)
        // A line still being written does not parse yet.
        if (auto entry = Json::parse(line, nullptr, false); !entry.is_discarded()) out.push_back(std::move(entry));
    return out;
}

// Goes through the real pairing steps: the code is decoded, the connection is pinned to it, and
// its secret is then sent to pair. Any step that fails throws, so a returned link always comes
// from a completed pairing. Its fingerprint is the one seen on the connection, not the one the
// script printed.
plans::CollectorLink CollectorPeer::pair(const agent::ClientIdentity& identity) const {
    auto code = agent::decode_pairing_code(this->code());
    if (!code) throw std::runtime_error("the test collector's code does not decode: " + this->code());
    auto outcome = rt::block_on(agent::connect_collector("127.0.0.1", port(), agent::Pin(*code), identity));
    if (!outcome.client) throw std::runtime_error("cannot reach the test collector: " + outcome.error);
    auto info = rt::block_on(outcome.client->pair(code->secret, "Ambervault on test"));
    if (!info) throw std::runtime_error("the test collector did not describe its server");
    plans::CollectorLink link;
    link.id = info->collector_id;
    link.name = info->hostname;
    link.host = "127.0.0.1";
    link.port = port();
    link.fingerprint = outcome.seen.value_or("");
    return link;
}

// Unlike requests(), this parses strictly: a missing or half-written file throws.
Json CollectorPeer::state() const {
    std::ifstream in(folder() / "state.json");
    std::stringstream text;
    text << in.rdbuf();
    return Json::parse(text.str());
}

const agent::ClientIdentity& shared_client_identity() {
    static const agent::ClientIdentity made = agent::self_signed_identity("Ambervault");
    return made;
}

CollectorPeer& shared_collector(CollectorServer server) {
    static std::unique_ptr<CollectorPeer> peers[2];
    // Slot 0 holds the double and slot 1 the grpcio server, so asking for one never starts the
    // other.
    auto& peer = peers[server == CollectorServer::Double ? 0 : 1];
    if (!peer)
        peer = server == CollectorServer::Double
                   ? std::make_unique<CollectorPeer>()
                   : std::make_unique<CollectorPeer>(server, shared_client_identity(),
                                                     ScriptPeer::Env{{"GRPCIO_MIN_PING_MS", "1000"}});
    return *peer;
}

}  // namespace av::test

#include "collector_peer.hpp"

#include "agent/collector.hpp"
#include "agent/pairing.hpp"
#include "base/temp_file.hpp"
#include "platform/runtime/runtime.hpp"

#include <fstream>
#include <sstream>

namespace av::test {

CollectorPeer::CollectorPeer() : ScriptPeer("collector.sh", "/usr/bin/protoc", 2) { start({}); }

void CollectorPeer::set_knobs(const Json& knobs) const {
    create_temp_file_beside(folder() / "knobs.json", knobs.dump());
}

std::vector<Json> CollectorPeer::requests() const {
    std::vector<Json> out;
    std::ifstream in(folder() / "requests.jsonl");
    for (std::string line; std::getline(in, line);)
        // A line still being written does not parse yet.
        if (auto entry = Json::parse(line, nullptr, false); !entry.is_discarded()) out.push_back(std::move(entry));
    return out;
}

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

Json CollectorPeer::state() const {
    std::ifstream in(folder() / "state.json");
    std::stringstream text;
    text << in.rdbuf();
    return Json::parse(text.str());
}

}  // namespace av::test

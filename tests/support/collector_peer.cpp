#include "collector_peer.hpp"

#include "base/temp_file.hpp"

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

Json CollectorPeer::state() const {
    std::ifstream in(folder() / "state.json");
    std::stringstream text;
    text << in.rdbuf();
    return Json::parse(text.str());
}

}  // namespace av::test

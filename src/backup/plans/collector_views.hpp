// The JSON records the collector commands answer with: the agent's settings, its server, disks and
// partitions, its verdict on an image source, a pairing, a list row and the installer lines. Every
// member is written every time, in a fixed order; only the settings are read back.
#pragma once
#include "backup/plans/records.hpp"
#include "base/json.hpp"

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace av::plans {

struct ConfigView {
    std::uint16_t port = 0;
    std::string listen;
    std::uint32_t cpu_percent = 0;
    std::uint64_t memory_mb = 0;
    std::uint32_t min_free_percent = 0;
    std::string work_dir;
    friend bool operator==(const ConfigView&, const ConfigView&) = default;
};

struct PartitionView {
    std::uint32_t number = 0;
    std::uint64_t start = 0;
    std::uint64_t size = 0;
    std::string fs;
    std::string mount;
    std::string label;
    std::uint64_t used = 0;
    std::string method;
    std::string reason;
    std::vector<std::string> volumes;  // "group/volume"
};

struct DiskView {
    std::string id;
    std::string model;
    std::uint64_t size = 0;
    std::string table;
    bool supported = false;
    std::string reason;
    std::vector<PartitionView> partitions;
};

struct CollectorInfo {
    std::string collector_id;
    std::string version;
    std::string hostname;
    std::string os;
    std::string os_name;
    std::string arch;
    std::string kernel;
    std::vector<DiskView> disks;
    ConfigView config;
    std::uint64_t work_free = 0;
    std::vector<std::string> problems;
};

struct CollectorCheck {
    bool ok = false;
    std::vector<std::string> problems;
    std::uint64_t work_needed = 0;
    std::vector<DiskView> disks;
};

struct PairingView {
    CollectorLink link;
    std::optional<CollectorInfo> info;
    std::string warning;
    std::vector<std::string> notes;
};

struct CollectorOs {
    std::string linux_line;
    std::string windows_line;
};

// The agent's limits as shown: a port above 65,535 reads 0, memory in whole MiB (rounded down).
ConfigView config_view(std::uint32_t port, std::string listen, std::uint32_t cpu_percent, std::uint64_t memory_bytes,
                       std::uint32_t min_free_percent, std::string work_dir);
// The memory limit in bytes as the agent takes it back.
inline std::uint64_t memory_bytes(const ConfigView& view) { return view.memory_mb * 1048576; }

Json to_json(const ConfigView& v);
Json to_json(const PartitionView& v);
Json to_json(const DiskView& v);
Json to_json(const CollectorInfo& v);
Json to_json(const CollectorCheck& v);
Json to_json(const PairingView& v);
Json to_json(const CollectorOs& v);
// A paired server with the names of the plans whose image source names it, in store order.
Json collector_list_entry(const CollectorLink& link, const SyncData& data);

// The settings the page sends back: an object with the six members (others skipped, each required,
// none twice) or an array of the six values in order. Throws DecodeFailure.
ConfigView config_view_from_json(const Json& value);

}  // namespace av::plans

/*
 * Builds the JSON answers of the collector commands and reads the settings back in. The `to_json`
 * overloads nest: a pairing writes its link and, when it has one, the server's info, which writes
 * its disks, and each disk writes its partitions, with `list_of` turning the vectors into arrays.
 * `ConfigView` alone goes through a field table, which serves writing, reading from an object and
 * reading from an array.
 */
#include "backup/plans/collector_views.hpp"

#include "base/json_fields.hpp"

namespace av {

// The order of the fields is part of the format: `config_view_from_json` gives array element i to
// the i-th field here, so moving or inserting a field changes what an array means.
template <>
struct JsonRecord<plans::ConfigView> {
    using T = plans::ConfigView;
    static constexpr std::string_view expected = "struct ConfigView";
    static constexpr auto fields = std::tuple{
        field::required("port", &T::port),
        field::required("listen", &T::listen),
        field::required("cpu_percent", &T::cpu_percent),
        field::required("memory_mb", &T::memory_mb),
        field::required("min_free_percent", &T::min_free_percent),
        field::required("work_dir", &T::work_dir),
    };
};

}  // namespace av

namespace av::plans {
namespace {

template <typename T>
Json list_of(const std::vector<T>& items) {
    // Starting from an array makes an empty vector come out as [] and not as null.
    Json out = Json::array();
    for (const auto& item : items) {
        if constexpr (std::is_same_v<T, std::string>)
            out.push_back(item);
        else
            out.push_back(to_json(item));
    }
    return out;
}

}  // namespace

ConfigView config_view(std::uint32_t port, std::string listen, std::uint32_t cpu_percent, std::uint64_t memory_bytes,
                       std::uint32_t min_free_percent, std::string work_dir) {
    ConfigView v;
    // The check comes before the cast, which would otherwise wrap: 65,537 would be shown as port 1
    // instead of 0.
    v.port = port > 65535 ? 0 : static_cast<std::uint16_t>(port);
    v.listen = std::move(listen);
    v.cpu_percent = cpu_percent;
    // The remainder is lost for good: 1,572,864 bytes give 1, which `memory_bytes` turns back into
    // 1,048,576. A limit below 1 MiB reads 0.
    v.memory_mb = memory_bytes / 1048576;
    v.min_free_percent = min_free_percent;
    v.work_dir = std::move(work_dir);
    return v;
}

Json to_json(const ConfigView& v) { return record_to_json(v); }

Json to_json(const PartitionView& v) {
    return {{"number", v.number}, {"start", v.start},
            {"size", v.size},     {"fs", v.fs},
            {"mount", v.mount},   {"label", v.label},
            {"used", v.used},     {"method", v.method},
            {"reason", v.reason}, {"volumes", list_of(v.volumes)}};
}

Json to_json(const DiskView& v) {
    return {{"id", v.id},
            {"model", v.model},
            {"size", v.size},
            {"table", v.table},
            {"supported", v.supported},
            {"reason", v.reason},
            {"partitions", list_of(v.partitions)}};
}

Json to_json(const CollectorInfo& v) {
    return {{"collector_id", v.collector_id},
            {"version", v.version},
            {"hostname", v.hostname},
            {"os", v.os},
            {"os_name", v.os_name},
            {"arch", v.arch},
            {"kernel", v.kernel},
            {"disks", list_of(v.disks)},
            {"config", to_json(v.config)},
            {"work_free", v.work_free},
            {"problems", list_of(v.problems)}};
}

Json to_json(const CollectorCheck& v) {
    return {
        {"ok", v.ok}, {"problems", list_of(v.problems)}, {"work_needed", v.work_needed}, {"disks", list_of(v.disks)}};
}

Json to_json(const PairingView& v) {
    return {{"link", to_json(v.link)},
            {"info", v.info ? to_json(*v.info) : Json(nullptr)},
            {"warning", v.warning},
            {"notes", list_of(v.notes)}};
}

Json to_json(const CollectorOs& v) { return {{"linux", v.linux_line}, {"windows", v.windows_line}}; }

Json collector_list_entry(const CollectorLink& link, const SyncData& data) {
    Json row = to_json(link);
    Json plans = Json::array();
    // Plans with another kind of source are passed over. A server that no plan names still gets an
    // empty "plans" array.
    for (const auto& job : data.jobs)
        if (auto* image = std::get_if<ImageSource>(&job.spec.source); image && image->collector_id == link.id)
            plans.push_back(job.spec.name);
    row["plans"] = std::move(plans);
    return row;
}

// The settings come as an object or, from older agents, as their values in field order.
ConfigView config_view_from_json(const Json& value) {
    if (!value.is_array()) return record_from_json<ConfigView>(value);
    constexpr auto& fields = JsonRecord<ConfigView>::fields;
    constexpr std::size_t count = std::tuple_size_v<std::remove_cvref_t<decltype(fields)>>;
    // The length must be right before the fold below, which indexes the array without asking
    // whether the element exists.
    if (value.size() != count)
        throw DecodeFailure{"invalid length " + std::to_string(value.size()) + ", expected struct ConfigView with " +
                            std::to_string(count) + " elements"};
    ConfigView v;
    std::size_t i = 0;
    // The comma fold runs from left to right, so `i` hands element 0 to `port`, 1 to `listen` and
    // so on up to 5 for `work_dir`. Each value is read by the codec of its member's type.
    std::apply(
        [&](const auto&... f) {
            ((v.*f.member = JsonCodec<std::remove_cvref_t<decltype(v.*f.member)>>::read(value[i++])), ...);
        },
        fields);
    return v;
}

}  // namespace av::plans

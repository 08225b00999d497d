// The collector commands' JSON records: every member in its place, and the settings read back.
#include "backup/plans/collector_views.hpp"

#include <gtest/gtest.h>

namespace av::plans {
namespace {

TEST(CollectorViews, SettingsAsShownAndReadBack) {
    // 1610612736 bytes divided by 1048576 gives 1536 whole MiB.
    EXPECT_EQ(config_view(70000, "", 0, 1610612736, 0, "").memory_mb, 1536u);
    // 1048575 is one byte short of a MiB, so rounding down leaves 0.
    EXPECT_EQ(config_view(70000, "", 0, 1048575, 0, "").memory_mb, 0u);
    // 70000 does not fit a 16-bit port (65535 at most) and reads as 0, not as a wrapped number.
    EXPECT_EQ(config_view(70000, "", 0, 0, 0, "").port, 0u);
    auto view = config_view(9443, "0.0.0.0", 50, 1610612736, 10, "/var/tmp");
    EXPECT_EQ(
        json::compact(to_json(view)),
        R"({"port":9443,"listen":"0.0.0.0","cpu_percent":50,"memory_mb":1536,"min_free_percent":10,"work_dir":"/var/tmp"})");
    // 1536 * 1048576 restores the exact byte count, because the original was a whole number of
    // MiB.
    EXPECT_EQ(memory_bytes(view), 1610612736u);

    Json sent = to_json(view);
    sent["comment"] = "ignored";
    EXPECT_EQ(config_view_from_json(sent), view);
    // The array form carries no names, so its values must follow the member order of the written
    // object.
    EXPECT_EQ(config_view_from_json(Json::array({9443, "0.0.0.0", 50, 1536, 10, "/var/tmp"})), view);
    // An extra member is passed over, but a member that is gone fails the decoding and is named in
    // the reason.
    sent.erase("work_dir");
    try {
        config_view_from_json(sent);
        ADD_FAILURE();
    } catch (const DecodeFailure& f) {
        EXPECT_EQ(f.reason, "missing field `work_dir`");
    }
}

TEST(CollectorViews, EveryMemberIsWritten) {
    PartitionView part;
    part.volumes = {"vg0/root", "vg0/home"};
    DiskView disk;
    disk.partitions = {part};
    CollectorInfo info;
    info.disks = {disk};
    Json written = to_json(info);
    EXPECT_EQ(written["config"]["port"], 0);
    EXPECT_EQ(written["config"]["listen"], "");
    EXPECT_EQ(written["disks"][0]["partitions"][0]["volumes"], (Json{"vg0/root", "vg0/home"}));
    // The count includes members left at their defaults, so nothing is dropped for being empty.
    EXPECT_EQ(written.size(), 11u);

    PairingView pairing;
    pairing.link.id = "c1";
    Json answer = to_json(pairing);
    // A pairing without info still writes the member, as null, while the empty text and list keep
    // their own types.
    EXPECT_EQ(answer["info"], nullptr);
    EXPECT_EQ(answer["warning"], "");
    EXPECT_EQ(answer["notes"], Json::array());

    SyncData data;
    data.collectors.push_back(pairing.link);
    JobSpec spec;
    spec.name = "Server";
    ImageSource image;
    image.platform = ImagePlatform::Collector;
    image.collector_id = "c1";
    spec.source = image;
    data.jobs.push_back(SyncJob{"p", spec});
    Json row = collector_list_entry(pairing.link, data);
    // The plan is found through its image source, whose collector_id equals the link's id "c1",
    // and is listed by name. Braces around one string build the array ["Server"].
    EXPECT_EQ(row["plans"], Json{"Server"});
    EXPECT_EQ(row.begin().key(), "id");
    data.jobs.clear();
    // With no plan using the collector the list is an empty array, not null.
    EXPECT_EQ(collector_list_entry(pairing.link, data)["plans"], Json::array());
}

}  // namespace
}  // namespace av::plans

// Images through the test collectors (the double, and the same collector on a stock grpcio
// server): the fixture disks (data and zero runs) streamed into qcow2 files that qemu-img reads
// back equal, "machine.json" and SHA256SUMS beside them, and every way a started job can fail
// ending with its text, the collector told to cancel and the folder removed; a cancelled run ends
// whichever call it waits on.
#include "backup/sources/images/collector_image.hpp"

#include "backup/sources/images/shell_run.hpp"
#include "collector_peer.hpp"
#include "eventually.hpp"
#include "temp_dir.hpp"

#include "base/error.hpp"
#include "base/json.hpp"
#include "platform/runtime/runtime.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <future>
#include <map>
#include <mutex>
#include <random>

namespace av::sources {
namespace {
namespace fs = std::filesystem;
using namespace std::chrono_literals;
using test::CollectorServer;
using test_shell::run_shell;

constexpr std::uint64_t kMiB = 1 << 20;
// Random bytes, two zero chunks, text, a zero chunk and a short random tail.
constexpr std::uint64_t kDiskSize = 5 * kMiB + 12288;

std::string quoted(const fs::path& path) { return "'" + path.string() + "'"; }

void expect_image_of(const fs::path& raw, const fs::path& image) {
    auto [same, compared] = run_shell("qemu-img compare -f raw -F qcow2 " + quoted(raw) + " " + quoted(image));
    EXPECT_EQ(same, 0) << compared;
}

std::string read_text(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

class ImageTest : public ::testing::Test {
protected:
    // Images through `collector`, paired once into `paired`.
    void use(test::CollectorPeer& collector, std::optional<plans::CollectorLink>& paired) {
        peer = &collector;
        identity = &test::shared_client_identity();
        if (!paired) paired = peer->pair(*identity);
        link = &*paired;
        peer->set_knobs(Json::object());
        fs::remove_all(peer->folder() / "disks");
        fs::create_directories(peer->folder() / "disks");
    }

    fs::path write_disk(const std::string& id, std::uint64_t seed = 7) {
        std::string data(kDiskSize, '\0');
        std::mt19937_64 gen(seed);
        for (std::uint64_t k = 0; k < kMiB; ++k) data[k] = static_cast<char>(gen());
        for (std::uint64_t k = 3 * kMiB; k < 4 * kMiB; ++k) data[k] = "a block of the server's disk "[k % 29];
        for (std::uint64_t k = 5 * kMiB; k < kDiskSize; ++k) data[k] = static_cast<char>(gen());
        auto path = peer->folder() / "disks" / (id + ".raw");
        std::ofstream(path, std::ios::binary) << data;
        return path;
    }

    CollectorImageRun image_run(std::vector<std::string> disks, std::vector<std::string> exclude = {}) {
        plans::ImageSource source;
        source.platform = plans::ImagePlatform::Collector;
        source.collector_id = link->id;
        source.machines = std::move(disks);
        source.exclude = std::move(exclude);
        source.snapshot_size = " 10G ";
        auto progress = [this](const std::string& label, std::uint64_t, std::uint64_t) {
            std::lock_guard lock(mutex);
            labels.push_back(label);
        };
        auto settings = agent::collector_channel_settings();
        settings.connect_limit = 10s;
        settings.ping_interval = 1200ms;  // above what the grpcio server allows
        CollectorImageRun run{*link,    *identity,       std::move(source), staging.path(),
                              progress, cancel.signal(), settings,          50ms};
        return run;
    }
    CollectorImage image(std::vector<std::string> disks, std::vector<std::string> exclude = {}) {
        return rt::block_on(image_through_collector(image_run(std::move(disks), std::move(exclude))));
    }
    std::string failure_of(CollectorImageRun run) {
        try {
            rt::block_on(image_through_collector(std::move(run)));
        } catch (const AppError& e) {
            return e.text();
        }
        return "(no failure)";
    }
    std::string failure(std::vector<std::string> disks) { return failure_of(image_run(std::move(disks))); }
    // The methods the collector was asked, in order.
    std::vector<std::string> methods() const {
        std::vector<std::string> out;
        for (const auto& r : peer->requests())
            if (r.contains("method")) out.push_back(r["method"].get<std::string>());
        return out;
    }
    bool reported(const std::string& label) {
        std::lock_guard lock(mutex);
        return std::find(labels.begin(), labels.end(), label) != labels.end();
    }

    // The requests of `method` the collector was asked, in order.
    std::vector<Json> requests_of(const std::string& method) const {
        std::vector<Json> out;
        for (const auto& r : peer->requests())
            if (r.contains("method") && r["method"] == method) out.push_back(r["request"]);
        return out;
    }
    bool logged(const std::string& key) const {
        for (const auto& r : peer->requests())
            if (r.contains(key)) return true;
        return false;
    }

    test::CollectorPeer* peer = nullptr;
    const agent::ClientIdentity* identity = nullptr;
    const plans::CollectorLink* link = nullptr;
    test::TempDir staging;
    backup::CancelSource cancel;
    std::mutex mutex;
    std::vector<std::string> labels;
};

class CollectorImageTest : public ImageTest, public ::testing::WithParamInterface<CollectorServer> {
protected:
    void SetUp() override {
        static std::optional<plans::CollectorLink> links[2];
        use(test::shared_collector(GetParam()), links[GetParam() == CollectorServer::Double ? 0 : 1]);
    }
};
INSTANTIATE_TEST_SUITE_P(Servers, CollectorImageTest,
                         ::testing::Values(CollectorServer::Double, CollectorServer::Grpcio),
                         [](const auto& info) { return test::collector_server_name(info.param); });

TEST_P(CollectorImageTest, DiskArrivesAsAQcow2FileEqualToItWithItsDescriptionAndChecksums) {
    auto raw = write_disk("vda");
    auto before = methods().size();

    auto made = image({"vda"});

    EXPECT_EQ(made.folder_name, "db1.example");
    EXPECT_EQ(made.folder, staging.path() / "db1.example");
    const auto file = made.folder / "vda.qcow2";
    expect_image_of(raw, file);
    EXPECT_EQ(made.bytes, fs::file_size(file));
    // The three zero mebibytes travelled as counts and stay unallocated.
    EXPECT_LT(fs::file_size(file), kDiskSize - 2 * kMiB);
    auto [checked, list] = run_shell("cd " + quoted(made.folder) + " && sha256sum -c SHA256SUMS");
    EXPECT_EQ(checked, 0) << list;
    EXPECT_EQ(list, "machine.json: OK\nvda.qcow2: OK\n");

    auto machine = Json::parse(read_text(made.folder / "machine.json"));
    std::vector<std::string> keys;
    for (auto& [key, value] : machine.items()) keys.push_back(key);
    EXPECT_EQ(keys,
              (std::vector<std::string>{"collector", "disks", "format", "notes", "packed_at", "server", "version"}));
    EXPECT_EQ(machine["format"], "ambrel-data-collector-image");
    EXPECT_EQ(machine["collector"]["id"], link->id);
    EXPECT_EQ(machine["server"]["hostname"], "db1.example");
    EXPECT_EQ(machine["version"], 1);
    EXPECT_TRUE(machine["packed_at"].get<std::string>().ends_with("+00:00"));
    ASSERT_EQ(machine["disks"].size(), 1u);
    const auto& disk = machine["disks"][0];
    EXPECT_EQ(disk["file"], "vda.qcow2");
    EXPECT_EQ(disk["id"], "vda");
    EXPECT_EQ(disk["model"], "Test disk");
    EXPECT_EQ(disk["size"], kDiskSize);
    EXPECT_EQ(disk["table"], "gpt");
    EXPECT_EQ(disk["partitions"][0]["fs"], "ext4");
    EXPECT_EQ(disk["partitions"][0]["mount"], "/");

    auto asked = methods();
    asked.erase(asked.begin(), asked.begin() + static_cast<std::ptrdiff_t>(before));
    std::sort(asked.begin() + 3, asked.end());  // Watch runs beside ReadDisk
    EXPECT_EQ(asked, (std::vector<std::string>{"Info", "Check", "StartImage", "Finish", "ReadDisk", "Watch"}));
    for (const char* label :
         {"Connecting to db1.example", "Taking snapshots on the server", "Packing vda of db1.example"})
        EXPECT_TRUE(reported(label)) << label;
}

// Two disk ids that make the same file stem each get a file of their own.
TEST_P(CollectorImageTest, DisksWhoseIdsReduceToOneStemKeepTheirOwnFiles) {
    auto first = write_disk("a:1", 1);
    auto second = write_disk("a_1", 2);

    auto made = image({"a:1", "a_1"});

    for (const auto& [raw, name] : {std::pair{first, "a_1.qcow2"}, std::pair{second, "a_1-2.qcow2"}}) {
        auto [same, out] =
            run_shell("qemu-img compare -f raw -F qcow2 " + quoted(raw) + " " + quoted(made.folder / name));
        EXPECT_EQ(same, 0) << name << ": " << out;
    }
    auto machine = Json::parse(read_text(made.folder / "machine.json"));
    EXPECT_EQ(machine["disks"][0]["file"], "a_1.qcow2");
    EXPECT_EQ(machine["disks"][1]["file"], "a_1-2.qcow2");
}

TEST_P(CollectorImageTest, ACheckThatIsNotOkStartsNothing) {
    write_disk("vda");
    auto before = methods().size();
    EXPECT_EQ(failure({"vda", "sdz", "sdy"}), "Unknown disk sdz Unknown disk sdy");
    auto asked = methods();
    EXPECT_EQ(std::count(asked.begin() + static_cast<std::ptrdiff_t>(before), asked.end(), "StartImage"), 0);
}

struct Fault {
    const char* name;
    Json knobs;
    std::string text;
};

// Once the job has started, each failure gives its own text, tells the collector to cancel the
// job and leaves no image folder behind.
TEST_P(CollectorImageTest, AStartedJobThatFailsIsCancelledAndItsFolderRemoved) {
    const std::string size = std::to_string(kDiskSize);
    const std::vector<Fault> faults = {
        {"a chunk out of order", {{"wrong_offset", true}}, "vda: the collector sent the disk out of order."},
        {"an early end", {{"early_end", true}}, "vda: the collector stopped after 1048576 of " + size + " bytes."},
        {"a chunk past the end",
         {{"overlong", 1}},
         "vda: the collector sent " + std::to_string(kDiskSize + 4096) + " bytes, more than the " + size +
             " it announced."},
        {"chunks past the end that the writer cannot take",
         {{"overlong", 40}},
         "The image of vda could not be written."},
        {"a job of other disks",
         {{"job_disks", Json::array()}},
         "The collector started a job for other disks than the plan names (asked for vda; started none)."},
        {"a failed job",
         {{"job_error", "The snapshot of vda ran out of space."}},
         "The snapshot of vda ran out of space."},
        {"a disk refused", {{"status", {{"ReadDisk", {5, ""}}}}}, "Reading vda was refused."},
        {"a refused finish", {{"status", {{"Finish", {9, "The job is not ready."}}}}}, "The job is not ready."},
        {"a failing finish",
         {{"status", {{"Finish", {13, "disk full"}}}}},
         "Finishing on the server failed: disk full"},
    };
    write_disk("vda");
    for (const auto& fault : faults) {
        SCOPED_TRACE(fault.name);
        peer->set_knobs(fault.knobs);
        auto before = methods().size();
        EXPECT_EQ(failure({"vda"}), fault.text);
        auto asked = methods();
        EXPECT_NE(std::find(asked.begin() + static_cast<std::ptrdiff_t>(before), asked.end(), "Cancel"), asked.end());
        EXPECT_FALSE(fs::exists(staging.path() / "db1.example"));
    }
}

TEST_P(CollectorImageTest, ACancelMidStreamEndsWithCancelledAndRemovesTheFolder) {
    write_disk("vda");
    peer->set_knobs({{"stall_after", 1}});
    auto run = std::async(std::launch::async, [this] { return failure({"vda"}); });
    ASSERT_TRUE(test::eventually([&] { return logged("stalled"); }));
    cancel.set(true);
    EXPECT_EQ(run.get(), "Cancelled.");
    auto asked = methods();
    EXPECT_EQ(asked.back(), "Cancel");
    EXPECT_FALSE(fs::exists(staging.path() / "db1.example"));
}

// The request reaches the collector as it was made, whichever encodings the collector reads.
TEST_P(CollectorImageTest, TheRequestReachesTheCollectorWhole) {
    write_disk("vda");
    std::vector<std::string> exclude;
    for (int i = 0; i < 40; ++i) exclude.push_back(" /srv/cache/" + std::to_string(i) + " ");
    auto made = image({"vda"}, exclude);
    EXPECT_GT(made.bytes, 0u);
    auto started = requests_of("StartImage");
    ASSERT_FALSE(started.empty());
    const auto& request = started.back();
    EXPECT_EQ(request["disks"], Json::array({"vda"}));
    EXPECT_EQ(request["snapshot_size"], "10G");
    ASSERT_EQ(request["exclude"].size(), 40u);
    EXPECT_EQ(request["exclude"][39], "/srv/cache/39");
    EXPECT_EQ(requests_of("Check").back(), request);
}

// A collector that holds the stream open but sends no more of the disk fails the disk, and the job
// is cancelled.
TEST_P(CollectorImageTest, AStalledDiskEndsAtItsIdleLimit) {
    write_disk("vda");
    peer->set_knobs({{"stall_after", 1}});
    auto before = methods().size();
    auto run = image_run({"vda"});
    run.disk_idle_limit = 700ms;
    EXPECT_EQ(failure_of(std::move(run)), "Reading vda failed: no message within 700 ms");
    auto asked = methods();
    EXPECT_NE(std::find(asked.begin() + static_cast<std::ptrdiff_t>(before), asked.end(), "Cancel"), asked.end());
    EXPECT_FALSE(fs::exists(staging.path() / "db1.example"));
}

// A cancel reaches whichever call the run waits on, and the Cancel sent afterwards has a bound:
// a cancelled run always ends.
TEST_P(CollectorImageTest, ACancelEndsEveryWait) {
    write_disk("vda");
    struct Case {
        const char* name;
        Json knobs;
        const char* waits_on;
        bool job_started;
        std::chrono::seconds start_grace = 1s;
    } cases[] = {
        {"taking snapshots", {{"delay", {{"StartImage", 120}}}}, "StartImage", false},
        // The job StartImage names within the grace after the cancel is cancelled on the server.
        {"taking snapshots, answered within the grace", {{"delay", {{"StartImage", 1}}}}, "StartImage", true, 120s},
        {"finishing", {{"delay", {{"Finish", 120}}}}, "Finish", true},
        {"finishing, with a Cancel that does not answer",
         {{"delay", {{"Finish", 120}, {"Cancel", 120}}}},
         "Finish",
         true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        peer->set_knobs(c.knobs);
        cancel.set(false);
        auto before = methods().size();
        auto run = image_run({"vda"});
        run.cleanup_limit = 1s;
        run.start_grace = c.start_grace;
        auto ended = std::async(std::launch::async, [&] { return failure_of(std::move(run)); });
        ASSERT_TRUE(test::eventually([&] {
            auto asked = methods();
            return std::find(asked.begin() + static_cast<std::ptrdiff_t>(before), asked.end(), c.waits_on) !=
                   asked.end();
        }));
        cancel.set(true);
        EXPECT_EQ(ended.get(), "Cancelled.");
        auto asked = methods();
        EXPECT_EQ(std::count(asked.begin() + static_cast<std::ptrdiff_t>(before), asked.end(), "Cancel"),
                  c.job_started ? 1 : 0);
        EXPECT_FALSE(fs::exists(staging.path() / "db1.example"));
    }
}

// A disk larger than a qcow2 image holds fails with the writer's reason before any of it is read,
// and the job is cancelled.
TEST_P(CollectorImageTest, ADiskTooLargeForTheImageIsRefusedBeforeItIsRead) {
    write_disk("vda");
    const std::uint64_t size = (std::uint64_t{2} << 50) + 1;
    peer->set_knobs({{"disk_size", size}});
    auto before = methods().size();
    EXPECT_EQ(failure({"vda"}), "Packing vda failed: the disk's size of " + std::to_string(size) +
                                    " bytes is more than a qcow2 image can hold (2 PiB)");
    auto asked = methods();
    asked.erase(asked.begin(), asked.begin() + static_cast<std::ptrdiff_t>(before));
    EXPECT_EQ(std::count(asked.begin(), asked.end(), "ReadDisk"), 0);
    EXPECT_EQ(asked.back(), "Cancel");
    EXPECT_FALSE(fs::exists(staging.path() / "db1.example"));
}

// A stock server that stops gracefully (server.stop(30), then a new server on its port) lets the
// disk it streams finish; the finish goes on a new connection.
TEST_F(ImageTest, AServerThatStopsGracefullyKeepsTheDiskItStreams) {
    static std::optional<plans::CollectorLink> paired;
    use(test::shared_collector(CollectorServer::Grpcio), paired);
    auto raw = write_disk("vda");
    peer->set_knobs({{"restart_during", "ReadDisk"}});
    auto before = methods().size();
    auto made = image({"vda"});
    expect_image_of(raw, made.folder / "vda.qcow2");
    EXPECT_TRUE(logged("restarted"));
    auto asked = methods();
    EXPECT_EQ(std::count(asked.begin() + static_cast<std::ptrdiff_t>(before), asked.end(), "Finish"), 1);
    EXPECT_EQ(std::count(asked.begin() + static_cast<std::ptrdiff_t>(before), asked.end(), "Cancel"), 0);
}

// Stock servers with options of their own: connections that age out (a GOAWAY after 3 s, a long
// grace for the calls they run), and one call at a time.
class ServerOptionsTest : public ImageTest {
protected:
    static test::CollectorPeer& served_with(const std::string& options) {
        static std::map<std::string, std::unique_ptr<test::CollectorPeer>> peers;
        auto& peer = peers[options];
        if (!peer)
            peer = std::make_unique<test::CollectorPeer>(
                CollectorServer::Grpcio, test::shared_client_identity(),
                test::ScriptPeer::Env{{"GRPCIO_MIN_PING_MS", "1000"}, {"GRPCIO_OPTIONS", options}});
        return *peer;
    }
    void use_server(const std::string& options) {
        static std::map<std::string, std::optional<plans::CollectorLink>> links;
        use(served_with(options), links[options]);
    }
};

// The disk streams to its end across the GOAWAY; the finish goes on a new connection.
TEST_F(ServerOptionsTest, AConnectionThatAgesOutFinishesTheJobOnANewOne) {
    use_server(R"({"grpc.max_connection_age_ms": 3000, "grpc.max_connection_age_grace_ms": 600000})");
    auto raw = write_disk("vda");
    peer->set_knobs({{"delay", {{"ReadDisk", 3.5}}}});
    auto before = methods().size();
    auto made = image({"vda"});
    expect_image_of(raw, made.folder / "vda.qcow2");
    auto asked = methods();
    EXPECT_EQ(std::count(asked.begin() + static_cast<std::ptrdiff_t>(before), asked.end(), "Cancel"), 0);
}

// With one call at a time the job is imaged without its watch, its progress taken from the disk
// stream, and a cancel still reaches the collector.
TEST_F(ServerOptionsTest, AServerOfOneCallAtATimeImagesWithoutTheWatch) {
    use_server(R"({"grpc.max_concurrent_streams": 1})");
    auto raw = write_disk("vda");
    auto before = methods().size();
    auto run = image_run({"vda"});
    run.disk_idle_limit = 10s;
    run.report_every = 0ms;
    auto made = rt::block_on(image_through_collector(std::move(run)));
    expect_image_of(raw, made.folder / "vda.qcow2");
    auto asked = methods();
    asked.erase(asked.begin(), asked.begin() + static_cast<std::ptrdiff_t>(before));
    EXPECT_EQ(asked, (std::vector<std::string>{"Info", "Check", "StartImage", "ReadDisk", "Finish"}));
    {
        std::lock_guard lock(mutex);  // the label of the disk's start, then of each chunk
        EXPECT_GT(std::count(labels.begin(), labels.end(), "Packing vda of db1.example"), 2);
    }

    peer->set_knobs({{"stall_after", 1}});
    auto stalled = std::async(std::launch::async, [this] { return failure({"vda"}); });
    ASSERT_TRUE(test::eventually([&] { return logged("stalled"); }));
    cancel.set(true);
    EXPECT_EQ(stalled.get(), "Cancelled.");
    EXPECT_EQ(methods().back(), "Cancel");
}

// A call made while a stream holds the server's only one goes on a connection of its own instead
// of waiting behind the stream.
TEST_F(ServerOptionsTest, ACallBesideTheOnlyStreamDoesNotWaitForIt) {
    use_server(R"({"grpc.max_concurrent_streams": 1})");
    write_disk("vda");
    auto settings = agent::collector_channel_settings();
    settings.call_limit = 10s;
    auto client = rt::block_on(agent::connect_to_link(*link, *identity, settings));
    auto& channel = client->channel();
    auto job = rt::block_on(agent::start_image(channel, {{"vda"}, "", {}}));
    auto watch = rt::block_on(agent::watch_job(channel, job.id));
    ASSERT_TRUE(rt::block_on(watch->next()));  // the watch holds the stream, and keeps it
    EXPECT_EQ(rt::block_on(agent::cancel_job(channel, job.id)).state, "cancelled");
}

TEST(CollectorImageNames, FolderAndFileNames) {
    plans::CollectorLink link;
    link.name = "Database server";
    plans::CollectorInfo host;
    for (const auto& [hostname, folder] : std::vector<std::pair<std::string, std::string>>{
             {"db1.example", "db1.example"}, {"  ", "Database_server"}, {"web/01", "web-01"}}) {
        host.hostname = hostname;
        EXPECT_EQ(image_folder_name(host, link), folder) << hostname;
    }
    std::vector<agent::JobDisk> disks{{"nvme0n1", 1, 1}, {"a/b", 1, 1}, {"a-b", 1, 1}, {"a-b", 1, 1}};
    EXPECT_EQ(disk_file_names(disks),
              (std::vector<std::string>{"nvme0n1.qcow2", "a-b.qcow2", "a-b-2.qcow2", "a-b-3.qcow2"}));
}

TEST(CollectorImageNames, DiskLabelsOfTheEditor) {
    plans::DiskView supported{"nvme0n1", "", 500'107'862'016, "", true, "", {}};
    plans::DiskView unsupported{"sdb", "", 512'110'000'000, "", false, "It is a RAID member.", {}};
    EXPECT_EQ(collector_disk_labels({supported, unsupported}),
              (std::vector<DiskLabel>{{"nvme0n1", "500.1 GB"}, {"sdb", "512.1 GB \u00b7 It is a RAID member."}}));
}

// A disk the server did not describe has no model, table or partitions; the time keeps whole
// groups of fraction digits and the offset +00:00.
TEST(CollectorImageNames, MachineJsonOfAnUnknownDisk) {
    plans::CollectorInfo host;
    host.hostname = "db1";
    agent::Job job;
    job.disks = {{"sdq", 4096, 4096}};
    using namespace std::chrono;
    const sys_days day = 2026y / December / 18;
    auto text = machine_json(host, job, {"sdq.qcow2"}, {"a note"}, day + 9h + 30min + 1s);
    auto doc = Json::parse(text);
    EXPECT_EQ(doc["packed_at"], "2026-12-18T09:30:01+00:00");
    EXPECT_TRUE(doc["disks"][0]["model"].is_null());
    EXPECT_TRUE(doc["disks"][0]["table"].is_null());
    EXPECT_TRUE(doc["disks"][0]["partitions"].empty());
    EXPECT_EQ(doc["notes"], Json::array({"a note"}));
    EXPECT_NE(text.find("\n  \"collector\": {"), std::string::npos) << text;
    doc = Json::parse(machine_json(host, job, {"sdq.qcow2"}, {}, day + 250ms));
    EXPECT_EQ(doc["packed_at"], "2026-12-18T00:00:00.250+00:00");
}

}  // namespace
}  // namespace av::sources

// The collector commands as the page calls them, against the test collector, with the test's own
// keyring holding this computer's certificate.
#include "collector_peer.hpp"
#include "commands/backup/backup_fixture.hpp"

#include "agent/collector.hpp"
#include "agent/identity.hpp"
#include "agent/pairing.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>

namespace av::test {
namespace {
using namespace std::chrono_literals;

// One collector serves the whole suite, while each test has its own storage folder and builds its
// own back end on it. Links and plans therefore end with the test, but whatever a test does to the
// collector itself, such as moving its port or adding disks, stays until it is undone.
class CollectorCommands : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        KeyringSession::shared();
        peer = new CollectorPeer();
    }
    static void TearDownTestSuite() { delete peer; }
    // Knobs outlive a test because the collector is shared. The empty set clears them, so a
    // collector told to refuse TLS in one test answers again in the next.
    void SetUp() override { peer->set_knobs(Json::object()); }
    // Whatever a test called said truly whether it went out zstd-compressed.
    void TearDown() override {
        for (const auto& r : calls())
            EXPECT_EQ(r["headers"].contains("grpc-encoding"), r["compressed"].get<bool>()) << r["method"];
    }

    // Waits short enough for a test, long enough for a double on a busy machine.
    static void shorten_waits(InProcessBackEnd& back, std::chrono::steady_clock::duration forget_limit = 20s) {
        // With a ping every 200 ms and 5 s allowed for its answer, a mute collector should be
        // noticed after a little over 5 s, which leaves ample room under the 25 s bound of the
        // keep-alive test.
        agent::CollectorTimes times;
        times.channel.ping_interval = 200ms;
        times.channel.ping_answer_limit = 5s;
        times.forget_limit = forget_limit;
        times.port_move_pause = 100ms;
        back.app->manage(std::make_shared<agent::CollectorTimes>(times));
    }
    // Port and code are read from the collector at each call, so pairing again after a restart
    // with a new certificate uses the code that belongs to that certificate.
    Json pair(InProcessBackEnd& back, const std::string& host = "127.0.0.1") {
        return back.ok("collector_pair", {{"host", host}, {"port", peer->port()}, {"code", peer->code()}});
    }
    // The code with its certificate half changed.
    static std::string wrong_code() {
        std::string code = peer->code();
        // In a code written like 4TQ8-HN2W-6RBZ-C1JE, index 10 is the 6 that opens the third
        // group. It becomes 0, or 1 where it was 0 already, so the result always differs from the
        // real code but keeps its length and form.
        code[10] = code[10] == '0' ? '1' : '0';
        return code;
    }
    // A plan imaging the collector's first disk into a local folder.
    // Each plan into a folder of its own, as image plans must be.
    void save_plan(InProcessBackEnd& back, const std::string& name, const Json& collector_id) {
        Json target = {{"id", ""},
                       {"destination", {{"kind", "local"}, {"path", (storage.path() / "images" / name).string()}}},
                       {"schedule", {{"kind", "manual"}}}};
        Json source = {
            {"kind", "image"}, {"platform", "collector"}, {"collector_id", collector_id}, {"machines", {"sda"}}};
        back.ok("sync_save_job", {{"spec", {{"name", name}, {"source", source}, {"targets", {target}}}}});
    }
    // Every saved plan must have a collector source, as those from save_plan do, because the id is
    // read without checking that it is there.
    static std::vector<std::string> collector_ids_of_plans(InProcessBackEnd& back) {
        std::vector<std::string> ids;
        for (const auto& job : back.ok("sync_list_jobs")) ids.push_back(job["spec"]["source"]["collector_id"]);
        return ids;
    }
    std::string address() const { return "127.0.0.1:" + std::to_string(peer->port()); }
    // The calls the double logged, in order (its keep-alive lines left out).
    static std::vector<Json> calls() {
        // Reading the log does not empty it. A test that wants only its own calls notes
        // calls().size() first and looks at the entries from that index on.
        std::vector<Json> out;
        for (auto& r : peer->requests())
            if (r.contains("method")) out.push_back(std::move(r));
        return out;
    }
    std::vector<std::string> clients() const {
        std::vector<std::string> out;
        // The named copy keeps the client list alive for the whole loop; looping straight over a
        // member of a temporary would leave the loop with a dangling reference.
        const Json state = peer->state();
        for (const auto& c : state["clients"]) out.push_back(c["fingerprint"]);
        return out;
    }

    static CollectorPeer* peer;
    TempDir storage;
};
CollectorPeer* CollectorCommands::peer = nullptr;

TEST_F(CollectorCommands, PairingChecksItsInputAndTheCode) {
    InProcessBackEnd back(storage.path());
    const std::string address_text = "Enter the server's address and the collector's port.";
    // The hosts are blank, 256 letters long, or hold a space or a slash; the last row has a usable
    // host with port 0. Every row sends the valid code, so the refusal can only be about the
    // address.
    struct Case {
        Json host;
        int port;
    } cases[] = {{"   ", 7443}, {std::string(256, 'a'), 7443}, {"db 1", 7443}, {"db/1", 7443}, {"db1", 0}};
    for (const auto& c : cases)
        EXPECT_EQ(back.err("collector_pair", {{"host", c.host}, {"port", c.port}, {"code", peer->code()}}),
                  address_text)
            << c.host.dump();
    // Address and port are right here and only half of a code is given, so this is the check of
    // the code's form. The next two calls send a code of the right form that belongs to another
    // certificate.
    EXPECT_EQ(back.err("collector_pair", {{"host", "127.0.0.1"}, {"port", peer->port()}, {"code", "4TQ8-HN2W"}}),
              "Enter the pairing code as the collector shows it, such as 4TQ8-HN2W-6RBZ-C1JE.");
    EXPECT_EQ(back.err("collector_pair", {{"host", "127.0.0.1"}, {"port", peer->port()}, {"code", wrong_code()}}),
              "The server at " + address() +
                  " does not match this pairing code. Check the address, and use the newest code from "
                  "`ambrel-data-collector pair` on that server.");
    // An IPv6 address is put in brackets in the message, as its own colons would otherwise run
    // into the port.
    EXPECT_EQ(back.err("collector_pair", {{"host", "::1"}, {"port", peer->port()}, {"code", wrong_code()}}),
              "The server at [::1]:" + std::to_string(peer->port()) +
                  " does not match this pairing code. Check the address, and use the newest code from "
                  "`ambrel-data-collector pair` on that server.");
    // 70000 does not fit in 16 bits, where 65535 is the highest value. Only the failure is checked
    // and not its text, unlike port 0 above, which has to give the address message.
    auto missing = back.call("collector_pair", {{"host", "127.0.0.1"}, {"port", 70000}, {"code", peer->code()}});
    EXPECT_FALSE(missing.ok);
    // None of the refused attempts may leave a link behind.
    EXPECT_EQ(back.ok("collector_list"), Json::array());
}

TEST_F(CollectorCommands, PairStoresTheFullFingerprintAndListsTheLink) {
    InProcessBackEnd back(storage.path());
    peer->set_knobs({{"hostname", "  "}});
    auto view = back.ok("collector_pair", {{"host", " 127.0.0.1 "}, {"port", peer->port()}, {"code", peer->code()}});
    const auto& link = view["link"];
    EXPECT_EQ(link["fingerprint"], peer->fingerprint());
    // The blanks typed around the host are gone before it is stored.
    EXPECT_EQ(link["host"], "127.0.0.1");
    EXPECT_EQ(link["name"], "127.0.0.1");  // the collector reported a blank host name
    EXPECT_EQ(link["id"], peer->state()["collector_id"]);
    EXPECT_EQ(link["connection_id"], "");
    EXPECT_EQ(view["info"]["os_name"], "Debian GNU/Linux 12");
    EXPECT_EQ(view["warning"], "");
    EXPECT_EQ(view["notes"], Json::array());

    auto list = back.ok("collector_list");
    ASSERT_EQ(list.size(), 1u);
    EXPECT_EQ(list[0]["fingerprint"], peer->fingerprint());
    EXPECT_EQ(list[0]["plans"], Json::array());
    EXPECT_EQ(list[0]["paired_at"], link["paired_at"]);

    auto requests = calls();
    ASSERT_FALSE(requests.empty());
    // Pair is still the newest call even after collector_list, so listing the links asks the
    // collector nothing.
    const auto& pair_request = requests.back();
    EXPECT_EQ(pair_request["method"], "Pair");
    // The first call of its connection: plain, before the collector said it reads zstd.
    EXPECT_FALSE(pair_request["compressed"].get<bool>());
    // Searching backwards from position 0 can match only at the start, so this is a test for the
    // prefix; the computer's name after it varies.
    EXPECT_EQ(pair_request["request"]["name"].get<std::string>().rfind("Ambervault on ", 0), 0u);
    // The collector now trusts this computer's certificate.
    auto trusted = clients();
    EXPECT_NE(std::find(trusted.begin(), trusted.end(), pair_request["client"].get<std::string>()), trusted.end());
}

TEST_F(CollectorCommands, InfoRefreshesAndReKeysTheLinkAndItsPlans) {
    InProcessBackEnd back(storage.path());
    // This copies the link out of the temporary answer. It also keeps the old id for the last
    // check, after the stored link has moved to a new one.
    auto link = pair(back)["link"];
    save_plan(back, "Web server", link["id"]);
    save_plan(back, "Web disks", link["id"]);
    EXPECT_EQ(back.ok("collector_list")[0]["plans"], (Json{"Web server", "Web disks"}));
    // Unchanged: nothing is written.
    auto events_before = back.shell->snapshot().size();
    auto info = back.ok("collector_info", {{"id", link["id"]}});
    // The id is unchanged, and the equal number of shell events that follows shows that the page
    // was told of no change either.
    EXPECT_EQ(info["collector_id"], link["id"]);
    EXPECT_EQ(back.shell->snapshot().size(), events_before);

    peer->set_knobs({{"collector_id", "c-new"}, {"hostname", "db2.example"}, {"version", "2.0.0"}});
    info = back.ok("collector_info", {{"id", link["id"]}});
    EXPECT_EQ(info["collector_id"], "c-new");
    auto list = back.ok("collector_list");
    ASSERT_EQ(list.size(), 1u);
    EXPECT_EQ(list[0]["id"], "c-new");
    EXPECT_EQ(list[0]["name"], "db2.example");
    EXPECT_EQ(list[0]["version"], "2.0.0");
    // Moving to the new id is an update of the same pairing and not a second one: the list still
    // has one entry, and its pairing time stays.
    EXPECT_EQ(list[0]["paired_at"], link["paired_at"]);
    EXPECT_EQ(list[0]["plans"], (Json{"Web server", "Web disks"}));
    // Plans refer to the collector by id, so they have to move together with the link; otherwise
    // they would name a collector that is no longer in the list.
    EXPECT_EQ(collector_ids_of_plans(back), (std::vector<std::string>{"c-new", "c-new"}));
    // link still holds the id from before the change, and nothing is kept under that id any more.
    EXPECT_EQ(back.err("collector_info", {{"id", link["id"]}}),
              "This server (Ambervault Collector) is no longer paired. Pair it again.");
}

TEST_F(CollectorCommands, ConfigureMovesThePortAndReadsTheServerThere) {
    InProcessBackEnd back(storage.path());
    auto link = pair(back)["link"];
    // The blanks around listen and work_dir are deliberate: the settings read back below must come
    // without them.
    Json config = {{"port", peer->second_port()}, {"listen", " 0.0.0.0 "},    {"cpu_percent", 40}, {"memory_mb", 512},
                   {"min_free_percent", 5},       {"work_dir", " /srv/work "}};
    auto missing = config;
    missing.erase("work_dir");
    auto before = calls().size();
    // Settings with a field missing are refused before anything is sent, which the unchanged
    // number of calls proves.
    EXPECT_FALSE(back.call("collector_configure", {{"id", link["id"]}, {"config", missing}}).ok);
    EXPECT_EQ(calls().size(), before);

    auto now = back.ok("collector_configure", {{"id", link["id"]}, {"config", config}});
    EXPECT_EQ(now, (Json{{"port", peer->second_port()},
                         {"listen", "0.0.0.0"},
                         {"cpu_percent", 40},
                         {"memory_mb", 512},
                         {"min_free_percent", 5},
                         {"work_dir", "/srv/work"}}));
    auto requests = calls();
    // The index noted before the change points at the first new call. First and last are fixed,
    // SetConfig and then Info, while more calls may lie between them.
    ASSERT_GE(requests.size(), before + 2);
    EXPECT_EQ(requests[before]["method"], "SetConfig");
    // The page gives megabytes and the call carries bytes: 512 shifted left by 20 is 536870912. It
    // is compared as a string because 64-bit integers are strings in protobuf's JSON form.
    EXPECT_EQ(requests[before]["request"]["limits"]["memory_bytes"], std::to_string(512ull << 20));
    EXPECT_EQ(requests.back()["method"], "Info");
    // The settings have to be read back through the new port, which shows that the collector can
    // be reached there; the stored link then has that port too.
    EXPECT_EQ(requests.back()["port"], peer->second_port());
    EXPECT_EQ(back.ok("collector_list")[0]["port"], peer->second_port());

    // And back, so the other tests find it where they started it.
    config["port"] = peer->port();
    EXPECT_EQ(back.ok("collector_configure", {{"id", link["id"]}, {"config", config}})["port"], peer->port());
}

TEST_F(CollectorCommands, ForgetTellsTheCollectorOrGoesOnWithoutIt) {
    InProcessBackEnd back(storage.path());
    auto link = pair(back)["link"];
    save_plan(back, "Web server", link["id"]);
    save_plan(back, "Web disks", link["id"]);
    auto before = calls().size();
    // The plans are checked before the collector is told anything, so a refusal leaves both the
    // link and the collector's trust as they were.
    EXPECT_EQ(back.err("collector_forget", {{"id", link["id"]}}),
              "Used by Web server, Web disks. Delete or change those plans first.");
    EXPECT_EQ(calls().size(), before);
    EXPECT_EQ(back.ok("collector_list").size(), 1u);
    // The loop walks the list as it was answered once, so deleting plans on the way does not
    // disturb it.
    for (const auto& job : back.ok("sync_list_jobs")) back.ok("sync_delete_job", {{"id", job["id"]}});

    // The fingerprint of this computer's certificate is taken from the newest call before
    // forgetting, to look for it afterwards among the clients the collector still trusts.
    auto me = calls().back()["client"].get<std::string>();
    back.ok("collector_forget", {{"id", link["id"]}});
    EXPECT_EQ(back.ok("collector_list"), Json::array());
    auto trusted = clients();
    EXPECT_EQ(std::find(trusted.begin(), trusted.end(), me), trusted.end());

    link = pair(back)["link"];
    // The collector can no longer be told. Forgetting still has to succeed and remove the link, or
    // a server that is gone for good could never be taken off the list.
    peer->set_knobs({{"refuse_tls", true}});
    auto started = std::chrono::steady_clock::now();
    EXPECT_EQ(back.ok("collector_forget", {{"id", link["id"]}}), Json());
    // This test does not shorten the waits, so the bound is held against the app's own time
    // limits.
    EXPECT_LT(std::chrono::steady_clock::now() - started, 25s);
    EXPECT_EQ(back.ok("collector_list"), Json::array());
    EXPECT_EQ(back.err("collector_forget", {{"id", link["id"]}}),
              "This server (Ambervault Collector) is no longer paired. Pair it again.");
}

TEST_F(CollectorCommands, ReinstalledCollectorIsNotTrustedUntilPairedAgain) {
    InProcessBackEnd back(storage.path());
    auto link = pair(back)["link"];
    peer->restart_with_new_certificate();
    // The stored fingerprint decides. The collector answers at the same address, but its
    // certificate is another, so the call fails until the user pairs again.
    EXPECT_EQ(back.err("collector_info", {{"id", link["id"]}}),
              "The server at " + address() +
                  " is not the collector paired with Ambervault (its certificate is different). If the collector was "
                  "reinstalled, pair it again; otherwise do not connect.");
    auto again = pair(back)["link"];
    EXPECT_EQ(again["fingerprint"], peer->fingerprint());
    EXPECT_NE(again["fingerprint"], link["fingerprint"]);
    EXPECT_EQ(back.ok("collector_info", {{"id", again["id"]}})["collector_id"], again["id"]);
}

TEST_F(CollectorCommands, ForgetGivesASilentCollectorItsTimeLimitOnly) {
    InProcessBackEnd back(storage.path());
    // The whole attempt to tell the collector gets 500 ms. The bound of 10 s below leaves room for
    // a slow machine and would still catch a command that waits for the handshake.
    shorten_waits(back, 500ms);
    auto link = pair(back)["link"];
    // Accepts the connection but waits far past the connect limit before its handshake.
    peer->set_knobs({{"slow_start", 60}});
    auto started = std::chrono::steady_clock::now();
    EXPECT_EQ(back.ok("collector_forget", {{"id", link["id"]}}), Json());
    EXPECT_LT(std::chrono::steady_clock::now() - started, 10s);
    EXPECT_EQ(back.ok("collector_list"), Json::array());
}

TEST_F(CollectorCommands, CollectorThatStopsAnsweringFailsTheOpenCall) {
    InProcessBackEnd back(storage.path());
    shorten_waits(back);
    auto link = pair(back)["link"];
    // Set only after pairing, which needs a collector that answers.
    peer->set_knobs({{"ignore_pings", true}});
    auto started = std::chrono::steady_clock::now();
    EXPECT_EQ(back.err("collector_info", {{"id", link["id"]}}),
              "Reading the server: the collector stopped answering (no answer to keep-alive pings).");
    // Bound by the keep-alive, not by the 30 s ping interval of a real channel.
    EXPECT_LT(std::chrono::steady_clock::now() - started, 25s);
}

// The plan editor's questions about a collector source: can it be imaged, and which disks are there.
TEST_F(CollectorCommands, CheckAndDiskListingOfASource) {
    InProcessBackEnd back(storage.path());
    shorten_waits(back);
    auto link = pair(back)["link"];
    auto disks = peer->folder() / "disks";
    // The collector finds its disks in this folder: a file named sda.raw is the disk sda.
    std::filesystem::create_directories(disks);
    // Opening the stream creates the file, which resize_file needs to be there already.
    std::ofstream(disks / "sda.raw").close();
    std::filesystem::resize_file(disks / "sda.raw", 500'107'862'016);  // sparse
    auto source = [&](const Json& id, Json machines) {
        return Json{{"platform", "collector"}, {"collector_id", id}, {"machines", std::move(machines)}};
    };

    auto check = back.ok("collector_check", {{"source", source(link["id"], {"sda"})}});
    EXPECT_EQ(check["ok"], true);
    EXPECT_EQ(check["problems"], Json::array());
    EXPECT_EQ(check["disks"][0]["id"], "sda");
    // One unknown disk makes the whole answer not ok, although sda is still fine; the problem
    // names only sdz.
    check = back.ok("collector_check", {{"source", source(link["id"], {"sda", "sdz"})}});
    EXPECT_EQ(check["ok"], false);
    EXPECT_EQ(check["problems"], Json{"Unknown disk sdz"});
    // The size is shown in powers of ten: 500107862016 bytes divided by 10^9 is 500.1. In powers
    // of two it would read about 465.8. No machine has to be chosen for the listing.
    EXPECT_EQ(back.ok("sync_list_machines", {{"source", source(link["id"], Json::array())}}),
              (Json{{{"name", "sda"}, {"detail", "500.1 GB"}}}));

    const std::string unpaired = "This server (Ambervault Collector) is no longer paired. Pair it again.";
    // An unpaired id is an error of the command itself and not an entry in problems, and the
    // listing answers the same way.
    EXPECT_EQ(back.err("collector_check", {{"source", source("c-unknown", {"sda"})}}), unpaired);
    EXPECT_EQ(back.err("sync_list_machines", {{"source", source("c-unknown", {"sda"})}}), unpaired);
    // The folder belongs to the shared collector, so a disk left here would show up in later
    // tests.
    std::filesystem::remove_all(disks);
}

}  // namespace
}  // namespace av::test

// The collector channel against the test collector: pinning by code and by fingerprint, the
// headers and compression of every request, keep-alive, size limits and the failure texts.
#include "agent/collector.hpp"
#include "agent/identity.hpp"
#include "collector_peer.hpp"
#include "eventually.hpp"

#include "platform/runtime/runtime.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <random>

namespace av::agent {
namespace {
using namespace std::chrono_literals;

class CollectorChannel : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        peer = new test::CollectorPeer();
        identity = new ClientIdentity(self_signed_identity("Ambervault"));
    }
    static void TearDownTestSuite() {
        delete peer;
        delete identity;
    }
    void SetUp() override { peer->set_knobs(Json::object()); }

    static grpc::ChannelSettings quick() {
        auto settings = collector_channel_settings();
        settings.connect_limit = 3s;
        settings.ping_interval = 200ms;
        // Short enough for the silent-collector case, long enough for a double busy on a loaded machine.
        settings.ping_answer_limit = 5s;
        return settings;
    }
    // Pairs this computer with the double (by its code) and gives the link a pairing stores.
    static plans::CollectorLink paired(const std::string& host = "127.0.0.1") {
        auto code = decode_pairing_code(peer->code());
        EXPECT_TRUE(code);
        Pin pin = *code;
        auto outcome = rt::block_on(connect_collector(host, peer->port(), pin, *identity, quick()));
        EXPECT_TRUE(outcome.client) << outcome.error;
        auto info = rt::block_on(outcome.client->pair(code->secret, "Ambervault on test"));
        EXPECT_TRUE(info);
        plans::CollectorLink link;
        link.id = info->collector_id;
        link.host = host;
        link.port = peer->port();
        link.fingerprint = *outcome.seen;
        return link;
    }
    // The calls the double logged, in order (its keep-alive and flow lines left out).
    static std::vector<Json> calls() {
        std::vector<Json> out;
        for (auto& r : peer->requests())
            if (r.contains("method")) out.push_back(std::move(r));
        return out;
    }
    static std::string error_of(const std::function<void()>& fn) {
        try {
            fn();
        } catch (const AppError& e) {
            return e.text();
        }
        return "(no error)";
    }

    static test::CollectorPeer* peer;
    static ClientIdentity* identity;
};
test::CollectorPeer* CollectorChannel::peer = nullptr;
ClientIdentity* CollectorChannel::identity = nullptr;

TEST_F(CollectorChannel, PairsByCodeAndSendsEveryRequestCompressed) {
    std::size_t before = calls().size();
    auto link = paired();
    EXPECT_EQ(link.fingerprint, peer->fingerprint());
    auto info = rt::block_on(fetch_collector_info(link, *identity, quick()));
    EXPECT_EQ(info.hostname, "db1.example");
    EXPECT_EQ(info.config.memory_mb, 512u);
    // Over IPv6 too, with the address written in brackets.
    link.host = "[::1]";
    EXPECT_EQ(rt::block_on(fetch_collector_info(link, *identity, quick())).collector_id, link.id);

    auto requests = calls();
    ASSERT_EQ(requests.size(), before + 3);
    for (std::size_t i = before; i < requests.size(); ++i) {
        const auto& r = requests[i];
        EXPECT_EQ(r["headers"]["grpc-encoding"], "zstd") << r.dump();
        EXPECT_EQ(r["headers"][":authority"], "ambrel-data-collector") << r.dump();
        EXPECT_EQ(r["headers"][":scheme"], "http") << r.dump();
        EXPECT_EQ(r["headers"]["content-type"], "application/grpc") << r.dump();
        EXPECT_EQ(r["headers"]["te"], "trailers") << r.dump();
        EXPECT_TRUE(r["compressed"].get<bool>()) << r.dump();
        EXPECT_EQ(r["client"], identity_fingerprint(*identity)) << r.dump();
        EXPECT_EQ(r["alpn"], "h2") << r.dump();
        EXPECT_EQ(r["tls"], "TLSv1.3") << r.dump();
    }
    EXPECT_EQ(requests[before]["method"], "Pair");
    EXPECT_EQ(requests[before]["request"]["name"], "Ambervault on test");
    EXPECT_EQ(requests[before + 1]["method"], "Info");
}

TEST_F(CollectorChannel, WrongCodeIsRefusedInTheHandshakeWithTheFingerprintSeen) {
    auto code = decode_pairing_code(peer->code());
    ASSERT_TRUE(code);
    code->fingerprint = code->fingerprint == "00000000" ? "11111111" : "00000000";
    Pin pin = *code;
    auto outcome = rt::block_on(connect_collector("127.0.0.1", peer->port(), pin, *identity, quick()));
    EXPECT_FALSE(outcome.client);
    EXPECT_EQ(outcome.seen, peer->fingerprint());
}

TEST_F(CollectorChannel, FingerprintPinInAnyCaseAndAnotherCertificate) {
    auto link = paired();
    auto upper = link;
    for (auto& c : upper.fingerprint) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    EXPECT_EQ(rt::block_on(fetch_collector_info(upper, *identity, quick())).collector_id, link.id);

    auto changed = link;
    changed.fingerprint[10] = changed.fingerprint[10] == 'a' ? 'b' : 'a';
    std::string text = error_of([&] { rt::block_on(connect_to_link(changed, *identity, quick())); });
    EXPECT_EQ(text, "The server at 127.0.0.1:" + std::to_string(peer->port()) +
                        " is not the collector paired with Ambervault (its certificate is different). If the collector "
                        "was reinstalled, pair it again; otherwise do not connect.");
}

TEST_F(CollectorChannel, UnreachableTexts) {
    auto link = paired();
    peer->set_knobs({{"refuse_tls", true}});
    std::string text = error_of([&] { rt::block_on(connect_to_link(link, *identity, quick())); });
    EXPECT_EQ(
        text.rfind("Ambervault cannot reach the collector at 127.0.0.1:" + std::to_string(peer->port()) + " (", 0), 0u)
        << text;
    EXPECT_NE(text.find("). Check that it runs on the server (ambrel-data-collector status) and that TCP port " +
                        std::to_string(peer->port()) + " is open"),
              std::string::npos)
        << text;

    // Accepting TCP but never answering the handshake ends at the connect limit.
    peer->set_knobs({{"slow_start", 30}});
    auto settings = quick();
    settings.connect_limit = 700ms;
    auto started = std::chrono::steady_clock::now();
    text = error_of([&] { rt::block_on(connect_to_link(link, *identity, settings)); });
    EXPECT_LT(std::chrono::steady_clock::now() - started, 20s);
    EXPECT_NE(text.find("(127.0.0.1:" + std::to_string(peer->port()) + " did not answer)"), std::string::npos) << text;
}

TEST_F(CollectorChannel, CollectorThatStopsAnsweringPingsFailsTheOpenCall) {
    auto link = paired();
    auto client = rt::block_on(connect_to_link(link, *identity, quick()));
    EXPECT_EQ(rt::block_on(client->info()).collector_id, link.id);
    peer->set_knobs({{"ignore_pings", true}});
    std::string text = error_of([&] {
        try {
            rt::block_on(client->info());
        } catch (const grpc::StatusError& e) {
            throw rpc_status_error("Reading the server", e);
        }
    });
    EXPECT_EQ(text, "Reading the server: the collector stopped answering (no answer to keep-alive pings).");
}

TEST_F(CollectorChannel, PingsAlsoWithNoCallOpen) {
    auto link = paired();
    auto client = rt::block_on(connect_to_link(link, *identity, quick()));
    auto pings = [&] {
        int n = 0;
        for (const auto& r : peer->requests()) n += r.contains("ping") && r["ping"] == identity_fingerprint(*identity);
        return n;
    };
    int before = pings();
    EXPECT_TRUE(test::eventually([&] { return pings() >= before + 2; }));
}

TEST_F(CollectorChannel, ReplyExpandingPastTheLimitIsRefused) {
    auto link = paired();
    // A frame that states its size is refused before decompressing; one that does not, while it does.
    for (const Json& huge : {Json(true), Json("unsized")}) {
        peer->set_knobs({{"huge_reply", huge}});
        std::string text = error_of([&] { rt::block_on(fetch_collector_info(link, *identity, quick())); });
        EXPECT_EQ(text, "The reply does not decompress within the message limit.") << huge;
    }
}

TEST_F(CollectorChannel, StatusesBecomeTexts) {
    auto link = paired();
    struct Case {
        int code;
        const char* message;
        const char* text;
    } cases[] = {
        {5, "", "Reading the server was refused."},
        {5, "  gone  ", "gone"},
        {14, " busy ", "Reading the server: the collector stopped answering (busy)."},
        {1, "whatever", "Cancelled."},
        {13, "disk exploded", "Reading the server failed: disk exploded"},
    };
    for (const auto& c : cases) {
        peer->set_knobs({{"status", {{"Info", {c.code, c.message}}}}});
        EXPECT_EQ(error_of([&] { rt::block_on(fetch_collector_info(link, *identity, quick())); }), c.text) << c.code;
    }
}

// Messages of the image calls written and read by hand: only strings, and the fields of a chunk.
std::string text_field(int number, const std::string& text) {
    return std::string(1, static_cast<char>(number << 3 | 2)) + static_cast<char>(text.size()) + text;
}
std::uint64_t varint(const std::string& bytes, std::size_t& at) {
    std::uint64_t value = 0;
    for (int shift = 0; at < bytes.size(); shift += 7) {
        auto b = static_cast<unsigned char>(bytes[at++]);
        value |= std::uint64_t{b & 0x7fu} << shift;
        if (!(b & 0x80)) break;
    }
    return value;
}
// The data of a DiskChunk (field 2).
std::string chunk_data(const std::string& chunk) {
    std::size_t at = 0;
    std::string data;
    while (at < chunk.size()) {
        auto key = varint(chunk, at);
        if ((key & 7) == 0) {
            varint(chunk, at);
        } else {
            auto size = varint(chunk, at);
            if (key >> 3 == 2) data = chunk.substr(at, size);
            at += size;
        }
    }
    return data;
}

TEST_F(CollectorChannel, StreamIsReadOnlyAsFastAsItIsTaken) {
    auto link = paired();
    std::string disk(40u << 20, '\0');
    std::mt19937_64 random(7);
    for (auto& c : disk) c = static_cast<char>(random() | 1);
    std::filesystem::create_directories(peer->folder() / "disks");
    std::ofstream(peer->folder() / "disks" / "flow.raw", std::ios::binary) << disk;

    auto tls = collector_tls_config(*identity, FingerprintPin{link.fingerprint});
    // The program's own keep-alive timing: a double streaming 40 MiB on a busy machine answers late.
    auto settings = collector_channel_settings();
    settings.connect_limit = 3s;
    auto channel = rt::block_on(grpc::Channel::connect("127.0.0.1", peer->port(), tls.context, settings));
    const std::string service = "/ambreldata.collector.v1.Collector/";
    auto job = rt::block_on(channel->unary(service + "StartImage", text_field(1, "flow")));
    ASSERT_GT(job.size(), 2u);
    std::string job_id = job.substr(2, static_cast<unsigned char>(job[1]));
    std::size_t log_before = peer->requests().size();
    auto stream =
        rt::block_on(channel->server_stream(service + "ReadDisk", text_field(1, job_id) + text_field(2, "flow")));
    auto first = rt::block_on(stream->next());
    ASSERT_TRUE(first);

    // The collector fills the window this side gave it, then waits for it to open.
    std::uint64_t sent = 0;
    ASSERT_TRUE(test::eventually([&] {
        auto log = peer->requests();
        for (std::size_t i = log_before; i < log.size(); ++i)
            if (log[i].contains("blocked")) sent = log[i]["sent"];
        return sent > 0;
    }));
    EXPECT_LE(sent, std::uint64_t{18} << 20);

    std::string read = chunk_data(*first);
    while (auto chunk = rt::block_on(stream->next())) read += chunk_data(*chunk);
    EXPECT_EQ(read.size(), disk.size());
    EXPECT_TRUE(read == disk);
    std::filesystem::remove(peer->folder() / "disks" / "flow.raw");
}

TEST(CollectorAddress, HostsAndPorts) {
    EXPECT_EQ(collector_address(" 10.0.0.5 ", 7443), "10.0.0.5:7443");
    EXPECT_EQ(collector_address("db1.example", 1), "db1.example:1");
    EXPECT_EQ(collector_address("::1", 7443), "[::1]:7443");
    EXPECT_EQ(collector_address(" [fe80::1] ", 7443), "[fe80::1]:7443");
}

}  // namespace
}  // namespace av::agent

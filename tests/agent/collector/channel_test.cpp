// The collector channel against the test collectors, the double written here and a stock grpcio
// server: pinning by code and by fingerprint, the headers and compression of the requests,
// keep-alive, time limits, size limits, damaged replies and the failure texts.
#include "agent/collector.hpp"
#include "agent/disk_stream.hpp"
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
using test::CollectorServer;

const ClientIdentity& identity() { return test::shared_client_identity(); }

class ChannelTest : public ::testing::Test {
protected:
    virtual CollectorServer server() const = 0;
    test::CollectorPeer& peer() const { return test::shared_collector(server()); }
    void SetUp() override { peer().set_knobs(Json::object()); }

    static grpc::ChannelSettings quick() {
        auto settings = collector_channel_settings();
        settings.connect_limit = 3s;
        settings.ping_interval = 1200ms;  // above what the grpcio server allows
        // Short enough for the silent-collector case, long enough for a collector busy on a loaded machine.
        settings.ping_answer_limit = 5s;
        return settings;
    }
    // Pairs this computer with the collector (by its code) and gives the link a pairing stores.
    plans::CollectorLink paired(const std::string& host = "127.0.0.1") const {
        auto code = decode_pairing_code(peer().code());
        EXPECT_TRUE(code);
        Pin pin = *code;
        auto outcome = rt::block_on(connect_collector(host, peer().port(), pin, identity(), quick()));
        EXPECT_TRUE(outcome.client) << outcome.error;
        auto info = rt::block_on(outcome.client->pair(code->secret, "Ambervault on test"));
        EXPECT_TRUE(info);
        plans::CollectorLink link;
        link.id = info->collector_id;
        link.host = host;
        link.port = peer().port();
        link.fingerprint = *outcome.seen;
        return link;
    }
    // The calls the collector logged, in order (its keep-alive and flow lines left out).
    std::vector<Json> calls() const {
        std::vector<Json> out;
        for (auto& r : peer().requests())
            if (r.contains("method")) out.push_back(std::move(r));
        return out;
    }
    bool logged(const std::string& key) const {
        for (const auto& r : peer().requests())
            if (r.contains(key)) return true;
        return false;
    }
    static std::string error_of(const std::function<void()>& fn) {
        try {
            fn();
        } catch (const AppError& e) {
            return e.text();
        }
        return "(no error)";
    }
    std::string info_error(const plans::CollectorLink& link, grpc::ChannelSettings settings = quick()) const {
        return error_of([&] { rt::block_on(fetch_collector_info(link, identity(), settings)); });
    }
    // A channel of its own, pinned to the collector, for calls made by hand.
    std::unique_ptr<grpc::Channel> raw_channel(const plans::CollectorLink& link,
                                               grpc::ChannelSettings settings = quick()) const {
        auto tls = collector_tls_config(identity(), FingerprintPin{link.fingerprint});
        return rt::block_on(grpc::Channel::connect("127.0.0.1", peer().port(), tls.context, settings));
    }
};

// Run against both collectors.
class CollectorChannel : public ChannelTest, public ::testing::WithParamInterface<CollectorServer> {
protected:
    CollectorServer server() const override { return GetParam(); }
};
INSTANTIATE_TEST_SUITE_P(Servers, CollectorChannel, ::testing::Values(CollectorServer::Double, CollectorServer::Grpcio),
                         [](const auto& info) { return test::collector_server_name(info.param); });

// Faults only the double can make (below gRPC: TLS, pings, frames), and what grpcio alone shows.
class DoubleChannel : public ChannelTest {
protected:
    CollectorServer server() const override { return CollectorServer::Double; }
};
class GrpcioChannel : public ChannelTest {
protected:
    CollectorServer server() const override { return CollectorServer::Grpcio; }
};

const std::string kService = "/ambreldata.collector.v1.Collector/";

TEST_P(CollectorChannel, PairsByCodeAndReadsTheServer) {
    std::size_t before = calls().size();
    auto link = paired();
    EXPECT_EQ(link.fingerprint, peer().fingerprint());
    auto info = rt::block_on(fetch_collector_info(link, identity(), quick()));
    EXPECT_EQ(info.hostname, "db1.example");
    EXPECT_EQ(info.config.memory_mb, 512u);
    // Over IPv6 too, with the address written in brackets.
    link.host = "[::1]";
    EXPECT_EQ(rt::block_on(fetch_collector_info(link, identity(), quick())).collector_id, link.id);

    auto requests = calls();
    ASSERT_EQ(requests.size(), before + 3);
    for (std::size_t i = before; i < requests.size(); ++i) {
        const auto& r = requests[i];
        EXPECT_EQ(r["client"], identity_fingerprint(identity())) << r.dump();
        if (server() != CollectorServer::Double) continue;  // grpcio shows neither these headers nor TLS
        EXPECT_EQ(r["headers"][":authority"], "ambrel-data-collector") << r.dump();
        EXPECT_EQ(r["headers"][":scheme"], "http") << r.dump();
        EXPECT_EQ(r["headers"]["content-type"], "application/grpc") << r.dump();
        EXPECT_EQ(r["headers"]["te"], "trailers") << r.dump();
        EXPECT_EQ(r["alpn"], "h2") << r.dump();
        EXPECT_EQ(r["headers"]["grpc-timeout"], "60000m") << r.dump();  // each call's own limit
        EXPECT_EQ(r["tls"], "TLSv1.3") << r.dump();
        // Each is the first call of its connection: plain, before the collector said it reads zstd.
        EXPECT_FALSE(r["compressed"].get<bool>()) << r.dump();
    }
    EXPECT_EQ(requests[before]["method"], "Pair");
    EXPECT_EQ(requests[before]["request"]["name"], "Ambervault on test");
    EXPECT_EQ(requests[before + 1]["method"], "Info");
}

TEST_P(CollectorChannel, WrongCodeIsRefusedInTheHandshakeWithTheFingerprintSeen) {
    auto code = decode_pairing_code(peer().code());
    ASSERT_TRUE(code);
    code->fingerprint = code->fingerprint == "00000000" ? "11111111" : "00000000";
    Pin pin = *code;
    auto outcome = rt::block_on(connect_collector("127.0.0.1", peer().port(), pin, identity(), quick()));
    EXPECT_FALSE(outcome.client);
    EXPECT_EQ(outcome.seen, peer().fingerprint());
}

TEST_P(CollectorChannel, FingerprintPinInAnyCaseAndAnotherCertificate) {
    auto link = paired();
    auto upper = link;
    for (auto& c : upper.fingerprint) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    EXPECT_EQ(rt::block_on(fetch_collector_info(upper, identity(), quick())).collector_id, link.id);

    auto changed = link;
    changed.fingerprint[10] = changed.fingerprint[10] == 'a' ? 'b' : 'a';
    std::string text = error_of([&] { rt::block_on(connect_to_link(changed, identity(), quick())); });
    EXPECT_EQ(text, "The server at 127.0.0.1:" + std::to_string(peer().port()) +
                        " is not the collector paired with Ambervault (its certificate is different). If the collector "
                        "was reinstalled, pair it again; otherwise do not connect.");
}

TEST_F(DoubleChannel, UnreachableTexts) {
    auto link = paired();
    peer().set_knobs({{"refuse_tls", true}});
    std::string text = error_of([&] { rt::block_on(connect_to_link(link, identity(), quick())); });
    EXPECT_EQ(
        text.rfind("Ambervault cannot reach the collector at 127.0.0.1:" + std::to_string(peer().port()) + " (", 0), 0u)
        << text;
    EXPECT_NE(text.find("). Check that it runs on the server (ambrel-data-collector status) and that TCP port " +
                        std::to_string(peer().port()) + " is open"),
              std::string::npos)
        << text;

    // Accepting TCP but never answering the handshake ends at the connect limit.
    peer().set_knobs({{"slow_start", 30}});
    auto settings = quick();
    settings.connect_limit = 700ms;
    auto started = std::chrono::steady_clock::now();
    text = error_of([&] { rt::block_on(connect_to_link(link, identity(), settings)); });
    EXPECT_LT(std::chrono::steady_clock::now() - started, 20s);
    EXPECT_NE(text.find("(127.0.0.1:" + std::to_string(peer().port()) + " did not answer)"), std::string::npos) << text;
}

TEST_F(DoubleChannel, CollectorThatStopsAnsweringPingsFailsTheOpenCall) {
    auto link = paired();
    auto client = rt::block_on(connect_to_link(link, identity(), quick()));
    EXPECT_EQ(rt::block_on(client->info()).collector_id, link.id);
    peer().set_knobs({{"ignore_pings", true}});
    std::string text = error_of([&] { rt::block_on(client->info()); });
    EXPECT_EQ(text, "Reading the server: the collector stopped answering (no answer to keep-alive pings).");
}

// grpc-core ends a connection that pings with no call open, or more often than it allows while a
// call waits: an idle channel and a long call both still work.
TEST_F(GrpcioChannel, KeepAliveStaysWithinWhatAStockServerAllows) {
    auto link = paired();
    auto idle = rt::block_on(connect_to_link(link, identity(), quick()));
    peer().set_knobs({{"delay", {{"Info", 6}}}});
    auto busy = rt::block_on(connect_to_link(link, identity(), quick()));
    EXPECT_EQ(rt::block_on(busy->info()).collector_id, link.id);
    peer().set_knobs(Json::object());
    EXPECT_EQ(rt::block_on(idle->info()).collector_id, link.id);
}

TEST_F(DoubleChannel, ReplyExpandingPastTheLimitIsRefused) {
    auto link = paired();
    // A frame that states its size is refused before decompressing; one that does not, while it does.
    for (const Json& huge : {Json(true), Json("unsized")}) {
        peer().set_knobs({{"huge_reply", huge}});
        EXPECT_EQ(info_error(link),
                  "Reading the server failed: The reply does not decompress within the message limit.")
            << huge;
    }
    peer().set_knobs({{"garbage_reply", true}});
    EXPECT_EQ(info_error(link), "Reading the server failed: The reply is not readable zstd data.");
}

TEST_P(CollectorChannel, StatusesBecomeTexts) {
    auto link = paired();
    struct Case {
        int code;
        const char* message;
        const char* text;
    } cases[] = {
        {5, "", "Reading the server was refused."},
        {5, "  gone  ", "gone"},
        {14, " busy ", "Reading the server: the collector stopped answering (busy)."},
        {14, "", "Reading the server: the collector stopped answering."},
        {1, "whatever", "Cancelled."},
        {13, "disk exploded", "Reading the server failed: disk exploded"},
        {13, "", "Reading the server failed: gRPC status 13."},
        // Terminal escapes and control characters never reach a record.
        {13, "disk \x1b[2Jgone\x07\nnow", "Reading the server failed: disk \uFFFD[2Jgone\uFFFD now"},
    };
    for (const auto& c : cases) {
        peer().set_knobs({{"status", {{"Info", {c.code, c.message}}}}});
        EXPECT_EQ(info_error(link), c.text) << c.code << " " << c.message;
    }
}

// Every call and stream fails with its own phase in the text, the status already turned into the
// program's error.
TEST_P(CollectorChannel, EachCallFailsInItsOwnPhase) {
    auto link = paired();
    auto client = rt::block_on(connect_to_link(link, identity(), quick()));
    auto& channel = client->channel();
    const auto code = decode_pairing_code(peer().code());
    ASSERT_TRUE(code);
    const ImageRequest request{{"vda"}, "", {}};
    struct Case {
        const char* method;
        std::function<void()> call;
        std::string text;
    };
    const std::vector<Case> cases = {
        {"Pair", [&] { rt::block_on(client->pair(code->secret, "Ambervault on test")); }, "Pairing"},
        {"Info", [&] { rt::block_on(client->info()); }, "Reading the server"},
        {"SetConfig", [&] { rt::block_on(client->set_config(plans::ConfigView{})); }, "Changing the settings"},
        {"Check", [&] { rt::block_on(check_image(channel, request)); }, "Checking the server"},
        {"StartImage", [&] { rt::block_on(start_image(channel, request)); }, "Starting on the server"},
        {"Finish", [&] { rt::block_on(finish_job(channel, "job-1")); }, "Finishing on the server"},
        {"ReadDisk",
         [&] {
             auto stream = rt::block_on(read_disk(channel, "job-1", "vda", 10s));
             rt::block_on(stream->next());
         },
         "Reading vda"},
        {"Watch",
         [&] {
             auto stream = rt::block_on(watch_job(channel, "job-1"));
             rt::block_on(stream->next());
         },
         "Watching the job"},
        {"Cancel", [&] { rt::block_on(cancel_job(channel, "job-1")); }, "Cancelling on the server"},
        // The status comes before the method's work: nothing is unpaired.
        {"RemoveClient", [&] { rt::block_on(client->remove_client("x")); }, "Removing this computer"},
    };
    for (const auto& c : cases) {
        peer().set_knobs({{"status", {{c.method, {13, ""}}}}});
        EXPECT_EQ(error_of(c.call), c.text + " failed: gRPC status 13.") << c.method;
    }
}

// Statuses no gRPC server sends fail the call; a long message reaches no text whole.
TEST_F(DoubleChannel, StatusesThatAreNotStatuses) {
    auto link = paired();
    for (const char* status : {"abc", "13 also", "-1"}) {
        peer().set_knobs({{"raw_status", status}});
        EXPECT_EQ(info_error(link),
                  "Reading the server failed: The reply's gRPC status \"" + std::string(status) + "\" is not a number.")
            << status;
    }
    peer().set_knobs({{"raw_status", "99"}});
    EXPECT_EQ(info_error(link), "Reading the server failed: gRPC status 2.");
    peer().set_knobs({{"status", {{"Info", {13, std::string(60000, 'x')}}}}});
    auto text = info_error(link);
    EXPECT_EQ(text.rfind("Reading the server failed: xxx", 0), 0u) << text.substr(0, 80);
    EXPECT_LE(text.size(), 600u);
    EXPECT_TRUE(text.ends_with("\u2026")) << text.substr(text.size() - 20);
}

TEST_P(CollectorChannel, RepliesCompressedWithGzipOrDeflate) {
    auto link = paired();
    for (const char* encoding : {"gzip", "deflate"}) {
        peer().set_knobs({{"reply_encoding", encoding}});
        EXPECT_EQ(rt::block_on(fetch_collector_info(link, identity(), quick())).hostname, "db1.example") << encoding;
    }
}

// A known field that came with another wire type than its own makes the reply damaged, also in a
// nested message, and so does a text that is not UTF-8; an unknown field is skipped.
TEST_P(CollectorChannel, FieldsOfTheWrongWireTypeAreDamage) {
    auto link = paired();
    const std::string damaged = "Reading the server failed: The collector's answer to Info is damaged.";
    struct Case {
        const char* hex;
        std::string text;
    } cases[] = {
        {"0801", damaged},                 // collector_id (a string) as a number
        {"4a030a0141", damaged},           // config.port (a number) as bytes
        {"1a026462520141", damaged},       // the hostname "db", then work_free (a number) as bytes
        {"1a01ff", damaged},               // a hostname that is not UTF-8
        {"f8010112026462", "(no error)"},  // an unknown field 31, then the hostname "db"
    };
    for (const auto& c : cases) {
        peer().set_knobs({{"raw_reply", {{"Info", c.hex}}}});
        EXPECT_EQ(info_error(link), c.text) << c.hex;
    }
}

// A call the collector never answers ends at its limit and is reset; collector_info takes this road.
TEST_P(CollectorChannel, UnansweredCallEndsAtItsLimit) {
    auto link = paired();
    peer().set_knobs({{"delay", {{"Info", 60}}}});
    auto settings = quick();
    settings.call_limit = 700ms;
    EXPECT_EQ(info_error(link, settings), "Reading the server failed: no answer within 700 ms");
    // The collector learns that the call is gone.
    EXPECT_TRUE(test::eventually([&] { return logged(server() == CollectorServer::Double ? "reset" : "gone"); }));
}

// Only once the collector has said it reads zstd do requests go compressed.
TEST_F(DoubleChannel, RequestsArePlainUntilTheCollectorListsZstd) {
    auto link = paired();
    for (bool lists_zstd : {true, false}) {
        peer().set_knobs({{"no_zstd", !lists_zstd}});
        auto channel = raw_channel(link);
        auto before = calls().size();
        rt::block_on(channel->unary(kService + "Info", ""));
        rt::block_on(channel->unary(kService + "Info", ""));
        auto requests = calls();
        ASSERT_EQ(requests.size(), before + 2);
        EXPECT_FALSE(requests[before]["compressed"].get<bool>());
        EXPECT_EQ(requests[before + 1]["compressed"].get<bool>(), lists_zstd);
        EXPECT_EQ(requests[before + 1]["headers"].contains("grpc-encoding"), lists_zstd);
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

TEST_F(DoubleChannel, StreamIsReadOnlyAsFastAsItIsTaken) {
    auto link = paired();
    std::string disk(40u << 20, '\0');
    std::mt19937_64 random(7);
    for (auto& c : disk) c = static_cast<char>(random() | 1);
    std::filesystem::create_directories(peer().folder() / "disks");
    std::ofstream(peer().folder() / "disks" / "flow.raw", std::ios::binary) << disk;

    // The program's own keep-alive timing: a double streaming 40 MiB on a busy machine answers late.
    auto settings = collector_channel_settings();
    settings.connect_limit = 3s;
    auto channel = raw_channel(link, settings);
    auto job = rt::block_on(channel->unary(kService + "StartImage", text_field(1, "flow")));
    ASSERT_GT(job.size(), 2u);
    std::string job_id = job.substr(2, static_cast<unsigned char>(job[1]));
    std::size_t log_before = peer().requests().size();
    auto stream =
        rt::block_on(channel->server_stream(kService + "ReadDisk", text_field(1, job_id) + text_field(2, "flow")));
    auto first = rt::block_on(stream->next());
    ASSERT_TRUE(first);

    // The collector fills the window this side gave it, then waits for it to open.
    std::uint64_t sent = 0;
    ASSERT_TRUE(test::eventually([&] {
        auto log = peer().requests();
        for (std::size_t i = log_before; i < log.size(); ++i)
            if (log[i].contains("blocked")) sent = log[i]["sent"];
        return sent > 0;
    }));
    EXPECT_LE(sent, std::uint64_t{18} << 20);

    std::string read = chunk_data(*first);
    while (auto chunk = rt::block_on(stream->next())) read += chunk_data(*chunk);
    EXPECT_EQ(read.size(), disk.size());
    EXPECT_TRUE(read == disk);
    std::filesystem::remove(peer().folder() / "disks" / "flow.raw");
}

// This process's peak resident memory, in KiB, since the last reset_peak_memory().
long peak_memory_kib() {
    std::ifstream in("/proc/self/status");
    for (std::string line; std::getline(in, line);)
        if (line.rfind("VmHWM:", 0) == 0) return std::stol(line.substr(6));
    return -1;
}
void reset_peak_memory() { std::ofstream("/proc/self/clear_refs") << "5"; }

// Flow control counts bytes on the wire: replies wait there compressed and are expanded one at a
// time as they are taken. Expanded on arrival, these 32 chunks of a few KiB would hold 256 MiB.
TEST_F(GrpcioChannel, CompressedRepliesWaitCompressed) {
    auto link = paired();
    peer().set_knobs({{"reply_encoding", "gzip"}, {"bomb", 32}});
    auto finished = [&] {
        int n = 0;
        for (const auto& r : peer().requests()) n += r.contains("finished") && r["finished"] == "ReadDisk";
        return n;
    };
    const int finished_before = finished();
    auto channel = raw_channel(link);
    reset_peak_memory();
    const long before = peak_memory_kib();
    auto stream = rt::block_on(channel->server_stream(kService + "ReadDisk", text_field(1, "j") + text_field(2, "d")));
    ASSERT_TRUE(rt::block_on(stream->next()));
    // Everything has been sent: the rest waits on this side.
    ASSERT_TRUE(test::eventually([&] { return finished() > finished_before; }));
    int taken = 1;
    while (rt::block_on(stream->next())) ++taken;
    EXPECT_EQ(taken, 32);
    EXPECT_LT(peak_memory_kib() - before, 128 * 1024);
}

TEST(CollectorAddress, HostsAndPorts) {
    EXPECT_EQ(collector_address(" 10.0.0.5 ", 7443), "10.0.0.5:7443");
    EXPECT_EQ(collector_address("db1.example", 1), "db1.example:1");
    EXPECT_EQ(collector_address("::1", 7443), "[::1]:7443");
    EXPECT_EQ(collector_address(" [fe80::1] ", 7443), "[fe80::1]:7443");
}

}  // namespace
}  // namespace av::agent

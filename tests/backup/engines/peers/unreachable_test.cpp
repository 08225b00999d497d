// Destinations that stop answering or cannot be reached: a copy whose server stops answering in the
// middle ends after the stall limit with the engine's failure, a slow copy that keeps moving is never
// cut, and the common failures read plainly.
#include "peers_fixture.hpp"

#include "base/error.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>
#include <boost/asio/use_future.hpp>

#include <chrono>
#include <future>

namespace av::backup {
namespace {
namespace fs = std::filesystem;
using namespace std::chrono_literals;
using test::PeerKind;

class Unreachable : public test::EngineTest {};

std::string failure_of(const std::function<void()>& fn) {
    try {
        fn();
    } catch (const AppError& e) {
        return e.text();
    }
    return "(no failure)";
}

// A server that takes connections and never answers (a host gone silent): the kernel completes
// the handshakes, nothing reads or writes.
class SilentServer {
public:
    SilentServer() {
        fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ::bind(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address);
        ::listen(fd_, 64);
        socklen_t size = sizeof address;
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&address), &size);
        port_ = ntohs(address.sin_port);
    }
    ~SilentServer() { ::close(fd_); }
    std::string endpoint() const { return "http://127.0.0.1:" + std::to_string(port_); }

private:
    int fd_ = -1;
    std::uint16_t port_ = 0;
};

TEST_F(Unreachable, CopyToAServerThatStopsAnsweringEndsAfterTheStallLimit) {
    auto place = test::peer_place(PeerKind::Moto, engine_, "stall-" + work_.path().filename().string(), work_.path());
    SilentServer silent;
    for (auto& [name, value] : place.remote.env)
        if (name == "RCLONE_CONFIG_DST_ENDPOINT") value = silent.endpoint();
    test::make_tree(work_ / "src", 40);

    engine_.stall_limit = 3s;
    CancelSource cancel;
    auto ctx = context();
    ctx.remote = std::move(place.remote);
    ctx.cancel = cancel.signal();
    auto started = std::chrono::steady_clock::now();
    auto run = boost::asio::co_spawn(
        rt::executor(),
        run_rclone_for(ctx, rclone_transfer_args((work_ / "src").string(), place.path, 0), std::nullopt),
        boost::asio::use_future);
    bool ended = run.wait_for(120s) == std::future_status::ready;
    if (!ended) cancel.set(true);
    ASSERT_TRUE(ended) << "the copy went on long after its destination stopped answering";
    auto out = run.get();
    EXPECT_LT(std::chrono::steady_clock::now() - started, 100s);
    EXPECT_FALSE(out.success);
    EXPECT_FALSE(out.cancelled) << "a stalled run fails; it is not the user's cancel";
    auto text = describe_engine_failure(out, "Copying");
    EXPECT_TRUE(text.starts_with("Copying failed: ")) << text;
    EXPECT_NE(text.find("no progress for 3 seconds"), std::string::npos) << text;
}

TEST_F(Unreachable, SlowCopyThatKeepsMovingIsNotCut) {
    // About 16 seconds at 64 KiB/s, twice the limit, with progress every 2 seconds; the limit leaves
    // room for a slow start on a loaded machine.
    test::write_text(work_ / "slow" / "big.bin", std::string(1024 * 1024, 'x'));
    engine_.stall_limit = 8s;
    auto ctx = context();
    auto started = std::chrono::steady_clock::now();
    auto out = rt::block_on(run_rclone_for(
        ctx, rclone_transfer_args((work_ / "slow").string(), (work_ / "copy").string(), 64), std::nullopt));
    EXPECT_TRUE(out.success) << describe_engine_failure(out, "Copying");
    EXPECT_GT(std::chrono::steady_clock::now() - started, 8s) << "the copy was not slower than the limit";
    EXPECT_EQ(fs::file_size(work_ / "copy" / "big.bin"), 1024u * 1024u);
}

TEST_F(Unreachable, CommonFailuresReadPlainlyBeforeTheEngineLine) {
    // Nothing listens on the port: the server is not running.
    auto connection = test::SftpPeer::shared().connection();
    auto& sftp = std::get<plans::SftpKind>(connection.kind);
    sftp.port = test::free_loopback_port();
    auto ctx = context();
    ctx.remote = rt::block_on(rclone_remote_for_connection("dst", engine_, connection.kind, std::nullopt));
    auto text = failure_of([&] { rt::block_on(rclone_list_files(ctx, "dst:/srv", {}, false)); });
    const std::string address = "127.0.0.1:" + std::to_string(sftp.port);
    EXPECT_TRUE(text.starts_with("Listing /srv failed: Could not connect to " + address +
                                 " (connection refused). Check that the server is running"))
        << text;
    EXPECT_NE(text.find("The engine reported: "), std::string::npos) << text;
    EXPECT_NE(text.find("connection refused", text.find("The engine reported: ")), std::string::npos) << text;
}

}  // namespace
}  // namespace av::backup

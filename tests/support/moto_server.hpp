// moto_server, the Python S3 fake (moto 5, installed with the machine's Python), as a test peer.
//
// Usage:
//   auto& moto = av::test::MotoServer::shared();   // started on first use, stopped at exit
//   client_config.endpoint = moto.endpoint();       // "http://127.0.0.1:<port>", path style
//   moto.reset();                                   // forget every bucket between tests
//
// Each server runs `moto_server -H 127.0.0.1 -p <free port>` in its own temporary folder (its
// output goes to moto.log there) and in its own process group, and is killed with the test
// program even when that crashes. A missing moto_server, or one whose S3 side does not answer
// within 180 seconds, throws std::runtime_error with a message saying so: tests fail, they never skip.
// moto accepts any credentials and does not check signatures; region "us-east-1" is the default.
#pragma once
#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

namespace av::test {

class MotoServer {
public:
    MotoServer();
    ~MotoServer();
    MotoServer(const MotoServer&) = delete;
    MotoServer& operator=(const MotoServer&) = delete;

    // The server shared by the whole test program.
    static MotoServer& shared();

    std::uint16_t port() const { return port_; }
    std::string endpoint() const;
    const std::filesystem::path& folder() const { return folder_; }
    // Drops all state (buckets, objects, uploads).
    void reset();
    // Puts each key into the bucket as an object holding bodies[i] (the key's own text when no
    // bodies are given), with plain requests (moto checks no signatures): thousands of objects in
    // half of boto3's time.
    void put_objects(const std::string& bucket, const std::vector<std::string>& keys,
                     const std::vector<std::string>& bodies = {});

private:
    void stop();

    std::filesystem::path folder_;
    std::uint16_t port_ = 0;
    int pid_ = -1;
};

// A free TCP port on 127.0.0.1 (free when asked; the caller binds it soon after).
std::uint16_t free_loopback_port();

// One plain HTTP/1.0 request to 127.0.0.1:port; answers the status, or 0 when nothing answered
// (within a minute).
int loopback_http_status(std::uint16_t port, const std::string& method, const std::string& target,
                         const std::string& body = "");

}  // namespace av::test

// What the transfer tests share: a recording window shell, polling with a limit, and a transfer
// manager wired to profiles on moto_server (directly or through the fault proxy), with boto3 as
// the independent client that sets up and checks the buckets.
#pragma once
#include "moto_profiles_fixture.hpp"

#include "base/json.hpp"
#include "transfer/manager.hpp"

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace av::test {

inline constexpr std::uint64_t MiB = 1 << 20;

// One run of the command driver (avcall) with --events and --wait-idle.
struct DriverRun {
    std::vector<Json> answers;  // {"ok": ...} or {"err": ...}, one per call
    std::vector<Json> events;   // {"event": name, "payload": ...}, in order
    std::string log;
    int exit_code = -1;
};
using DriverCalls = std::vector<std::pair<std::string, Json>>;
// The driver's environment: no desktop keyring, so secrets go to the private file.
DriverRun run_driver(const std::filesystem::path& storage, const DriverCalls& calls);
// The same, started in the background; dropping the handle kills the process at once.
class BackgroundDriver {
public:
    BackgroundDriver(const std::filesystem::path& storage, const DriverCalls& calls);
    ~BackgroundDriver();
    void kill();

private:
    struct State;
    std::shared_ptr<State> state_;
};

// Polls `done` until it holds or `limit` passes.
bool wait_for(const std::function<bool()>& done, std::chrono::milliseconds limit = std::chrono::seconds(60));

// A file of `size` bytes of a fixed pseudo-random pattern (the same for the same seed).
void write_pattern_file(const std::filesystem::path& path, std::uint64_t size, unsigned seed = 1);
std::string sha256_of_file(const std::filesystem::path& path);

// boto3's reading of an object: size, sha256, etag, content type, metadata, headers; with a file
// and a part size also "file_etag", the ETag of a multipart upload of that file.
Json object_digest(const std::string& endpoint, const std::string& bucket, const std::string& key,
                   const std::filesystem::path& file = {}, std::uint64_t part_size = 0);

class TransferTest : public MotoProfilesTest {
protected:
    TransferTest();
    ~TransferTest() override;

    // object_digest on moto.
    Json digest(const std::string& bucket, const std::string& key, const std::filesystem::path& file = {},
                std::uint64_t part_size = 0);

    TransferJob upload_job(const std::string& bucket, const std::string& key, const std::filesystem::path& file);
    // Queues the jobs, starts the queue and waits until nothing runs any more.
    void run(std::vector<TransferJob> jobs);
    void run_one(const TransferJob& job) { run({job}); }
    TransferStatus status(const std::string& id) const;

    std::shared_ptr<TransferManager> manager = std::make_shared<TransferManager>();
};

}  // namespace av::test

// What the transfer tests share: a recording window shell, polling with a limit, and a transfer
// manager wired to profiles on moto_server (directly or through the fault proxy), with boto3 as
// the independent client that sets up and checks the buckets.
#pragma once
#include "app.hpp"
#include "credentials/manager.hpp"
#include "moto_server.hpp"
#include "platform/json/json.hpp"
#include "s3/client.hpp"
#include "temp_dir.hpp"
#include "transfer/manager.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

namespace av::test {

class RecordingShell : public WindowShell {
public:
    void emit(std::string_view event, const Json& payload) override;
    std::vector<std::pair<std::string, Json>> snapshot() const;
    // The statuses of one job's events in order ("Failed" for a failure).
    std::vector<std::string> statuses_of(const std::string& job_id) const;

private:
    mutable std::mutex mutex_;
    std::vector<std::pair<std::string, Json>> events_;
};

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

class TransferTest : public ::testing::Test {
protected:
    TransferTest();
    ~TransferTest() override;

    // A CustomEndpoint profile on `endpoint` (moto by default); the first one is active.
    Profile add_profile(const std::string& id, const std::string& endpoint = "");
    void touch_profile(const std::string& id);
    void make_bucket(const std::string& bucket, bool versioned = false);
    Json boto(const std::string& call, const Json& args);
    // object_digest on moto.
    Json digest(const std::string& bucket, const std::string& key, const std::filesystem::path& file = {},
                std::uint64_t part_size = 0);

    TransferJob upload_job(const std::string& bucket, const std::string& key, const std::filesystem::path& file);
    // Queues the jobs, starts the queue and waits until nothing runs any more.
    void run(std::vector<TransferJob> jobs);
    void run_one(const TransferJob& job) { run({job}); }
    TransferStatus status(const std::string& id) const;

    MotoServer& moto = MotoServer::shared();
    TempDir dir;
    std::shared_ptr<RecordingShell> shell = std::make_shared<RecordingShell>();
    App app{shell};
    std::shared_ptr<ProfileState> profiles;
    std::shared_ptr<S3ClientManager> s3 = std::make_shared<S3ClientManager>();
    std::shared_ptr<TransferManager> manager = std::make_shared<TransferManager>();
};

}  // namespace av::test

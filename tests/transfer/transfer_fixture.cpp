/*
 * Runs the helpers behind the transfer tests: child processes that drive the app or digest stored
 * objects, pattern files with their hashes, and the fixture that ties a manager to a test server.
 * A driver runs either to its end with its output parsed, or in the background until it is killed.
 * The fixture restores a journal in its own folder before any job is queued; run() then enqueues
 * jobs, starts the queue and blocks until the manager is idle. Teardown cancels what is left
 * before it flushes the journal.
 */
#include "transfer_fixture.hpp"
#include "test_paths.hpp"

#include "avcall_runner.hpp"
#include "base/sha256.hpp"
#include "platform/process/process.hpp"

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/strand.hpp>

#include <fstream>
#include <future>
#include <random>
#include <sstream>
#include <thread>

namespace av::test {
namespace fs = std::filesystem;

namespace {

process::Command driver_command(const fs::path& storage, const DriverCalls& calls) {
    auto command = avcall_command(storage, {"--events", "--wait-idle"}, calls);
    // The bus address leads nowhere, so the driver cannot reach the desktop session of the machine
    // running the tests.
    command.env.set = {{"DBUS_SESSION_BUS_ADDRESS", "unix:path=/nonexistent/bus"}};
    command.time_limit = std::chrono::minutes(10);
    return command;
}

}  // namespace

DriverRun run_driver(const fs::path& storage, const DriverCalls& calls) {
    auto output = rt::block_on(process::run(driver_command(storage, calls)));
    DriverRun run;
    run.log = output.stderr_text;
    // A process that ended without an exit code, for example by a signal, is reported as -1.
    run.exit_code = output.status.code.value_or(-1);
    std::istringstream lines(output.stdout_text);
    // Each non-empty output line is one JSON value. Those with an "event" key go to events and the
    // others to answers, each list in output order.
    for (std::string line; std::getline(lines, line);) {
        if (line.empty()) continue;
        auto value = json::parse_strict(line);
        (value.contains("event") ? run.events : run.answers).push_back(std::move(value));
    }
    return run;
}

// Shared by the driver object and the coroutine's completion handler, so the promise outlives
// whichever finishes first. The signal is not thread-safe, so the coroutine runs on the strand and
// the stop is emitted there too.
struct BackgroundDriver::State {
    boost::asio::strand<rt::Executor> strand = boost::asio::make_strand(rt::executor());
    boost::asio::cancellation_signal stop;
    std::promise<void> ended;
};

BackgroundDriver::BackgroundDriver(const fs::path& storage, const DriverCalls& calls)
    : state_(std::make_shared<State>()) {
    auto command = driver_command(storage, calls);
    // The command is passed as a parameter, which is moved into the coroutine's frame. A capture
    // would die with the temporary lambda while the process still runs. The handler ignores any
    // error and reports only that the run is over.
    boost::asio::co_spawn(
        state_->strand,
        [](process::Command command) -> rt::awaitable<void> {
            co_await process::run(std::move(command));
        }(std::move(command)),
        boost::asio::bind_cancellation_slot(state_->stop.slot(),
                                            [state = state_](std::exception_ptr) { state->ended.set_value(); }));
}

BackgroundDriver::~BackgroundDriver() { kill(); }

void BackgroundDriver::kill() {
    if (!state_) return;
    // Moving the state out makes a second call, such as the destructor's after an explicit kill(),
    // return at once. It also ensures that get_future(), which may be called only once per
    // promise, is not repeated.
    auto state = std::move(state_);
    auto ended = state->ended.get_future();
    boost::asio::post(state->strand, [state] { state->stop.emit(boost::asio::cancellation_type::terminal); });
    // Returns only after the run has ended, so a test can reopen the same storage next. If the
    // process had already exited, the promise is set and there is no wait.
    ended.wait();
}

Json object_digest(const std::string& endpoint, const std::string& bucket, const std::string& key, const fs::path& file,
                   std::uint64_t part_size) {
    Json object{{"bucket", bucket}, {"key", key}};
    // Without a file the request leaves out both file and part_size, so part_size then has no
    // effect.
    if (!file.empty()) {
        object["file"] = file.string();
        object["part_size"] = part_size;
    }
    process::Command command;
    command.program = "python3";
    command.args = {av::test::source_dir().string() + "/tests/transfer/object_digest.py"};
    command.input = json::compact(Json{{"endpoint", endpoint}, {"objects", Json::array({object})}});
    command.time_limit = std::chrono::minutes(5);
    auto output = rt::block_on(process::run(std::move(command)));
    // Throwing puts the script's own error output into the test failure.
    if (!output.status.success()) throw std::runtime_error("object_digest.py failed: " + output.stderr_text);
    return json::parse_strict(output.stdout_text).at(0);
}

bool wait_for(const std::function<bool()>& done, std::chrono::milliseconds limit) {
    auto deadline = std::chrono::steady_clock::now() + limit;
    // The condition is tested before the deadline, so it is checked at least once even with a
    // limit of 0.
    while (!done()) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return true;
}

void write_pattern_file(const fs::path& path, std::uint64_t size, unsigned seed) {
    std::ofstream out(path, std::ios::binary);
    std::mt19937_64 random(seed);
    // 131072 words of 8 bytes make a block of 1 MiB. A file of 1.5 MiB gets one full block and
    // half of the next, and the same seed and size give the same bytes again.
    std::vector<std::uint64_t> block(1 << 17);
    while (size > 0) {
        for (auto& word : block) word = random();
        auto n = std::min<std::uint64_t>(size, block.size() * sizeof(std::uint64_t));
        out.write(reinterpret_cast<const char*>(block.data()), static_cast<std::streamsize>(n));
        size -= n;
    }
}

std::string sha256_of_file(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    Sha256 digest;
    std::vector<char> buffer(1 << 20);
    while (in) {
        in.read(buffer.data(), static_cast<std::streamsize>(buffer.size()));
        // The last read usually comes up short and ends the loop, so gcount() is used to hash just
        // the bytes that arrived and not the rest of the buffer.
        digest.update(std::string_view(buffer.data(), static_cast<std::size_t>(in.gcount())));
    }
    return digest.hex();
}

TransferTest::TransferTest() {
    app.manage(manager);
    manager->attach_app_handle(app);
    TransferTiming timing;
    // Retries wait in units of 10 ms, so tests that provoke them stay fast.
    timing.retry_unit = std::chrono::milliseconds(10);
    manager->set_timing(timing);
    rt::block_on(manager->restore_transfer_journal(dir / "transfers.json"));
}

TransferTest::~TransferTest() {
    // Jobs are cancelled before the wait, or a stuck transfer would use up all 30 seconds. The
    // flush comes last, while the temporary folder still exists.
    for (const auto& job : manager->snapshot_transfers()) manager->cancel_transfer(job.id);
    wait_for([&] { return manager->is_idle(); }, std::chrono::seconds(30));
    rt::block_on(manager->flush_transfer_journal());
}

Json TransferTest::digest(const std::string& bucket, const std::string& key, const fs::path& file,
                          std::uint64_t part_size) {
    return object_digest(moto.endpoint(), bucket, key, file, part_size);
}

TransferJob TransferTest::upload_job(const std::string& bucket, const std::string& key, const fs::path& file) {
    std::error_code ec;
    auto size = fs::file_size(file, ec);
    // A file whose size cannot be read gives a job with size 0 instead of an exception, so a test
    // can queue an upload of a missing file.
    return new_transfer_job(TransferType::Upload, "p1", bucket, std::nullopt, key, file.string(), ec ? 0 : size);
}

void TransferTest::run(std::vector<TransferJob> jobs) {
    rt::block_on(manager->enqueue_transfers(jobs));
    start_transfer_queue(manager, s3, profiles);
    // A failed ASSERT leaves only this function; the calling test goes on to its own checks.
    ASSERT_TRUE(wait_for([&] { return manager->is_idle(); }, std::chrono::minutes(5)));
}

TransferStatus TransferTest::status(const std::string& id) const { return manager->get_transfer(id)->status; }

}  // namespace av::test

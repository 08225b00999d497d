#include "backup/plans/store.hpp"
#include "backup/plans/operations.hpp"
#include "backup/plans/service.hpp"
#include "error_text.hpp"
#include "plan_fixtures.hpp"
#include "small_tmpfs.hpp"
#include "temp_dir.hpp"

#include <gtest/gtest.h>

#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <random>
#include <thread>

namespace av::plans {
namespace {

using av::test::error_of;
using av::test::read_file;
using av::test::TempDir;
using test::local_plan;

void write_bytes(const std::filesystem::path& path, const std::string& bytes) {
    std::ofstream(path, std::ios::binary | std::ios::trunc) << bytes;
}

constexpr const char* kUnreadable = "Sync jobs could not be read. Scheduling is off; the file was kept unchanged.";

TEST(PlanStore, MissingFileOpensEmptyAndTheFirstChangeWritesIt) {
    TempDir dir;
    auto store = SyncStore::open(dir / "sync.json");
    EXPECT_TRUE(store.available());
    EXPECT_FALSE(std::filesystem::exists(dir / "sync.json"));
    EXPECT_TRUE(std::filesystem::exists(dir / "sync.lock"));
    struct stat st {};
    ASSERT_EQ(::stat((dir / "sync.lock").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);

    store_mark_migrated(store);
    EXPECT_EQ(read_file(dir / "sync.json"), serialize_sync_data(store.data()));
    EXPECT_TRUE(deserialize_sync_data(read_file(dir / "sync.json")).migrated_saved_jobs);
    EXPECT_EQ(read_file(dir / "sync.lock"), "");
}

TEST(PlanStore, SecondOpenIsRefusedAndTheFirstKeepsWorking) {
    TempDir dir;
    auto first = SyncStore::open(dir / "sync.json");
    EXPECT_EQ(error_of([&] { (void)SyncStore::open(dir / "sync.json"); }),
              "Sync jobs are open in another copy of Ambervault. Close it and restart.");
    store_save_job(first, std::nullopt, local_plan("p"), 100);
    EXPECT_EQ(deserialize_sync_data(read_file(dir / "sync.json")).jobs.size(), 1u);
}

TEST(PlanStore, UnreadableFilesAreKeptByteForByte) {
    std::string oversized(kMaxStoreBytes + 1, ' ');
    oversized.replace(0, 13, R"({"version":1})");
    std::string exact(kMaxStoreBytes, ' ');
    exact.replace(0, 13, R"({"version":1})");
    struct Case {
        std::string content;
        std::string error;  // "" = opens
    };
    const Case cases[] = {
        {"not json", kUnreadable},
        {"", kUnreadable},
        {R"({"version":1,"version":1})", kUnreadable},
        {R"({"version":2})", "This sync jobs file was written by a newer version of Ambervault."},
        {R"({"version":0})", "This sync jobs file was written by a newer version of Ambervault."},
        {oversized, "The sync jobs file is too large to open."},
        {exact, ""},
    };
    for (const auto& c : cases) {
        TempDir dir;
        write_bytes(dir / "sync.json", c.content);
        std::string error = error_of([&] { (void)SyncStore::open(dir / "sync.json"); });
        EXPECT_EQ(error, c.error) << c.content.substr(0, 40);
        if (c.error.empty()) continue;
        // The service keeps the text and refuses every read and change with it.
        SyncService service(dir.path(), std::nullopt, true);
        for (int i = 0; i < 3; ++i) {
            EXPECT_EQ(error_of([&] {
                          service.with_store([](SyncStore& s) { store_save_job(s, std::nullopt, local_plan("p"), 1); });
                      }),
                      c.error);
            EXPECT_EQ(error_of([&] { service.read([](const SyncData& d) { return d.jobs.size(); }); }), c.error);
        }
        EXPECT_TRUE(read_file(dir / "sync.json") == c.content);
        EXPECT_FALSE(std::filesystem::exists(dir / "saved-jobs.migrated.json"));
    }
}

TEST(PlanStore, ADocumentOverTheLimitIsNotWritten) {
    TempDir dir;
    auto store = SyncStore::open(dir / "sync.json");
    store_save_job(store, std::nullopt, local_plan("small"), 1);
    std::string before = read_file(dir / "sync.json");
    auto big = local_plan(std::string(kMaxStoreBytes, 'x'));
    EXPECT_EQ(error_of([&] { store_save_job(store, std::nullopt, big, 2); }),
              "Sync storage is full. Delete unused jobs or connections.");
    EXPECT_EQ(store.data().jobs.size(), 1u);
    EXPECT_EQ(read_file(dir / "sync.json"), before);
}

TEST(PlanStore, AFailedWriteLeavesMemoryAndFileAsBefore) {
    TempDir dir;
    std::string problems = av::test::run_with_small_tmpfs(dir.path(), 64 * 1024, [&]() -> std::string {
        auto store = SyncStore::open(dir / "sync.json");
        store_save_job(store, std::nullopt, local_plan("small"), 1);
        std::string before = read_file(dir / "sync.json");
        std::string error =
            error_of([&] { store_save_job(store, std::nullopt, local_plan(std::string(200000, 'x')), 2); });
        if (error.rfind("IO error: ", 0) != 0) return "expected an IO error, got: " + error;
        if (store.data().jobs.size() != 1) return "the failed change reached memory";
        if (read_file(dir / "sync.json") != before) return "the file changed";
        store_save_job(store, std::nullopt, local_plan("second"), 3);
        if (deserialize_sync_data(read_file(dir / "sync.json")).jobs.size() != 2)
            return "the next change was not written";
        return "";
    });
    EXPECT_EQ(problems, "");
}

TEST(PlanStore, HistoryKeepsTheNewest300AndReplacesInPlace) {
    SyncData data;
    for (int i = 0; i < 300; ++i)
        upsert_history(
            data, new_run_record("r" + std::to_string(i), "j", "n", RunTrigger::Manual, i, RunStatus::Running, "m"));
    upsert_history(data, new_run_record("r2", "j", "n", RunTrigger::Manual, 2, RunStatus::Completed, "done"));
    ASSERT_EQ(data.history.size(), 300u);
    EXPECT_EQ(data.history[2].message, "done");
    upsert_history(data, new_run_record("new", "j", "n", RunTrigger::Manual, 1, RunStatus::Running, "m"));
    ASSERT_EQ(data.history.size(), 300u);
    EXPECT_EQ(data.history.front().id, "r1");
    EXPECT_EQ(data.history.back().id, "new");
}

TEST(PlanStore, ConcurrentChangesAreWrittenOneAfterTheOther) {
    TempDir dir;
    SyncService service(dir.path(), std::nullopt, true);
    std::vector<std::thread> threads;
    for (int t = 0; t < 8; ++t)
        threads.emplace_back([&, t] {
            for (int i = 0; i < 10; ++i)
                rt::block_on(service.with_store_async([&](SyncStore& s) {
                    store_put_run_record(s, new_run_record(std::to_string(t) + "-" + std::to_string(i), std::nullopt,
                                                           "n", RunTrigger::Restore, 1, RunStatus::Completed, "ok"));
                }));
        });
    for (auto& th : threads) th.join();
    EXPECT_EQ(service.read([](const SyncData& d) { return d.history.size(); }), 80u);
    EXPECT_EQ(deserialize_sync_data(read_file(dir / "sync.json")).history.size(), 80u);
}

// The writer side of the crash test: runs in a child program, changes the store until killed.
TEST(PlanStoreCrash, WriterChild) {
    const char* target = std::getenv("AV_PLAN_STORE_CRASH_DIR");
    if (!target) GTEST_SKIP() << "runs inside the crash test only";
    auto store = SyncStore::open(std::filesystem::path(target) / "sync.json");
    for (int i = 0; i < 1000; ++i)
        store_put_run_record(store, new_run_record("run-" + std::to_string(i), "j", std::string(2000, 'n'),
                                                   RunTrigger::Manual, i, RunStatus::Completed, "ok"));
}

std::string self_exe() {
    char buffer[4096];
    ssize_t n = ::readlink("/proc/self/exe", buffer, sizeof buffer - 1);
    return n > 0 ? std::string(buffer, static_cast<std::size_t>(n)) : std::string();
}

ino_t inode_of(const std::filesystem::path& path) {
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0 ? st.st_ino : 0;
}

TEST(PlanStoreCrash, KillAtAnyPointLeavesAParseableStore) {
    TempDir dir;
    std::mt19937 random(12345);
    const std::string exe = self_exe();
    for (int round = 0; round < 12; ++round) {
        pid_t child = ::fork();
        ASSERT_GE(child, 0);
        if (child == 0) {
            ::setenv("AV_PLAN_STORE_CRASH_DIR", dir.path().c_str(), 1);
            ::execl(exe.c_str(), exe.c_str(), "--gtest_filter=PlanStoreCrash.WriterChild", nullptr);
            ::_exit(127);
        }
        // Kill after a random number of completed writes (each one replaces the file's inode).
        int wanted = 1 + static_cast<int>(random() % 200);
        ino_t last = inode_of(dir / "sync.json");
        int seen = 0;
        int status = 0;
        while (seen < wanted) {
            std::this_thread::yield();
            if (::waitpid(child, &status, WNOHANG) == child) break;
            ino_t now = inode_of(dir / "sync.json");
            if (now != last && now != 0) {
                ++seen;
                last = now;
            }
        }
        ::kill(child, SIGKILL);
        ::waitpid(child, &status, 0);
        std::string text = read_file(dir / "sync.json");
        ASSERT_FALSE(text.empty()) << "round " << round;
        EXPECT_NO_THROW((void)deserialize_sync_data(text)) << "round " << round;
        // The lock died with the writer.
        EXPECT_NO_THROW((void)SyncStore::open(dir / "sync.json"));
    }
}

}  // namespace
}  // namespace av::plans

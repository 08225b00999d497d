// The journal "transfers.json": reading it back, setting aside what cannot be read, the start-up
// rules, the cap on finished jobs and the writer that gathers saves.
#include "transfer/journal.hpp"
#include "base/error.hpp"
#include "log_capture.hpp"
#include "platform/runtime/runtime.hpp"
#include "temp_dir.hpp"
#include "transfer/manager.hpp"

#include <gtest/gtest.h>

#include <fstream>

namespace av {
namespace {
namespace fs = std::filesystem;

void write_text(const fs::path& p, const std::string& text) { std::ofstream(p) << text; }

std::vector<fs::path> set_aside_files(const fs::path& dir) {
    std::vector<fs::path> out;
    for (const auto& e : fs::directory_iterator(dir))
        if (e.path().filename().string().starts_with("transfers.invalid-")) out.push_back(e.path());
    return out;
}

TransferJob job_with(TransferType type, TransferStatus status) {
    auto job = new_transfer_job(type, "p", "b", std::nullopt, "k", "/f", 0);
    job.status = std::move(status);
    return job;
}

TEST(TransferJournal, MissingJournalReadsEmpty) {
    test::TempDir dir;
    EXPECT_TRUE(read_transfer_journal(dir / "transfers.json").empty());
    EXPECT_TRUE(set_aside_files(dir.path()).empty());
}

TEST(TransferJournal, DamagedOrUnreadableJournalIsSetAsideNeverReplaced) {
    struct Case {
        const char* what;
        std::function<void(const fs::path&)> make;
    };
    std::vector<Case> cases = {
        {"not JSON", [](const fs::path& p) { write_text(p, "{oops"); }},
        {"entry without created_at",
         [](const fs::path& p) {
             Json j = Json::array({transfer_job_to_json(job_with(TransferType::Upload, TransferStatus::pending()))});
             j[0].erase("created_at");
             write_text(p, j.dump());
         }},
        {"cannot be read at all", [](const fs::path& p) { fs::create_directory(p); }},
    };
    for (const auto& c : cases) {
        test::TempDir dir;
        auto path = dir / "transfers.json";
        c.make(path);
        test::LogCapture log;
        auto manager = std::make_shared<TransferManager>();
        rt::block_on(manager->restore_transfer_journal(path));
        auto aside = set_aside_files(dir.path());
        ASSERT_EQ(aside.size(), 1u) << c.what;
        auto name = aside[0].filename().string();
        EXPECT_EQ(name.size(), std::string("transfers.invalid-.json").size() + 36) << c.what;
        EXPECT_TRUE(log.contains("Invalid transfer journal preserved at " + aside[0].string() + ": ")) << c.what;
        EXPECT_EQ(test::read_file(path), "[]") << c.what;
    }
}

TEST(TransferJournal, StartUpRulesForUnfinishedJobs) {
    auto download = job_with(TransferType::Download, TransferStatus::in_progress());
    auto upload = job_with(TransferType::Upload, TransferStatus::pending());
    auto resumable = job_with(TransferType::Upload, TransferStatus::in_progress());
    resumable.multipart = MultipartResume{"u", 1, 2, 3, {}};
    resumable.phase = "Uploading";
    auto guarded = resumable;
    guarded.id = "guarded";
    guarded.kind = VersionRestore{RemoteSource{}, RestoreGuard{"v", std::nullopt, false}};
    auto cloud = resumable;
    cloud.id = "cloud";
    cloud.ambrel = AmbrelTarget{"p"};
    auto paused = job_with(TransferType::Upload, TransferStatus::paused());
    auto done = job_with(TransferType::Upload, TransferStatus::completed());
    done.bytes_per_second = 12.5;

    std::vector<TransferJob> jobs{download, upload, resumable, guarded, cloud, paused, done};
    auto resume = recover_interrupted_jobs(jobs, 777);
    EXPECT_EQ(resume, std::vector<std::string>{resumable.id});
    EXPECT_EQ(jobs[0].status, TransferStatus::failed(kInterruptedDownloadText));
    EXPECT_EQ(jobs[0].finished_at, 777);
    EXPECT_EQ(jobs[1].status, TransferStatus::failed(kInterruptedUploadText));
    EXPECT_EQ(jobs[2].status, TransferStatus::pending());
    EXPECT_FALSE(jobs[2].phase);
    EXPECT_TRUE(jobs[2].multipart);
    EXPECT_EQ(jobs[3].status, TransferStatus::failed(kInterruptedUploadText));
    EXPECT_EQ(jobs[4].status, TransferStatus::failed(kInterruptedUploadText));
    EXPECT_EQ(jobs[5].status, TransferStatus::paused());
    EXPECT_EQ(jobs[6].bytes_per_second, 0.0);
}

TEST(TransferJournal, RestoreQueuesResumableUploadsAndLogsIt) {
    test::TempDir dir;
    auto resumable = job_with(TransferType::Upload, TransferStatus::in_progress());
    resumable.multipart = MultipartResume{"u", 1, 2, 3, {}};
    write_text(dir / "transfers.json", transfer_jobs_to_text({resumable}));
    test::LogCapture log;
    auto manager = std::make_shared<TransferManager>();
    rt::block_on(manager->restore_transfer_journal(dir / "transfers.json"));
    EXPECT_TRUE(manager->has_pending_transfers());
    EXPECT_TRUE(log.contains("Continuing 1 interrupted multipart upload(s)"));
    EXPECT_EQ(manager->get_transfer(resumable.id)->status, TransferStatus::pending());
}

TEST(TransferJournal, CapKeepsTheThousandNewestFinishedJobs) {
    std::map<std::string, TransferJob> jobs;
    for (int i = 0; i < 1005; ++i) {
        auto job = job_with(TransferType::Upload, i % 2 ? TransferStatus::completed() : TransferStatus::cancelled());
        job.id = "job" + std::to_string(10000 + i);
        job.created_at = 5000 + i;
        if (i % 3) job.finished_at = 100000 + i;
        jobs[job.id] = job;
    }
    auto tie_a = job_with(TransferType::Upload, TransferStatus::failed("x"));
    tie_a.id = "a-tie";
    tie_a.finished_at = 1;
    auto tie_b = tie_a;
    tie_b.id = "b-tie";
    jobs[tie_a.id] = tie_a;
    jobs[tie_b.id] = tie_b;
    auto pending = job_with(TransferType::Upload, TransferStatus::pending());
    pending.created_at = 0;
    jobs[pending.id] = pending;

    cap_finished_jobs(jobs, 1000);
    EXPECT_EQ(jobs.size(), 1001u);
    EXPECT_TRUE(jobs.count(pending.id));
    EXPECT_FALSE(jobs.count("a-tie"));
    EXPECT_FALSE(jobs.count("b-tie"));
    // The oldest by finished_at, else created_at: every third job has only a creation time.
    for (const char* gone : {"job10000", "job10003", "job10006", "job10009", "job10012"})
        EXPECT_FALSE(jobs.count(gone)) << gone;
    EXPECT_TRUE(jobs.count("job10015"));
    EXPECT_TRUE(jobs.count("job10001"));
}

// A failed job past the cap that keeps its multipart upload stays until the upload is aborted.
TEST(TransferJournal, CapHoldsAJobThatKeepsAnUpload) {
    std::map<std::string, TransferJob> jobs;
    for (int i = 0; i < 1002; ++i) {
        auto job = job_with(TransferType::Upload, TransferStatus::completed());
        job.finished_at = 1000 + i;
        if (i == 0) {
            job.status = TransferStatus::failed("x");
            job.multipart = MultipartResume{"upload-1", 1, 2, 3, {}};
        }
        jobs[job.id] = job;
    }
    auto holding = cap_finished_jobs(jobs, 1000);
    ASSERT_EQ(holding.size(), 1u);
    EXPECT_EQ(holding[0].multipart->upload_id, "upload-1");
    EXPECT_EQ(jobs.size(), 1001u) << "the next oldest goes; the one with the upload stays";
    EXPECT_TRUE(jobs.count(holding[0].id));

    jobs[holding[0].id].multipart.reset();
    EXPECT_TRUE(cap_finished_jobs(jobs, 1000).empty());
    EXPECT_EQ(jobs.size(), 1000u);
    EXPECT_FALSE(jobs.count(holding[0].id));
}

TEST(TransferJournal, SaveAfterTheCapDropsOldJobsFromFileAndList) {
    test::TempDir dir;
    std::vector<TransferJob> stored;
    for (int i = 0; i < 1005; ++i) {
        auto job = job_with(TransferType::Upload, TransferStatus::completed());
        job.finished_at = 1000 + i;
        stored.push_back(job);
    }
    write_text(dir / "transfers.json", transfer_jobs_to_text(stored));
    auto manager = std::make_shared<TransferManager>();
    rt::block_on(manager->restore_transfer_journal(dir / "transfers.json"));
    EXPECT_EQ(manager->snapshot_transfers().size(), 1000u);
    EXPECT_EQ(transfer_jobs_from_text(test::read_file(dir / "transfers.json")).size(), 1000u);
    for (int i = 0; i < 5; ++i) EXPECT_FALSE(manager->get_transfer(stored[i].id));
}

TEST(JournalWriter, SavesInQuickSuccessionAreWrittenTogether) {
    test::TempDir dir;
    std::atomic<int> snapshots{0};
    std::atomic<int> version{0};
    auto writer = std::make_shared<JournalWriter>([&] {
        ++snapshots;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        return "[" + std::to_string(version.load()) + "]";
    });
    writer->set_path(dir / "transfers.json");
    for (int i = 1; i <= 200; ++i) {
        version = i;
        writer->request();
    }
    rt::block_on(writer->flush());
    EXPECT_EQ(test::read_file(dir / "transfers.json"), "[200]");
    EXPECT_LE(snapshots.load(), 3);
    EXPECT_EQ(writer->writes(), static_cast<std::uint64_t>(snapshots.load()));
}

TEST(JournalWriter, AwaitedSaveReportsItsErrorAndWritesNothingWithoutAPath) {
    test::TempDir dir;
    auto writer = std::make_shared<JournalWriter>([] { return std::string("[]"); });
    rt::block_on(writer->save());
    EXPECT_EQ(writer->writes(), 0u);
    write_text(dir / "file", "x");
    writer->set_path(dir / "file" / "transfers.json");
    EXPECT_THROW(rt::block_on(writer->save()), AppError);

    test::LogCapture log;
    writer->request();
    rt::block_on(writer->flush());
    EXPECT_TRUE(log.contains("Transfer recovery journal could not be saved: IO error: "));
}

}  // namespace
}  // namespace av

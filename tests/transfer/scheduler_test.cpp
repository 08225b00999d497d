// The queue, the job tasks, the events and the control operations, with a job body that the test
// drives itself (no storage involved).
#include "app/app.hpp"
#include "base/error.hpp"
#include "log_capture.hpp"
#include "temp_dir.hpp"
#include "transfer/download_file.hpp"
#include "transfer/manager.hpp"
#include "transfer/notify.hpp"
#include "transfer/speed.hpp"
#include "transfer_fixture.hpp"

#include <gtest/gtest.h>

#include <fstream>

namespace av {
namespace {

using test::wait_for;

// A job body that starts, records itself and waits until the test lets it end.
class DrivenRunner {
public:
    // The returned body captures this, so the DrivenRunner must outlive every job started through
    // it. The services argument is ignored, which lets the tests pass null ones.
    TransferRunner runner() {
        return [this](std::shared_ptr<TransferManager>, TransferJob job, TransferServices) -> rt::awaitable<void> {
            // The gate is shared between the suspended body and gates_, so it stays valid
            // whichever of them lets go first.
            auto gate = std::make_shared<OneShot>();
            {
                // The lock ends with this block, before the co_await: a mutex held across a
                // suspension would block the test thread and might be released on another thread.
                std::lock_guard lock(mutex_);
                started_.push_back(job.id);
                gates_[job.id] = gate;
                // The count and its peak change under one lock, so no overlap between two starting
                // jobs is missed.
                max_running_ = std::max(max_running_, ++running_);
            }
            // Leaving is recorded in a destructor, so it happens when the gate opens, when it
            // throws and when a cancel unwinds the coroutine. Code after the co_await would run
            // only in the first case.
            struct Leave {
                DrivenRunner* self;
                std::string id;
                ~Leave() {
                    std::lock_guard lock(self->mutex_);
                    --self->running_;
                    self->left_.push_back(id);
                }
            } leave{this, job.id};
            // An error given to finish() comes out of this wait and becomes the job's failure.
            co_await gate->wait();
        };
    }

    // Ends one job, as a success when error is null and as a failure otherwise. The job must have
    // started, because at() throws for an id without a gate; the tests wait for started() or
    // running() first.
    void finish(const std::string& id, std::exception_ptr error = nullptr) {
        std::shared_ptr<OneShot> gate;
        {
            std::lock_guard lock(mutex_);
            gate = gates_.at(id);
        }
        // The gate is set after the lock is dropped, as the body's Leave needs the same mutex on
        // its way out.
        gate->set(error);
    }
    // Returns a copy made under the lock, so a test can compare the start order while jobs go on
    // starting.
    std::vector<std::string> started() const {
        std::lock_guard lock(mutex_);
        return started_;
    }
    std::vector<std::string> left() const {
        std::lock_guard lock(mutex_);
        return left_;
    }
    int running() const {
        std::lock_guard lock(mutex_);
        return running_;
    }
    // Lets every job that has started end.
    void release_all() {
        // Gates stay in the map after their jobs end, so repeated calls set old gates again along
        // with new ones.
        std::lock_guard lock(mutex_);
        for (auto& [id, gate] : gates_) gate->set();
    }
    int max_running() const {
        std::lock_guard lock(mutex_);
        return max_running_;
    }

    // Guards all the fields below: job bodies change them on the executor's threads while the test
    // thread polls.
    mutable std::mutex mutex_;
    std::vector<std::string> started_;
    std::vector<std::string> left_;
    std::map<std::string, std::shared_ptr<OneShot>> gates_;
    int running_ = 0;
    int max_running_ = 0;
};

class SchedulerTest : public ::testing::Test {
protected:
    // The journal lives in this test's own temporary folder, so a test can break saving by
    // damaging dir alone.
    SchedulerTest() {
        manager->attach_app_handle(app);
        rt::block_on(manager->restore_transfer_journal(dir / "transfers.json"));
    }

    // The job tasks use the runner, the window shell and the manager: every one ends first.
    ~SchedulerTest() override {
        start_transfer_queue(manager, nullptr, nullptr);  // drains what a test queued without a drain
        // The release is repeated inside the condition because each job that ends may let a queued
        // one start, and that one then waits at a new gate. With a limit of 1 and three jobs left,
        // one release would free just the first.
        wait_for([&] {
            driven.release_all();
            return manager->is_idle();
        });
    }

    // Queues n jobs with keys k0, k1 and so on, then starts the queue. The returned jobs are the
    // test's own copies: their ids and speed meters still refer to the live jobs, but their status
    // stays as built, so read it through status().
    std::vector<TransferJob> queue(int n, TransferType type = TransferType::Upload, std::uint64_t size = 10) {
        std::vector<TransferJob> jobs;
        for (int i = 0; i < n; ++i)
            jobs.push_back(new_transfer_job(type, "p", "b", std::nullopt, "k" + std::to_string(i), "", size));
        rt::block_on(manager->enqueue_transfers(jobs));
        start_transfer_queue(manager, nullptr, nullptr);
        return jobs;
    }

    // The id must be known to the manager: get_transfer() gives an empty result for a removed job,
    // and this reads through it unchecked.
    TransferStatus status(const std::string& id) { return manager->get_transfer(id)->status; }

    // The order of these members matters. app is built from shell, and manager takes a runner that
    // points into driven, so each must come after what it uses; destruction then goes the other
    // way round.
    test::TempDir dir;
    std::shared_ptr<test::RecordingShell> shell = std::make_shared<test::RecordingShell>();
    App app{shell};
    DrivenRunner driven;
    std::shared_ptr<TransferManager> manager = std::make_shared<TransferManager>(driven.runner());
};

TEST_F(SchedulerTest, AtMostTheLimitRunAndJobsStartInQueueOrder) {
    auto jobs = queue(12);
    ASSERT_TRUE(wait_for([&] { return driven.started().size() == 5; }));
    for (std::size_t i = 0; i < jobs.size(); ++i) {
        // Five jobs start at once and each finish lets in one more: before job 1 is finished 6
        // have started, before job 7 all 12, and from there the count stays at 12.
        ASSERT_TRUE(wait_for([&] { return driven.started().size() == std::min<std::size_t>(12, i + 5); })) << i;
        driven.finish(jobs[i].id);
        ASSERT_TRUE(wait_for([&] { return status(jobs[i].id) == TransferStatus::completed(); }));
    }
    // Five is the limit that applies when a test sets none.
    EXPECT_EQ(driven.max_running(), 5);
    std::vector<std::string> expected;
    for (const auto& j : jobs) expected.push_back(j.id);
    EXPECT_EQ(driven.started(), expected);
    ASSERT_TRUE(wait_for([&] { return manager->is_idle(); }));

    // Events: added then update per job in queue order, then each job's InProgress before its Completed.
    auto events = shell->snapshot();
    // Enqueuing reports all jobs before any runs, so the first 24 events form pairs: job 3, for
    // instance, owns events 6 and 7.
    for (std::size_t i = 0; i < jobs.size(); ++i) {
        EXPECT_EQ(events[2 * i].first, "transfer-added");
        EXPECT_EQ(events[2 * i].second["id"], jobs[i].id);
        EXPECT_EQ(events[2 * i + 1].first, "transfer-update");
        EXPECT_EQ(events[2 * i + 1].second["status"], "Pending");
    }
    for (const auto& job : jobs) {
        auto statuses = shell->statuses_of(job.id);
        // A lower bound, because the ticker may repeat InProgress while the job waits at its gate.
        ASSERT_GE(statuses.size(), 3u);
        EXPECT_EQ(statuses.front(), "Pending");
        EXPECT_EQ(statuses[1], "InProgress");
        EXPECT_EQ(statuses.back(), "Completed");
    }
}

TEST_F(SchedulerTest, LoweringTheLimitLetsRunningJobsFinishFirst) {
    auto jobs = queue(7);
    ASSERT_TRUE(wait_for([&] { return driven.running() == 5; }));
    manager->set_max_concurrency(1);
    // Five are running against a limit of 1, so these four endings open no slot. Only when the
    // fifth ends does the count fall below the limit and the sixth job start.
    for (int i = 0; i < 4; ++i) driven.finish(jobs[i].id);
    ASSERT_TRUE(wait_for([&] { return driven.running() == 1; }));
    EXPECT_EQ(driven.started().size(), 5u);  // nothing new while four are still above the limit
    driven.finish(jobs[4].id);
    ASSERT_TRUE(wait_for([&] { return driven.started().size() == 6; }));
    EXPECT_EQ(driven.running(), 1);
    // Raising it starts waiting jobs at once.
    manager->set_max_concurrency(20);
    // The sixth job is still running, so the seventh can have started only because of the raised
    // limit.
    ASSERT_TRUE(wait_for([&] { return driven.started().size() == 7; }));
    driven.finish(jobs[5].id);
    driven.finish(jobs[6].id);
    ASSERT_TRUE(wait_for([&] { return manager->is_idle(); }));
}

TEST_F(SchedulerTest, LimitsAreClamped) {
    // Concurrency values out of range are moved to the nearest bound: 0 becomes 1, and anything
    // too large becomes 20 jobs or 16 parts.
    manager->set_max_concurrency(0);
    EXPECT_EQ(manager->max_concurrency(), 1u);
    manager->set_max_concurrency(4000000000u);
    EXPECT_EQ(manager->max_concurrency(), 20u);
    manager->set_part_concurrency(0);
    EXPECT_EQ(manager->part_concurrency(), 1u);
    manager->set_part_concurrency(17);
    EXPECT_EQ(manager->part_concurrency(), 16u);
    // The bandwidth limit is not clamped like the others: a value below the minimum is refused
    // with an error.
    EXPECT_THROW(manager->set_bandwidth_limit(65535), AppError);
    manager->set_bandwidth_limit(65536);
    EXPECT_EQ(manager->bandwidth_limit(), 65536u);
}

TEST_F(SchedulerTest, QueuedJobsTakeTheLimitOfTheirTime) {
    manager->set_max_concurrency(1);
    auto first = queue(1)[0];
    // Changed between the two enqueues. The first job keeps 0, the value in force when it was
    // queued, and the second takes 65536 although neither has finished.
    manager->set_bandwidth_limit(65536);
    auto second = queue(1)[0];
    EXPECT_EQ(manager->get_transfer(first.id)->bandwidth_limit, 0u);
    EXPECT_EQ(manager->get_transfer(second.id)->bandwidth_limit, 65536u);
    ASSERT_TRUE(wait_for([&] { return driven.started().size() == 1; }));
    driven.finish(first.id);
    ASSERT_TRUE(wait_for([&] { return driven.started().size() == 2; }));
    driven.finish(second.id);
}

TEST_F(SchedulerTest, CancellingAPendingJobKeepsItFromStarting) {
    manager->set_max_concurrency(1);
    auto jobs = queue(2);
    ASSERT_TRUE(wait_for([&] { return driven.started().size() == 1; }));
    // Marks where the events of the cancel begin, so the search below skips the job's earlier
    // Pending events.
    std::size_t before = shell->snapshot().size();
    EXPECT_TRUE(manager->cancel_transfer(jobs[1].id));
    // One event for the cancelled job (the running one's ticker may report meanwhile).
    auto events = shell->snapshot();
    std::vector<Json> about_cancelled;
    for (std::size_t i = before; i < events.size(); ++i)
        if (events[i].second["job_id"] == jobs[1].id) about_cancelled.push_back(events[i].second);
    ASSERT_EQ(about_cancelled.size(), 1u);
    EXPECT_EQ(about_cancelled[0]["status"], "Cancelled");
    // The job never ran, so its Cancelled event carries no finish time.
    EXPECT_TRUE(about_cancelled[0]["finished_at"].is_null());
    // A second cancel finds the job already final and returns false, as it does further down for a
    // completed one.
    EXPECT_FALSE(manager->cancel_transfer(jobs[1].id));
    driven.finish(jobs[0].id);
    ASSERT_TRUE(wait_for([&] { return manager->is_idle(); }));
    // The slot freed by the first job was not given to the cancelled one.
    EXPECT_EQ(driven.started().size(), 1u);
    EXPECT_FALSE(manager->cancel_transfer(jobs[0].id));  // Completed
}

TEST_F(SchedulerTest, CancellingARunningJobStopsItsTaskAtOnce) {
    auto job = queue(1)[0];
    ASSERT_TRUE(wait_for([&] { return driven.running() == 1; }));
    EXPECT_TRUE(manager->cancel_transfer(job.id));
    // Nothing called finish(), so the body can have left only because the cancel unwound it at its
    // gate.
    ASSERT_TRUE(wait_for([&] { return driven.left().size() == 1; }));
    ASSERT_TRUE(wait_for([&] { return manager->is_idle(); }));
    EXPECT_EQ(status(job.id), TransferStatus::cancelled());
    // The meter is marked too, so code that holds only the meter can also see the cancel.
    EXPECT_TRUE(manager->get_transfer(job.id)->speed_meter->is_cancelled());
}

TEST_F(SchedulerTest, CancellingALargeUploadLeavesItsTaskToNoticeByItself) {
    test::TempDir files;
    // The size decides how a cancel works. For an upload of kLargeUploadBytes the task is only
    // asked to stop and stays at its gate, so the test has to end it through finish().
    auto job = queue(1, TransferType::Upload, kLargeUploadBytes)[0];
    ASSERT_TRUE(wait_for([&] { return driven.running() == 1; }));
    test::LogCapture log;
    EXPECT_TRUE(manager->cancel_transfer(job.id));
    EXPECT_TRUE(log.contains("Cancellation requested for multipart job " + job.id));
    // Checked right after the cancel returned: the body is still inside, unlike that of the small
    // job in the previous test.
    EXPECT_EQ(driven.running(), 1);
    // The task ends by itself; it records nothing over the cancel.
    driven.finish(job.id, std::make_exception_ptr(AppError::config("Multipart upload was cancelled")));
    ASSERT_TRUE(wait_for([&] { return manager->is_idle(); }));
    EXPECT_EQ(status(job.id), TransferStatus::cancelled());
}

TEST_F(SchedulerTest, RemovingARunningJobStopsItWithoutAnEvent) {
    auto job = queue(1, TransferType::Download)[0];
    ASSERT_TRUE(wait_for([&] { return driven.running() == 1; }));
    std::size_t before = shell->snapshot().size();
    EXPECT_TRUE(manager->remove_transfer(job.id));
    // Counted as soon as the removal returns. Events up to here may be ticks from the running job;
    // the count must not grow while the task winds down.
    std::size_t removed = shell->snapshot().size();
    ASSERT_TRUE(wait_for([&] { return driven.left().size() == 1 && manager->is_idle(); }));
    EXPECT_FALSE(manager->get_transfer(job.id));
    EXPECT_EQ(shell->snapshot().size(), removed);
    // Until it was gone the running job's ticker may still have reported it; nothing else came.
    auto events = shell->snapshot();
    for (std::size_t i = before; i < removed; ++i) EXPECT_EQ(events[i].second["status"], "InProgress") << i;
    EXPECT_FALSE(manager->remove_transfer(job.id));
}

TEST_F(SchedulerTest, AFailedRunIsRecordedAndLogged) {
    test::LogCapture log;
    auto job = queue(1)[0];
    ASSERT_TRUE(wait_for([&] { return driven.running() == 1; }));
    driven.finish(job.id, std::make_exception_ptr(AppError::s3("boom")));
    ASSERT_TRUE(wait_for([&] { return status(job.id).is_final(); }));
    // The stored message is the error's full text, with the "S3 error: " prefix that belongs to
    // its kind, and the log repeats it.
    EXPECT_EQ(status(job.id), TransferStatus::failed("S3 error: boom"));
    EXPECT_TRUE(log.contains("Transfer job " + job.id + " failed: S3 error: boom"));
    // A job that ran gets a finish time when it fails, unlike one cancelled while still pending.
    EXPECT_TRUE(manager->get_transfer(job.id)->finished_at);
}

TEST_F(SchedulerTest, AFinalStatusIsReplacedOnlyByTheSameOne) {
    manager->set_max_concurrency(1);
    auto jobs = queue(1);
    ASSERT_TRUE(wait_for([&] { return driven.running() == 1; }));
    driven.finish(jobs[0].id);
    ASSERT_TRUE(wait_for([&] { return manager->is_idle(); }));
    // Taken once the manager is idle, so no ticker event can slip in between the two counts.
    auto before = shell->snapshot().size();
    // A different final status is dropped whole: neither the job nor the event list changes.
    // Setting the same one again goes through and sends one more event.
    manager->set_transfer_status(jobs[0].id, TransferStatus::failed("late"));
    EXPECT_EQ(status(jobs[0].id), TransferStatus::completed());
    EXPECT_EQ(shell->snapshot().size(), before);
    manager->set_transfer_status(jobs[0].id, TransferStatus::completed());
    EXPECT_EQ(shell->snapshot().size(), before + 1);
}

TEST_F(SchedulerTest, TicksReportLiveBytesNeverAboveTheTotal) {
    auto job = queue(1, TransferType::Upload, 1000)[0];
    ASSERT_TRUE(wait_for([&] { return driven.running() == 1; }));
    // The live count of 1200 passes the total of 1000, so the job reports 1000.
    job.speed_meter->set_live(1200);
    ASSERT_TRUE(wait_for([&] { return manager->get_transfer(job.id)->processed_bytes == 1000; }));
    // A total of 0 sets no cap, so the next tick reports the full 1200.
    manager->set_transfer_total_bytes(job.id, 0);
    ASSERT_TRUE(wait_for([&] { return manager->get_transfer(job.id)->processed_bytes == 1200; }));
    driven.finish(job.id);
}

TEST_F(SchedulerTest, ClearRemovesEveryJobThatIsNotWaitingOrRunning) {
    manager->set_max_concurrency(1);
    auto jobs = queue(7);
    ASSERT_TRUE(wait_for([&] { return driven.running() == 1; }));
    // With a limit of 1, jobs 1 to 6 are still waiting, so their states can be set by hand without
    // a task interfering.
    manager->set_transfer_status(jobs[1].id, TransferStatus::completed());
    manager->set_transfer_status(jobs[2].id, TransferStatus::completed());
    manager->set_transfer_status(jobs[3].id, TransferStatus::failed("x"));
    manager->set_transfer_status(jobs[4].id, TransferStatus::paused());
    manager->cancel_transfer(jobs[5].id);
    // The five are two completed, one failed, one paused and one cancelled. Job 0 is running and
    // job 6 is waiting, so both stay.
    EXPECT_EQ(manager->clear_completed_transfers(), 5u);
    EXPECT_EQ(manager->snapshot_transfers().size(), 2u);
    // The waiting job is cancelled first; otherwise the slot freed by job 0 could start it.
    manager->cancel_transfer(jobs[6].id);
    manager->cancel_transfer(jobs[0].id);
    ASSERT_TRUE(wait_for([&] { return manager->is_idle(); }));
}

TEST_F(SchedulerTest, EnqueueThatCannotSaveTheJournalShowsTheJobsFailed) {
    // The storage folder became a file: no journal can be written any more.
    std::filesystem::remove_all(dir.path());
    // The temporary stream closes at the end of the statement, which leaves a plain file where the
    // journal's folder was.
    std::ofstream(dir.path()) << "x";
    // A failed save does not throw out of the enqueue; it shows in the status of each job.
    auto jobs = queue(2);
    for (const auto& job : jobs) {
        auto s = status(job.id);
        ASSERT_EQ(s.kind(), TransferStatus::Kind::Failed);
        EXPECT_TRUE(s.message().starts_with("Could not save queued transfer: IO error: ")) << s.message();
        // The job is announced as failed from the start, so there is no Pending event before this
        // one.
        auto statuses = shell->statuses_of(job.id);
        ASSERT_EQ(statuses.size(), 1u);
        EXPECT_EQ(statuses[0], "Failed");
    }
    EXPECT_FALSE(manager->has_pending_transfers());
    EXPECT_EQ(shell->snapshot()[0].first, "transfer-added");
    // In an event a failed status is an object with the message under "Failed", whereas states
    // such as Pending are plain strings.
    EXPECT_EQ(shell->snapshot()[0].second["status"]["Failed"], status(jobs[0].id).message());
    // The folder is put back so that teardown finds a directory at this path again.
    std::filesystem::remove(dir.path());
    std::filesystem::create_directory(dir.path());
}

TEST_F(SchedulerTest, RetryBuildsANewJobAndKeepsWhatTheOldOneCarried) {
    manager->set_max_concurrency(1);
    auto jobs = queue(1);
    ASSERT_TRUE(wait_for([&] { return driven.running() == 1; }));
    // Only a job that has ended can be retried. A running or unknown one gives an empty result,
    // while a job that ended but lacks something it needs throws, as shown at the end of this
    // test.
    EXPECT_FALSE(manager->build_retry_job(jobs[0].id));  // InProgress
    EXPECT_FALSE(manager->build_retry_job("unknown"));
    driven.finish(jobs[0].id, std::make_exception_ptr(AppError::s3("x")));
    ASSERT_TRUE(wait_for([&] { return manager->is_idle(); }));

    // A failed multipart upload continues the same upload.
    auto plain = new_transfer_job(TransferType::Upload, "p", "b", "r", "k", "/f", 200000000);
    plain.status = TransferStatus::failed("x");
    plain.multipart = MultipartResume{"upload-1", 134217728, 200000000, 5, {{1, "\"e\""}}};
    plain.bandwidth_limit = 65536;
    auto cloud = new_transfer_job(TransferType::Upload, "ambrel-account", "b", std::nullopt, "k", "/f", 1);
    cloud.status = TransferStatus::cancelled();
    cloud.ambrel = AmbrelTarget{"proj"};
    // The cloud job carries the same resume data as the plain one, so its absence from the retry
    // shows that it was dropped and not just missing.
    cloud.multipart = plain.multipart;
    auto download = new_transfer_job(TransferType::Download, "p", "b", std::nullopt, "k", "/f", 1);
    download.status = TransferStatus::failed("x");
    auto copy = new_transfer_job(TransferType::Upload, "p", "b", std::nullopt, "k", "", 1);
    copy.status = TransferStatus::failed("x");
    copy.kind = RemoteSource{};
    auto sync = new_transfer_job(TransferType::Upload, "p", "b", std::nullopt, "k", "/f", 1);
    sync.status = TransferStatus::failed("x");
    sync.kind = SyncSource{};
    auto web = new_transfer_job(TransferType::Upload, "p", "b", std::nullopt, "k", "", 1);
    web.status = TransferStatus::failed("x");
    web.kind = UrlSource{};
    // These jobs are enqueued with final statuses, so each can be retried without having run.
    rt::block_on(manager->enqueue_transfers({plain, cloud, download, copy, sync, web}));

    auto retried = manager->build_retry_job(plain.id);
    ASSERT_TRUE(retried);
    // The retry is a separate job with its own id; the failed one keeps its id and its place in
    // the list.
    EXPECT_NE(retried->id, plain.id);
    EXPECT_EQ(retried->status, TransferStatus::pending());
    EXPECT_EQ(retried->multipart, plain.multipart);
    EXPECT_EQ(retried->bandwidth_limit, 65536u);
    EXPECT_EQ(retried->bucket_region, "r");

    auto cloud_retry = manager->build_retry_job(cloud.id);
    ASSERT_TRUE(cloud_retry);
    ASSERT_TRUE(cloud_retry->ambrel);  // a cloud job never becomes a storage job
    EXPECT_EQ(cloud_retry->ambrel->project_id, "proj");
    EXPECT_FALSE(cloud_retry->multipart);

    // Returns the text of the refusal. If no error is thrown it returns "not refused", so the
    // comparison fails with a readable message.
    auto refused = [&](const TransferJob& j) {
        try {
            manager->build_retry_job(j.id);
        } catch (const AppError& e) {
            return e.text();
        }
        return std::string("not refused");
    };
    EXPECT_EQ(refused(download),
              "Configuration error: Queue this download again to choose its destination after restarting.");
    EXPECT_EQ(refused(copy), "Configuration error: Copy the objects again after restarting the app.");
    EXPECT_EQ(refused(sync), "Configuration error: Create a fresh folder sync preview after restarting the app.");
    EXPECT_EQ(refused(web),
              "Configuration error: Source URLs are not saved. Use Edit source to re-enter the URL after restarting.");
}

}  // namespace
}  // namespace av

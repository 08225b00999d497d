// An application with the backup state and the run engine, and a recording window shell that
// also keeps the notifications and the tray's plan list.
#pragma once
#include "command_call.hpp"
#include "eventually.hpp"
#include "temp_dir.hpp"

#include "app/app.hpp"
#include "backup/plans/operations.hpp"
#include "backup/plans/service.hpp"
#include "backup/runs/engine/run_state.hpp"
#include "platform/runtime/runtime.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace av::test {

// The plan stored under `id` with this spec (made when missing), its destination states aligned
// and kept from earlier saves: as a run task finds it in the store.
inline plans::SyncJob store_plan_as(plans::SyncService& service, const std::string& id, plans::JobSpec spec) {
    return service.with_store([&](plans::SyncStore& store) {
        return store.update([&](plans::SyncData& data) {
            auto job =
                std::find_if(data.jobs.begin(), data.jobs.end(), [&](const plans::SyncJob& j) { return j.id == id; });
            if (job == data.jobs.end()) job = data.jobs.insert(data.jobs.end(), plans::SyncJob{.id = id});
            job->spec = std::move(spec);
            plans::rebuild_target_states(*job);
            return *job;
        });
    });
}

inline plans::SyncData stored_data(plans::SyncService& service) {
    return service.read([](const plans::SyncData& d) { return d; });
}
inline std::optional<plans::RunRecord> stored_record(plans::SyncService& service, const std::string& run_id) {
    for (const auto& r : stored_data(service).history)
        if (r.id == run_id) return r;
    return std::nullopt;
}
// The run's record is final and the run has left the running map (it leaves just after).
inline bool run_finished(plans::SyncService& service, runs::BackupRuns& runs, const std::string& run_id) {
    auto r = stored_record(service, run_id);
    if (!r || r->status == plans::RunStatus::Running) return false;
    if (!r->job_id) return !runs.running().contains(run_id);  // a restore is kept by its run id
    for (const auto& running : runs.running().runs_of_plan(*r->job_id))
        if (running.run_id == run_id) return false;
    return true;
}

class RunsTest : public ::testing::Test {
protected:
    RunsTest() {
        app.manage(service);
        app.manage(runs);
    }
    ~RunsTest() override { runs->wait_idle(); }

    plans::SyncJob save_plan(plans::JobSpec spec) {
        return service->with_store(
            [&](plans::SyncStore& store) { return plans::store_save_job(store, std::nullopt, spec, 1000); });
    }
    plans::SyncData data() { return stored_data(*service); }
    std::optional<plans::RunRecord> record(const std::string& run_id) { return stored_record(*service, run_id); }
    // The run's record is final and the run has left the running map (it leaves just after).
    bool finished(const std::string& run_id) { return run_finished(*service, *runs, run_id); }
    // Events named `name` seen so far, with their payloads.
    std::vector<Json> events(const std::string& name) const {
        std::vector<Json> out;
        for (const auto& [event, payload] : shell->snapshot())
            if (event == name) out.push_back(payload);
        return out;
    }
    std::vector<std::pair<std::string, std::string>> seen_notifications() { return shell->notifications(); }

    TempDir dir;
    std::shared_ptr<RecordingShell> shell = std::make_shared<RecordingShell>();
    App app{shell};
    std::shared_ptr<plans::SyncService> service = std::make_shared<plans::SyncService>(dir.path(), std::nullopt, true);
    std::shared_ptr<runs::BackupRuns> runs = std::make_shared<runs::BackupRuns>(service);
};

}  // namespace av::test

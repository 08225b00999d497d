// An application with the backup state and the run engine, a recording window shell and desktop
// hooks that record the notifications and the tray's plan list.
#pragma once
#include "command_call.hpp"
#include "eventually.hpp"
#include "temp_dir.hpp"

#include "app/app.hpp"
#include "backup/plans/operations.hpp"
#include "backup/plans/service.hpp"
#include "backup/runs/run_state.hpp"
#include "platform/runtime/runtime.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace av::test {

class RunsTest : public ::testing::Test {
protected:
    RunsTest() {
        app.manage(service);
        app.manage(runs);
        runs->set_desktop({[this](const std::string& title, const std::string& body) {
                               std::lock_guard lock(mutex);
                               notifications.emplace_back(title, body);
                           },
                           [this](const std::vector<std::pair<std::string, std::string>>& plans) {
                               std::lock_guard lock(mutex);
                               tray_plans = plans;
                           }});
    }
    ~RunsTest() override { runs->wait_idle(); }

    plans::SyncJob save_plan(plans::JobSpec spec) {
        return service->with_store(
            [&](plans::SyncStore& store) { return plans::store_save_job(store, std::nullopt, spec, 1000); });
    }
    plans::SyncData data() {
        return service->read([](const plans::SyncData& d) { return d; });
    }
    std::optional<plans::RunRecord> record(const std::string& run_id) {
        for (const auto& r : data().history)
            if (r.id == run_id) return r;
        return std::nullopt;
    }
    // The run's record is final and the run has left the running map (it leaves just after).
    bool finished(const std::string& run_id) {
        auto r = record(run_id);
        if (!r || r->status == plans::RunStatus::Running) return false;
        if (!r->job_id) return !runs->running().contains(run_id);  // a restore is kept by its run id
        for (const auto& running : runs->running().runs_of_plan(*r->job_id))
            if (running.run_id == run_id) return false;
        return true;
    }
    // Events named `name` seen so far, with their payloads.
    std::vector<Json> events(const std::string& name) const {
        std::vector<Json> out;
        for (const auto& [event, payload] : shell->snapshot())
            if (event == name) out.push_back(payload);
        return out;
    }
    std::vector<std::pair<std::string, std::string>> seen_notifications() {
        std::lock_guard lock(mutex);
        return notifications;
    }

    TempDir dir;
    std::shared_ptr<RecordingShell> shell = std::make_shared<RecordingShell>();
    App app{shell};
    std::shared_ptr<plans::SyncService> service = std::make_shared<plans::SyncService>(dir.path(), std::nullopt, true);
    std::shared_ptr<runs::BackupRuns> runs = std::make_shared<runs::BackupRuns>(service);
    std::mutex mutex;
    std::vector<std::pair<std::string, std::string>> notifications;
    std::vector<std::pair<std::string, std::string>> tray_plans;
};

}  // namespace av::test

// Calling commands as the page does, against a window shell that records what it is asked.
#pragma once
#include "app/app.hpp"
#include "app/dispatcher.hpp"

#include <atomic>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace av::test {

// What the back end asked of the window, in order: "emit {event} {payload}", "reveal", "hide",
// "show maximized", "help menu {help} | {guide}"; the events also as they were emitted; the
// notifications and what the tray was given, each on its own. Safe to use from any thread.
class RecordingShell : public WindowShell {
public:
    void emit(std::string_view event, const Json& payload) override;
    void hide_main_window() override { record("hide"); }
    void reveal_main_window() override { record("reveal"); }
    void show_main_window_maximized() override { record("show maximized"); }
    void set_help_menu_texts(const std::string& help, const std::string& guide) override;
    void show_notification(const std::string& title, const std::string& body) override;
    bool main_window_focused() override { return focused_; }
    void set_tray_backup_plans(const std::vector<std::pair<std::string, std::string>>& plans) override;
    void set_tray_update_version(const std::optional<std::string>& version) override;

    std::vector<std::string> calls() const;
    // The events emitted, in order.
    std::vector<std::pair<std::string, Json>> snapshot() const;
    // The statuses of one transfer job's events in order ("Failed" for a failure).
    std::vector<std::string> statuses_of(const std::string& job_id) const;
    // Makes `emit` throw, as a shell whose page is gone does.
    void fail_emits(bool fail);
    // (title, body) of each notification, in order.
    std::vector<std::pair<std::string, std::string>> notifications() const;
    // The tray's last plan list, and every update version it was given.
    std::vector<std::pair<std::string, std::string>> tray_plans() const;
    std::vector<std::optional<std::string>> tray_versions() const;
    // Whether the user is taken to look at the window.
    void set_focused(bool focused) { focused_ = focused; }

private:
    void record(std::string call);
    mutable std::mutex mutex_;
    std::vector<std::string> calls_;
    std::vector<std::pair<std::string, Json>> events_;
    bool fail_emits_ = false;
    std::vector<std::pair<std::string, std::string>> notifications_;
    std::vector<std::pair<std::string, std::string>> tray_plans_;
    std::vector<std::optional<std::string>> tray_versions_;
    std::atomic<bool> focused_{false};
};

struct CommandAnswer {
    bool ok = false;
    Json value;              // the result, or the error text
    std::thread::id thread;  // the thread that answered
};

// Dispatches one call and waits for its answer; a name the dispatcher does not take is a test
// failure answered as an error.
CommandAnswer call_command(App& app, const CommandRegistry& registry, const std::string& name, Json args);

}  // namespace av::test

// Calling commands as the page does, against a window shell that records what it is asked.
#pragma once
#include "app/app.hpp"
#include "app/dispatcher.hpp"

#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace av::test {

// What the back end asked of the window, in order: "emit {event} {payload}", "reveal", "hide",
// "show maximized", "help menu {help} | {guide}"; the events also as they were emitted. Safe to use
// from any thread.
class RecordingShell : public WindowShell {
public:
    void emit(std::string_view event, const Json& payload) override;
    void hide_main_window() override { record("hide"); }
    void reveal_main_window() override { record("reveal"); }
    void show_main_window_maximized() override { record("show maximized"); }
    void set_help_menu_texts(const std::string& help, const std::string& guide) override;

    std::vector<std::string> calls() const;
    // The events emitted, in order.
    std::vector<std::pair<std::string, Json>> snapshot() const;
    // The statuses of one transfer job's events in order ("Failed" for a failure).
    std::vector<std::string> statuses_of(const std::string& job_id) const;
    // Makes `emit` throw, as a shell whose page is gone does.
    void fail_emits(bool fail);

private:
    void record(std::string call);
    mutable std::mutex mutex_;
    std::vector<std::string> calls_;
    std::vector<std::pair<std::string, Json>> events_;
    bool fail_emits_ = false;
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

/*
 * Records what the back end tells its shell, and runs single commands through the dispatcher as a
 * blocking call. Every recorded list is guarded by one mutex, and the getters return copies, so a
 * test can look at them while other threads still emit.
 */
#include "command_call.hpp"

#include <gtest/gtest.h>

#include <future>
#include <memory>
#include <stdexcept>

namespace av::test {

void RecordingShell::emit(std::string_view event, const Json& payload) {
    std::lock_guard lock(mutex_);
    // Thrown before anything is stored, so a failed emit leaves no trace in either list.
    if (fail_emits_) throw std::runtime_error("the page is gone");
    calls_.push_back("emit " + std::string(event) + " " + json::compact(payload));
    events_.emplace_back(std::string(event), payload);
}

void RecordingShell::set_help_menu_texts(const std::string& help, const std::string& guide) {
    record("help menu " + help + " | " + guide);
}

std::vector<std::string> RecordingShell::calls() const {
    std::lock_guard lock(mutex_);
    return calls_;
}

std::vector<std::pair<std::string, Json>> RecordingShell::snapshot() const {
    std::lock_guard lock(mutex_);
    return events_;
}

// Gives the job's statuses in order with repeats folded: A, A, B becomes A, B. It works on a
// snapshot, so the mutex is not held during the loop.
std::vector<std::string> RecordingShell::statuses_of(const std::string& job_id) const {
    std::vector<std::string> out;
    for (const auto& [event, payload] : snapshot()) {
        const Json& id = event == "transfer-added" ? payload["id"] : payload["job_id"];
        if (id != job_id) continue;
        const Json& status = payload["status"];
        // A status that is not a plain string is reported as "Failed".
        std::string text = status.is_string() ? status.get<std::string>() : "Failed";
        // "transfer-added" is kept even when the status is unchanged, so adding the same job again
        // stays visible.
        if (out.empty() || out.back() != text || event == "transfer-added") out.push_back(text);
    }
    return out;
}

void RecordingShell::fail_emits(bool fail) {
    std::lock_guard lock(mutex_);
    fail_emits_ = fail;
}

void RecordingShell::show_notification(const std::string& title, const std::string& body) {
    std::lock_guard lock(mutex_);
    notifications_.emplace_back(title, body);
}

void RecordingShell::set_tray_backup_plans(const std::vector<std::pair<std::string, std::string>>& plans) {
    std::lock_guard lock(mutex_);
    tray_plans_ = plans;
}

void RecordingShell::set_tray_update_version(const std::optional<std::string>& version) {
    std::lock_guard lock(mutex_);
    // Appended, where the tray plans above are replaced: tests see each version set, including the
    // empty ones.
    tray_versions_.push_back(version);
}

std::vector<std::pair<std::string, std::string>> RecordingShell::notifications() const {
    std::lock_guard lock(mutex_);
    return notifications_;
}

std::vector<std::pair<std::string, std::string>> RecordingShell::tray_plans() const {
    std::lock_guard lock(mutex_);
    return tray_plans_;
}

std::vector<std::optional<std::string>> RecordingShell::tray_versions() const {
    std::lock_guard lock(mutex_);
    return tray_versions_;
}

void RecordingShell::record(std::string call) {
    std::lock_guard lock(mutex_);
    calls_.push_back(std::move(call));
}

CommandAnswer call_command(App& app, const CommandRegistry& registry, const std::string& name, Json args) {
    // Shared between this function and the callback. A promise takes one value only, so a second
    // answer would throw from set_value.
    auto promise = std::make_shared<std::promise<CommandAnswer>>();
    auto future = promise->get_future();
    auto responder = std::make_shared<Responder>([promise](bool ok, const Json& value) {
        // The thread id is that of the thread giving the answer, which lets a test check where a
        // command finished.
        promise->set_value({ok, value, std::this_thread::get_id()});
    });
    // ADD_FAILURE marks the test as failed but does not return, so the unknown name still needs an
    // answer: without one, get() below would wait forever.
    if (!dispatch_command(app, registry, name, std::move(args), responder)) {
        ADD_FAILURE() << "the dispatcher does not know " << name;
        responder->reject(command_not_found_text(name));
    }
    // Drops this function's own reference before blocking, so that waiting here does not keep the
    // responder alive.
    responder.reset();
    return future.get();
}

}  // namespace av::test

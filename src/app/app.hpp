// The application handle: managed state registered by type, the events to the page and the
// window shell's operations that the back end needs. One per process; the headless command driver
// and the tests make their own.
#pragma once
#include "base/json.hpp"

#include <any>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <stdexcept>
#include <string>
#include <string_view>
#include <typeindex>
#include <unordered_map>
#include <utility>
#include <vector>

namespace av {

// What the back end asks of the desktop: the window, notifications and the tray. The GTK host
// implements it; without a window (command driver, tests) the defaults do nothing, and a
// notification is only logged. Every call may come from any thread.
class WindowShell {
public:
    virtual ~WindowShell() = default;
    // Delivers an event to the page.
    virtual void emit(std::string_view event, const Json& payload) = 0;
    virtual void hide_main_window() {}
    // Show, unminimise and focus the window "main".
    virtual void reveal_main_window() {}
    // Show and maximise the window "main" (the end of start-up).
    virtual void show_main_window_maximized() {}
    // Sets the texts of the Help submenu and its guide item.
    virtual void set_help_menu_texts(const std::string& help, const std::string& guide) {}
    // A desktop notification; the texts are already translated.
    virtual void show_notification(const std::string& title, const std::string& body);
    // Whether the user is looking at the window "main".
    virtual bool main_window_focused() { return false; }
    // The tray's plan list: (id, name) pairs.
    virtual void set_tray_backup_plans(const std::vector<std::pair<std::string, std::string>>& plans) {}
    // The tray's "Restart to update to {version}" item: a ready version, or nothing.
    virtual void set_tray_update_version(const std::optional<std::string>& version) {}
};

class App {
public:
    explicit App(std::shared_ptr<WindowShell> shell);

    // Registers a managed state. A second registration of the same type is ignored.
    template <typename T>
    void manage(std::shared_ptr<T> state) {
        std::unique_lock lock(mutex_);
        states_.try_emplace(std::type_index(typeid(T)), std::move(state));
    }

    // The managed state of type T; a missing state is a programming error.
    template <typename T>
    std::shared_ptr<T> state() const {
        auto s = try_state<T>();
        if (!s) throw std::logic_error(std::string("managed state not registered: ") + typeid(T).name());
        return s;
    }

    template <typename T>
    std::shared_ptr<T> try_state() const {
        std::shared_lock lock(mutex_);
        auto it = states_.find(std::type_index(typeid(T)));
        if (it == states_.end()) return nullptr;
        return std::any_cast<std::shared_ptr<T>>(it->second);
    }

    void emit(std::string_view event, const Json& payload) const { shell_->emit(event, payload); }
    WindowShell& shell() const { return *shell_; }

private:
    std::shared_ptr<WindowShell> shell_;
    mutable std::shared_mutex mutex_;
    std::unordered_map<std::type_index, std::any> states_;
};

}  // namespace av

/*
 * Keeps the window and the `hidden_to_tray` flag in step for hiding, revealing, close requests and
 * second launches.
 */
#include "app/main_window.hpp"

#include "app/app.hpp"
#include "app/shell_flags.hpp"

namespace av {

void hide_main_window(App& app) {
    app.shell().hide_main_window();
    hidden_to_tray = true;
}

void reveal_main_window(App& app) {
    hidden_to_tray = false;
    app.shell().reveal_main_window();
}

bool on_main_window_close_request(App& app) {
    if (!tray_exists || quitting) return false;
    hide_main_window(app);
    return true;
}

void on_second_launch(App& app, const std::vector<std::string>& args, const std::filesystem::path& cwd) {
    auto handoff = app.try_state<SecondLaunchHandoff>();
    // Without a registered handoff, or when it declines, control falls through to revealing the
    // window.
    if (handoff && handoff->take(app, args, cwd)) return;
    reveal_main_window(app);
}

}  // namespace av

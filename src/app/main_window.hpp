// What the back end does with the window "main": hide it to the tray, bring it back, the close
// rule, and the reaction to a second launch of the program.
#pragma once
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

namespace av {

class App;

// Hides the window (if it exists), then sets `hidden_to_tray`.
void hide_main_window(App& app);

// Clears `hidden_to_tray`, then shows, unminimises and focuses the window.
void reveal_main_window(App& app);

// A close request of the window "main": true when it was turned into a hide (a tray icon exists
// and the tray is not quitting); false leaves the close to the window.
bool on_main_window_close_request(App& app);

// What a second launch carries beyond "show the window" (quick-upload files), registered as managed
// state by the module that takes it: true when it took the launch, which then reveals nothing.
struct SecondLaunchHandoff {
    std::function<bool(App&, const std::vector<std::string>&, const std::filesystem::path&)> take;
};

// The running instance's side of a second launch, with that launch's arguments and folder: handed
// to `SecondLaunchHandoff`, else the window is revealed.
void on_second_launch(App& app, const std::vector<std::string>& args, const std::filesystem::path& cwd);

}  // namespace av

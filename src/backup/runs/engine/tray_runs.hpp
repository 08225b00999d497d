// The tray's side of the run engine: a plan chosen in the tray menu starts every destination, and a
// start that fails is shown as a notification, since no page may be open to show it. (The tray's
// plan list is refreshed by `emit_sync_changed`.)
#pragma once
#include <string>

namespace av {
class App;
}

namespace av::runs {

// Spawns the start of every destination of the plan with trigger manual.
void spawn_tray_plan_task(App& app, std::string plan_id);

}  // namespace av::runs

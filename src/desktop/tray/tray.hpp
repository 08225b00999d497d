// The tray icon "main": its menu (open the window, run a backup plan, restart to update, quit),
// the left click, and the 1 s pass that shows transfer progress in its tooltip and announces
// finished transfers. Main-thread work is handed to the main thread; the setters may be called
// from any thread.
#pragma once
#include "desktop/tray/tray_menu.hpp"

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

typedef struct _GdkPixbuf GdkPixbuf;

namespace av {
class App;
}

namespace av::tray {

// The log target of the tray and the notifications.
inline constexpr std::string_view kTrayLogTarget = "ambrel_data_lib::tray";

struct TrayActions {
    // Starts a run of a backup plan now; nothing: the menu item is ignored.
    std::function<void(App& app, const std::string& plan_id)> start_plan;
};

// On the main thread, once. Sets `tray_exists` and starts the progress pass on success; throws
// std::runtime_error when the desktop shows no tray.
void create_tray_icon(App& app, GdkPixbuf* icon, TrayActions actions = {});

void rebuild_tray_menu();
void set_tray_backup_plans(const std::vector<std::pair<std::string, std::string>>& plans);
void set_tray_update_version(const std::optional<std::string>& version);

// The window "main" is visible and has the input focus. Main thread.
bool main_window_focused();

}  // namespace av::tray

/*
 * Passes translated Help texts to the window shell and the guide request to the page.
 */
#include "app/help_menu.hpp"

#include "app/app.hpp"
#include "app/i18n.hpp"
#include "base/logging.hpp"

#include <exception>

namespace av {

void rebuild_help_menu(App& app) {
    app.shell().set_help_menu_texts(translate_text("Help"), translate_text("Ambervault Guide"));
}

void open_guide(App& app) {
    app.shell().reveal_main_window();
    try {
        // The window is already in front, so a failed event is only logged.
        app.emit("open-guide", nullptr);
    } catch (const std::exception& e) {
        log::target("ambrel_data_lib::help_menu")->warn("Could not open the guide: {}", e.what());
    }
}

}  // namespace av

// The Help submenu's texts and its guide item.
#pragma once

namespace av {

class App;

// Sets the texts of the Help submenu and its guide item in the current interface language.
void rebuild_help_menu(App& app);

// The guide item's action: brings the main window forward and asks the page to open its guide.
void open_guide(App& app);

}  // namespace av

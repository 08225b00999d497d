// What the program's first launch asks of the window: the quick upload its arguments carry and
// whether the window starts hidden in the tray.
#pragma once
#include "sync/quick_upload.hpp"

#include <optional>
#include <string>
#include <vector>

namespace av {

struct FirstLaunch {
    std::optional<QuickUploadLaunch> upload;
    bool start_hidden = false;
};

// `restart_hidden`: the update-restart note's hidden flag, when the program was restarted by an
// update (such a start carries no launch of its own). `tray_usable`: a tray icon exists and the
// tray is not quitting. Only an upload that names its destination starts hidden: one that still
// needs a destination chosen shows the window.
FirstLaunch read_first_launch(std::optional<bool> restart_hidden, const std::vector<std::string>& args,
                              const std::string& cwd, bool tray_usable);

}  // namespace av

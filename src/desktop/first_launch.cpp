/*
 * Parses a quick upload unless the program was restarted by an update, then allows a hidden start
 * only with a usable tray, passing on whether the upload names its destination.
 */
#include "desktop/first_launch.hpp"

#include "app/startup.hpp"

namespace av {

FirstLaunch read_first_launch(std::optional<bool> restart_hidden, const std::vector<std::string>& args,
                              const std::string& cwd, bool tray_usable) {
    FirstLaunch launch;
    if (!restart_hidden) launch.upload = parse_quick_upload_args(args, cwd);
    const bool names_destination = launch.upload && launch.upload->destination.has_value();
    launch.start_hidden = tray_usable && should_start_hidden(restart_hidden, args, names_destination);
    return launch;
}

}  // namespace av

// What the tray shows of the transfers: the tooltip while they run, and the one notification that
// sums up what finished when the queue drains.
#pragma once
#include "transfer/records.hpp"

#include <optional>
#include <set>
#include <string>
#include <vector>

namespace av::tray {

// "1.5 MB/s" from one mebibyte per second up, else whole kibibytes: "0 KB/s".
std::string format_rate(double bytes_per_second);

class TrayProgress {
public:
    struct Pass {
        std::optional<std::string> tooltip;       // a new tooltip, when it changes
        std::optional<std::string> notification;  // a body to show unless the window has the focus
    };

    // One pass over a snapshot of the transfers.
    Pass pass(const std::vector<TransferJob>& transfers);

private:
    std::set<std::string> tracked_;
    bool progress_shown_ = false;
};

}  // namespace av::tray

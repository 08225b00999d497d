#include "desktop/tray/tray_progress.hpp"

#include "app/i18n.hpp"
#include "base/identity.hpp"
#include "base/numbers.hpp"

#include <algorithm>
#include <cmath>

namespace av::tray {
namespace {

bool active(const TransferJob& job) {
    auto kind = job.status.kind();
    return kind == TransferStatus::Kind::Pending || kind == TransferStatus::Kind::InProgress;
}

}  // namespace

std::string format_rate(double rate) {
    if (rate / 1048576.0 >= 1.0) return format_fixed(rate / 1048576.0, 1) + " MB/s";
    return format_fixed(std::round(rate / 1024.0), 0) + " KB/s";
}

TrayProgress::Pass TrayProgress::pass(const std::vector<TransferJob>& transfers) {
    Pass out;
    std::uint64_t total = 0, done = 0, count = 0;
    double rate = 0;
    for (const auto& job : transfers) {
        if (!active(job)) continue;
        tracked_.insert(job.id);
        ++count;
        total += job.total_bytes;
        done += std::min(job.processed_bytes, job.total_bytes);
        rate += job.bytes_per_second;
    }
    if (count > 0) {
        auto percent = total == 0 ? 0 : done * 100 / total;
        out.tooltip = translate_template(
            count == 1 ? "Ambervault — {count} transfer left · {percent}% · {rate}"
                       : "Ambervault — {count} transfers left · {percent}% · {rate}",
            {{"count", std::to_string(count)}, {"percent", std::to_string(percent)}, {"rate", format_rate(rate)}});
        progress_shown_ = true;
        return out;
    }
    if (progress_shown_) {
        out.tooltip = std::string(identity::product_name);
        progress_shown_ = false;
    }
    if (tracked_.empty()) return out;
    std::uint64_t completed = 0, failed = 0;
    for (const auto& job : transfers) {
        if (!tracked_.count(job.id)) continue;
        if (job.status.kind() == TransferStatus::Kind::Completed) ++completed;
        if (job.status.kind() == TransferStatus::Kind::Failed) ++failed;
    }
    tracked_.clear();
    if (failed > 0)
        out.notification =
            translate_template("{done} finished, {failed} failed. Open the app to retry.",
                               {{"done", std::to_string(completed)}, {"failed", std::to_string(failed)}});
    else if (completed > 0)
        out.notification =
            translate_template(completed == 1 ? "{count} transfer finished." : "{count} transfers finished.",
                               {{"count", std::to_string(completed)}});
    return out;
}

}  // namespace av::tray

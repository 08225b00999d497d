/*
 * Keeps the program up to date in the background: after a first wait, run_update_loop wakes at a
 * fixed tick, checks the feed when a check is due and decides whether a ready update is installed,
 * announced or left waiting. check_and_download does one full round, from the feed query to a
 * verified package, and records each stage as a phase in the shared Updates fields. The loop reads
 * those fields afresh each round, since commands and the tray can change them in between. Two
 * guards keep rounds apart: the `busy` flag, and the refusal to start while an update is Ready or
 * Installing.
 */
#include "update/loop.hpp"

#include "app/app.hpp"
#include "app/i18n.hpp"
#include "base/clock.hpp"
#include "base/logging.hpp"
#include "platform/runtime/attempt.hpp"
#include "platform/runtime/time_limit.hpp"
#include "update/feed.hpp"
#include "update/install.hpp"

#include <boost/asio/steady_timer.hpp>

namespace av::update {
namespace fs = std::filesystem;
namespace {

// Clears `busy` however the check ends.
struct BusyClaim {
    // Create this only after winning the flag; otherwise the destructor would clear a claim that
    // belongs to another check.
    std::atomic<bool>& busy;
    ~BusyClaim() { busy = false; }
};

// Tries the real thing instead of reading permission bits, which say nothing about a read-only
// mount. The returned descriptor is dropped at once, and the file with it.
bool folder_accepts_files(const fs::path& folder) {
    try {
        open_unnamed_file(folder);
        return true;
    } catch (const std::exception&) {
        return false;
    }
}

}  // namespace

// Zero or one failure gives 120 seconds, two give 600, three or more give 3600.
std::int64_t retry_interval_secs(std::uint64_t failures) {
    static constexpr std::int64_t kIntervals[] = {120, 600, 3600};
    // Zero needs its own case: `failures - 1` is unsigned and would wrap to a huge number, which
    // min turns into the longest wait.
    std::uint64_t index = failures == 0 ? 0 : std::min<std::uint64_t>(failures - 1, 2);
    return kIntervals[index];
}

// With two failures and a last check at 1000, the next one is due from 1600 on; after a check that
// did not fail, from 22600 on. If the clock was set back, the difference is negative and the check
// waits until the time has caught up.
bool check_due(const std::optional<std::int64_t>& last_checked, bool failed, std::uint64_t failures, std::int64_t now) {
    if (!last_checked) return true;
    std::int64_t interval = failed ? retry_interval_secs(failures) : 21600;
    return now - *last_checked >= interval;
}

IdleCheck check_idle(Updates& updates) {
    auto idle = updates.idle_check();
    return idle ? idle() : IdleCheck{};
}

// Says whether the loop may install without being asked. An AppImage qualifies only if its folder
// accepts new files, because replace_appimage writes the new image beside the old one; a deb does
// not qualify.
bool can_install_silently(const Updates& updates) {
    const auto& facts = updates.config().facts;
    if (facts.package == PackageKind::None || !facts.executable) return false;
    if (facts.package == PackageKind::Nsis) return true;
    if (facts.package != PackageKind::AppImage) return false;
    auto image = updates.config().env("APPIMAGE");
    if (!image || image->empty()) return false;
    fs::path parent = fs::path(*image).parent_path();
    // APPIMAGE holds a bare file name, which gives no folder to test.
    if (parent.empty()) return false;
    return folder_accepts_files(parent);
}

void notify_update_ready(App& app, Updates& updates, const std::string& version) {
    // The loop calls this on every tick while the window is hidden; remembering the version limits
    // it to one notification until another version is announced.
    bool first = updates.with_fields([&](Updates::Fields& f) {
        if (f.notified_version == version) return false;
        f.notified_version = version;
        return true;
    });
    if (!first) return;
    app.shell().show_notification(translate_template("Ambervault {version} is ready", {{"version", version}}),
                                  translate_text("Open Ambervault and restart it to finish updating."));
}

// `updates` and `app` are held by reference across the suspensions and by the progress callback,
// so both must outlive the round.
rt::awaitable<void> check_and_download(Updates& updates, App& app) {
    auto kind = detect_install_kind(updates.config().facts);
    auto* target = std::get_if<std::string>(&kind);
    if (!target) co_return;
    // exchange returns the old value: true means another round is running, and its claim is left
    // alone.
    if (updates.busy.exchange(true)) co_return;
    BusyClaim claim{updates.busy};
    // Asked after the claim. Going on would overwrite the phase of an update that is waiting or
    // being installed.
    bool blocked = updates.with_fields([](Updates::Fields& f) {
        auto p = f.phase.phase();
        return p == UpdateStatus::Phase::Ready || p == UpdateStatus::Phase::Installing;
    });
    if (blocked) co_return;
    set_update_phase(updates, app, UpdateStatus::checking());

    const auto& config = updates.config();
    // The outer optional is empty when the time limit ran out, the inner one when there is no
    // newer release. The outer one must therefore be tested first below.
    std::optional<std::optional<Release>> checked;
    std::string failure;
    bool no_package = false;
    try {
        checked = co_await within_time_limit(config.check_limit, check_for_update(config, *target));
    } catch (const NoPackageForTarget&) {
        no_package = true;
    } catch (const std::exception& e) {
        failure = e.what();
    }
    auto now = unix_now_secs();
    // Set after failures as well, so check_due measures the retry interval from this attempt.
    updates.with_fields([&](Updates::Fields& f) { f.last_checked = now; });

    if (no_package) {
        update_log()->info("The update feed has no package for {}", *target);
        set_update_phase(updates, app, UpdateStatus::up_to_date());
        co_return;
    }
    if (!failure.empty()) {
        fail_update(updates, app, failure);
        co_return;
    }
    if (!checked) {
        fail_update(updates, app, translate_text("The update server did not answer."));
        co_return;
    }
    if (!*checked) {
        set_update_phase(updates, app, UpdateStatus::up_to_date());
        co_return;
    }
    Release release = std::move(**checked);
    // Notes made of nothing but white space are treated as no notes.
    if (release.notes && release.notes->find_first_not_of(" \t\r\n\f\v") == std::string::npos) release.notes.reset();
    update_log()->info("Update {} found; downloading", release.version);
    set_update_phase(updates, app, UpdateStatus::downloading(release.version, 0, std::nullopt));

    auto started = std::chrono::steady_clock::now();
    // The callback is passed on by copy; the shared time point makes all copies obey one gap.
    auto last = std::make_shared<std::chrono::steady_clock::time_point>(started);
    auto gap = config.progress_gap;
    std::string version = release.version;
    DownloadProgress progress = [&updates, &app, last, gap, version](std::uint64_t downloaded,
                                                                     std::optional<std::uint64_t> total) {
        auto now = std::chrono::steady_clock::now();
        // The gap counts from the start of the download, too: with 100 ms, blocks at 30, 110 and
        // 150 ms give a single report, at 110.
        if (now - *last < gap) return;
        *last = now;
        set_update_phase(updates, app, UpdateStatus::downloading(version, downloaded, total));
    };
    auto downloaded = co_await rt::attempt_text<std::exception>(
        within_time_limit(config.download_limit, download_release(config, release, updates.data_dir(), progress)));
    if (!downloaded) {
        fail_update(updates, app, downloaded.failure());
        co_return;
    }
    if (!*downloaded) {
        fail_update(updates, app, translate_text("The download took too long."));
        co_return;
    }
    update_log()->info("Update {} downloaded and verified", release.version);
    auto pending = std::make_shared<const PendingUpdate>(std::move(**downloaded));
    // Package and phase change together, so install_ready_update does not meet a Ready phase
    // without a package. Only here, after a verified download, does the failure count return to
    // zero.
    updates.with_fields([&](Updates::Fields& f) {
        f.pending = pending;
        f.phase = UpdateStatus::ready(release.version, release.notes);
        f.failures = 0;
    });
    emit_update_status(updates, app);
}

rt::awaitable<void> run_update_loop(App& app) {
    auto updates = app.state<Updates>();
    const auto& config = updates->config();
    // Counts the ticks in a row on which an update was ready and the program idle.
    std::uint64_t idle_streak = 0;
    co_await rt::sleep_for(config.first_wait);
    while (true) {
        struct Seen {
            UpdateSettings settings;
            std::optional<std::int64_t> last_checked;
            UpdateStatus::Phase phase;
            std::uint64_t failures;
        };
        auto seen = updates->with_fields([](Updates::Fields& f) {
            return Seen{f.settings, f.last_checked, f.phase.phase(), f.failures};
        });
        using P = UpdateStatus::Phase;
        bool may_check = seen.phase == P::Idle || seen.phase == P::UpToDate || seen.phase == P::Failed;
        if (seen.settings.automatic && may_check &&
            check_due(seen.last_checked, seen.phase == P::Failed, seen.failures, unix_now_secs()))
            co_await check_and_download(*updates, app);

        // Read again rather than taken from `seen`, because the check above may just have made an
        // update ready.
        auto ready = updates->with_fields([](Updates::Fields& f) -> std::optional<std::string> {
            if (f.phase.phase() != P::Ready) return std::nullopt;
            return f.phase.version();
        });
        if (!ready) {
            idle_streak = 0;
        } else {
            bool idle = check_idle(*updates).idle();
            idle_streak = idle ? idle_streak + 1 : 0;
            bool hidden = main_window_hidden(app);
            auto [when_idle, install_failed, background] = updates->with_fields([](Updates::Fields& f) {
                return std::tuple{f.install_when_idle, f.install_failed, f.settings.install_in_background};
            });
            bool install = false;
            bool hidden_install = hidden;
            // An install the user asked for needs only an idle moment, even with the window open
            // or after an earlier failure. Next come the cases that rule out a silent install,
            // which at most notify.
            if (idle && when_idle) {
                install = true;
            } else if (install_failed || !background || !can_install_silently(*updates)) {
                if (hidden) notify_update_ready(app, *updates, *ready);
            } else if (hidden && idle_streak >= 2) {
                // A silent install needs a hidden window and two idle ticks in a row: idle, busy,
                // idle gives streaks of 1, 0, 1 and installs nothing, while a further idle tick
                // reaches 2.
                install = true;
                hidden_install = true;
            }
            // A failed install already set the phase and `install_failed`.
            if (install) (void)co_await install_ready_update(app, hidden_install);
        }
        co_await rt::sleep_for(config.tick);
    }
}

// With manual updates the loop is not started at all, so neither the periodic check nor the
// when-idle install takes place.
void start_update_loop(App& app) {
    auto updates = app.state<Updates>();
    if (updates->manual()) return;
    rt::spawn(run_update_loop(app), "update loop");
}

}  // namespace av::update

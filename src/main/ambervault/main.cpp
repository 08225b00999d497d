// The desktop program: prepares the process, then runs the window until the application ends.
#include "app/legacy_data.hpp"
#include "app/page_assets.hpp"
#include "app/panic_log.hpp"
#include "app/startup.hpp"
#include "base/logging.hpp"
#include "desktop/window_host.hpp"

#include <pthread.h>

#include <cstdio>
#include <exception>
#include <functional>
#include <optional>
#include <string>

namespace {

constexpr std::size_t kLargeStack = 8 * 1024 * 1024;

// Runs `fn` on a thread of its own with an 8 MiB stack and waits for it.
void run_on_large_stack(std::function<void()> fn) {
    pthread_attr_t attr;
    pthread_attr_init(&attr);
    pthread_attr_setstacksize(&attr, kLargeStack);
    pthread_t thread;
    int rc = pthread_create(
        &thread, &attr,
        [](void* job) -> void* {
            (*static_cast<std::function<void()>*>(job))();
            return nullptr;
        },
        &fn);
    pthread_attr_destroy(&attr);
    if (rc != 0) av::fatal_error("unable to create thread with 8MiB stack");
    pthread_join(thread, nullptr);
}

int run(int argc, char** argv) {
    auto migrations = av::migrate_legacy_data();
    av::apply_webkit_renderer_default();
    // TLS needs no provider installed here: OpenSSL 3 loads its default provider on first use.

    av::window::HostOptions options;
    options.single_instance = av::session_bus_available();
    options.migrations = std::move(migrations);
    if (!options.single_instance)
        av::log::target(av::log::kAppTarget)->warn("No D-Bus session bus: another launch will start a second instance");

    std::optional<av::window::AppContext> context;
    std::string failure;
    run_on_large_stack([&] {
        try {
            context.emplace(av::window::build_app_context(av::embedded_assets()));
        } catch (const std::exception& e) {
            failure = e.what();
        }
    });
    if (!context) {
        std::fprintf(stderr, "The application configuration failed during its creation: %s\n", failure.c_str());
        return 101;
    }
    return av::window::run_window_host(argc, argv, *context, std::move(options));
}

}  // namespace

int main(int argc, char** argv) { return run(argc, argv); }

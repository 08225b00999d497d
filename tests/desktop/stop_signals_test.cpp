// A stop signal ends the event loop as "Quit" does, with the loop's normal return.
#include "desktop/stop_signals.hpp"

#include <gio/gio.h>
#include <gtest/gtest.h>

#include <csignal>
#include <memory>

namespace av {
namespace {

TEST(StopSignals, EndTheEventLoopAsQuitDoes) {
    for (int signal : {SIGTERM, SIGINT}) {
        SCOPED_TRACE(signal);
        GApplication* app = g_application_new(nullptr, G_APPLICATION_NON_UNIQUE);
        const std::unique_ptr<GApplication, void (*)(gpointer)> owned(app, g_object_unref);
        const QuitOnStopSignals stop_signals(app);
        struct Start {
            int signal;
            bool activated = false;
        } start{signal};
        // The application holds itself as the program does with its window, so only a quit ends it.
        g_signal_connect(app, "activate", G_CALLBACK(+[](GApplication* self, Start* s) {
                             s->activated = true;
                             g_application_hold(self);
                             std::raise(s->signal);
                         }),
                         &start);
        EXPECT_EQ(g_application_run(app, 0, nullptr), 0);
        EXPECT_TRUE(start.activated);
    }
}

}  // namespace
}  // namespace av

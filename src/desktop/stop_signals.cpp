/*
 * Turns SIGTERM and SIGINT into an ordinary quit of the application through main loop sources that
 * live as long as the object.
 */
#include "desktop/stop_signals.hpp"

#include <gio/gio.h>
#include <glib-unix.h>

#include <csignal>

namespace av {

QuitOnStopSignals::QuitOnStopSignals(GApplication* application) {
    auto quit = +[](gpointer app) -> gboolean {
        g_application_quit(G_APPLICATION(app));
        // Keeps the source installed, so a repeated signal is handled too and the destructor still
        // has a valid id to remove.
        return G_SOURCE_CONTINUE;
    };
    sources_ = {g_unix_signal_add(SIGTERM, quit, application), g_unix_signal_add(SIGINT, quit, application)};
}

QuitOnStopSignals::~QuitOnStopSignals() {
    for (auto source : sources_) g_source_remove(source);
}

}  // namespace av

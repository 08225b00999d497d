// The GTK main thread: GTK and WebKit are touched there only. Other threads hand work over with
// `rt::post_to_main`, which this module routes into the GLib main loop.
#pragma once
#include <functional>

namespace av::window {

// Makes `rt::post_to_main` run its functions on the GLib main loop, in the order they were
// posted. Call once, on the main thread, before the loop runs.
void install_main_poster();

bool on_main_thread();

// Runs `fn` now when called on the main thread, else posts it there.
void run_on_main(std::function<void()> fn);

}  // namespace av::window

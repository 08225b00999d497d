// Process-wide flags of the main window, one byte each, read and written from any thread without
// locks. A reader may see a change late, never a torn value.
#pragma once
#include <atomic>

namespace av {

// The tray icon was created: closing the window then only hides it.
inline std::atomic<bool> tray_exists{false};
// The main window was hidden by `hide_main_window` and not revealed since.
inline std::atomic<bool> hidden_to_tray{false};
// The tray's quit action is under way: closing the window really closes it.
inline std::atomic<bool> quitting{false};

}  // namespace av

// Files dragged from outside onto the web view reach the page as "window://drag-drop" events with
// their local paths and the pointer position, instead of as HTML drag events (which carry no paths).
// Drags that start inside the page are left to the web view.
#pragma once
#include "base/json.hpp"

#include <webkit2/webkit2.h>

#include <functional>

namespace av::window {

// `emit` receives each DragDropEvent payload ({type, paths, position}), on the main thread.
void install_file_drop(WebKitWebView* view, std::function<void(const Json&)> emit);

}  // namespace av::window

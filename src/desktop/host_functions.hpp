// The window host's own functions for the page: native dialogs, clipboard text, opening links,
// the application's version and data folder. The caller has checked the page's permission.
#pragma once
#include "base/json.hpp"

#include <gtk/gtk.h>

#include <functional>
#include <string_view>

namespace av::window {

// Receives the function's answer once, on the main thread: a JSON result, or an error text.
using HostReply = std::function<void(bool ok, const Json& value)>;

// Runs `name` with the page's camelCase arguments; false when the host has no such function.
// Dialogs are modal to `parent` and answer when the user closes them.
bool call_host_function(GtkWindow* parent, std::string_view name, const Json& args, HostReply reply);

}  // namespace av::window

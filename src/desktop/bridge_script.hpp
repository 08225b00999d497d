// The script the window host injects into the top frame of its own pages: the page's host object
// `window.__AMBERVAULT__` and the receiver of back-end events (see bridge_contract.md).
#pragma once
#include <string>
#include <string_view>

namespace av::window {

// The script message handler the injected script posts to.
inline constexpr std::string_view bridge_handler_name = "ambervault";
// The event that carries files dragged onto the window.
inline constexpr std::string_view drag_drop_event = "window://drag-drop";

// The script, holding `token`: the secret that marks messages as coming from the top frame.
std::string bridge_script(std::string_view token);

// Whether `message`, as posted, opens with `token` as the script writes it: a cheap look at its first
// bytes, so that a message of another frame is refused before it is parsed (or read) whole.
bool opens_with_token(std::string_view message, std::string_view token);

// The function body that delivers one event; its arguments are `event` and `payload` (JSON text).
std::string_view event_delivery_body();

}  // namespace av::window

// Which addresses belong to the page, and which may leave the program for the desktop's handler.
#pragma once
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace av::window {

// "scheme://host[:port]" of an absolute URL, lower-cased; empty when it has none.
std::string url_origin(std::string_view url);

// The scheme of a URL, lower-cased; empty when it has none.
std::string url_scheme(std::string_view url);

// The URL is of the page's own origin.
bool is_page_url(std::string_view url);

// An http:, https: or mailto: address: the only ones handed to the desktop.
bool is_external_link(std::string_view url);

// Opens an external link with the desktop's default handler; `done` (optional) receives the
// failure text, or nothing on success. Main thread.
void open_external_link(const std::string& url, std::function<void(std::optional<std::string> error)> done = nullptr);

}  // namespace av::window

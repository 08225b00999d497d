// Native texts (menu, tray, notifications, file-manager entries) in English or Vietnamese, and the
// process-wide interface language that chooses between them.
#pragma once
#include "app/storage_dir.hpp"
#include "platform/runtime/runtime.hpp"

#include <atomic>
#include <filesystem>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace av {

class App;

// The interface language: true for Vietnamese. Read by any thread without locks; a text translated
// during a change may still come out in the old language.
extern std::atomic<bool> ui_vietnamese;

// The Vietnamese text of a known English native text while the interface is Vietnamese; otherwise
// the text unchanged.
std::string translate_text(std::string_view english);

// `translate_text`, then every "{name}" replaced by its value, pair by pair in order.
std::string translate_template(std::string_view english,
                               const std::vector<std::pair<std::string, std::string>>& values);

// "vi" or "en" from the user's locale (LC_ALL, LC_MESSAGES, LANG: the first one set and not empty).
std::string system_language(const EnvLookup& env = process_env);

// Reads the saved choice ("ui-language" in the storage folder) or falls back to the system
// language. The first call also fixes where later choices are saved.
void load_ui_language(const std::filesystem::path& storage_dir, const EnvLookup& env = process_env);

// Switches the interface language to "vi" or "en", saves the choice and updates the native menus.
// Answers whether the language changed. Throws TextError "Unknown language: {}" for any other code.
rt::awaitable<bool> set_interface_language(App& app, std::string language);

}  // namespace av

/*
 * Stores two desktop options and makes the autostart entry, the Nautilus scripts and the KDE
 * service menu agree with them. A change by command and the background task at start-up take the
 * same path: settings are saved, start at login is switched, then the upload entries are rebuilt
 * from the current pins and profile names. The file work runs on blocking workers, while app state
 * for the entries is read before the worker starts. Small helpers turn file-system errors into
 * AppError; their callers decide whether to log it or let it through. Text that ends up in a
 * desktop entry or script passes through the quoting functions first.
 */
#include "sync/desktop_integration.hpp"

#include "app/app.hpp"
#include "app/i18n.hpp"
#include "app/storage_dir.hpp"
#include "base/error.hpp"
#include "base/identity.hpp"
#include "base/logging.hpp"
#include "base/temp_file.hpp"
#include "base/text.hpp"
#include "credentials/manager.hpp"
#include "sync/quick_upload.hpp"

#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>

#include <array>
#include <fstream>
#include <iterator>

namespace av {
namespace fs = std::filesystem;
namespace {

std::shared_ptr<spdlog::logger> desktop_log() { return log::target("ambrel_data_lib::desktop"); }

constexpr const char* kSettingsFile = "desktop-integration.json";
// Start-at-login entries are files named after the product, so these must match the names on disk
// letter for letter: "Ambrel Data" stands for "Ambrel Data.desktop".
constexpr std::array<const char*, 2> kLegacyAppNames = {"Ambrel S3 Client", "Ambrel Data"};
constexpr const char* kServiceMenu = "ambrel-data-upload.desktop";
constexpr const char* kLegacyServiceMenu = "ambrel-s3-client-upload.desktop";
// Folder names that the cleanup looks for among the Nautilus scripts. The install names its folder
// with `translate_text`, so a translation absent from this list would leave its folder behind when
// the language changes.
constexpr std::array<const char*, 5> kNautilusNames = {"Upload with Ambervault", "Tải lên bằng Ambervault",
                                                       "Upload with Ambrel Data", "Tải lên bằng Ambrel Data",
                                                       "Upload to Ambrel S3"};

std::optional<fs::path> autostart_dir() {
    auto config = user_config_dir(process_env);
    if (!config) return std::nullopt;
    return *config / "autostart";
}

fs::path autostart_entry(std::string_view app_name) {
    auto dir = autostart_dir();
    if (!dir) throw AppError::io("The user's configuration folder is unknown");
    return *dir / (std::string(app_name) + ".desktop");
}

// The entry counts as enabled when its file exists; the content is not read. A missing file is a
// plain false, so an exception means that the state could not be determined.
bool login_entry_enabled(std::string_view app_name) {
    std::error_code ec;
    bool exists = fs::exists(autostart_entry(app_name), ec);
    if (ec) throw AppError::from_error_code(ec);
    return exists;
}

void disable_login_entry(std::string_view app_name) {
    std::error_code ec;
    // Removing a file that is already gone sets no error, so this throws only when an existing
    // entry could not be removed.
    fs::remove(autostart_entry(app_name), ec);
    if (ec) throw AppError::from_error_code(ec);
}

void enable_login_entry(std::string_view app_name) {
    auto program = upload_executable();
    // Two levels of escaping, in this order: first the argument quoting, then the string escapes
    // over the whole value. "/opt/a$b" becomes "/opt/a\$b" in quotes, then "/opt/a\\$b"; a reader
    // undoes them in reverse. " --hidden" is added outside the quotes so that it is an argument of
    // its own.
    std::string exec = escape_desktop_string(quote_exec_argument(program.string()) + " --hidden");
    std::string text = "[Desktop Entry]\nType=Application\nVersion=1.0\nName=" + escape_desktop_string(app_name) +
                       "\nExec=" + exec + "\nTerminal=false\nStartupNotify=false\nX-GNOME-Autostart-enabled=true\n";
    create_temp_file_beside(autostart_entry(app_name), text);
}

bool portable_mode() { return portable_data_dir().has_value(); }

std::optional<fs::path> user_data_folder() { return user_data_dir(process_env); }

void write_executable_file(const fs::path& path, std::string_view text) {
    create_temp_file_beside(path, text);
    std::error_code ec;
    // Sets the mode to exactly 0755 whatever mode the file was created with. Nautilus offers a
    // script only when it is executable.
    fs::permissions(path, fs::perms(0755), fs::perm_options::replace, ec);
    if (ec) throw AppError::from_error_code(ec);
}

void create_folders(const fs::path& dir) {
    std::error_code ec;
    fs::create_directories(dir, ec);
    if (ec) throw AppError::from_error_code(ec);
}

// The label part: characters that file managers or file names cannot take become "_".
std::string label_part(std::string_view text) {
    std::string out;
    for (std::size_t pos = 0; pos < text.size();) {
        auto [cp, len] = utf8_at(text, pos);
        // Control characters below 0x20 and from 0x7F to 0x9F are replaced, as are the listed
        // ASCII signs. The `cp < 0x80` test must come before the cast: U+012F cut down to a char
        // would be 0x2F, a "/", and a harmless letter would be lost.
        bool unsafe = cp < 0x20 || (cp >= 0x7F && cp <= 0x9F) ||
                      (cp < 0x80 && std::string_view("\"*/:<>?\\|").find(char(cp)) != std::string_view::npos);
        if (unsafe)
            out.push_back('_');
        else
            out.append(text.substr(pos, len));
        // Advances by the whole encoded character, so a multi-byte one is copied intact or
        // replaced by a single "_": "a/b:c" becomes "a_b_c".
        pos += len;
    }
    return out;
}

bool is_translocated_program() {
    auto program = program_path();
    return program && is_translocated(program->string());
}

void save_logged_defaults(Desktop& desktop) {
    auto settings = desktop.settings();
    // `configured` marks that options were stored once, by this function or by the user's own
    // choice, and keeps later runs from writing the file again.
    if (settings.configured) return;
    settings.configured = true;
    try {
        // When this fails, the settings in memory keep `configured` false, and the run goes on
        // with the same option values.
        desktop.save(settings);
    } catch (const AppError& e) {
        desktop_log()->warn("Could not save desktop integration defaults: {}", e.text());
    }
}

rt::awaitable<void> desktop_integration_defaults(App& app) {
    auto desktop = app.state<Desktop>();
    co_await rt::run_blocking([&desktop] {
        save_logged_defaults(*desktop);
        // Portable mode overrides the wish without changing the stored option: `wanted` is false,
        // so an entry that exists is removed, while the file still says true.
        bool wanted = desktop->settings().start_at_login && !portable_mode();
        remove_legacy_start_entry();
        set_start_at_login(wanted);
    });
    // Caught apart from the steps above, which log their own failures: a menu that cannot be
    // written must not end the spawned task with an exception.
    try {
        co_await apply_file_manager_integration(app);
    } catch (const AppError& e) {
        desktop_log()->warn("Could not update the file manager menu: {}", e.text());
    }
}

}  // namespace

// ---- Settings

DesktopSettings Desktop::settings() const {
    // Returns a copy made under the lock, so a caller never sees the flags of two different saves
    // mixed and needs no lock afterwards.
    std::lock_guard lock(mutex_);
    return settings_;
}

void Desktop::save(const DesktopSettings& settings) {
    Json doc{{"context_menu", settings.context_menu},
             {"start_at_login", settings.start_at_login},
             {"configured", settings.configured}};
    // The file comes first: if writing throws, the assignment below is not reached. The lock is
    // taken only after it, so `settings()` does not wait for the disk.
    create_temp_file_beside(path_, json::pretty(doc));
    std::lock_guard lock(mutex_);
    settings_ = settings;
}

std::shared_ptr<Desktop> load_desktop_settings(const fs::path& storage_dir) {
    auto path = storage_dir / kSettingsFile;
    DesktopSettings settings;
    std::ifstream in(path, std::ios::binary);
    // A file that could not be opened yields an empty text, which is not valid JSON, so the
    // defaults remain without a separate check.
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    if (auto doc = json::try_parse_strict(text); doc && doc->is_object()) {
        // The fallback serves a key that is absent: {"context_menu": false} loads as false, true,
        // false.
        auto flag = [&](const char* key, bool fallback) {
            auto it = doc->find(key);
            return it != doc->end() && it->is_boolean() ? it->get<bool>() : fallback;
        };
        // A value of the wrong type makes the whole file unusable, as a failed parse does.
        bool typed = true;
        // Checked before anything is taken over: {"context_menu": false, "configured": 1} loads as
        // true, true, false, because the number rejects the valid flag beside it too.
        for (const char* key : {"context_menu", "start_at_login", "configured"})
            if (doc->contains(key) && !(*doc)[key].is_boolean()) typed = false;
        if (typed) settings = {flag("context_menu", true), flag("start_at_login", true), flag("configured", false)};
    }
    return std::make_shared<Desktop>(path, settings);
}

// macOS runs a quarantined app from a temporary path with this component. The slashes on both
// sides keep a folder whose name merely contains the word from matching.
bool is_translocated(std::string_view path) { return path.find("/AppTranslocation/") != std::string_view::npos; }

Json desktop_integration_answer(const DesktopSettings& settings) {
    return Json{{"context_menu", settings.context_menu},
                {"start_at_login", settings.start_at_login},
                {"configured", settings.configured},
                {"platform", "linux"},
                {"translocated", is_translocated_program()}};
}

Json get_desktop_integration(App& app) { return desktop_integration_answer(app.state<Desktop>()->settings()); }

rt::awaitable<Json> set_desktop_integration(App& app, bool context_menu, bool start_at_login) {
    auto desktop = app.state<Desktop>();
    // An explicit choice counts as configured, so the start-up task will not store defaults again.
    DesktopSettings settings{context_menu, start_at_login, true};
    // Capturing by reference works because the coroutine's frame, which holds both locals, lives
    // until the awaited work is done.
    co_await rt::run_blocking([&desktop, &settings] {
        desktop->save(settings);
        set_start_at_login(settings.start_at_login && !portable_mode());
    });
    // Comes after the save because it reads `context_menu` back from the stored settings rather
    // than from the argument.
    co_await apply_file_manager_integration(app);
    co_return desktop_integration_answer(desktop->settings());
}

void spawn_desktop_integration_defaults(App& app) {
    rt::spawn(desktop_integration_defaults(app), "desktop integration defaults");
}

// ---- Start at login

void set_start_at_login(bool enable) {
    const auto name = identity::product_name;
    // Two levels of failure: the inner handler settles a state that cannot be read, the outer one
    // logs a switch that failed. With no known configuration folder, disabling therefore does
    // nothing and enabling ends in a warning.
    try {
        bool enabled = false;
        try {
            enabled = login_entry_enabled(name);
        } catch (const AppError&) {
            enabled = false;  // unknown: enable when wanted, else leave it
        }
        // Acts only on a difference between wish and state; an entry that already exists is not
        // rewritten.
        if (enable && !enabled)
            enable_login_entry(name);
        else if (!enable && enabled)
            disable_login_entry(name);
    } catch (const AppError& e) {
        desktop_log()->warn("Could not change start at login: {}", e.text());
    }
}

void remove_legacy_start_entry() {
    for (const char* name : kLegacyAppNames) {
        // The try block sits inside the loop so that a failure with one name does not keep the
        // next from being removed.
        try {
            if (login_entry_enabled(name)) disable_login_entry(name);
        } catch (const AppError& e) {
            desktop_log()->warn("Could not remove the old start-at-login entry {}: {}", name, e.text());
        }
    }
}

// ---- File-manager entries

std::string make_titled_item(std::string_view profile_name, std::string_view bucket, std::string_view prefix) {
    // Example: profile "Work ", bucket "media" and prefix "photos/2024/" give "Work › media ›
    // photos › 2024". Cleaning each part by itself keeps a "/" within a name from looking like a
    // level.
    std::string label = label_part(trim_white_space(profile_name)) + " › " + label_part(bucket);
    std::size_t start = 0;
    // `<=` lets an empty prefix, or the end after a final "/", run one more round; it finds an
    // empty segment, adds nothing and leaves at the break.
    while (start <= prefix.size()) {
        auto end = prefix.find('/', start);
        auto segment = prefix.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start);
        if (!segment.empty()) label += " › " + label_part(segment);
        if (end == std::string_view::npos) break;
        start = end + 1;
    }
    return label;
}

std::vector<UploadAction> build_upload_actions(
    const std::vector<std::pair<std::string, PinnedDestination>>& named_pins) {
    std::vector<UploadAction> actions;
    for (const auto& [name, pin] : named_pins)
        actions.push_back({make_titled_item(name, pin.bucket, pin.prefix), pin.id});
    // Placed last and without a destination id, so both menu writers leave out "--dest" for it.
    // Two pins thus give three actions.
    actions.push_back({translate_text("Choose destination…"), std::nullopt});
    return actions;
}

fs::path upload_executable() {
    // The AppImage runtime sets this to the image file itself. The running program's own path lies
    // in a mount that vanishes on exit, so an entry holding that path would stop working.
    if (auto appimage = process_env("APPIMAGE"); appimage && !appimage->empty()) return *appimage;
    auto program = program_path();
    if (!program) throw AppError::io("The program's own path cannot be read");
    return *program;
}

std::string quote_exec_argument(std::string_view arg) {
    std::string out = "\"";
    for (char c : arg) {
        // A single "%" starts a field code such as "%F" in an Exec key, so a literal one must be
        // doubled: `a%b"c` comes out as `"a%%b\"c"`.
        if (c == '%')
            out += "%%";
        else {
            if (c == '"' || c == '`' || c == '$' || c == '\\') out.push_back('\\');
            out.push_back(c);
        }
    }
    out.push_back('"');
    return out;
}

std::string escape_desktop_string(std::string_view value) {
    std::string out;
    // One pass over the input, so backslashes added here are not escaped again. A backslash in a
    // program path becomes two in `quote_exec_argument` and four here.
    for (char c : value) {
        switch (c) {
        case '\\': out += "\\\\"; break;
        case '\n': out += "\\n"; break;
        case '\t': out += "\\t"; break;
        case '\r': out += "\\r"; break;
        default: out.push_back(c);
        }
    }
    return out;
}

std::string kde_service_menu_text(const fs::path& program, const std::vector<UploadAction>& actions) {
    std::string ids;
    // These ids must match the "[Desktop Action upload…]" groups written below, which count over
    // the same list: two actions give "upload0;upload1;".
    for (std::size_t i = 0; i < actions.size(); ++i) ids += "upload" + std::to_string(i) + ";";
    std::string text =
        "[Desktop Entry]\nType=Service\nMimeType=all/all;\nX-KDE-ServiceTypes=KonqPopupMenu/Plugin\n"
        "X-KDE-Submenu=" +
        escape_desktop_string(translate_text("Upload with Ambervault")) + "\nIcon=ambrel-data\nActions=" + ids + "\n";
    const std::string quoted_program = quote_exec_argument(program.string());
    for (std::size_t i = 0; i < actions.size(); ++i) {
        std::string exec = quoted_program + " --upload";
        // The id is 12 hex digits (checked when the list is read): nothing to quote.
        if (actions[i].dest) exec += " --dest " + *actions[i].dest;
        // Added after the quoting so that "%F" keeps its single "%" and the file manager replaces
        // it with the selected files. "--" ends the options before them.
        exec += " -- %F";
        // The Exec value is escaped here once, as a whole; the program path in it has had only its
        // argument quoting so far.
        text += "\n[Desktop Action upload" + std::to_string(i) + "]\nName=" + escape_desktop_string(actions[i].label) +
                "\nIcon=ambrel-data\nExec=" + escape_desktop_string(exec) + "\n";
    }
    return text;
}

std::string nautilus_script_text(const fs::path& program, const UploadAction& action) {
    // "exec" replaces the shell with the program, and "$@" below passes the selected files as
    // separate arguments, spaces included. This is shell text, so it uses `shell_quote`, not the
    // Exec quoting.
    std::string line = "exec " + shell_quote(program.string()) + " --upload";
    if (action.dest) line += " --dest " + shell_quote(*action.dest);
    // "--" ends the options: a selected file named "--dest=…" or "-x" stays a file.
    return "#!/bin/sh\n" + line + " -- \"$@\"\n";
}

namespace {

// Removes the Nautilus entries of this program and its predecessors, but `keep`.
void remove_nautilus_entries(const fs::path& scripts, std::string_view keep) {
    for (const char* name : kNautilusNames) {
        // An empty `keep` equals none of the names, so all of them are removed.
        if (name == keep) continue;
        std::error_code ec;
        // Looks at the entry itself, not at a link's target, so a dangling link is found and
        // removed too. A name that is missing or cannot be examined is passed over.
        auto status = fs::symlink_status(scripts / name, ec);
        if (ec || !fs::exists(status)) continue;
        fs::remove_all(scripts / name, ec);
        if (ec) throw AppError::from_error_code(ec);
    }
}

// Puts the filled folder `staged` in the place of `target` in one step (the old entries stay until
// then), and removes what was there.
void swap_in_folder(const fs::path& staged, const fs::path& target) {
    // Exchanges the two names atomically, after which `staged` names the old folder, removed at
    // the end. A rename needs both on one file system, which holds because the caller creates
    // `staged` beside `target`.
    if (::renameat2(AT_FDCWD, staged.c_str(), AT_FDCWD, target.c_str(), RENAME_EXCHANGE) != 0) {
        if (errno != ENOENT && errno != EINVAL && errno != ENOSYS) throw AppError::from_errno(errno);
        // No folder to exchange with (or no exchange on this file system): move any old one aside.
        std::error_code ec;
        // The old folder has to move first, since a directory cannot be renamed over one that is
        // not empty.
        auto aside = staged.string() + ".old";
        const bool had_folder = fs::exists(fs::symlink_status(target, ec));
        // A missing target may have set `ec` in the status call. That is an expected case, and
        // without the reset the check below would throw for it.
        ec.clear();
        if (had_folder) fs::rename(target, aside, ec);
        if (ec) throw AppError::from_error_code(ec);
        fs::rename(staged, target, ec);
        if (ec) throw AppError::from_error_code(ec);
        // Failure to delete the old folder is ignored: the new entries are already in place.
        fs::remove_all(aside, ec);
        return;
    }
    std::error_code ignored;
    fs::remove_all(staged, ignored);
}

}  // namespace

void remove_file_manager_entries() {
    auto data = user_data_folder();
    // Without a known data folder there is no place where entries could have been installed, so
    // this is no error.
    if (!data) return;
    remove_nautilus_entries(*data / "nautilus" / "scripts", {});
    const fs::path menus = *data / "kio" / "servicemenus";
    std::error_code ignored;
    fs::remove(menus / kServiceMenu, ignored);
    fs::remove(menus / kLegacyServiceMenu, ignored);
}

void install_file_manager_entries(const fs::path& program, const std::vector<UploadAction>& actions) {
    auto data = user_data_folder();
    if (!data) return;
    // The scripts are written into a new folder that then takes the old one's place: an entry
    // that cannot be written (a label too long for a file name) is left out and reported, and
    // never costs the others.
    const fs::path scripts = *data / "nautilus" / "scripts";
    const std::string name = translate_text("Upload with Ambervault");
    create_folders(scripts);
    // Lies inside the scripts folder so that it can be renamed into place. `mkdtemp` overwrites
    // the X's in this buffer, hence the modifiable string.
    std::string staged_template = (scripts / ".ambervault-entries-XXXXXX").string();
    if (!::mkdtemp(staged_template.data())) throw AppError::from_errno(errno);
    const fs::path staged = staged_template;
    std::vector<std::string> skipped;
    try {
        for (const auto& action : actions) {
            try {
                // The label serves as the file name. `make_titled_item` has replaced any "/" in
                // its parts, so a pin's label stays a single path component.
                write_executable_file(staged / action.label, nautilus_script_text(program, action));
            } catch (const AppError& e) {
                desktop_log()->warn("Could not add the file-manager entry {}: {}", action.label, e.detail());
                skipped.push_back(action.label + " (" + e.detail() + ")");
            }
        }
        // From here on Nautilus shows the new set; an error before this point leaves the old
        // folder as it was, and the handler below deletes the partial one.
        swap_in_folder(staged, scripts / name);
    } catch (...) {
        std::error_code ignored;
        fs::remove_all(staged, ignored);
        throw;
    }
    // Runs after the swap, so entries under other names disappear only once the new folder is in
    // place.
    remove_nautilus_entries(scripts, name);
    const fs::path menus = *data / "kio" / "servicemenus";
    create_folders(menus);
    // Gets the full list, including actions skipped above: in this menu a label is just text and
    // has no file-name limit.
    write_executable_file(menus / kServiceMenu, kde_service_menu_text(program, actions));
    std::error_code ignored;
    fs::remove(menus / kLegacyServiceMenu, ignored);
    // Thrown last so that one bad label does not stop the KDE menu or the cleanup of old entries.
    if (!skipped.empty()) {
        throw AppError::io("These file-manager entries could not be written and were left out: " + join(skipped, ", "));
    }
}

rt::awaitable<void> apply_file_manager_integration(App& app) {
    bool enabled = app.state<Desktop>()->settings().context_menu;
    auto pins = app.state<QuickUpload>()->pinned_destinations();
    auto named = app.state<ProfileState>()->read([&pins](const ProfileManager& m) {
        std::vector<std::pair<std::string, PinnedDestination>> kept;
        for (auto& pin : pins) {
            // The label needs the profile's current name, so it is looked up on each rebuild. A
            // pin whose profile is gone is left out of the menu; the pinned list itself is not
            // changed.
            auto it = m.data().profiles.find(pin.profile_id);
            if (it == m.data().profiles.end()) {
                log::target("ambrel_data_lib::shell_integration")
                    ->info("Skipping pinned destination {} of a removed profile", pin.id);
                continue;
            }
            kept.emplace_back(it->second.name, pin);
        }
        return kept;
    });
    auto actions = build_upload_actions(named);
    auto program = upload_executable();
    // The worker gets only finished values, not `app`; they live in this coroutine's frame until
    // it is done.
    co_await rt::run_blocking([&enabled, &program, &actions] {
        if (enabled)
            install_file_manager_entries(program, actions);
        else
            remove_file_manager_entries();
    });
}

}  // namespace av

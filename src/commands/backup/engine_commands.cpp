// The engines' status and the cloud-drive sign-in through rclone's "authorize".
#include "commands/backup/backup_commands.hpp"
#include "commands/backup/common.hpp"

#include "app/app.hpp"
#include "app/dispatcher.hpp"
#include "backup/engines/engine_process.hpp"
#include "backup/engines/rclone.hpp"
#include "backup/engines/restic.hpp"
#include "backup/engines/run_files.hpp"
#include "backup/engines/sign_in.hpp"
#include "base/error.hpp"
#include "base/ids.hpp"
#include "base/text.hpp"
#include "platform/process/process.hpp"

#include <chrono>

namespace av::backup_commands {
namespace {

// Reports on rclone and restic, each by running its "version" command. An engine's AppError does
// not fail the command: rclone's becomes text in the answer, restic's leaves it marked
// unavailable.
rt::awaitable<Json> engine_status_command(App& app, CommandArgs) {
    Json out = Json::object();
    // Set before anything can fail, so the page finds the same keys whichever way the check ends.
    out["available"] = false;
    out["version"] = nullptr;
    out["error"] = nullptr;
    try {
        // Inside the try, so an AppError from locating the engine also ends up in "error".
        auto engine = backup::locate_rclone(sync_service(app).data_dir());
        backup::RcloneRun run;
        run.invocation.args = {"version"};
        run.time_limit = std::chrono::seconds(30);
        auto output = co_await backup::run_rclone(engine, std::move(run));
        if (output.success) {
            auto text = lossy_utf8(output.stdout_bytes);
            // Every run refuses an older engine: so does the status.
            if (auto refusal = backup::engine_version_refusal(backup::EngineKind::Rclone, text)) {
                out["error"] = *refusal;
            } else {
                out["available"] = true;
                // Keeps the first line only: "rclone vX" out of "rclone vX\n- os/version: ...".
                // Without a line break the whole text is kept.
                out["version"] = std::string(trim_white_space(std::string_view(text).substr(0, text.find('\n'))));
            }
        } else {
            out["error"] = backup::describe_engine_failure(output, "Checking the sync engine");
        }
    } catch (const AppError& e) {
        out["error"] = e.text();
    }
    out["encrypted_available"] = false;
    out["encrypted_version"] = nullptr;
    // Only an engine that runs but is too old has a reason here; a missing one shows as unavailable.
    out["encrypted_error"] = nullptr;
    // Without restic this block is skipped and the unavailable values above stand.
    if (auto restic = backup::locate_restic()) {
        process::Command command;
        command.program = restic->string();
        command.args = {"version"};
        command.time_limit = std::chrono::seconds(20);
        try {
            auto output = co_await process::run(std::move(command));
            // A run that timed out or failed changes nothing, so it looks the same as a missing
            // engine.
            if (!output.timed_out && output.status.success()) {
                auto text = lossy_utf8(output.stdout_text);
                if (auto refusal = backup::engine_version_refusal(backup::EngineKind::Restic, text)) {
                    out["encrypted_error"] = *refusal;
                } else {
                    out["encrypted_available"] = true;
                    // Cuts at " compiled", so "restic X compiled with ..." becomes "restic X".
                    // Text without that word is kept whole.
                    out["encrypted_version"] =
                        std::string(trim_white_space(std::string_view(text).substr(0, text.find(" compiled"))));
                }
            }
        } catch (const AppError&) {}
    }
    out["own_onedrive_app"] = false;
    out["own_google_app"] = false;
    co_return out;
}

Json drive_choice(std::string id, std::string name, std::string type) {
    return {{"id", std::move(id)}, {"name", std::move(name)}, {"drive_type", std::move(type)}};
}

// Who signed in and the drives the connection may use; the account probe's failure is the answer,
// the drive probes' failures only shorten the list.
rt::awaitable<std::pair<std::string, Json>> probe_account(backup::Provider provider, const std::string& access) {
    using backup::get_oauth_json;
    using backup::json_str_or_empty;
    const auto bases = backup::drive_api_bases();
    Json drives = Json::array();
    std::string account;
    if (provider == backup::Provider::GoogleDrive) {
        auto about =
            co_await get_oauth_json(bases.google + "/drive/v3/about?fields=user(displayName,emailAddress)", access);
        // Falls from the address to the display name to a fixed label, so the account is never
        // empty.
        account = json_str_or_empty(about, "/user/emailAddress");
        if (account.empty()) account = json_str_or_empty(about, "/user/displayName");
        if (account.empty()) account = "Google Drive";
        // Added before the shared drives are asked for, so it is in the list even if that request
        // fails. Its id is empty, unlike those of the shared drives.
        drives.push_back(drive_choice("", "My Drive", "my_drive"));
        try {
            // One request without following pages, so at most 100 shared drives are offered.
            auto shared =
                co_await get_oauth_json(bases.google + "/drive/v3/drives?pageSize=100&fields=drives(id,name)", access);
            if (auto it = shared.find("drives"); it != shared.end() && it->is_array())
                for (const auto& d : *it)
                    drives.push_back(
                        drive_choice(json_str_or_empty(d, "/id"), json_str_or_empty(d, "/name"), "shared_drive"));
        } catch (const AppError&) {}
        co_return std::pair{account, drives};
    }
    // Outside any try: if this fails, the exception ends the sign-in, as no account and no own
    // drive would be known.
    auto me = co_await get_oauth_json(bases.graph + "/v1.0/me/drive", access);
    account = json_str_or_empty(me, "/owner/user/email");
    if (account.empty()) account = json_str_or_empty(me, "/owner/user/displayName");
    if (account.empty()) account = "OneDrive";
    drives.push_back(
        drive_choice(json_str_or_empty(me, "/id"), "My files (OneDrive)", json_str_or_empty(me, "/driveType")));
    Json sites;
    try {
        sites = co_await get_oauth_json(bases.graph + "/v1.0/me/followedSites?$select=id,displayName", access);
    } catch (const AppError&) {}
    // After a failed request `sites` is still null, so is_object is tested before `value` is used,
    // here and in the next line.
    auto value = sites.is_object() ? sites.find("value") : sites.end();
    if (sites.is_object() && value != sites.end() && value->is_array()) {
        std::size_t probed = 0;
        for (const auto& site : *value) {
            // Compares before counting up: 25 sites are probed and the loop ends at the 26th. Each
            // site costs one request, so this limits how long the sign-in takes.
            if (probed++ == 25) break;
            // Put in front of each library's name, since libraries of different sites are often
            // called the same: "Sales" and "Documents" give "Sales — Documents".
            auto site_name = json_str_or_empty(site, "/displayName");
            try {
                auto libraries = co_await get_oauth_json(
                    bases.graph + "/v1.0/sites/" + json_str_or_empty(site, "/id") + "/drives?$select=id,name,driveType",
                    access);
                if (auto it = libraries.find("value"); it != libraries.end() && it->is_array())
                    for (const auto& library : *it)
                        drives.push_back(drive_choice(
                            json_str_or_empty(library, "/id"),
                            site_name + " \xE2\x80\x94 " + json_str_or_empty(library, "/name"), "documentLibrary"));
            } catch (const AppError&) {}
        }
    }
    co_return std::pair{account, drives};
}

// Runs rclone's "authorize", asks the service whose account it is and keeps the token under a new
// id. The page gets that id with the account and drives, and hands it back to test or save the
// connection.
rt::awaitable<Json> sign_in_command(App& app, CommandArgs args) {
    auto provider = args.required_with("provider", backup::provider_from_json);
    auto read_only = args.required<bool>("readOnly");
    auto engine = backup::locate_rclone(sync_service(app).data_dir());
    auto& slots = backup::sign_ins(app);
    // Shared with the sign-in slots, through which cancel_sign_in_command can reach this run. It
    // is set before the engine starts, so a cancel can arrive from the first moment.
    auto cancel = std::make_shared<backup::CancelSource>();
    slots.set_cancel(cancel);

    backup::RcloneRun run;
    run.invocation.args = {"authorize", backup::provider_backend(provider),
                           backup::oauth_authorize_request(provider, read_only)};
    // Ten minutes, because the run waits for a person to finish in the browser.
    run.time_limit = std::chrono::seconds(600);
    run.cancel = cancel->signal();
    backup::RcloneOutput output;
    try {
        output = co_await backup::run_rclone(engine, std::move(run));
    } catch (...) {
        // Catches everything, so no failure leaves the slots pointing at the cancel source of a
        // run that has ended.
        slots.clear_cancel();
        throw;
    }
    slots.clear_cancel();
    // Tested before the token, or a cancelled run would be reported as an engine failure.
    if (output.cancelled) throw AppError::sync("Sign-in cancelled.");
    auto token = backup::parse_rclone_authorize_output(lossy_utf8(output.stdout_bytes));
    // Both are needed: a token from a failed run is refused, and so is a successful run without a
    // readable token.
    if (!token || !output.success) throw AppError::sync(backup::describe_engine_failure(output, "Signing in"));
    // Only the access part goes to the account probe. The whole reply is what gets stored, since
    // renewing needs more than the access token.
    auto access = backup::token_from_oauth_reply(*token);
    auto [account, drives] = co_await probe_account(provider, access);

    auto id = new_uuid_v4();
    // Comes after the probe, so a sign-in whose account could not be read is not kept. The token
    // itself is not part of the answer.
    slots.put(id, backup::PendingSignIn{account, *token, provider, read_only});
    co_return Json{{"sign_in_id", id},
                   {"provider", backup::provider_name(provider)},
                   {"account", account},
                   {"read_only", read_only},
                   {"drives", drives}};
}

// Only signals the cancel. The waiting sign_in_command then ends by itself with "Sign-in
// cancelled."
Json cancel_sign_in_command(App& app, const CommandArgs&) {
    backup::sign_ins(app).cancel();
    return Json();
}

}  // namespace

void register_engine_commands(CommandRegistry& registry) {
    registry.add_async("sync_engine_status", engine_status_command);
    registry.add_async("sync_sign_in", sign_in_command);
    registry.add_sync("sync_cancel_sign_in", cancel_sign_in_command);
}

}  // namespace av::backup_commands

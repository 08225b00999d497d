#include "dispatcher.hpp"

#include "app.hpp"
#include "error.hpp"
#include "logging.hpp"

#include <algorithm>
#include <stdexcept>

namespace av {
namespace {

constexpr CommandKind S = CommandKind::Sync;
constexpr CommandKind A = CommandKind::Async;

const std::vector<CommandSpec> kCommands = {
    {"add_profile", A},
    {"ambrel_account_info", S},
    {"ambrel_login", A},
    {"ambrel_login_cancel", S},
    {"ambrel_logout", A},
    {"ambrel_mfa_enroll_complete", A},
    {"ambrel_mfa_enroll_start", A},
    {"ambrel_mfa_verify", A},
    {"ambrel_open_with_app", A},
    {"ambrel_password_change", A},
    {"ambrel_password_forgot", A},
    {"ambrel_password_reset", A},
    {"ambrel_preview_close", S},
    {"ambrel_preview_open", A},
    {"ambrel_queue_download", A},
    {"ambrel_queue_upload", A},
    {"ambrel_recovery_ack", A},
    {"ambrel_request", A},
    {"ambrel_restore", A},
    {"ambrel_switch_organization", A},
    {"backup_forget_repository", A},
    {"backup_get_settings", A},
    {"backup_import_key_file", A},
    {"backup_list_repositories", A},
    {"backup_list_snapshots", A},
    {"backup_read_key_file", S},
    {"backup_restore_snapshot", A},
    {"backup_save_key_file", A},
    {"backup_save_reporting", A},
    {"cancel_quick_upload", A},
    {"cancel_transfer", A},
    {"check_aws_environment", A},
    {"check_public_url", A},
    {"clear_completed_transfers", A},
    {"collector_check", A},
    {"collector_configure", A},
    {"collector_forget", A},
    {"collector_info", A},
    {"collector_install", A},
    {"collector_installers", S},
    {"collector_list", A},
    {"collector_pair", A},
    {"copy_between_profiles", A},
    {"copy_object", A},
    {"create_bucket", A},
    {"delete_bucket", A},
    {"delete_object", A},
    {"delete_objects", A},
    {"delete_profile", A},
    {"discover_local_profiles", A},
    {"docs_save_csv", S},
    {"get_active_profile", A},
    {"get_bucket_policy", A},
    {"get_bucket_region", A},
    {"get_desktop_integration", A},
    {"get_endpoint_policy", S},
    {"get_log_file_info", S},
    {"get_object", A},
    {"get_object_content", A},
    {"get_object_metadata", A},
    {"get_object_permissions", A},
    {"get_presigned_url", A},
    {"get_profile", A},
    {"get_public_urls", A},
    {"get_system_language", S},
    {"list_buckets", A},
    {"list_buckets_with_regions", A},
    {"list_destination_buckets", A},
    {"list_destination_folders", A},
    {"list_locked_profiles", A},
    {"list_object_versions", A},
    {"list_objects", A},
    {"list_pinned_destinations", A},
    {"list_profiles", A},
    {"list_quick_upload_requests", A},
    {"list_transfers", A},
    {"login_sso", A},
    {"move_object", A},
    {"pin_destination", A},
    {"preview_folder_sync", A},
    {"put_bucket_policy", A},
    {"put_object", A},
    {"put_object_content", A},
    {"queue_download", A},
    {"queue_dropped_upload", A},
    {"queue_folder_download", A},
    {"queue_folder_upload", A},
    {"queue_upload", A},
    {"queue_url_imports", A},
    {"refresh_s3_client", A},
    {"remove_transfer", A},
    {"reports_list_machines", A},
    {"reports_publish_now", A},
    {"restore_object_version", A},
    {"retry_transfer", A},
    {"search_objects", A},
    {"set_active_profile", A},
    {"set_desktop_integration", A},
    {"set_object_content_type", A},
    {"set_object_permissions", A},
    {"set_transfer_bandwidth", A},
    {"set_transfer_concurrency", A},
    {"set_transfer_part_concurrency", A},
    {"set_ui_language", A},
    {"start_folder_sync", A},
    {"submit_quick_upload", A},
    {"sync_approve_blocked", A},
    {"sync_bucket_protection", A},
    {"sync_cancel_run", S},
    {"sync_cancel_sign_in", S},
    {"sync_check_database", A},
    {"sync_delete_connection", A},
    {"sync_delete_job", A},
    {"sync_engine_status", A},
    {"sync_list_connections", A},
    {"sync_list_folders", A},
    {"sync_list_history", A},
    {"sync_list_jobs", A},
    {"sync_list_machines", A},
    {"sync_restore", A},
    {"sync_run_job", A},
    {"sync_save_connection", A},
    {"sync_save_job", A},
    {"sync_set_job_enabled", A},
    {"sync_sign_in", A},
    {"sync_test_connection", A},
    {"test_connection", A},
    {"unpin_destination", A},
    {"update_busy", A},
    {"update_check", A},
    {"update_dismiss_installed", S},
    {"update_install", A},
    {"update_install_when_idle", S},
    {"update_profile", A},
    {"update_save_settings", S},
    {"update_status", S},
};

std::string not_available_text(std::string_view name) {
    return "The command " + std::string(name) + " is not available in this build.";
}

void answer_exception(Responder& responder, std::string_view command, std::exception_ptr error) {
    auto text = error_text_of(error);
    try {
        std::rethrow_exception(error);
    } catch (const AppError&) {
    } catch (const TextError&) {
    } catch (const InvalidArgs&) {
    } catch (...) {
        // Not an error the body meant to report: keep a trace for support.
        log::target("ambrel_data_lib")->error("Command {} failed unexpectedly: {}", command, text);
    }
    responder.reject(text);
}

// An asynchronous body, or a synchronous one that touches files and so runs on a blocking worker
// to keep the window responsive.
rt::awaitable<void> run_async(App& app, CommandRegistry::Entry entry, CommandArgs call,
                              std::shared_ptr<Responder> responder) {
    std::exception_ptr failure;
    try {
        if (entry.kind == S)
            responder->resolve(co_await rt::run_blocking([&] { return entry.sync(app, call); }));
        else
            responder->resolve(co_await entry.async(app, call));
    } catch (...) {
        failure = std::current_exception();
    }
    if (failure) answer_exception(*responder, call.command(), failure);
}

}  // namespace

Responder::Responder(Send send) : send_(std::move(send)) {}

Responder::~Responder() {
    if (!answered_.load()) reject("The command ended without an answer. Try again.");
}

void Responder::resolve(const Json& value) {
    if (answered_.exchange(true)) return;
    send_(true, value);
}

void Responder::reject(const std::string& text) {
    if (answered_.exchange(true)) return;
    send_(false, Json(text));
}

const std::vector<CommandSpec>& command_table() { return kCommands; }

CommandRegistry::Entry& CommandRegistry::entry(std::string_view name, CommandKind kind) {
    auto spec = std::find_if(kCommands.begin(), kCommands.end(), [&](const CommandSpec& s) { return s.name == name; });
    if (spec == kCommands.end()) throw std::logic_error("not a command: " + std::string(name));
    if (spec->kind != kind) throw std::logic_error("wrong kind for command: " + std::string(name));
    if (find(name)) throw std::logic_error("command registered twice: " + std::string(name));
    entries_.emplace_back(std::string(name), Entry{kind, {}, {}});
    return entries_.back().second;
}

void CommandRegistry::add_sync(std::string_view name, SyncBody body) { entry(name, S).sync = std::move(body); }

void CommandRegistry::add_sync_off_main(std::string_view name, SyncBody body) {
    auto& e = entry(name, S);
    e.sync = std::move(body);
    e.offload = true;
}

void CommandRegistry::add_async(std::string_view name, AsyncBody body) { entry(name, A).async = std::move(body); }

const CommandRegistry::Entry* CommandRegistry::find(std::string_view name) const {
    for (const auto& [n, e] : entries_)
        if (n == name) return &e;
    return nullptr;
}

bool CommandRegistry::has_body(std::string_view name) const { return find(name) != nullptr; }

std::string command_not_found_text(std::string_view name) { return "Command " + std::string(name) + " not found"; }

std::string error_text_of(std::exception_ptr error) {
    try {
        std::rethrow_exception(error);
    } catch (const AppError& e) {
        return e.text();
    } catch (const TextError& e) {
        return e.text();
    } catch (const InvalidArgs& e) {
        return e.text();
    } catch (const std::exception& e) {
        return e.what();
    } catch (...) {
        return "Unknown error";
    }
}

bool dispatch_command(App& app, const CommandRegistry& registry, const std::string& name, Json args,
                      std::shared_ptr<Responder> responder) {
    auto spec = std::find_if(kCommands.begin(), kCommands.end(), [&](const CommandSpec& s) { return s.name == name; });
    if (spec == kCommands.end()) return false;

    const auto* entry = registry.find(name);
    if (!entry) {
        responder->reject(not_available_text(name));
        return true;
    }

    if (entry->kind == S && !entry->offload) {
        try {
            responder->resolve(entry->sync(app, CommandArgs(name, std::move(args))));
        } catch (...) {
            answer_exception(*responder, name, std::current_exception());
        }
        return true;
    }

    rt::spawn(run_async(app, *entry, CommandArgs(name, std::move(args)), std::move(responder)), "command " + name);
    return true;
}

}  // namespace av

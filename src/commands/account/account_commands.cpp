/*
 * Exposes the account operations as named commands that take and return JSON. The coroutine
 * handlers read whatever arguments they have by name, await the account call and turn its answer
 * into JSON, with null where there is nothing to report. The download and upload handlers do more:
 * they first build a list of jobs and then pass it, with the App, to the shared queue call. The
 * handlers keep no state of their own, and the register function at the end ties each to its
 * command name.
 */
#include "commands/account/account_commands.hpp"

#include "account/checks.hpp"
#include "account/cloud_queue.hpp"
#include "account/open_with_app.hpp"
#include "account/preview.hpp"
#include "account/proxy.hpp"
#include "account/sign_in.hpp"
#include "app/dispatcher.hpp"
#include "base/error.hpp"
#include "sync/pinned.hpp"
#include "sync/quick_upload.hpp"
#include "transfer/upload_plan.hpp"

namespace av {
namespace {

using account::to_json;

// args is taken by value, as in the other coroutines here, so that it lives in the coroutine's
// frame across the awaits; a reference could outlive the object it refers to. A missing
// organizationId is passed on as an empty optional.
rt::awaitable<Json> login(App&, CommandArgs args) {
    auto email = args.required<std::string>("email");
    auto password = args.required<std::string>("password");
    auto remember = args.required<bool>("remember");
    auto org = args.optional<std::string>("organizationId");
    co_return to_json(co_await account::sign_in(std::move(email), std::move(password), remember, std::move(org)));
}

rt::awaitable<Json> mfa_verify(App&, CommandArgs args) {
    auto code = args.required<std::string>("code");
    // An absent recovery flag counts as false, so callers may send the code alone.
    auto recovery = args.optional<bool>("recovery").value_or(false);
    co_return to_json(co_await account::verify_mfa(std::move(code), recovery));
}

rt::awaitable<Json> mfa_enroll_start(App&, CommandArgs) { co_return to_json(co_await account::start_mfa_enrollment()); }

rt::awaitable<Json> mfa_enroll_complete(App&, CommandArgs args) {
    auto code = args.required<std::string>("code");
    co_return to_json(co_await account::complete_mfa_enrollment(std::move(code)));
}

rt::awaitable<Json> recovery_ack(App&, CommandArgs) {
    co_return to_json(co_await account::acknowledge_recovery_codes());
}

rt::awaitable<Json> password_change(App&, CommandArgs args) {
    auto password = args.required<std::string>("newPassword");
    co_return to_json(co_await account::change_required_password(std::move(password)));
}

rt::awaitable<Json> password_forgot(App&, CommandArgs args) {
    auto email = args.required<std::string>("email");
    co_return to_json(co_await account::request_password_reset(std::move(email)));
}

rt::awaitable<Json> password_reset(App&, CommandArgs args) {
    auto email = args.required<std::string>("email");
    auto code = args.required<std::string>("code");
    auto password = args.required<std::string>("newPassword");
    co_return to_json(co_await account::reset_password(std::move(email), std::move(code), std::move(password)));
}

rt::awaitable<Json> switch_organization(App&, CommandArgs args) {
    auto org = args.required<std::string>("organizationId");
    co_return to_json(co_await account::switch_organization(std::move(org)));
}

rt::awaitable<Json> restore(App&, CommandArgs) {
    auto answer = co_await account::restore_session();
    // An empty answer from restore_session becomes null and not an error, so callers must be ready
    // for null.
    co_return answer ? to_json(*answer) : Json(nullptr);
}

rt::awaitable<Json> logout(App&, CommandArgs) {
    co_await account::sign_out();
    co_return Json(nullptr);
}

rt::awaitable<Json> request(App&, CommandArgs args) {
    account::ProxyCall call;
    call.method = args.required<std::string>("method");
    call.path = args.required<std::string>("path");
    // The decoder returns its input, so the body stays the JSON value it came as, whatever its
    // shape, for proxy_cloud_request to deal with.
    call.body = args.optional_with("body", [](const Json& v) { return v; });
    call.idempotency_key = args.optional<std::string>("idempotencyKey");
    call.target = args.optional<std::string>("target");
    co_return to_json(co_await account::proxy_cloud_request(std::move(call)));
}

rt::awaitable<Json> preview_open(App&, CommandArgs args) {
    auto project = args.required<std::string>("projectId");
    auto bucket = args.required<std::string>("bucket");
    auto key = args.required<std::string>("key");
    co_return co_await account::open_preview(std::move(project), std::move(bucket), std::move(key));
}

rt::awaitable<Json> open_with_app(App&, CommandArgs args) {
    auto project = args.required<std::string>("projectId");
    auto bucket = args.required<std::string>("bucket");
    auto key = args.required<std::string>("key");
    co_await account::open_with_app(std::move(project), std::move(bucket), std::move(key));
    co_return Json(nullptr);
}

// {"key", "size"?, "folder"?}; unknown members are ignored.
std::vector<account::DownloadItem> decode_download_items(const Json& value) {
    // One wrong element fails the whole list, because the decoder throws before it returns; no
    // partial list reaches queue_download. An empty array is valid and gives an empty list.
    if (!value.is_array()) throw_invalid_type(value, "a sequence");
    std::vector<account::DownloadItem> items;
    for (const auto& element : value) {
        if (!element.is_object()) throw_invalid_type(element, "struct DownloadItem");
        auto key = element.find("key");
        if (key == element.end()) throw DecodeFailure{"missing field `key`"};
        account::DownloadItem item;
        item.key = decode_value<std::string>(*key);
        // An absent or null size leaves item.size at its default; any other value has to decode as
        // an unsigned 64-bit number. For example, {"key": "a/b", "size": null} gives an item with
        // just its key set.
        if (auto size = element.find("size"); size != element.end() && !size->is_null())
            item.size = decode_value<std::uint64_t>(*size);
        if (auto folder = element.find("folder"); folder != element.end()) item.folder = decode_value<bool>(*folder);
        items.push_back(std::move(item));
    }
    return items;
}

rt::awaitable<Json> queue_download(App& app, CommandArgs args) {
    auto project = args.required<std::string>("projectId");
    auto bucket = args.required<std::string>("bucket");
    auto items = args.required_with("items", decode_download_items);
    auto base_prefix = args.required<std::string>("basePrefix");
    auto local_dir = args.required<std::string>("localDir");
    // The arguments are moved into the builder, so these locals must not be read afterwards. The
    // job list is complete before the queue call starts, so a failure while building it queues
    // nothing.
    auto jobs = co_await account::build_cloud_download_jobs(std::move(project), std::move(bucket), std::move(items),
                                                            std::move(base_prefix), std::move(local_dir));
    co_return co_await account::queue_cloud_jobs(app, std::move(jobs));
}

rt::awaitable<Json> queue_upload(App& app, CommandArgs args) {
    auto project = args.required<std::string>("projectId");
    auto bucket = args.required<std::string>("bucket");
    auto prefix = args.required<std::string>("prefix");
    auto paths = args.required<std::vector<std::string>>("paths");
    // Both texts are checked before the blocking work starts, so a check that throws costs no file
    // access.
    account::check_text_argument(project, "project");
    account::check_text_argument(bucket, "bucket");
    // Runs on a blocking worker while this coroutine waits in the co_await below, which keeps the
    // captured references to prefix and bucket valid. paths is moved into the closure and must not
    // be used after this.
    auto plan_files = [paths = std::move(paths), &prefix, &bucket] {
        auto files = existing_unique_paths(paths);
        if (files.empty()) throw AppError::config("The files are no longer there");
        // Writes through the reference, so the coroutine's own prefix changes too, and the plan is
        // built with the normalized form.
        prefix = normalize_key_prefix(prefix);
        return plan_upload_paths(std::vector<std::filesystem::path>(files.begin(), files.end()), prefix, bucket);
    };
    auto plan = co_await rt::run_blocking(plan_files);
    // Differs from the check inside the closure: there, none of the given paths is left; here,
    // some are, but the plan made from them is empty.
    if (plan.empty()) throw AppError::config("There are no files to upload");
    auto jobs = account::build_cloud_upload_jobs(std::move(plan), project, bucket);
    co_return co_await account::queue_cloud_jobs(app, std::move(jobs));
}

}  // namespace

// add_async takes the coroutine handlers, while the two sync variants take plain functions that
// return their JSON directly. The quoted names are what callers use, so changing one breaks them;
// a handler's own name is free to change.
void register_account_commands(CommandRegistry& registry) {
    registry.add_async("ambrel_login", login);
    registry.add_async("ambrel_mfa_verify", mfa_verify);
    registry.add_async("ambrel_mfa_enroll_start", mfa_enroll_start);
    registry.add_async("ambrel_mfa_enroll_complete", mfa_enroll_complete);
    registry.add_async("ambrel_recovery_ack", recovery_ack);
    registry.add_async("ambrel_password_change", password_change);
    registry.add_async("ambrel_password_forgot", password_forgot);
    registry.add_async("ambrel_password_reset", password_reset);
    registry.add_async("ambrel_switch_organization", switch_organization);
    registry.add_async("ambrel_restore", restore);
    registry.add_async("ambrel_logout", logout);
    registry.add_async("ambrel_request", request);
    registry.add_async("ambrel_preview_open", preview_open);
    registry.add_async("ambrel_open_with_app", open_with_app);
    registry.add_async("ambrel_queue_download", queue_download);
    registry.add_async("ambrel_queue_upload", queue_upload);
    registry.add_sync("ambrel_account_info", [](App&, const CommandArgs&) { return account::account_info(); });
    registry.add_sync("ambrel_login_cancel", [](App&, const CommandArgs&) {
        account::cancel_pending_login();
        return Json(nullptr);
    });
    // Removes a folder: off the window's thread.
    registry.add_sync_off_main("ambrel_preview_close", [](App&, const CommandArgs& args) {
        account::remove_preview_entry(args.required<std::string>("id"));
        return Json(nullptr);
    });
}

}  // namespace av

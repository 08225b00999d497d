/*
 * Decodes the arguments of the folder-sync and URL-import commands, awaits the sync functions that
 * do the work and turns their results into JSON. Previewing sends the whole request: folder,
 * bucket, prefix and options. Starting sends only a plan id, a replace flag and the expected
 * profile, so the plan has to exist by then.
 */
#include "commands/sync/folder_sync.hpp"

#include "app/app.hpp"
#include "app/dispatcher.hpp"
#include "credentials/manager.hpp"
#include "storage/client.hpp"
#include "sync/folder_sync.hpp"
#include "sync/url_imports.hpp"

namespace av {
namespace {

rt::awaitable<Json> preview_folder_sync_command(App& app, CommandArgs args) {
    FolderSyncRequest request;
    request.local_path = args.required<std::string>("localPath");
    request.bucket = args.required<std::string>("bucketName");
    request.region = args.optional<std::string>("bucketRegion");
    request.prefix = args.required<std::string>("prefix");
    request.expected_profile_id = args.required<std::string>("expectedProfileId");
    // Leaving out the options gives a default SyncOptions instead of an error.
    request.options = args.optional_with("options", decode_sync_options).value_or(SyncOptions{});
    auto preview = co_await preview_folder_sync(*app.state<ProfileState>(), *app.state<S3ClientManager>(),
                                                *app.state<SyncPlans>(), std::move(request));
    co_return preview.to_json();
}

rt::awaitable<Json> start_folder_sync_command(App& app, CommandArgs args) {
    auto plan_id = args.required<std::string>("planId");
    auto replace = args.required<bool>("replaceExisting");
    auto expected = args.required<std::string>("expectedProfileId");
    // The arguments are locals of this coroutine, so they stay alive until the awaited call has
    // finished.
    co_return Json(co_await start_folder_sync(app, plan_id, replace, expected));
}

rt::awaitable<Json> queue_url_imports_command(App& app, CommandArgs args) {
    UrlImportRequest request;
    request.bucket = args.required<std::string>("bucket");
    request.region = args.optional<std::string>("region");
    request.prefix = args.required<std::string>("prefix");
    request.entries = args.required_with("entries", decode_import_entries);
    // The expected profile may be left out here, while both sync commands insist on it.
    request.expected_profile_id = args.optional<std::string>("expectedProfileId");
    co_return Json(co_await queue_url_imports(app, std::move(request)));
}

}  // namespace

void register_folder_sync_commands(CommandRegistry& registry) {
    registry.add_async("preview_folder_sync", preview_folder_sync_command);
    registry.add_async("start_folder_sync", start_folder_sync_command);
    registry.add_async("queue_url_imports", queue_url_imports_command);
}

}  // namespace av

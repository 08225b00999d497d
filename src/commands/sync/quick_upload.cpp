/*
 * Adapts the page's quick-upload calls to the sync functions: a handler decodes its arguments,
 * passes them on and answers with JSON. The handlers hold no state of their own; pending requests
 * and pinned destinations are read from the shared QuickUpload state, and a pending request is
 * submitted or cancelled by its id. Arguments are decoded before any work starts, so a missing
 * required one fails the command with nothing changed.
 */
#include "commands/sync/quick_upload.hpp"

#include "app/app.hpp"
#include "app/dispatcher.hpp"
#include "base/json_fields.hpp"
#include "sync/desktop_integration.hpp"
#include "sync/destination_browsing.hpp"
#include "sync/quick_upload.hpp"

namespace av {
namespace {

struct Destination {
    std::string profile_id;
    std::string bucket;
    std::string prefix;
};

// Braced initialisers run left to right and fill the fields in declaration order. All three are
// strings, so a swap here or in Destination would still compile and send the wrong values.
Destination destination_args(const CommandArgs& args) {
    return {args.required<std::string>("profileId"), args.required<std::string>("bucket"),
            args.required<std::string>("prefix")};
}

rt::awaitable<Json> queue_dropped_upload_command(App& app, CommandArgs args) {
    auto d = destination_args(args);
    auto paths = args.required<std::vector<std::string>>("paths");
    // A page that leaves the flag out gets false, the choice that does not overwrite.
    const bool overwrite = args.optional<bool>("overwrite").value_or(false);
    using Versions = std::map<std::string, std::string>;
    // Leaving out replaceEtags has the same effect as sending an empty object: both give an empty
    // map.
    auto versions = args.optional_with("replaceEtags", [](const Json& v) { return JsonCodec<Versions>::read(v); })
                        .value_or(Versions{});
    // The paths and versions are moved because they are not needed again; the strings of d stay in
    // this coroutine's frame until the awaited call ends.
    co_return co_await queue_dropped_upload(app, std::move(paths), d.profile_id, d.bucket, d.prefix, overwrite,
                                            std::move(versions));
}

rt::awaitable<Json> submit_quick_upload_command(App& app, CommandArgs args) {
    auto request_id = args.required<std::string>("requestId");
    auto d = destination_args(args);
    auto pin = args.required<bool>("pin");
    co_return co_await submit_quick_upload(app, request_id, d.profile_id, d.bucket, d.prefix, pin);
}

rt::awaitable<Json> cancel_quick_upload_command(App& app, CommandArgs args) {
    auto request_id = args.required<std::string>("requestId");
    co_return app.state<QuickUpload>()->remove_request(request_id);
}

rt::awaitable<Json> list_quick_upload_requests_command(App& app, CommandArgs) {
    // Starting from an array makes the answer [] rather than null when no request is pending.
    Json out = Json::array();
    for (const auto& request : app.state<QuickUpload>()->requests()) out.push_back(to_json(request));
    co_return out;
}

rt::awaitable<Json> pin_destination_command(App& app, CommandArgs args) {
    auto d = destination_args(args);
    auto pin = co_await pin_destination(app, d.profile_id, d.bucket, d.prefix);
    // Answers with the pin itself; unpinning takes an id instead of the three destination fields.
    co_return to_json(pin);
}

rt::awaitable<Json> unpin_destination_command(App& app, CommandArgs args) {
    auto id = args.required<std::string>("id");
    co_return co_await unpin_destination(app, id);
}

rt::awaitable<Json> list_pinned_destinations_command(App& app, CommandArgs) {
    co_return to_json(app.state<QuickUpload>()->pinned_destinations());
}

rt::awaitable<Json> list_destination_buckets_command(App& app, CommandArgs args) {
    auto profile_id = args.required<std::string>("profileId");
    co_return co_await list_destination_buckets(app, profile_id);
}

rt::awaitable<Json> list_destination_folders_command(App& app, CommandArgs args) {
    auto d = destination_args(args);
    co_return co_await list_destination_folders(app, d.profile_id, d.bucket, d.prefix);
}

// There is nothing to await, but co_return makes this a coroutine, the form that add_async takes.
rt::awaitable<Json> get_desktop_integration_command(App& app, CommandArgs) { co_return get_desktop_integration(app); }

rt::awaitable<Json> set_desktop_integration_command(App& app, CommandArgs args) {
    // Both settings are required, so a caller that changes one must send the current value of the
    // other along with it.
    auto context_menu = args.required<bool>("contextMenu");
    auto start_at_login = args.required<bool>("startAtLogin");
    co_return co_await set_desktop_integration(app, context_menu, start_at_login);
}

}  // namespace

void register_sync_commands(CommandRegistry& registry) {
    registry.add_async("queue_dropped_upload", queue_dropped_upload_command);
    registry.add_async("submit_quick_upload", submit_quick_upload_command);
    registry.add_async("cancel_quick_upload", cancel_quick_upload_command);
    registry.add_async("list_quick_upload_requests", list_quick_upload_requests_command);
    registry.add_async("pin_destination", pin_destination_command);
    registry.add_async("unpin_destination", unpin_destination_command);
    registry.add_async("list_pinned_destinations", list_pinned_destinations_command);
    registry.add_async("list_destination_buckets", list_destination_buckets_command);
    registry.add_async("list_destination_folders", list_destination_folders_command);
    registry.add_async("get_desktop_integration", get_desktop_integration_command);
    registry.add_async("set_desktop_integration", set_desktop_integration_command);
}

}  // namespace av

// Machine reports (publish now, list the computers of the reporting folder) and the protection of
// a destination bucket.
#include "commands/backup/backup_commands.hpp"
#include "commands/backup/common.hpp"

#include "app/app.hpp"
#include "app/dispatcher.hpp"
#include "backup/plans/machine_reports.hpp"
#include "backup/plans/operations.hpp"
#include "backup/runs/engine/report.hpp"
#include "backup/runs/steps/place_remote.hpp"
#include "base/error.hpp"
#include "base/text.hpp"
#include "credentials/manager.hpp"
#include "storage/client.hpp"
#include "storage/errors.hpp"
#include "storage/versions.hpp"

#include <algorithm>

namespace av::backup_commands {
namespace {

using plans::SyncData;
using plans::SyncStore;

// The same publication as after a run; answers the time it was published, or null when no
// reporting folder is chosen.
rt::awaitable<Json> publish_now_command(App& app, CommandArgs) {
    auto& service = sync_service(app);
    // The error is held back until the change event has gone out, so the page refreshes after a
    // failed publication as well as a successful one. Only then is it rethrown to the caller.
    std::exception_ptr error;
    Json answer;
    try {
        auto place = co_await read_store(service, [](const SyncData& data) { return data.reporting.place; });
        if (place) {
            co_await runs::publish_central_report(app, service, std::nullopt);
            // Read in a second step, after the publication has ended, because the first read
            // fetched only the place. Without a recorded time the answer stays null.
            auto published =
                co_await read_store(service, [](const SyncData& data) { return data.reporting.last_published_at; });
            if (published) answer = *published;
        }
    } catch (...) {
        error = std::current_exception();
    }
    runs::emit_sync_changed(app);
    if (error) std::rethrow_exception(error);
    co_return answer;
}

// Limits how many computers are looked up, and so how many statuses are fetched, however many
// folders the bucket holds.
inline constexpr std::size_t kMaxMachineFolders = 500;
inline constexpr std::size_t kStatusReadsInFlight = 8;

// Finds one folder per computer below the reporting folder, page by page, then fetches the
// statuses of those folders and sorts them by name.
rt::awaitable<Json> list_reported_machines_command(App& app, CommandArgs) {
    auto place = co_await read_store(sync_service(app), [](const SyncData& data) { return data.reporting.place; });
    if (!place) throw AppError::sync("Choose the reports folder first.");
    auto profile = co_await runs::resolve_backup_profile(app, place->profile_id);
    auto client = app.state<S3ClientManager>()->client_for_profile(profile);

    const std::string prefix = place->prefix + "machines/";
    std::vector<std::string> folders;
    std::optional<std::string> token;
    do {
        s3::ListObjectsV2Request request;
        request.bucket = place->bucket;
        request.prefix = prefix;
        // The delimiter makes the service answer one common prefix per sub-folder instead of every
        // key. With the prefix "reports/machines/", the key "reports/machines/pc1/a.txt" comes
        // back as "reports/machines/pc1/".
        request.delimiter = "/";
        request.continuation_token = token;
        s3::ListObjectsV2Output page;
        try {
            page = co_await client->list_objects_v2(std::move(request));
        } catch (const s3::S3Failure& e) {
            throw AppError::sync("Could not read the reports in " + place->bucket + "/" + prefix + ": " +
                                 describe_s3_error(e));
        }
        for (auto& p : page.common_prefixes) folders.push_back(std::move(p));
        // A page without a token is the last one. The cap is tested only between pages, and one
        // page can hold up to 1000 entries, so a first page of 700 folders ends the loop and is
        // then cut to 500.
        token = page.next_continuation_token;
    } while (token && folders.size() < kMaxMachineFolders);
    if (folders.size() > kMaxMachineFolders) folders.resize(kMaxMachineFolders);

    auto reports =
        co_await plans::fetch_machine_statuses(*client, place->bucket, std::move(folders), kStatusReadsInFlight);
    // Upper and lower case count as equal, so "Office" and "office" stand together; the stable
    // sort keeps such ties in the order they were fetched.
    std::stable_sort(reports.begin(), reports.end(), [](const auto& a, const auto& b) {
        return ascii_lower(a.machine_name) < ascii_lower(b.machine_name);
    });
    Json out = Json::array();
    for (const auto& r : reports) out.push_back(plans::to_json(r));
    co_return out;
}

// The two questions are asked separately and neither failure ends the command, so a service that
// supports only one of them still gives a useful answer. Finding the profile and its client comes
// first and may still fail.
rt::awaitable<Json> bucket_protection_command(App& app, CommandArgs args) {
    auto profile_id = args.required<std::string>("profileId");
    auto bucket = args.required<std::string>("bucket");
    auto profiles = app.state<ProfileState>();
    auto lookup = [profiles, profile_id] { return profiles->lookup_profile(profile_id); };
    auto profile = co_await rt::run_blocking(std::move(lookup));
    auto client = app.state<S3ClientManager>()->client_for_profile(profile);

    // Remains the answer when the versioning state cannot be read.
    std::string versioning = "Unknown";
    try {
        versioning = co_await read_bucket_versioning(*client, bucket);
    } catch (const std::exception&) {}
    // Has three outcomes: the configuration when there is one, false when the service says there
    // is none, and null when the question failed in another way. Callers must not read null as
    // false.
    Json object_lock;
    try {
        object_lock = co_await client->get_object_lock_configuration(bucket);
    } catch (const s3::S3Failure& e) {
        // Both spellings of the code are accepted as "no configuration"; other failures leave the
        // value null.
        if (e.code() == "ObjectLockConfigurationNotFoundError" || e.code() == "ObjectLockConfigurationNotFound")
            object_lock = false;
    } catch (const std::exception&) {}
    co_return Json{{"bucket", bucket}, {"versioning", versioning}, {"object_lock", object_lock}};
}

}  // namespace

void register_report_commands(CommandRegistry& registry) {
    registry.add_async("reports_publish_now", publish_now_command);
    registry.add_async("reports_list_machines", list_reported_machines_command);
    registry.add_async("sync_bucket_protection", bucket_protection_command);
}

}  // namespace av::backup_commands

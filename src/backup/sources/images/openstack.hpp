// Instances of an OpenStack cloud, imaged through the cloud's own services: sign in to the identity
// service (Keystone v3) with an application credential, find the compute and image endpoints of the
// region in its catalog, snapshot an instance into a temporary image, wait until the image service
// has it, download it into a local folder (a raw image packed into qcow2 on the way) and always
// delete the temporary image again.
#pragma once
#include "backup/plans/records.hpp"
#include "backup/sources/images/image_set.hpp"
#include "backup/sources/images/server_images.hpp"
#include "base/error.hpp"
#include "base/json.hpp"
#include "platform/runtime/runtime.hpp"

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace av::sources {

struct OpenStackSession {
    std::string token;        // sent as X-Auth-Token
    std::string compute_url;  // without a trailing "/"
    std::string image_url;    // without a trailing "/" or "/v2"
    bool tls_insecure = false;
};

struct ServerRow {
    std::string name;
    std::string status;
    friend bool operator==(const ServerRow&, const ServerRow&) = default;
};

struct ServerRef {
    std::string id;
    std::string name;
    friend bool operator==(const ServerRef&, const ServerRef&) = default;
};

// A cloud that takes a call and then sends nothing fails the call instead of holding the run (or
// the page) for ever; a transfer paused for a slow disk does not count.
inline constexpr std::chrono::seconds kOpenStackStallLimit{300};

// How long the snapshot may take, how often its state is read, and how long any of its calls (the
// snapshot request, a state poll, the download) may go without a byte.
struct SnapshotTiming {
    std::chrono::milliseconds poll_interval{std::chrono::seconds(10)};
    std::chrono::milliseconds deadline{std::chrono::hours(6)};
    std::chrono::seconds stall_limit = kOpenStackStallLimit;
};

// The identity service's token address of an auth_url, with or without its "/v3".
std::string token_url(std::string_view auth_url);
// The public endpoint of a service type in the region (any region when empty), without trailing "/".
std::optional<std::string> catalog_endpoint(const Json& catalog, std::string_view service_type,
                                            std::string_view region);
// "{what} failed ({status text}): {the cloud's message}".
AppError openstack_error_text(std::string_view what, int status, std::string_view body);

std::vector<ServerRow> parse_server_rows(const Json& items);
std::vector<ServerRef> find_server_by_name(const Json& items, std::string_view name);

rt::awaitable<OpenStackSession> openstack_sign_in(const plans::ImageSource& source, std::string secret);
// A call that gets no byte for `stall_limit` fails.
rt::awaitable<Json> openstack_get_json(const OpenStackSession& session, std::string url, std::string what,
                                       std::chrono::seconds stall_limit = kOpenStackStallLimit);
// The servers of the project, for the plan editor.
rt::awaitable<std::vector<ServerRow>> list_openstack_servers(const OpenStackSession& session);

// One instance (its name or id) imaged into "<staging>/<stem>/": the image file and SHA256SUMS.
// The download must be exactly the image's size and match the checksum the cloud publishes; the
// run's cancel ends it at once. Throws AppError; the temporary image is deleted whatever happens
// once it exists, and when that fails the user is told (a warning of the set, or the failure's
// text) that a copy of the whole disk stays in the cloud.
rt::awaitable<ImageSet> snapshot_openstack_instance(const OpenStackSession& session, std::string machine,
                                                    std::filesystem::path staging, std::int64_t run_start,
                                                    ImageProgress progress, std::function<bool()> cancelled,
                                                    SnapshotTiming timing = {});

}  // namespace av::sources

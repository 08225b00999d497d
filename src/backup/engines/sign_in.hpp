// Cloud-drive sign-in: the options handed to rclone's "authorize", the token it prints, the access
// token inside it, text members of the provider's replies, and the sign-ins of this run of the
// program (the one in progress and the finished ones waiting for a connection save).
#pragma once
#include "backup/engines/cancel.hpp"
#include "base/json.hpp"
#include "platform/runtime/runtime.hpp"

#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

namespace av {
class App;
}

namespace av::backup {

enum class Provider { OneDrive, GoogleDrive };

// "onedrive" or "google_drive"; any other value throws DecodeFailure (unknown variant).
Provider provider_from_json(const Json& value);
const char* provider_name(Provider provider);
// rclone's back end: "onedrive" or "drive".
const char* provider_backend(Provider provider);
// The scope text the connection asks for.
std::string provider_scope(Provider provider, bool read_only);

// The options text of "rclone authorize": the one-member scope object, URL-safe Base64 without padding.
std::string oauth_authorize_request(Provider provider, bool read_only);
// The token text between "--->" and "<---", as printed (JSON, or a Base64 block holding it).
std::optional<std::string> parse_rclone_authorize_output(std::string_view output);
// The text member "access_token". Throws AppError (Sync).
std::string token_from_oauth_reply(std::string_view token);
// The text at the JSON pointer, or an empty text.
std::string json_str_or_empty(const Json& value, std::string_view pointer);

// One GET with "Authorization: Bearer <token>" and a 30-second limit; the reply's JSON whatever
// its status, unless the status is outside 200-299. Throws AppError (Sync): "Could not reach the
// service: ", "Unexpected reply from the service: " or "The service refused the request: ".
rt::awaitable<Json> get_oauth_json(std::string url, std::string access_token);

// Where the providers' account services are: Google Drive's API and Microsoft Graph, without a
// trailing slash. Defined apart so that test programs can put loopback servers in their place.
struct DriveApiBases {
    std::string google;
    std::string graph;
};
DriveApiBases drive_api_bases();

// A finished cloud-drive sign-in kept until a connection save takes it.
struct PendingSignIn {
    std::string account;
    std::string token;
    Provider provider = Provider::OneDrive;
    bool read_only = false;
};

// The sign-in in progress (its cancel handle) and the finished ones, each behind its own mutex,
// held for one operation only.
class SignIns {
public:
    // Puts the handle of a starting sign-in in the slot, dropping the one there without firing it.
    void set_cancel(std::shared_ptr<CancelSource> cancel);
    // Empties the slot.
    void clear_cancel();
    // Empties the slot and fires what was in it.
    void cancel();

    void put(const std::string& id, PendingSignIn sign_in);
    // Removes and gives the sign-in.
    std::optional<PendingSignIn> take(const std::string& id);
    // Gives a copy and keeps it.
    std::optional<PendingSignIn> peek(const std::string& id) const;
    // Replaces the token of a sign-in still waiting for its save (the engine renewed it).
    void renew_token(const std::string& id, std::string token);

private:
    std::mutex cancel_mutex_;
    std::shared_ptr<CancelSource> cancel_;
    mutable std::mutex pending_mutex_;
    std::map<std::string, PendingSignIn> pending_;
};

// The application's sign-in state, made on first use.
SignIns& sign_ins(App& app);

}  // namespace av::backup

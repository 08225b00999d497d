/*
 * Carries a cloud-drive sign-in from the options text for rclone, through the token in its output,
 * to requests made with the access token. `SignIns` holds what outlives a single call: the cancel
 * handle of the sign-in in progress, and finished sign-ins by id. A finished one enters with
 * `put`, can be read or renewed while it waits, and leaves with `take`. The handle and the
 * finished sign-ins have separate mutexes, so cancelling does not wait for work on the map.
 */
#include "backup/engines/sign_in.hpp"

#include "app/app.hpp"
#include "base/base64.hpp"
#include "base/command_args.hpp"
#include "base/error.hpp"
#include "base/text.hpp"
#include "platform/http/http.hpp"

#include <chrono>

namespace av::backup {

Provider provider_from_json(const Json& value) {
    if (value.is_string()) {
        if (value == "onedrive") return Provider::OneDrive;
        if (value == "google_drive") return Provider::GoogleDrive;
    }
    throw DecodeFailure{"unknown variant " +
                        (value.is_string() ? "`" + value.get<std::string>() + "`" : json::describe_value(value)) +
                        ", expected `onedrive` or `google_drive`"};
}

const char* provider_name(Provider p) { return p == Provider::OneDrive ? "onedrive" : "google_drive"; }
const char* provider_backend(Provider p) { return p == Provider::OneDrive ? "onedrive" : "drive"; }

std::string provider_scope(Provider p, bool read_only) {
    if (p == Provider::GoogleDrive) return read_only ? "drive.readonly" : "drive";
    // `offline_access` makes Microsoft issue a refresh token; without it access would end when the
    // first access token expires.
    return read_only ? "Files.Read Files.Read.All Sites.Read.All offline_access"
                     : "Files.Read Files.ReadWrite Files.Read.All Files.ReadWrite.All Sites.Read.All offline_access";
}

std::string oauth_authorize_request(Provider p, bool read_only) {
    Json object = Json::object();
    // The member is named after the option of the rclone back end. Read-only Google Drive encodes
    // {"scope":"drive.readonly"}.
    object[p == Provider::OneDrive ? "access_scopes" : "scope"] = provider_scope(p, read_only);
    return base64url_encode(json::compact(object));
}

std::optional<std::string> parse_rclone_authorize_output(std::string_view output) {
    auto open = output.find("--->");
    // A missing marker falls back to the start or end of the output, so a bare token without
    // markers is read as well. The 4 is the length of the marker.
    std::size_t start = open == std::string_view::npos ? 0 : open + 4;
    auto close = output.find("<---");
    std::size_t end = close == std::string_view::npos ? output.size() : close;
    // The closing marker came before the end of the opening one, and the subtraction below would
    // wrap around.
    if (end < start) return std::nullopt;
    auto block = trim_white_space(output.substr(start, end - start));
    // A block that is already JSON is returned as printed, provided it has an `access_token`;
    // otherwise it is taken as Base64.
    if (block.starts_with('{')) {
        auto doc = json::try_parse_strict(block);
        if (!doc || !doc->is_object() || !doc->contains("access_token")) return std::nullopt;
        return std::string(block);
    }
    auto decoded = base64_decode(block, {.url_safe = true});
    if (!decoded) return std::nullopt;
    auto doc = json::try_parse_strict(*decoded);
    if (!doc || !doc->is_object()) return std::nullopt;
    auto it = doc->find("token");
    if (it == doc->end()) return std::nullopt;
    // The decoded object holds the token either as a string of JSON text or as a nested object.
    // Both leave as text, but the string is only checked for its opening brace, not parsed.
    if (it->is_string() && it->get<std::string>().starts_with('{')) return it->get<std::string>();
    if (it->is_object()) return json::compact(*it);
    return std::nullopt;
}

std::string token_from_oauth_reply(std::string_view token) {
    auto doc = json::try_parse_strict(token);
    if (doc && doc->is_object()) {
        auto it = doc->find("access_token");
        if (it != doc->end() && it->is_string()) return it->get<std::string>();
    }
    throw AppError::sync("The sign-in did not return an access token.");
}

std::string json_str_or_empty(const Json& value, std::string_view pointer) {
    try {
        Json::json_pointer ptr{std::string(pointer)};
        if (!value.contains(ptr)) return {};
        const auto& found = value.at(ptr);
        return found.is_string() ? found.get<std::string>() : std::string();
    } catch (const Json::exception&) {
        return {};
    }
}

rt::awaitable<Json> get_oauth_json(std::string url, std::string access_token) {
    http::Request request;
    request.url = std::move(url);
    request.headers.push_back({"Authorization", "Bearer " + access_token});
    request.timeout = std::chrono::seconds(30);
    request.proxy = http::Proxy::Environment;
    http::Response response;
    try {
        response = co_await http::Client::shared().send(std::move(request));
    } catch (const http::Error& e) {
        if (e.kind() == http::ErrorKind::Transfer)
            throw AppError::sync(std::string("Unexpected reply from the service: ") + e.what());
        throw AppError::sync(std::string("Could not reach the service: ") + e.what());
    }
    std::string parse_error;
    // The body is parsed before the status is looked at, because a refusal carries its message in
    // the JSON. A 502 with an HTML page is therefore reported as an unexpected reply, not as a
    // refusal.
    auto body = json::try_parse_strict(response.body, &parse_error);
    if (!body) throw AppError::sync("Unexpected reply from the service: " + parse_error);
    if (response.status < 200 || response.status > 299) {
        auto message = json_str_or_empty(*body, "/error/message");
        throw AppError::sync("The service refused the request: " +
                             (message.empty() ? std::string("request refused") : message));
    }
    co_return std::move(*body);
}

void SignIns::set_cancel(std::shared_ptr<CancelSource> cancel) {
    std::lock_guard lock(cancel_mutex_);
    cancel_ = std::move(cancel);
}

void SignIns::clear_cancel() {
    std::lock_guard lock(cancel_mutex_);
    cancel_.reset();
}

void SignIns::cancel() {
    std::shared_ptr<CancelSource> taken;
    {
        std::lock_guard lock(cancel_mutex_);
        // The handle is taken under the lock but fired after it, so code that firing sets off can
        // call `clear_cancel` without a deadlock. A second cancel finds the slot empty and does
        // nothing.
        taken = std::move(cancel_);
        cancel_.reset();
    }
    if (taken) taken->set(true);
}

void SignIns::put(const std::string& id, PendingSignIn sign_in) {
    std::lock_guard lock(pending_mutex_);
    // A sign-in already stored under this id is replaced.
    pending_[id] = std::move(sign_in);
}

std::optional<PendingSignIn> SignIns::take(const std::string& id) {
    std::lock_guard lock(pending_mutex_);
    auto it = pending_.find(id);
    if (it == pending_.end()) return std::nullopt;
    // Finding, moving out and erasing happen under one lock, so of two concurrent calls only one
    // gets the sign-in.
    auto out = std::move(it->second);
    pending_.erase(it);
    return out;
}

std::optional<PendingSignIn> SignIns::peek(const std::string& id) const {
    std::lock_guard lock(pending_mutex_);
    auto it = pending_.find(id);
    if (it == pending_.end()) return std::nullopt;
    // A copy, since a reference could dangle once the lock is released and another thread takes
    // the entry.
    return it->second;
}

void SignIns::renew_token(const std::string& id, std::string token) {
    std::lock_guard lock(pending_mutex_);
    // An unknown id is ignored, so a renewal that comes after `take` does not bring the entry
    // back.
    if (auto it = pending_.find(id); it != pending_.end()) it->second.token = std::move(token);
}

SignIns& sign_ins(App& app) {
    // A second registration is ignored, so concurrent first uses end with one state.
    if (!app.try_state<SignIns>()) app.manage(std::make_shared<SignIns>());
    return *app.state<SignIns>();
}

}  // namespace av::backup

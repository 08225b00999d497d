/*
 * Carries a sign-in from password to installed session, through whatever extra steps the server
 * asks for. handle_login_answer sorts a successful answer: tokens install and save a session, a
 * flag with its token becomes the one pending login. The next call takes that login out, posts its
 * step and then puts it back, replaces it, drops it or finishes. While it is out, a second call
 * finds nothing and answers expired. The rest covers password resets, switching organisation,
 * restoring the saved session and signing out.
 */
#include "account/sign_in.hpp"

#include "account/account_answer.hpp"
#include "account/endpoints.hpp"
#include "account/preview.hpp"
#include "account/session.hpp"
#include "account/tokens.hpp"
#include "base/clock.hpp"
#include "base/error.hpp"
#include "base/text.hpp"

#include <algorithm>
#include <mutex>
#include <variant>

namespace av::account {
namespace {

constexpr const char* kNotSignedIn = R"({"signedIn":false})";
constexpr const char* kExpired = R"({"signedIn":false,"step":"expired"})";
constexpr const char* kForbidden = R"({"signedIn":false,"step":"forbidden"})";

struct MfaStep {
    std::string mfa_token;
};
struct ChangeStep {
    std::string change_token;
};
// start_answer holds the first reply of the start call, so asking again shows the same secret
// instead of requesting another.
struct EnrollStep {
    std::string enroll_token;
    std::optional<std::string> start_answer;
};
// The login answer with its tokens, kept back until the user confirms the recovery codes.
struct RecoveryStep {
    Json answer;
};
using LoginStep = std::variant<MfaStep, ChangeStep, EnrollStep, RecoveryStep>;

// Carries the two base addresses and the remember choice of sign_in, so later steps go to the same
// servers and the installed session gets the same choice.
struct PendingLogin {
    std::string iam;
    std::string ambr;
    LoginStep step;
    bool remember = false;
};

std::mutex pending_login_mutex;
std::optional<PendingLogin> pending;

void store_pending(PendingLogin login) {
    std::lock_guard lock(pending_login_mutex);
    pending = std::move(login);
}

void clear_pending() {
    std::lock_guard lock(pending_login_mutex);
    pending.reset();
}

// Puts a step back only into an empty slot, so a login stored while the request ran is not
// overwritten by the older one.
void restore_pending_login(PendingLogin login) {
    std::lock_guard lock(pending_login_mutex);
    if (!pending) pending = std::move(login);
}

const std::string* step_token(const LoginStep& step) {
    if (const auto* s = std::get_if<MfaStep>(&step)) return &s->mfa_token;
    if (const auto* s = std::get_if<ChangeStep>(&step)) return &s->change_token;
    if (const auto* s = std::get_if<EnrollStep>(&step)) return &s->enroll_token;
    return nullptr;
}

// The pending step of kind T, or none (the slot is then empty and the caller answers expired).
template <typename T>
std::optional<PendingLogin> take_step() {
    std::optional<PendingLogin> taken;
    {
        std::lock_guard lock(pending_login_mutex);
        // Taking the login out under the lock keeps two calls from posting the same step. One of
        // another kind, or with an expired token, is dropped, not put back.
        taken = std::exchange(pending, std::nullopt);
    }
    if (!taken || !std::holds_alternative<T>(taken->step)) return std::nullopt;
    if (const auto* token = step_token(taken->step)) {
        if (auto exp = jwt_expiry(*token); exp && unix_now_secs() >= *exp) return std::nullopt;
    }
    return taken;
}

CloudResponse expired_answer() { return session_answer(401, kExpired, std::nullopt); }

bool is_2xx(const CloudResponse& r) { return r.status >= 200 && r.status <= 299; }

bool is_six_digits(std::string_view code) {
    return code.size() == 6 && std::all_of(code.begin(), code.end(), [](char c) { return c >= '0' && c <= '9'; });
}

bool is_recovery_code(std::string_view code) {
    return code.size() >= 4 && code.size() <= 40 && std::all_of(code.begin(), code.end(), [](char c) {
               // The cast matters: isalnum is undefined for the negative values a plain char can
               // hold.
               return std::isalnum(static_cast<unsigned char>(c)) || c == '-';
           });
}

// Counts code points, so a two-byte "é" is one and the password limit of 256 does not depend on
// the script.
std::size_t code_points(std::string_view text) {
    std::size_t n = 0;
    for (std::size_t pos = 0; pos < text.size(); ++n) pos += utf8_at(text, pos).second;
    return n;
}

bool password_ok(std::string_view password) {
    auto n = code_points(password);
    return n >= 1 && n <= 256;
}

// Posts a step; on a transport failure the step goes back and the failure propagates.
rt::awaitable<CloudResponse> post_login_step(PendingLogin& login, const SortedJson& body, const char* path) {
    try {
        co_return co_await send_cloud_request("POST", login.iam + path, std::nullopt, compact_sorted(body),
                                              std::nullopt);
    } catch (...) {
        // Restores a copy, since the caller still owns its login. The request may not have reached
        // the server, so the user can try the same step again.
        restore_pending_login(login);
        throw;
    }
}

// Decides whether a refused step can be tried again. A code such as "MFA_TOKEN_INVALID" contains
// "mfa_token" once in lower case, so the body becomes the expired answer and the login stays
// dropped. "invalid_code" with no telling message matches nothing, so the login goes back and the
// server's answer passes through for the user to retype the code. The server's status is kept in
// both cases.
CloudResponse step_failure_answer(PendingLogin login, CloudResponse response) {
    auto body = parse_json_body(response);
    const Json* e = &body;
    if (body.is_object()) {
        if (auto it = body.find("error"); it != body.end()) e = &*it;
    }
    auto text_of = [](const Json* v, const char* name) -> std::string {
        if (!v->is_object()) return {};
        auto it = v->find(name);
        return it != v->end() && it->is_string() ? it->get<std::string>() : std::string();
    };
    auto code = ascii_lower(text_of(e, "code"));
    auto message = ascii_lower(text_of(e, "message") + " " + text_of(&body, "message"));
    bool expired = code.find("expired") != std::string::npos || code.find("mfa_token") != std::string::npos ||
                   message.find("login step") != std::string::npos ||
                   message.find("sign in again") != std::string::npos || message.find("expired") != std::string::npos;
    if (expired) return session_answer(response.status, kExpired, response.request_id);
    restore_pending_login(std::move(login));
    return response;
}

// Handles a 2xx login answer, including the one held back for acknowledge_recovery_codes. Tokens
// are looked for first; without them the flags are tried in the order password change, enrollment,
// code. A flag whose token is missing gives a plain not-signed-in answer and stores nothing.
rt::awaitable<CloudResponse> handle_login_answer(std::string iam, std::string ambr,
                                                 std::optional<std::string> request_id, Json answer,
                                                 std::uint16_t status, bool remember) {
    auto [access, refresh] = read_token_pair(answer);
    // Tokens for another audience are signed out at the server, and end_session also closes a
    // session that was open before this sign-in.
    if (!access.empty() && !jwt_has_cloud_audience(access)) {
        co_await post_logout(iam, access, refresh);
        co_await rt::run_blocking([] { end_session(); });
        co_return session_answer(403, kForbidden, request_id);
    }
    if (!access.empty()) {
        auto text = account_answer(access, &answer);
        // A fresh generation makes a refresh still running for the previous session miss.
        // Installing comes before saving, because persist_session writes what the slot holds.
        install_session(Session{iam, ambr, access, refresh, next_session_generation(), remember});
        co_await rt::run_blocking([] { persist_session(); });
        co_return session_answer(status, std::move(text), request_id);
    }
    auto flag_true = [&answer](const char* name) {
        const Json* v = answer_member(answer, name);
        return v && v->is_boolean() && v->get<bool>();
    };
    auto token_of = [&answer](const char* name) -> std::string {
        const Json* v = answer_member(answer, name);
        return v && v->is_string() ? v->get<std::string>() : std::string();
    };
    auto keep = [&](LoginStep step) { store_pending(PendingLogin{iam, ambr, std::move(step), remember}); };
    if (flag_true("passwordChangeRequired")) {
        auto token = token_of("changeToken");
        if (token.empty()) co_return session_answer(status, kNotSignedIn, request_id);
        keep(ChangeStep{token});
        co_return session_answer(status, R"({"signedIn":false,"step":"change"})", request_id);
    }
    if (flag_true("mfaEnrollmentRequired")) {
        auto token = token_of("mfaEnrollToken");
        if (token.empty()) co_return session_answer(status, kNotSignedIn, request_id);
        keep(EnrollStep{token, std::nullopt});
        co_return session_answer(status, R"({"signedIn":false,"step":"enroll"})", request_id);
    }
    if (flag_true("mfaRequired")) {
        auto token = token_of("mfaToken");
        if (token.empty()) co_return session_answer(status, kNotSignedIn, request_id);
        keep(MfaStep{token});
        SortedJson methods = SortedJson::array();
        // Passes on the two kinds of code that verify_mfa can check: ["totp","sms"] gives
        // ["totp"], and a missing or unmatched list falls back to "totp".
        if (const Json* listed = answer_member(answer, "mfaMethods"); listed && listed->is_array()) {
            for (const auto& m : *listed) {
                if (m.is_string() && (m == "totp" || m == "recovery_code")) methods.push_back(m.get<std::string>());
            }
        }
        if (methods.empty()) methods.push_back("totp");
        SortedJson body = {{"methods", methods}, {"signedIn", false}, {"step", "mfa"}};
        co_return session_answer(status, compact_sorted(body), request_id);
    }
    co_return session_answer(status, kNotSignedIn, request_id);
}

CloudResponse hooked(CloudResponse response) {
    after_sign_in_hook(response);
    return response;
}

std::string trimmed(std::string_view text) { return std::string(trim_white_space(text)); }

}  // namespace

// The email is trimmed but the password is sent as typed, since spaces may belong to it. A blank
// organisation is left out instead of being sent empty.
std::string login_request_body(std::string_view email, std::string_view password,
                               const std::optional<std::string>& organization_id) {
    SortedJson body = {{"email", trimmed(email)}, {"password", std::string(password)}};
    if (organization_id) {
        auto org = trimmed(*organization_id);
        if (!org.empty()) body["organizationId"] = org;
    }
    return compact_sorted(body);
}

rt::awaitable<CloudResponse> sign_in(std::string email, std::string password, bool remember,
                                     std::optional<std::string> organization_id) {
    auto endpoints = require_cloud_endpoints();
    clear_pending();
    auto body = login_request_body(email, password, organization_id);
    auto response = co_await send_cloud_request("POST", endpoints.iam + "/api/v1/auth/login", std::nullopt,
                                                std::move(body), std::nullopt);
    if (!is_2xx(response)) co_return response;
    co_return hooked(co_await handle_login_answer(endpoints.iam, endpoints.ambr, response.request_id,
                                                  parse_json_body(response), response.status, remember));
}

rt::awaitable<CloudResponse> verify_mfa(std::string code, bool recovery) {
    code = trimmed(code);
    // Checked before take_step, so a mistyped code costs neither the pending login nor a request.
    // A normal code has six digits, a recovery code 4 to 40 letters, digits or hyphens.
    if (recovery ? !is_recovery_code(code) : !is_six_digits(code)) throw TextError("invalid code");
    auto login = take_step<MfaStep>();
    if (!login) co_return expired_answer();
    SortedJson body = {{"mfaToken", std::get<MfaStep>(login->step).mfa_token}};
    body[recovery ? "recoveryCode" : "code"] = code;
    auto response = co_await post_login_step(*login, body, "/api/v1/auth/mfa/verify");
    if (!is_2xx(response)) co_return hooked(step_failure_answer(std::move(*login), std::move(response)));
    co_return hooked(co_await handle_login_answer(login->iam, login->ambr, response.request_id,
                                                  parse_json_body(response), response.status, login->remember));
}

rt::awaitable<CloudResponse> start_mfa_enrollment() {
    auto login = take_step<EnrollStep>();
    if (!login) co_return expired_answer();
    auto& step = std::get<EnrollStep>(login->step);
    // A repeated start answers from the stored reply with status 200 and no request id, without
    // contacting the server.
    if (step.start_answer) {
        auto text = *step.start_answer;
        restore_pending_login(std::move(*login));
        co_return session_answer(200, std::move(text), std::nullopt);
    }
    SortedJson body = {{"mfaEnrollToken", step.enroll_token}};
    auto response = co_await post_login_step(*login, body, "/api/v1/auth/mfa/enroll:start");
    if (!is_2xx(response)) co_return step_failure_answer(std::move(*login), std::move(response));
    auto answer = parse_json_body(response);
    auto secret = first_text_member(answer, {"secret"});
    // Without a secret the enrollment cannot go on; the step goes back so that the start can be
    // repeated.
    if (secret.empty()) {
        restore_pending_login(std::move(*login));
        co_return session_answer(response.status, kNotSignedIn, response.request_id);
    }
    SortedJson out = {{"otpauthUrl", first_text_member(answer, {"otpauthUrl", "otpauth_url"})}, {"secret", secret}};
    auto text = compact_sorted(out);
    // Stored before the login goes back, otherwise the next start would request a secret again.
    std::get<EnrollStep>(login->step).start_answer = text;
    restore_pending_login(std::move(*login));
    co_return session_answer(response.status, std::move(text), response.request_id);
}

rt::awaitable<CloudResponse> complete_mfa_enrollment(std::string code) {
    code = trimmed(code);
    if (!is_six_digits(code)) throw TextError("invalid code");
    auto login = take_step<EnrollStep>();
    if (!login) co_return expired_answer();
    SortedJson body = {{"code", code}, {"mfaEnrollToken", std::get<EnrollStep>(login->step).enroll_token}};
    auto response = co_await post_login_step(*login, body, "/api/v1/auth/mfa/enroll:complete");
    if (!is_2xx(response)) co_return step_failure_answer(std::move(*login), std::move(response));
    auto answer = parse_json_body(response);
    // A 2xx without an access token does not count as finished, so the step goes back and stays
    // usable.
    if (read_token_pair(answer).first.empty()) {
        restore_pending_login(std::move(*login));
        co_return session_answer(response.status, kNotSignedIn, response.request_id);
    }
    SortedJson codes = SortedJson::array();
    if (const Json* listed = answer_member(answer, "recoveryCodes"); listed && listed->is_array()) {
        for (const auto& c : *listed) {
            if (c.is_string()) codes.push_back(c.get<std::string>());
        }
    }
    // The codes go out in this answer and are not kept with the pending login. The type check is
    // needed because erasing by key throws on a value that is not an object.
    if (answer.is_object()) answer.erase("recoveryCodes");
    // The user is not signed in yet: the tokens wait in the RecoveryStep until
    // acknowledge_recovery_codes hands them to handle_login_answer.
    store_pending(PendingLogin{login->iam, login->ambr, RecoveryStep{std::move(answer)}, login->remember});
    SortedJson out = {{"recoveryCodes", codes}, {"signedIn", false}, {"step", "recovery"}};
    co_return session_answer(response.status, compact_sorted(out), response.request_id);
}

rt::awaitable<CloudResponse> acknowledge_recovery_codes() {
    auto login = take_step<RecoveryStep>();
    if (!login) co_return expired_answer();
    auto& step = std::get<RecoveryStep>(login->step);
    co_return hooked(co_await handle_login_answer(login->iam, login->ambr, std::nullopt, std::move(step.answer), 200,
                                                  login->remember));
}

rt::awaitable<CloudResponse> change_required_password(std::string new_password) {
    // Tested before the pending login is taken, so that a refused password can be corrected and
    // sent again.
    if (!password_ok(new_password)) throw TextError("invalid password");
    auto login = take_step<ChangeStep>();
    if (!login) co_return expired_answer();
    SortedJson body = {{"changeToken", std::get<ChangeStep>(login->step).change_token}, {"newPassword", new_password}};
    auto response = co_await post_login_step(*login, body, "/api/v1/auth/password/change-required");
    if (!is_2xx(response)) co_return hooked(step_failure_answer(std::move(*login), std::move(response)));
    co_return hooked(co_await handle_login_answer(login->iam, login->ambr, response.request_id,
                                                  parse_json_body(response), response.status, login->remember));
}

rt::awaitable<CloudResponse> request_password_reset(std::string email) {
    auto endpoints = require_cloud_endpoints();
    email = trimmed(email);
    if (email.empty() || email.size() > 254) throw TextError("invalid email");
    SortedJson body = {{"email", email}};
    co_return co_await send_cloud_request("POST", endpoints.iam + "/api/v1/auth/password/forgot", std::nullopt,
                                          compact_sorted(body), std::nullopt);
}

// Touches neither the session nor a pending login; after a reset the user still has to sign in
// with the new password.
rt::awaitable<CloudResponse> reset_password(std::string email, std::string code, std::string new_password) {
    auto endpoints = require_cloud_endpoints();
    email = trimmed(email);
    code = trimmed(code);
    if (email.empty() || email.size() > 254 || !is_six_digits(code) || !password_ok(new_password)) {
        throw TextError("invalid input");
    }
    SortedJson body = {{"code", code}, {"email", email}, {"newPassword", new_password}};
    co_return co_await send_cloud_request("POST", endpoints.iam + "/api/v1/auth/password/reset", std::nullopt,
                                          compact_sorted(body), std::nullopt);
}

rt::awaitable<CloudResponse> switch_organization(std::string organization_id) {
    auto org = trimmed(organization_id);
    if (org.empty()) throw TextError("organization is required");
    // Shares the lock with refresh_cloud_session, since both spend the session's refresh token;
    // two exchanges at once would present the same one. The session is read after locking, so it
    // carries the newest token.
    auto guard = co_await refresh_lock().lock();
    auto session = current_session();
    if (!session || session->refresh.empty()) co_return session_answer(401, kNotSignedIn, std::nullopt);
    SortedJson body = {{"grantType", "refresh_token"}, {"organizationId", org}, {"refreshToken", session->refresh}};
    auto response = co_await send_cloud_request("POST", session->iam + "/api/v1/auth/token", std::nullopt,
                                                compact_sorted(body), std::nullopt);
    // The refresh token is no longer accepted, so the session ends, unless another has taken its
    // place. Other refusals, such as 403 or 429, leave it signed in.
    if (response.status == 401) {
        auto end = [g = session->generation] { end_session_if_current(g); };
        co_await rt::run_blocking(end);
        co_return response;
    }
    if (!is_2xx(response)) co_return response;
    auto [access, refresh] = read_token_pair(parse_json_body(response));
    if (access.empty()) co_return response;
    if (!jwt_has_cloud_audience(access)) {
        co_await post_logout(session->iam, access, refresh.empty() ? session->refresh : refresh);
        co_return session_answer(403, kNotSignedIn, response.request_id);
    }
    // Only into the same session, in one step under the slot's lock: a session signed out (or
    // replaced) meanwhile is never put back.
    if (!update_session_tokens(session->generation, access, refresh)) {
        co_return session_answer(401, kNotSignedIn, response.request_id);
    }
    co_await rt::run_blocking([] { persist_session(); });
    co_return session_answer(response.status, account_answer(access, nullptr), response.request_id);
}

Json account_info() {
    Json out = Json::object();
    out["configured"] = cloud_available();
    auto text = current_account_answer();
    // Parsed again so the account nests as JSON instead of a quoted string.
    out["account"] = text ? Json::parse(*text) : Json(nullptr);
    return out;
}

// Returns none when there is nothing to restore or the saved session could not be used. A session
// in the slot answers at once, without a look at the saved one.
rt::awaitable<std::optional<CloudResponse>> restore_session() {
    auto endpoints = require_cloud_endpoints();
    if (auto session = current_session()) {
        co_return hooked(session_answer(200, account_answer(session->access, nullptr), std::nullopt));
    }
    auto read = []() -> std::optional<Session> {
        if (!account_kept_marker_exists()) return std::nullopt;
        std::optional<std::string> text;
        try {
            // An unreadable keyring counts as an empty one: the marker goes too, and the next
            // start does not ask again.
            text = read_saved_session();
        } catch (const TextError&) {}
        if (!text) {
            remove_account_kept_marker();
            return std::nullopt;
        }
        auto stored = parse_stored_session(*text);
        if (!stored) {
            persist_session();  // the slot is empty: the unusable entry goes
            return std::nullopt;
        }
        return stored;
    };
    auto stored = co_await rt::run_blocking(read);
    if (!stored) co_return std::nullopt;
    // Saved tokens belong to the servers that issued them. After a change of endpoints they are
    // forgotten: with the slot empty, persist_session deletes the entry and the marker.
    if (stored->iam != endpoints.iam || stored->ambr != endpoints.ambr || stored->access.empty()) {
        co_await rt::run_blocking([] { persist_session(); });
        co_return std::nullopt;
    }
    if (!jwt_has_cloud_audience(stored->access)) {
        co_await post_logout(stored->iam, stored->access, stored->refresh);
        co_await rt::run_blocking([] { persist_session(); });
        co_return hooked(session_answer(403, kForbidden, std::nullopt));
    }
    // Neither field is in the stored text. Remember must be set, or the next persist_session would
    // delete the saved session.
    stored->generation = next_session_generation();
    stored->remember = true;
    const auto generation = stored->generation;
    const auto access = stored->access;
    install_session(std::move(*stored));
    // At time 1000 a token expiring at 1030 is refreshed at once and one expiring at 1031 is not.
    // Installing comes first because refresh_cloud_session works on the slot.
    if (auto exp = jwt_expiry(access); exp && *exp <= unix_now_secs() + 30) {
        auto outcome = co_await refresh_cloud_session(access);
        if (outcome != RefreshOutcome::Refreshed) {
            // Unavailable keeps the saved session for the next start; a session that replaced
            // this one meanwhile is left alone either way.
            auto end = [generation, outcome] {
                if (outcome == RefreshOutcome::Unavailable)
                    take_session_if_current(generation);
                else
                    end_session_if_current(generation);
            };
            co_await rt::run_blocking(end);
            if (outcome == RefreshOutcome::WrongAudience)
                co_return hooked(session_answer(403, kForbidden, std::nullopt));
            co_return std::nullopt;
        }
    }
    // Read from the slot again, because a refresh changes the tokens and a sign-out meanwhile
    // leaves none.
    auto text = current_account_answer();
    if (!text) co_return std::nullopt;
    co_return hooked(session_answer(200, std::move(*text), std::nullopt));
}

rt::awaitable<void> sign_out() {
    // Files and keyring block, so this runs on a worker. The local side closes first, and
    // post_logout follows with the returned tokens, so a slow or failing network does not keep the
    // user signed in.
    auto close = [] {
        clear_preview_files();
        clear_pending();
        return end_session();
    };
    auto session = co_await rt::run_blocking(close);
    if (session) co_await post_logout(session->iam, session->access, session->refresh);
}

void cancel_pending_login() { clear_pending(); }

}  // namespace av::account

/*
 * Holds the signed-in session in one in-memory slot, keeps a saved copy in step with it and sends
 * requests with its access token. Changes go to the slot first and then, through persist_session,
 * to the keyring. A generation number ties slow work to the session it began with: the result of a
 * refresh is dropped when the slot has moved on. send_with_session refreshes an expiring or
 * rejected token under refresh_lock, so concurrent requests share one exchange. Where locks nest,
 * saved_mutex is taken before slot_mutex or keyring_mutex.
 */
#include "account/session.hpp"

#include "account/endpoints.hpp"
#include "account/tokens.hpp"
#include "base/clock.hpp"
#include "base/error.hpp"
#include "base/logging.hpp"

#include <atomic>
#include <fstream>
#include <mutex>

namespace av::account {
namespace fs = std::filesystem;
namespace {

std::atomic<std::uint64_t> generation_counter{0};

std::mutex slot_mutex;
// Guarded by slot_mutex. Readers get a copy, so the lock is held neither across a request nor
// across a keyring call.
std::optional<Session> slot;

// Serialises writes and deletions of the saved session, apart from the slot so that a slow
// keyring never holds up a reader of the slot (the window's account query).
std::mutex saved_mutex;

std::mutex keyring_mutex;
std::shared_ptr<keyring::Store> keyring_store;

// Opened at first need. The lock covers the pointer alone, and the returned shared_ptr keeps the
// store alive if set_session_keyring replaces it during a call.
std::shared_ptr<keyring::Store> session_keyring() {
    std::lock_guard lock(keyring_mutex);
    if (!keyring_store) keyring_store = keyring::secret_service();
    return keyring_store;
}

// Best effort: a failing keyring must not keep forget_saved_session_locked from removing the
// marker, without which the entry is not read back.
void delete_saved_session_entry() {
    try {
        session_keyring()->delete_password(kSessionService, kSessionUser);
    } catch (...) {}
}

void forget_saved_session_locked() {
    if (!account_kept_marker_exists()) return;
    delete_saved_session_entry();
    remove_account_kept_marker();
}

}  // namespace

std::uint64_t next_session_generation() { return ++generation_counter; }

std::optional<Session> current_session() {
    std::lock_guard lock(slot_mutex);
    return slot;
}

void install_session(Session session) {
    std::lock_guard lock(slot_mutex);
    slot = std::move(session);
}

std::optional<Session> take_session() {
    std::lock_guard lock(slot_mutex);
    return std::exchange(slot, std::nullopt);
}

// Compares and empties under one lock, so a session installed in between cannot be removed by
// mistake.
bool take_session_if_current(std::uint64_t generation) {
    std::lock_guard lock(slot_mutex);
    if (!slot || slot->generation != generation) return false;
    slot.reset();
    return true;
}

std::optional<Session> update_session_tokens(std::uint64_t generation, const std::string& access,
                                             const std::string& refresh) {
    std::lock_guard lock(slot_mutex);
    if (!slot || slot->generation != generation) return std::nullopt;
    slot->access = access;
    if (!refresh.empty()) slot->refresh = refresh;
    return slot;
}

void end_session_if_current(std::uint64_t generation) {
    if (take_session_if_current(generation)) persist_session();
}

std::optional<Session> end_session() {
    auto session = take_session();
    // Runs even when the slot was empty, since a saved session can exist without one in the slot.
    persist_session();
    return session;
}

void set_session_keyring(std::shared_ptr<keyring::Store> store) {
    std::lock_guard lock(keyring_mutex);
    keyring_store = std::move(store);
}

std::optional<fs::path> account_kept_marker_path() {
    auto dir = app_data_dir();
    if (!dir) return std::nullopt;
    return *dir / kAccountKeptMarker;
}

bool account_kept_marker_exists() {
    auto path = account_kept_marker_path();
    std::error_code ec;
    return path && fs::exists(fs::symlink_status(*path, ec)) && !ec;
}

void remove_account_kept_marker() {
    if (auto path = account_kept_marker_path()) {
        std::error_code ec;
        fs::remove(*path, ec);
    }
}

// Leaves out generation and remember, which belong to the running program; restore_session sets
// both anew.
std::string stored_session_text(const Session& s) {
    Json out = Json::object();
    out["iam"] = s.iam;
    out["ambr"] = s.ambr;
    out["access"] = s.access;
    out["refresh"] = s.refresh;
    return json::compact(out);
}

std::optional<Session> parse_stored_session(std::string_view text) {
    auto value = Json::parse(text, nullptr, false);
    if (!value.is_object()) return std::nullopt;
    Session s;
    for (auto [name, field] :
         {std::pair{"iam", &s.iam}, {"ambr", &s.ambr}, {"access", &s.access}, {"refresh", &s.refresh}}) {
        auto it = value.find(name);
        if (it == value.end() || !it->is_string()) return std::nullopt;
        *field = it->get<std::string>();
    }
    return s;
}

std::optional<std::string> read_saved_session() {
    try {
        return session_keyring()->get_password(kSessionService, kSessionUser);
    } catch (const keyring::Error& e) {
        if (e.kind() == keyring::Error::Kind::NoEntry) return std::nullopt;
        throw TextError(e.what());
    }
}

void persist_session() {
    std::lock_guard saved(saved_mutex);
    // Read after taking saved_mutex: read earlier, a waiting call could write a session that has
    // since ended over the newer state.
    auto session = current_session();
    if (!session || !session->remember) {
        forget_saved_session_locked();
        return;
    }
    auto marker = account_kept_marker_path();
    if (!marker) return;
    // Clears the flag so that later token refreshes do not retry the write. Acts only if the slot
    // still holds the session read above.
    auto no_longer_remembered = [generation = session->generation] {
        std::lock_guard lock(slot_mutex);
        if (slot && slot->generation == generation) slot->remember = false;
    };
    try {
        session_keyring()->set_password(kSessionService, kSessionUser, stored_session_text(*session));
    } catch (const std::exception& e) {
        log::target("ambrel_data_lib::account::session")
            ->warn("The session cannot be kept in the keyring: {}", e.what());
        no_longer_remembered();
        forget_saved_session_locked();
        return;
    }
    std::error_code ec;
    // Errors here are left to the stream: without the directory the open fails and the test of the
    // stream catches it. Closing before that test makes a failed flush count as well.
    fs::create_directories(marker->parent_path(), ec);
    std::ofstream out(*marker, std::ios::binary | std::ios::trunc);
    out << "1";
    out.close();
    if (!out) {
        // Deleted directly, because forget_saved_session_locked does nothing when there is no
        // marker.
        delete_saved_session_entry();
        no_longer_remembered();
    }
}

// Held across co_await, where a std::mutex could be unlocked on another thread than the one that
// locked it.
AsyncMutex& refresh_lock() {
    static AsyncMutex mutex;
    return mutex;
}

CloudResponse session_answer(std::uint16_t status, std::string body, std::optional<std::string> request_id) {
    return CloudResponse{status, std::move(body), std::move(request_id), std::nullopt};
}

// Best effort: a failure is swallowed so that the caller's local work goes on. Without a refresh
// token nothing is sent.
rt::awaitable<void> post_logout(std::string base, std::string access, std::string refresh) {
    if (refresh.empty()) co_return;
    SortedJson body = {{"refreshToken", refresh}};
    try {
        co_await send_cloud_request("POST", base + "/api/v1/auth/logout", access, compact_sorted(body), std::nullopt);
    } catch (const std::exception&) {}
}

rt::awaitable<RefreshOutcome> refresh_cloud_session(std::string seen_access) {
    auto guard = co_await refresh_lock().lock();
    auto session = current_session();
    if (!session) co_return RefreshOutcome::Refused;
    // Another caller has already exchanged the token. Two requests rejected with token A queue on
    // the lock; the first turns A into B, the second finds B and sends nothing.
    if (session->access != seen_access) co_return RefreshOutcome::Refreshed;
    if (session->refresh.empty()) co_return RefreshOutcome::Refused;
    if (auto exp = jwt_expiry(session->refresh); exp && unix_now_secs() >= *exp) co_return RefreshOutcome::Refused;

    Json body = Json::object();
    body["grantType"] = "refresh_token";
    body["refreshToken"] = session->refresh;
    CloudResponse answer;
    try {
        answer = co_await send_cloud_request("POST", session->iam + "/api/v1/auth/token", std::nullopt,
                                             json::compact(body), std::nullopt);
    } catch (const std::exception&) {
        co_return RefreshOutcome::Unavailable;
    }
    if (answer.status < 200 || answer.status > 299) {
        // 429 and 5xx may pass, so the session stays; other refusals, such as 400 or 401, make
        // send_with_session end it.
        co_return (answer.status == 429 || answer.status >= 500) ? RefreshOutcome::Unavailable
                                                                 : RefreshOutcome::Refused;
    }
    auto [access, refresh] = read_token_pair(parse_json_body(answer));
    if (access.empty()) co_return RefreshOutcome::Unavailable;
    if (!jwt_has_cloud_audience(access)) {
        co_await post_logout(session->iam, access, refresh.empty() ? session->refresh : refresh);
        co_return RefreshOutcome::WrongAudience;
    }
    // Dropped when the user signed out or signed in anew meanwhile.
    if (update_session_tokens(session->generation, access, refresh))
        co_await rt::run_blocking([] { persist_session(); });
    co_return RefreshOutcome::Refreshed;
}

rt::awaitable<CloudResponse> send_with_session(std::string method, std::string path, Target target,
                                               std::optional<std::string> body,
                                               std::optional<std::string> idempotency_key) {
    auto session = current_session();
    if (!session) throw TextError("no session");
    const std::string url = (target == Target::Ambr ? session->ambr : session->iam) + path;
    std::string bearer = session->access;

    // Renews 60 s ahead: at time 1000 a token expiring at 1060 is exchanged first, one expiring at
    // 1061 is used as it is. If the exchange is unavailable, the old token is still tried.
    if (auto exp = jwt_expiry(bearer); exp && *exp <= unix_now_secs() + 60 && !session->refresh.empty()) {
        auto outcome = co_await refresh_cloud_session(bearer);
        if (outcome == RefreshOutcome::Refused || outcome == RefreshOutcome::WrongAudience) {
            auto end = [g = session->generation] { end_session_if_current(g); };
            co_await rt::run_blocking(end);
            throw TextError("no session");
        }
        if (outcome == RefreshOutcome::Refreshed) {
            auto again = current_session();
            if (!again) throw TextError("no session");
            bearer = again->access;
        }
    }

    auto answer = co_await send_cloud_request(method, url, bearer, body, idempotency_key);
    if (answer.status != 401) co_return answer;

    // Passes the token that was rejected, so a refresh made by another request meanwhile is
    // recognised. If that token is still current and there is no refresh token, the outcome is
    // Refused and the session ends here.
    auto outcome = co_await refresh_cloud_session(bearer);
    if (outcome == RefreshOutcome::Refused || outcome == RefreshOutcome::WrongAudience) {
        auto end = [g = session->generation] { end_session_if_current(g); };
        co_await rt::run_blocking(end);
        throw TextError("no session");
    }
    if (outcome == RefreshOutcome::Unavailable) throw TextError("session refresh unavailable");
    auto again = current_session();
    if (!again) throw TextError("no session");
    // The same token would be rejected again, so the first 401 goes back. Otherwise the request is
    // repeated once, and that answer is final even if it is a 401.
    if (again->access == bearer) co_return answer;
    co_return co_await send_cloud_request(method, url, again->access, body, idempotency_key);
}

}  // namespace av::account

// The signed-in cloud session: the slot, the saved session (keyring entry "ambrel-data-account" /
// "session" plus the marker file "ambrel-account-kept"), the single-flight token refresh and the
// requests made on the user's behalf.
#pragma once
#include "account/async_mutex.hpp"
#include "account/request.hpp"
#include "platform/keyring/keyring.hpp"

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>

namespace av::account {

struct Session {
    std::string iam;
    std::string ambr;
    std::string access;
    std::string refresh;
    std::uint64_t generation = 0;
    bool remember = false;
};

enum class Target { Iam, Ambr };
enum class RefreshOutcome { Refreshed, Refused, WrongAudience, Unavailable };

inline constexpr const char* kSessionService = "ambrel-data-account";
inline constexpr const char* kSessionUser = "session";
inline constexpr const char* kAccountKeptMarker = "ambrel-account-kept";

std::uint64_t next_session_generation();
std::optional<Session> current_session();
// Puts a session into the slot, replacing any. The saved session is not touched: call
// `persist_session` after it.
void install_session(Session session);
// Empties the slot; the session it held, if any (the saved session is left alone).
std::optional<Session> take_session();
// Empties the slot when it holds that generation; whether it did (the saved session is left alone).
bool take_session_if_current(std::uint64_t generation);
// New tokens for the slot's session when it still has that generation (a refresh or an
// organisation switch): the access token, and the refresh token unless the new one is empty.
// The updated copy, or none when the session was replaced or ended meanwhile.
std::optional<Session> update_session_tokens(std::uint64_t generation, const std::string& access,
                                             const std::string& refresh);
// Empties the slot when it holds that generation, then brings the saved session in line. Blocking.
void end_session_if_current(std::uint64_t generation);
// Empties the slot and forgets the saved session (sign-out); the session it held. Blocking.
std::optional<Session> end_session();

// The keyring the saved session lives in (the desktop's by default).
void set_session_keyring(std::shared_ptr<keyring::Store> store);

// Brings the saved session in line with the slot as it is when the write starts: the slot's
// remembered session is written (keyring entry, then marker), anything else forgets it. Every
// change of the slot is followed by one, and they run one at a time, so the last to run leaves
// what the slot holds last, whatever order racing sign-outs, sign-ins and refreshes took. When the
// keyring or the marker cannot be written, the slot's session (still that generation) is no longer
// remembered. Blocking (keyring, files): call from a blocking worker.
void persist_session();
std::optional<std::filesystem::path> account_kept_marker_path();
bool account_kept_marker_exists();
void remove_account_kept_marker();
// The stored text; none without an entry; throws TextError with the keyring's text.
std::optional<std::string> read_saved_session();
std::string stored_session_text(const Session& session);
// Four texts or none.
std::optional<Session> parse_stored_session(std::string_view text);

// The lock of every token exchange (refresh, organisation switch).
AsyncMutex& refresh_lock();

rt::awaitable<RefreshOutcome> refresh_cloud_session(std::string seen_access);
// Throws TextError "no session", "session refresh unavailable" or "network: …".
rt::awaitable<CloudResponse> send_with_session(std::string method, std::string path, Target target,
                                               std::optional<std::string> body,
                                               std::optional<std::string> idempotency_key);
rt::awaitable<void> post_logout(std::string base, std::string access, std::string refresh);

// A composed answer: that status, body and request id, no retry-after.
CloudResponse session_answer(std::uint16_t status, std::string body, std::optional<std::string> request_id);

}  // namespace av::account

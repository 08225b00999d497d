/*
 * Builds the signed-in user's JSON from a fixed list of access-token claims and, right after a
 * sign-in, the user member of that answer with its secret-named members taken out. The parts are
 * sorted before they are written out. A separate hook looks at a response body and spawns the
 * abort of pending uploads.
 */
#include "account/account_answer.hpp"

#include "account/session.hpp"
#include "account/storage_api.hpp"
#include "account/tokens.hpp"
#include "base/text.hpp"

#include <algorithm>
#include <cctype>

namespace av::account {

bool is_public_member_name(std::string_view name) {
    const std::string lower = ascii_lower(name);
    for (auto word : {"token", "password", "secret"}) {
        if (lower.find(word) != std::string::npos) return false;
    }
    return true;
}

// A member is judged by its name, at each depth, and a dropped one takes its whole subtree along:
// {"idToken":"x","org":{"id":1}} becomes {"org":{"id":1}}.
Json redact_secrets(const Json& value) {
    if (value.is_object()) {
        Json out = Json::object();
        for (auto it = value.begin(); it != value.end(); ++it) {
            if (is_public_member_name(it.key())) out[it.key()] = redact_secrets(it.value());
        }
        return out;
    }
    if (value.is_array()) {
        Json out = Json::array();
        for (const auto& e : value) out.push_back(redact_secrets(e));
        return out;
    }
    return value;
}

std::string account_answer(std::string_view access_token, const Json* sign_in_answer) {
    auto claims = decode_jwt_claims(access_token);
    Json picked = Json::object();
    for (auto name : {"sub", "email", "name", "preferred_username", "given_name", "family_name", "org_id", "org_name",
                      "organization", "roles", "org_roles", "exp"}) {
        if (auto it = claims.find(name); it != claims.end()) picked[name] = *it;
    }
    // Stays null without a sign-in answer, as when current_account_answer builds the text from the
    // session.
    Json user = nullptr;
    if (sign_in_answer) {
        if (const Json* u = answer_member(*sign_in_answer, "user")) user = redact_secrets(*u);
    }
    SortedJson out = SortedJson::object();
    out["claims"] = sorted(picked);
    out["signedIn"] = true;
    out["user"] = sorted(user);
    return compact_sorted(out);
}

std::optional<std::string> current_account_answer() {
    auto session = current_session();
    if (!session) return std::nullopt;
    return account_answer(session->access, nullptr);
}

void after_sign_in_hook(const CloudResponse& response) {
    auto body = parse_json_body(response);
    if (!body.is_object()) return;
    auto it = body.find("signedIn");
    // The type test comes before get, which throws on a value that is not a boolean.
    if (it == body.end() || !it->is_boolean() || !it->get<bool>()) return;
    rt::spawn(abort_pending_uploads(), "abort pending cloud uploads");
}

}  // namespace av::account

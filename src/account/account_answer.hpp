// The account answer that tells the page who is signed in (never a token or secret), and the hook
// every signed-in answer passes on its way to the page.
#pragma once
#include "account/request.hpp"
#include "base/json.hpp"

#include <optional>
#include <string>
#include <string_view>

namespace av::account {

bool is_public_member_name(std::string_view name);
Json redact_secrets(const Json& value);
// {"claims":{…},"signedIn":true,"user":…}
std::string account_answer(std::string_view access_token, const Json* sign_in_answer);
std::optional<std::string> current_account_answer();
// Starts the clean-up of uploads an earlier run left unfinished when the body says signedIn true.
void after_sign_in_hook(const CloudResponse& response);

}  // namespace av::account

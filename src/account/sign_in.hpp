// Sign-in and its steps (multi-factor code, enrolment, recovery codes, forced password change),
// the password reset, the organisation switch and the session commands. Each answers the page
// with a CloudResponse or throws TextError; a server's refusal is an answer, not an error.
#pragma once
#include "account/request.hpp"
#include "base/json.hpp"

#include <optional>
#include <string>

namespace av::account {

rt::awaitable<CloudResponse> sign_in(std::string email, std::string password, bool remember,
                                     std::optional<std::string> organization_id);
rt::awaitable<CloudResponse> verify_mfa(std::string code, bool recovery);
rt::awaitable<CloudResponse> start_mfa_enrollment();
rt::awaitable<CloudResponse> complete_mfa_enrollment(std::string code);
rt::awaitable<CloudResponse> acknowledge_recovery_codes();
rt::awaitable<CloudResponse> change_required_password(std::string new_password);
rt::awaitable<CloudResponse> request_password_reset(std::string email);
rt::awaitable<CloudResponse> reset_password(std::string email, std::string code, std::string new_password);
rt::awaitable<CloudResponse> switch_organization(std::string organization_id);

// {"configured":…,"account":…}; never waits on the keyring or the network.
Json account_info();
// None when there is no session to bring back.
rt::awaitable<std::optional<CloudResponse>> restore_session();
rt::awaitable<void> sign_out();
void cancel_pending_login();

// The JSON text of the sign-in request.
std::string login_request_body(std::string_view email, std::string_view password,
                               const std::optional<std::string>& organization_id);

}  // namespace av::account

/*
 * Runs the sign-in commands against the test cloud: password, second factor, enrolment, forced
 * password change, organisation switch, restore and sign-out. A login either creates the session
 * at once or leaves a pending step, which the next command must complete; a finished step cannot
 * be used again. A session lives in memory and, when it is to be remembered, also in the desktop
 * keyring with a marker file in the data folder. Two tests hold keyring writes at a gate, to prove
 * that a late save cannot undo a sign-out or replace a newer session.
 */
#include "account_fixture.hpp"

#include "account/session.hpp"
#include "account/tokens.hpp"
#include "keyring_session.hpp"
#include "log_capture.hpp"

#include "eventually.hpp"
#include "platform/keyring/keyring.hpp"

#include <condition_variable>
#include <filesystem>
#include <future>
#include <mutex>
#include <thread>

namespace av::test {
namespace {

using Sign = AccountTest;

// Leaves the test at the pending second-factor step: the password is accepted, but no session
// exists until a code is verified.
Json mfa_step(AccountTest& t) {
    return t.call("ambrel_login", {{"email", "mfa@example.com"}, {"password", "Secret pass 1"}, {"remember", false}});
}

TEST_F(Sign, MfaStepKeepsAfterAWrongCodeAndSignsInWithTheRightOne) {
    auto step = mfa_step(*this);
    EXPECT_EQ(step["status"], 200);
    EXPECT_EQ(step["body"], R"({"methods":["totp","recovery_code"],"signedIn":false,"step":"mfa"})");

    // Five digits are refused before the server is asked, so this is a command error. The
    // six-digit code after it is wrong but well formed, so it brings back the server's own 400 and
    // the step stays pending.
    EXPECT_EQ(error("ambrel_mfa_verify", {{"code", "12345"}}), "invalid code");
    auto wrong = call("ambrel_mfa_verify", {{"code", "000000"}});
    EXPECT_EQ(wrong["status"], 400);
    EXPECT_EQ(body_of(wrong)["error"]["code"], "INVALID_CODE");

    // The spaces around the code are removed before it is sent, as the recorded request shows
    // below.
    auto right = call("ambrel_mfa_verify", {{"code", " 123456 "}});
    EXPECT_EQ(right["status"], 200);
    auto account = body_of(right);
    EXPECT_EQ(account["signedIn"], true);
    EXPECT_EQ(account["claims"]["email"], "mfa@example.com");
    // These two searches cover names such as accessToken and refresh_token, so neither spelling
    // can slip into the answer given to the page.
    EXPECT_EQ(right["body"].get<std::string>().find("Token"), std::string::npos);
    EXPECT_EQ(right["body"].get<std::string>().find("refresh"), std::string::npos);

    auto sent = requests("iam", "/api/v1/auth/mfa/verify").back();
    EXPECT_EQ(sent["body"]["code"], "123456");

    // The step is used up.
    auto again = call("ambrel_mfa_verify", {{"code", "123456"}});
    EXPECT_EQ(again["status"], 401);
    EXPECT_EQ(again["body"], R"({"signedIn":false,"step":"expired"})");
}

TEST_F(Sign, RecoveryCodeSignsInLikeAOneTimeCode) {
    mfa_step(*this);
    // The three refused codes are too short with 3 characters, broken by a space, and too long
    // with 41. None of them uses up the step, so the good code still works.
    for (const char* bad : {"ABC", "AB CD-12", "ABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789ABCDE"}) {
        EXPECT_EQ(error("ambrel_mfa_verify", {{"code", bad}, {"recovery", true}}), "invalid code") << bad;
    }
    auto answer = call("ambrel_mfa_verify", {{"code", "ABCD-1234"}, {"recovery", true}});
    EXPECT_EQ(body_of(answer)["signedIn"], true);
}

TEST_F(Sign, AccountAnswerDropsSecretsOfTheUser) {
    auto answer = sign_in_plain();
    EXPECT_EQ(answer["status"], 200);
    auto account = body_of(answer);
    // The whole object is compared, so an extra field that came through from the server's user
    // record would fail the test.
    EXPECT_EQ(account["user"],
              Json::parse(R"({"email":"plain@example.com","name":"Test User","prefs":{"theme":"dark"}})"));
    auto info = call("ambrel_account_info");
    EXPECT_EQ(info["configured"], true);
    EXPECT_EQ(info["account"]["signedIn"], true);
    // The user record is part of the sign-in answer only; a later query reports the session
    // without it.
    EXPECT_EQ(info["account"]["user"], nullptr);
    EXPECT_EQ(info.dump().find("accessToken"), std::string::npos);
}

TEST_F(Sign, WrongPasswordPassesTheServersAnswerAndLeavesNoStep) {
    auto answer = call("ambrel_login", {{"email", "mfa@example.com"}, {"password", "nope"}, {"remember", false}});
    EXPECT_EQ(answer["status"], 401);
    EXPECT_EQ(body_of(answer)["error"]["code"], "INVALID_CREDENTIALS");
    EXPECT_TRUE(answer["requestId"].is_string());
    // Even the right code gets 401 here, because a failed password leaves no step to complete.
    EXPECT_EQ(call("ambrel_mfa_verify", {{"code", "123456"}})["status"], 401);
}

TEST_F(Sign, TokenForAnotherCloudIsForbiddenAndLoggedOut) {
    auto answer =
        call("ambrel_login", {{"email", "foreign@example.com"}, {"password", "Secret pass 1"}, {"remember", false}});
    EXPECT_EQ(answer["status"], 403);
    EXPECT_EQ(answer["body"], R"({"signedIn":false,"step":"forbidden"})");
    // The server had already issued tokens for this login, so they are logged out there as well as
    // being kept out of the local session.
    EXPECT_EQ(requests("iam", "/api/v1/auth/logout").size(), 1u);
    EXPECT_EQ(call("ambrel_account_info")["account"], nullptr);
}

TEST_F(Sign, EnrolmentShowsOneSecretThenRecoveryCodesThenSignsIn) {
    auto step =
        call("ambrel_login", {{"email", "enroll@example.com"}, {"password", "Secret pass 1"}, {"remember", false}});
    EXPECT_EQ(step["body"], R"({"signedIn":false,"step":"enroll"})");
    auto start = call("ambrel_mfa_enroll_start");
    EXPECT_EQ(start["body"],
              R"({"otpauthUrl":"otpauth://totp/Ambrel?secret=JBSWY3DPEHPK3PXP","secret":"JBSWY3DPEHPK3PXP"})");
    // The repeated start is answered from the pending step. The empty request id and the single
    // recorded request show that the server was not asked for a second secret, which would have
    // made the one already scanned useless.
    auto again = call("ambrel_mfa_enroll_start");
    EXPECT_EQ(again["body"], start["body"]);
    EXPECT_EQ(again["requestId"], nullptr);
    EXPECT_EQ(requests("iam", "/api/v1/auth/mfa/enroll:start").size(), 1u);

    // A wrong code leaves the enrolment pending, so the next call can complete it.
    EXPECT_EQ(call("ambrel_mfa_enroll_complete", {{"code", "111111"}})["status"], 400);
    auto codes = call("ambrel_mfa_enroll_complete", {{"code", "123456"}});
    EXPECT_EQ(codes["body"], R"({"recoveryCodes":["AAAA-1111","BBBB-2222"],"signedIn":false,"step":"recovery"})");
    // The code has been accepted, but the account stays signed out until the user confirms having
    // seen the recovery codes. That confirmation works once.
    EXPECT_EQ(call("ambrel_account_info")["account"], nullptr);

    auto signed_in = call("ambrel_recovery_ack");
    EXPECT_EQ(body_of(signed_in)["signedIn"], true);
    EXPECT_EQ(call("ambrel_recovery_ack")["body"], R"({"signedIn":false,"step":"expired"})");
}

TEST_F(Sign, ForcedPasswordChangeKeepsTheStepUntilAPasswordIsAccepted) {
    call("ambrel_login", {{"email", "change@example.com"}, {"password", "Secret pass 1"}, {"remember", false}});
    // An empty password is refused locally, a weak one by the server. Neither ends the step.
    EXPECT_EQ(error("ambrel_password_change", {{"newPassword", ""}}), "invalid password");
    auto weak = call("ambrel_password_change", {{"newPassword", "short"}});
    EXPECT_EQ(weak["status"], 400);
    // Unlike codes and e-mail addresses, a password is sent with its outer spaces, since they are
    // part of it.
    auto done = call("ambrel_password_change", {{"newPassword", "   long enough   "}});
    EXPECT_EQ(body_of(done)["signedIn"], true);
    EXPECT_EQ(requests("iam", "/api/v1/auth/password/change-required").back()["body"]["newPassword"],
              "   long enough   ");
}

TEST_F(Sign, PasswordResetChecksItsArgumentsAndPassesTheAnswer) {
    EXPECT_EQ(error("ambrel_password_forgot", {{"email", "  "}}), "invalid email");
    EXPECT_EQ(call("ambrel_password_forgot", {{"email", " someone@example.com "}})["status"], 202);
    EXPECT_EQ(requests("iam", "/api/v1/auth/password/forgot").back()["body"]["email"], "someone@example.com");
    struct Case {
        const char* email;
        const char* code;
        std::string password;
    };
    // Each case breaks one rule: a five-digit code, no e-mail, no password, and a password of 257
    // characters.
    for (const Case& c : {Case{"a@b", "12345", "pw"}, Case{"", "123456", "pw"}, Case{"a@b", "123456", ""},
                          Case{"a@b", "123456", std::string(257, 'x')}}) {
        EXPECT_EQ(error("ambrel_password_reset", {{"email", c.email}, {"code", c.code}, {"newPassword", c.password}}),
                  "invalid input");
    }
    // These 256 letters take 512 bytes in UTF-8. Their acceptance shows that the limit counts
    // characters, not bytes.
    std::string two_byte_256;
    for (int i = 0; i < 256; ++i) two_byte_256 += "é";
    EXPECT_EQ(call("ambrel_password_reset",
                   {{"email", "a@b"}, {"code", " 654321 "}, {"newPassword", two_byte_256}})["status"],
              200);
}

TEST_F(Sign, OrganisationSwitchPutsTheNewOrganisationsTokensIntoTheSession) {
    sign_in_plain();
    EXPECT_EQ(error("ambrel_switch_organization", {{"organizationId", "  "}}), "organization is required");
    auto answer = call("ambrel_switch_organization", {{"organizationId", " org-2 "}});
    EXPECT_EQ(answer["status"], 200);
    EXPECT_EQ(body_of(answer)["claims"]["org_id"], "org-2");
    EXPECT_EQ(requests("iam", "/api/v1/auth/token").back()["body"]["organizationId"], "org-2");
    // The claims in the answer alone would not prove the switch. This request shows that the
    // session now sends the new organisation's token.
    auto me = call("ambrel_request", {{"method", "GET"}, {"path", "/api/v1/me"}, {"target", "iam"}});
    EXPECT_EQ(body_of(me)["organizationId"], "org-2");
}

TEST_F(Sign, RememberedSessionComesBackInTheNextRunAndGoesAtSignOut) {
    auto& keyring = KeyringSession::shared();
    sign_in_plain(true);
    const auto marker = data->path() / "ambrel-account-kept";
    EXPECT_TRUE(std::filesystem::exists(marker));
    auto saved = keyring.lookup(account::kSessionService, account::kSessionUser);
    ASSERT_TRUE(saved);
    // The saved entry records the address of the sign-in server next to the tokens.
    EXPECT_EQ(Json::parse(*saved)["iam"], cloud.iam());

    // A new run starts with an empty slot.
    account::take_session();
    EXPECT_EQ(call("ambrel_account_info")["account"], nullptr);
    auto restored = call("ambrel_restore");
    EXPECT_EQ(restored["status"], 200);
    EXPECT_EQ(body_of(restored)["signedIn"], true);

    call("ambrel_logout");
    EXPECT_FALSE(std::filesystem::exists(marker));
    EXPECT_FALSE(keyring.lookup(account::kSessionService, account::kSessionUser));
    account::take_session();
    // With nothing kept, restore answers null, not a failure status.
    EXPECT_EQ(call("ambrel_restore"), nullptr);
}

// The desktop keyring, with writes held at a gate once it is closed: a slow keyring, so that a
// token refresh is still saving its session while the user signs out and in again.
class GatedKeyring : public keyring::Store {
public:
    std::string get_password(const std::string& service, const std::string& user) override {
        return real_->get_password(service, user);
    }
    // A writer counts itself as waiting, then sleeps until the gate is open. Waiting releases the
    // mutex, so the test can still query and open the gate. The real write happens after the lock
    // is dropped, and reads and deletes never stop at the gate.
    void set_password(const std::string& service, const std::string& user, const std::string& password) override {
        {
            std::unique_lock lock(mutex_);
            ++waiting_;
            changed_.notify_all();
            changed_.wait(lock, [&] { return open_; });
            --waiting_;
        }
        real_->set_password(service, user, password);
    }
    void delete_password(const std::string& service, const std::string& user) override {
        real_->delete_password(service, user);
    }
    void set_open(bool open) {
        std::lock_guard lock(mutex_);
        open_ = open;
        changed_.notify_all();
    }
    // With the gate closed, true means that a save has begun but has not yet reached the real
    // keyring.
    bool writer_waiting() {
        std::lock_guard lock(mutex_);
        return waiting_ > 0;
    }

private:
    // Writes end up in the real store, which is why the tests can check them through
    // KeyringSession.
    std::shared_ptr<keyring::Store> real_ = keyring::secret_service();
    std::mutex mutex_;
    std::condition_variable changed_;
    // Open at first, so that the initial sign-in can save without blocking.
    bool open_ = true;
    int waiting_ = 0;
};

TEST_F(Sign, ARefreshRacingSignOutAndSignInLeavesTheNewSessionSaved) {
    auto gate = std::make_shared<GatedKeyring>();
    account::set_session_keyring(gate);
    // A shared_ptr runs its deleter even when it holds a null pointer, which makes it a scope
    // guard. It is declared before the futures and so destroyed after them: the default keyring
    // returns only when the async calls have ended.
    std::shared_ptr<void> restore_keyring(nullptr, [](void*) { account::set_session_keyring(nullptr); });
    sign_in_plain(true);
    // The generation tells two sign-ins of the same account apart, which the e-mail address could
    // not do.
    const auto first = account::current_session()->generation;

    // A request meets 401; its refresh gets new tokens and is held while it saves them.
    std::future<CommandAnswer> request, sign_out, sign_in;
    // Opened before the calls are waited for, however the test ends.
    std::shared_ptr<void> reopen(nullptr, [&](void*) { gate->set_open(true); });
    // Closed only after the first sign-in has saved its session; closing it earlier would block
    // that call.
    gate->set_open(false);
    cloud.revoke_access_tokens();
    request = std::async(std::launch::async, [&] {
        return call_command(*app, registry, "ambrel_request",
                            {{"method", "GET"}, {"path", "/api/v1/me"}, {"target", "iam"}});
    });
    // From here the refresh already has its new tokens, and only the save is outstanding.
    ASSERT_TRUE(eventually([&] { return gate->writer_waiting(); }));

    // Meanwhile the user signs out and signs in again, asking to stay signed in.
    sign_out = std::async(std::launch::async, [&] { return call_command(*app, registry, "ambrel_logout", {}); });
    // Sign-out clears the session in memory while the old save is still held. Waiting for that
    // fixes the order: the new login cannot start before the old session is gone.
    ASSERT_TRUE(eventually([] { return !account::current_session(); }));
    sign_in = std::async(std::launch::async, [&] {
        return call_command(*app, registry, "ambrel_login",
                            {{"email", "plain@example.com"}, {"password", "Secret pass 1"}, {"remember", true}});
    });
    // The slot may still be empty, so the pointer is tested before its generation is read.
    ASSERT_TRUE(eventually([&] {
        auto now = account::current_session();
        return now && now->generation != first;
    }));
    gate->set_open(true);
    // Only the end of this request matters; its answer is not checked, because its session was
    // signed out midway.
    request.get();
    EXPECT_TRUE(sign_out.get().ok);
    EXPECT_TRUE(sign_in.get().ok);

    // The new session is signed in and is the one kept for the next start.
    auto now = account::current_session();
    ASSERT_TRUE(now);
    EXPECT_NE(now->generation, first);
    EXPECT_TRUE(now->remember);
    auto saved = KeyringSession::shared().lookup(account::kSessionService, account::kSessionUser);
    ASSERT_TRUE(saved);
    // Had the delayed refresh written last, the keyring would hold the old session's token here.
    EXPECT_EQ(Json::parse(*saved)["access"], now->access);
    EXPECT_TRUE(std::filesystem::exists(data->path() / "ambrel-account-kept"));
}

// An organisation switch whose answer arrives after a sign-out must not bring the session back.
TEST_F(Sign, AnOrganisationSwitchNeverPutsBackASignedOutSession) {
    auto gate = std::make_shared<GatedKeyring>();
    account::set_session_keyring(gate);
    std::shared_ptr<void> restore_keyring(nullptr, [](void*) { account::set_session_keyring(nullptr); });
    sign_in_plain(true);
    std::future<CommandAnswer> switched, sign_out;
    std::shared_ptr<void> reopen(nullptr, [&](void*) { gate->set_open(true); });
    gate->set_open(false);
    switched = std::async(std::launch::async, [&] {
        return call_command(*app, registry, "ambrel_switch_organization", {{"organizationId", "org-2"}});
    });
    // The switch has received the new organisation's tokens and is held while saving them, the
    // moment at which a sign-out could be undone.
    ASSERT_TRUE(eventually([&] { return gate->writer_waiting(); }));
    sign_out = std::async(std::launch::async, [&] { return call_command(*app, registry, "ambrel_logout", {}); });
    ASSERT_TRUE(eventually([] { return !account::current_session(); }));
    gate->set_open(true);
    switched.get();
    EXPECT_TRUE(sign_out.get().ok);
    // All three places must be empty: memory, keyring and marker. A late write to one of them
    // would bring the session back now or at the next start.
    EXPECT_FALSE(account::current_session());
    EXPECT_FALSE(KeyringSession::shared().lookup(account::kSessionService, account::kSessionUser));
    EXPECT_FALSE(std::filesystem::exists(data->path() / "ambrel-account-kept"));
}

TEST_F(Sign, SessionNotRememberedLeavesNothingBehind) {
    sign_in_plain(false);
    EXPECT_FALSE(std::filesystem::exists(data->path() / "ambrel-account-kept"));
    EXPECT_FALSE(KeyringSession::shared().lookup(account::kSessionService, account::kSessionUser));
}

TEST_F(Sign, NoTokenPasswordOrCodeReachesTheLog) {
    // Capturing starts before the login, so the lines about the password step are included.
    LogCapture capture;
    mfa_step(*this);
    call("ambrel_mfa_verify", {{"code", "000000"}});
    call("ambrel_mfa_verify", {{"code", "123456"}});
    // The tokens are issued during the test, so they are taken from the live session. Neither may
    // be empty, as searching for an empty string succeeds at position 0 of every line.
    auto session = account::current_session();
    ASSERT_TRUE(session);
    for (const auto& line : capture.lines()) {
        for (const std::string& secret :
             {session->access, session->refresh, std::string("Secret pass 1"), std::string("123456")}) {
            EXPECT_EQ(line.find(secret), std::string::npos) << line;
        }
    }
}

}  // namespace
}  // namespace av::test

// The FreeTDS client's way to the server against the pre-login doubles: the ENCRYPTION value each
// TLS mode offers, the fallback of "prefer", named instances through the SQL Server Browser, the
// quoting of the connection settings and the time limit.
#include "backup/sources/databases/checks.hpp"
#include "backup/sources/databases/sqlserver.hpp"
#include "backup/sources/databases/sqlserver_freetds.hpp"
#include "error_text.hpp"
#include "tds_double.hpp"
#include "temp_dir.hpp"

#include <gtest/gtest.h>

namespace av::sources {
namespace {
using plans::DatabaseEngine;
using plans::DatabaseSource;
using plans::DatabaseTls;

// Settings for one check: the client asks the double's browser listener instead of a real SQL
// Server Browser and gives it 20 seconds, while `connect` is the time limit of the connection
// itself. The two are separate, so a test can shorten one and leave the other long.
SqlServerOptions options(std::chrono::milliseconds connect = std::chrono::seconds(20)) {
    SqlServerOptions o;
    o.connect = connect;
    o.client = freetds_sql_server_client({test::TdsDouble::shared().port("browser"), std::chrono::seconds(20)});
    return o;
}

// Points a source at one listener by its port on the loopback address, so the listener's name
// decides how the server behaves. The password is not part of the source; check_error() passes it
// beside it.
DatabaseSource source(const std::string& listener, DatabaseTls tls) {
    DatabaseSource s;
    s.engine = DatabaseEngine::Sqlserver;
    s.host = "127.0.0.1";
    s.port = test::TdsDouble::shared().port(listener);
    s.user = "sa";
    s.tls = tls;
    return s;
}

// The check through the dump step's own entry, as the plan editor calls it.
std::string check_error(const DatabaseSource& s, const SqlServerOptions& o) {
    // Declared before the call so that the folder still exists while the check works below it; it
    // differs for each check.
    test::TempDir dir;
    CheckLimits limits;
    limits.sqlserver = o;
    return test::error_of(
        [&] { rt::block_on(check_database_server(s, std::string("secret"), std::nullopt, dir / "sync-run", limits)); });
}

// Keeps the log's order, which is the order of the connection attempts, so a test can compare the
// whole sequence. The listener is compared first, and "encryption" is read just from records that
// match, as at() would throw on a record without that key.
std::vector<int> offered(const std::vector<Json>& records, const std::string& listener) {
    std::vector<int> out;
    for (const auto& r : records)
        if (r.at("listener") == listener) out.push_back(r.at("encryption").get<int>());
    return out;
}

// The double refuses the login by design, so this text is the sign of success here: it can appear
// only after the pre-login exchange, and TLS where it is used, went through.
const std::string kRefused = "Connecting to SQL Server failed: Login failed for user 'sa'.";

TEST(SqlServerConnect, EachTlsModeOffersItsEncryption) {
    auto& tds = test::TdsDouble::shared();
    // The double and its log are shared by the whole test program. Emptying the log first keeps
    // attempts recorded by an earlier test out of the sequences compared below.
    tds.take_records();
    struct Case {
        DatabaseTls tls;
        std::vector<int> offered;  // in order, the pre-login probe of a failed TLS attempt included
        std::string error;
    };
    // FreeTDS offers ENCRYPT_ON (1) where the protocol also knows ENCRYPT_REQ (3): both make the
    // server encrypt everything or refuse.
    const Case cases[] = {
        {DatabaseTls::Off, {2}, kRefused},
        {DatabaseTls::Prefer, {1, 1, 2}, kRefused},
        {DatabaseTls::Require, {1, 1}, "Connecting to SQL Server failed: TLS: the server does not offer encryption"},
        {DatabaseTls::Verify, {1, 1}, "Connecting to SQL Server failed: TLS: the server does not offer encryption"},
    };
    // "plain" answers without encryption. Prefer therefore gives 1, 1, 2: the TLS attempt, the
    // probe that finds out why it failed, then the unencrypted attempt that reaches the login.
    // Require and Verify stop after 1, 1 and report the probe's finding instead of the login
    // refusal.
    for (const auto& c : cases) {
        SCOPED_TRACE(static_cast<int>(c.tls));
        EXPECT_EQ(check_error(source("plain", c.tls), options()), c.error);
        // Taking the records also empties the log for the next mode, so each round compares its
        // own attempts.
        EXPECT_EQ(offered(tds.take_records(), "plain"), c.offered);
    }
}

TEST(SqlServerConnect, PreferNeverFallsBackAfterAFailedHandshake) {
    auto& tds = test::TdsDouble::shared();
    tds.take_records();
    // Unlike "plain", this listener does agree to encryption and then closes during the handshake.
    // Falling back here would send the login unencrypted to a server that offers TLS. Only the
    // start of the text is compared; the TLS failure's own wording is left open.
    auto error = check_error(source("tls", DatabaseTls::Prefer), options());
    EXPECT_TRUE(error.starts_with("Connecting to SQL Server failed: TLS: ")) << error;
    // The attempt and the probe asked for encryption; no plain attempt followed.
    EXPECT_EQ(offered(tds.take_records(), "tls"), (std::vector<int>{1, 1}));
}

TEST(SqlServerConnect, RequireTakesAnyCertificateVerifyOnlyATrustedOne) {
    auto& tds = test::TdsDouble::shared();
    tds.take_records();
    struct Case {
        std::string listener;  // "tlsok" shows a certificate of the trusted roots, "tlsother" does not
        DatabaseTls tls;
        // Whether TLS is accepted, not whether the login works; the login is refused in both
        // cases.
        bool connects;
    };
    // Of the six pairs only Verify with the untrusted certificate fails, which shows that Prefer
    // and Require encrypt without judging the certificate.
    const Case cases[] = {
        {"tlsok", DatabaseTls::Prefer, true},  {"tlsother", DatabaseTls::Prefer, true},
        {"tlsok", DatabaseTls::Require, true}, {"tlsother", DatabaseTls::Require, true},
        {"tlsok", DatabaseTls::Verify, true},  {"tlsother", DatabaseTls::Verify, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.listener + " " + std::to_string(static_cast<int>(c.tls)));
        auto error = check_error(source(c.listener, c.tls), options());
        // The login inside TLS is refused by the double: TLS itself was accepted.
        if (c.connects) {
            EXPECT_EQ(error, kRefused);
            // One offer means that the first attempt got through, with neither a probe nor a
            // fallback after it.
            EXPECT_EQ(offered(tds.take_records(), c.listener), (std::vector<int>{1}));
        } else {
            EXPECT_TRUE(
                error.starts_with("Connecting to SQL Server failed: TLS: the secure connection could not be set up"))
                << error;
            // The second 1 is the probe after the failed attempt. It finds that the server offers
            // encryption, so the error blames the secure connection and not a missing offer.
            EXPECT_EQ(offered(tds.take_records(), c.listener), (std::vector<int>{1, 1}));
        }
    }
}

TEST(SqlServerConnect, ClosedConnectionGivesTheClientsText) {
    auto& tds = test::TdsDouble::shared();
    tds.take_records();
    // The listener records the offer before it closes, so a single 2 shows that a lost connection
    // is not tried again.
    auto error = check_error(source("close", DatabaseTls::Off), options());
    EXPECT_EQ(error, "Connecting to SQL Server failed: Unexpected EOF from the server");
    EXPECT_EQ(offered(tds.take_records(), "close"), (std::vector<int>{2}));
}

TEST(SqlServerConnect, NamedInstanceAsksTheBrowserForItsPort) {
    auto& tds = test::TdsDouble::shared();
    tds.take_records();
    struct Case {
        std::string host;
        std::uint16_t port;
        bool asks_browser;
        // The instance name in the pre-login message; "MSSQLServer" is what arrives when the
        // client names none.
        std::string instance_sent;
    };
    // The first two rows show that port 0 and the default port 1433 both leave the choice to the
    // browser, and that a "tcp:" prefix and spaces around either part are dropped. In the last row
    // the instance is blank after trimming and counts as none.
    const Case cases[] = {
        {"tcp:127.0.0.1\\SQLEXPRESS", 0, true, "SQLEXPRESS"},
        {" 127.0.0.1 \\ SQLEXPRESS ", 1433, true, "SQLEXPRESS"},
        // A port of its own: straight there, no instance name.
        {"127.0.0.1\\SQLEXPRESS", tds.port("plain"), false, "MSSQLServer"},
        {"127.0.0.1\\  ", tds.port("plain"), false, "MSSQLServer"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.host);
        auto s = source("plain", DatabaseTls::Off);
        s.host = c.host;
        s.port = c.port;
        EXPECT_EQ(check_error(s, options()), kRefused);
        auto records = tds.take_records();
        // Asserted, not just expected, because the lines below index into the records. With a
        // lookup the browser's record comes first and the connection's second; without one the
        // connection stands alone.
        ASSERT_EQ(records.size(), c.asks_browser ? 2u : 1u);
        if (c.asks_browser) {
            EXPECT_EQ(records[0].at("listener"), "browser");
            EXPECT_EQ(records[0].at("instance"), "SQLEXPRESS");
        }
        EXPECT_EQ(records.back().at("listener"), "plain");
        EXPECT_EQ(records.back().at("instance"), c.instance_sent);
    }
}

TEST(SqlServerConnect, BrowserWithoutTheInstance) {
    auto& tds = test::TdsDouble::shared();
    auto s = source("plain", DatabaseTls::Off);
    s.host = "127.0.0.1\\MISSING";
    s.port = 0;
    auto o = options();
    // A wait of 300 milliseconds in place of the 20 seconds of options(), since this lookup is
    // meant to run out.
    o.client = freetds_sql_server_client({tds.port("browser"), std::chrono::milliseconds(300)});
    EXPECT_EQ(check_error(s, o),
              "Connecting to SQL Server failed: the SQL Server Browser of 127.0.0.1 did not answer for the instance "
              "MISSING");
    // Leaves the shared log empty, so this lookup does not count as an attempt in a later test.
    tds.take_records();
}

TEST(SqlServerConnect, SettingsCannotAddConnectionAttributes) {
    auto s = source("plain", DatabaseTls::Off);
    // If the first name were read as connection settings, its PORT=1 would lead away from the
    // listener. The refusal that repeats the name unchanged shows that it arrived whole, as does
    // the lone "}" of the second name.
    for (const std::string user : {"sa;PORT=1;x={y", "sa}x"}) {
        s.user = user;
        EXPECT_EQ(check_error(s, options()), "Connecting to SQL Server failed: Login failed for user '" + user + "'.");
    }
    // Either character alone passes, as the names above show; both together are refused with the
    // client's own message, not the server's.
    s.user = "sa};PORT=1";
    EXPECT_EQ(check_error(s, options()),
              "Connecting to SQL Server failed: the SQL Server client cannot pass a user name or password that holds "
              "both \"}\" and \";\"");
    test::TdsDouble::shared().take_records();
}

TEST(SqlServerConnect, SilentServerGivesTheTimeLimit) {
    // One attempt even with "prefer": a server that does not answer is not asked again.
    for (auto tls : {DatabaseTls::Off, DatabaseTls::Prefer}) {
        const auto started = std::chrono::steady_clock::now();
        EXPECT_EQ(check_error(source("silent", tls), options(std::chrono::milliseconds(1000))),
                  "Connecting to SQL Server failed: no answer within 1 seconds");
        // The bound lies well above the limit of 1 second, to allow for a slow machine, and below
        // the 20 seconds that options() sets by default, so the shorter limit must have taken
        // effect.
        EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(15));
    }
}

TEST(SqlServerConnect, SettingsErrorsComeFirst) {
    auto s = source("plain", DatabaseTls::Off);
    // Nothing is left of this host once the spaces and the prefix are gone. Windows sign-in is set
    // as well, so the first message also shows that the address is checked before the sign-in
    // method.
    s.host = "  tcp:";
    s.windows_auth = true;
    EXPECT_EQ(check_error(s, options()), "Enter the address of the SQL Server.");
    s.host = "db1";
    EXPECT_EQ(check_error(s, options()),
              "Windows sign-in works only when Ambervault runs on Windows. Use a SQL Server login.");
}

}  // namespace
}  // namespace av::sources

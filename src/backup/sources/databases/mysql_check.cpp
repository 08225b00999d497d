/*
 * Checks a MySQL or MariaDB server by logging in over TCP, then reading its version and its
 * database names. check_mysql_server hands check_blocking to rt::run_blocking; that function walks
 * the TLS candidates and calls connect_once for each until one gives a connection. The failure
 * flags in Attempt decide whether the next candidate may be tried. Every network step is a start
 * call followed by drive, which repeats the matching cont call until the library reports status 0
 * or the deadline passes.
 */
#include "backup/sources/databases/mysql_check.hpp"

#include "base/error.hpp"
#include "base/text.hpp"

#include <mysql.h>

#include <poll.h>

#include <cstring>
#include <functional>
#include <memory>
#include <optional>

namespace av::sources {
using plans::DatabaseTls;
using Clock = std::chrono::steady_clock;

namespace {

enum class Candidate { Plain, TlsUnverified, TlsVerified };

// The order is the order of the attempts. Only Prefer has a second choice, and check_blocking
// moves on to it just when the server turned out to offer no TLS, so Require and Verify can never
// end in a plain connection.
std::vector<Candidate> mysql_tls_candidates(DatabaseTls tls) {
    switch (tls) {
    case DatabaseTls::Off: return {Candidate::Plain};
    case DatabaseTls::Prefer: return {Candidate::TlsUnverified, Candidate::Plain};
    case DatabaseTls::Require: return {Candidate::TlsUnverified};
    case DatabaseTls::Verify: return {Candidate::TlsVerified};
    }
    return {Candidate::Plain};
}

// Ends a drive from inside; connect_once turns it into a timed-out Attempt, check_blocking into an
// AppError.
struct TimedOut {};

// Drives one non-blocking call to its end: waits on the connection's socket for what the call
// asks, until the deadline (TimedOut).
void drive(MYSQL* m, int status, const std::function<int(int)>& cont, Clock::time_point deadline) {
    while (status != 0) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
        if (left <= 0) throw TimedOut{};
        int wait_ms = static_cast<int>(left);
        // The library may want to be woken before the deadline: with 30000 ms left and a library
        // timeout of 5000 ms, poll waits 5000 ms.
        if (status & MYSQL_WAIT_TIMEOUT) wait_ms = std::min<long long>(wait_ms, mysql_get_timeout_value_ms(m));
        pollfd pfd{mysql_get_socket(m), 0, 0};
        if (status & MYSQL_WAIT_READ) pfd.events |= POLLIN;
        if (status & MYSQL_WAIT_WRITE) pfd.events |= POLLOUT;
        if (status & MYSQL_WAIT_EXCEPT) pfd.events |= POLLPRI;
        int n = ::poll(&pfd, 1, wait_ms);
        int ready = 0;
        if (n > 0) {
            // A hang-up or socket error is passed on as readable, so that the library runs into
            // the failure itself and reports it; otherwise it would be resumed with no event at
            // all.
            if (pfd.revents & (POLLIN | POLLHUP | POLLERR)) ready |= MYSQL_WAIT_READ;
            if (pfd.revents & POLLOUT) ready |= MYSQL_WAIT_WRITE;
            if (pfd.revents & POLLPRI) ready |= MYSQL_WAIT_EXCEPT;
        } else if (n == 0) {
            // Without a library timeout the whole remaining time was waited for, so the next pass
            // throws TimedOut. With one, the library must be told that its timeout ran out.
            if (!(status & MYSQL_WAIT_TIMEOUT)) continue;
            ready = MYSQL_WAIT_TIMEOUT;
        } else {
            continue;  // EINTR
        }
        status = cont(ready);
    }
}

struct Closer {
    void operator()(MYSQL* m) const { mysql_close(m); }
};
using Connection = std::unique_ptr<MYSQL, Closer>;

// A client-side failure (no error packet of the server).
bool is_client_error(unsigned code) { return code >= 2000 && code < 3000; }

std::string error_text(MYSQL* m) { return std::string(trim_white_space(mysql_error(m))); }

// The outcome of one login: either connection is set, or error says why not and the flags tell
// check_blocking whether another candidate makes sense.
struct Attempt {
    Connection connection;
    std::string error;
    bool server_refused = false;
    bool timed_out = false;
    bool no_tls_offered = false;
};

Attempt connect_once(const plans::DatabaseSource& source, const std::string& password, Candidate candidate,
                     std::chrono::milliseconds limit) {
    Attempt attempt;
    Connection m(mysql_init(nullptr));
    if (!m) {
        attempt.error = "out of memory";
        return attempt;
    }
    // Must be set before the first start call, which needs a handle in non-blocking mode.
    mysql_options(m.get(), MYSQL_OPT_NONBLOCK, nullptr);
    // Forces TCP, because the client library would otherwise take "localhost" to mean the local
    // Unix socket and ignore the port.
    unsigned protocol = MYSQL_PROTOCOL_TCP;
    mysql_options(m.get(), MYSQL_OPT_PROTOCOL, &protocol);
    if (candidate != Candidate::Plain) {
        // Both TLS candidates insist on encryption; only TlsVerified also has the server's
        // certificate checked.
        my_bool enforce = 1, verify = candidate == Candidate::TlsVerified;
        mysql_options(m.get(), MYSQL_OPT_SSL_ENFORCE, &enforce);
        mysql_options(m.get(), MYSQL_OPT_SSL_VERIFY_SERVER_CERT, &verify);
    }
    const std::string host(trim_white_space(source.host));
    const std::string user(trim_white_space(source.user));
    const unsigned port = source.port == 0 ? 3306 : source.port;
    MYSQL* ret = nullptr;
    auto deadline = Clock::now() + limit;
    try {
        int status = mysql_real_connect_start(&ret, m.get(), host.c_str(), user.c_str(),
                                              password.empty() ? nullptr : password.c_str(), nullptr, port, nullptr, 0);
        drive(
            m.get(), status, [&](int ready) { return mysql_real_connect_cont(&ret, m.get(), ready); }, deadline);
    } catch (const TimedOut&) {
        attempt.timed_out = true;
        // Rounds up to whole seconds: 1500 ms gives (1500 + 999) / 1000 = 2.
        attempt.error = "no answer within " + std::to_string((limit.count() + 999) / 1000) + " seconds";
        return attempt;
    }
    if (!ret) {
        unsigned code = mysql_errno(m.get());
        attempt.error = error_text(m.get());
        // A code from the server, such as 1045 for a denied login, lies outside 2000 to 2999 and
        // counts as a refusal; a client code such as 2026 for a TLS error does not.
        attempt.server_refused = !is_client_error(code);
        // Only this: a server without TLS. A TLS handshake that fails is never retried in plain.
        attempt.no_tls_offered =
            !attempt.server_refused && ascii_lower(attempt.error).find("server does not support") != std::string::npos;
        return attempt;
    }
    if (candidate != Candidate::Plain && !mysql_get_ssl_cipher(m.get())) {
        // Connected, but in plain: the server offers no TLS.
        attempt.error = "TLS is required, but the server does not support it";
        attempt.no_tls_offered = true;
        return attempt;
    }
    attempt.connection = std::move(m);
    return attempt;
}

// The rows of a statement; the first column of each.
std::vector<std::string> first_column(MYSQL* m, const char* statement, Clock::time_point deadline) {
    int rc = 0;
    int status = mysql_real_query_start(&rc, m, statement, std::strlen(statement));
    drive(
        m, status, [&](int ready) { return mysql_real_query_cont(&rc, m, ready); }, deadline);
    if (rc != 0) throw AppError::sync("MySQL: " + error_text(m));
    // Fetches the complete result into memory under the deadline, so the row loop below needs no
    // further network waits.
    MYSQL_RES* res = nullptr;
    status = mysql_store_result_start(&res, m);
    drive(
        m, status, [&](int ready) { return mysql_store_result_cont(&res, m, ready); }, deadline);
    // No result and no error number means that the statement simply returns no rows.
    if (!res) {
        if (mysql_errno(m) != 0) throw AppError::sync("MySQL: " + error_text(m));
        return {};
    }
    std::unique_ptr<MYSQL_RES, void (*)(MYSQL_RES*)> owned(res, mysql_free_result);
    std::vector<std::string> out;
    while (MYSQL_ROW row = mysql_fetch_row(res)) {
        // The length is taken from the library, since a value may contain zero bytes; an SQL NULL
        // becomes an empty string.
        unsigned long* lengths = mysql_fetch_lengths(res);
        out.emplace_back(row[0] ? std::string(row[0], lengths[0]) : std::string());
    }
    return out;
}

MysqlServerInfo check_blocking(const plans::DatabaseSource& source, const std::string& password, MysqlLimits limits) {
    // Library initialisation is not thread-safe, and checks may run on several threads at once.
    static std::once_flag library;
    std::call_once(library, [] { mysql_library_init(0, nullptr, nullptr); });
    mysql_thread_init();
    // Declared before the connection, so it is destroyed after it: mysql_close still runs while
    // the thread's client state exists.
    struct ThreadEnd {
        ~ThreadEnd() { mysql_thread_end(); }
    } thread_end;

    Connection connection;
    std::string last_error;
    for (auto candidate : mysql_tls_candidates(source.tls)) {
        auto attempt = connect_once(source, password, candidate, limits.connect);
        if (attempt.connection) {
            connection = std::move(attempt.connection);
            break;
        }
        last_error = attempt.error;
        // A server that is silent or has refused the login would not answer differently to another
        // candidate.
        if (attempt.timed_out || attempt.server_refused) break;
        if (candidate == Candidate::TlsUnverified && !attempt.no_tls_offered) break;
    }
    if (!connection) throw AppError::sync("Connecting to MySQL failed: " + last_error);

    MysqlServerInfo info;
    try {
        // One deadline covers both queries, so a slow version query leaves less time for the list.
        auto deadline = Clock::now() + limits.queries;
        auto version = first_column(connection.get(), "SELECT VERSION()", deadline);
        info.version = mysql_server_name(version.empty() ? std::string() : version.front());
        for (auto& name : first_column(connection.get(), "SHOW DATABASES", deadline))
            if (name != "information_schema" && name != "performance_schema" && name != "mysql" && name != "sys")
                info.databases.push_back(std::move(name));
    } catch (const TimedOut&) {
        throw AppError::sync("MySQL did not answer in time.");
    }
    return info;
}

}  // namespace

std::string mysql_server_name(std::string_view text) {
    // Looks for the word in the whole text, in any letter case, while the version shown stops at
    // the first "-"; without a "-" the whole text is kept.
    const char* name = ascii_lower(text).find("mariadb") != std::string::npos ? "MariaDB" : "MySQL";
    return std::string(name) + " " + std::string(trim_white_space(text.substr(0, text.find('-'))));
}

rt::awaitable<MysqlServerInfo> check_mysql_server(const plans::DatabaseSource& source, std::string password,
                                                  MysqlLimits limits) {
    // The lambda owns copies of the source, password and limits, so the blocking work does not
    // lean on the caller's objects.
    auto work = [source, password = std::move(password), limits] { return check_blocking(source, password, limits); };
    co_return co_await rt::run_blocking(std::move(work));
}

}  // namespace av::sources

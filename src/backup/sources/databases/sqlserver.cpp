/*
 * Logs in to a SQL Server, runs batches with a time limit and an optional cancel signal, and
 * builds the version and database list of a server check. connect_sql_server tries the encryption
 * levels of the TLS setting in turn, with settings from sql_server_config, and turns login
 * failures into one AppError. Each statement goes through run_sql_server_statement, which races
 * the batch against watch_statement on the same connection. run_sql_server_query sits on top for
 * short queries and turns every bad outcome into an AppError, whereas the lower function returns
 * server failures and stops as values.
 */
#include "backup/sources/databases/sqlserver.hpp"

#include "backup/sources/databases/sqlserver_freetds.hpp"
#include "base/error.hpp"
#include "base/text.hpp"
#include "platform/runtime/attempt.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/deferred.hpp>
#include <boost/asio/experimental/parallel_group.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>

namespace av::sources {
namespace asio = boost::asio;
using plans::DatabaseTls;

namespace {

// Returns a view into the caller's text, which must outlive it. The match is case-sensitive and
// repeated prefixes all go: " tcp:db1" gives "db1".
std::string_view without_tcp_prefix(std::string_view host) {
    host = trim_white_space(host);
    while (host.starts_with("tcp:")) host.remove_prefix(4);
    return host;
}

// A client given in the options wins; otherwise one shared client is created on first use and kept
// until the program ends, so the reference stays valid.
SqlServerClient& client_of(const SqlServerOptions& options) {
    if (options.client) return *options.client;
    static const std::shared_ptr<SqlServerClient> standard = freetds_sql_server_client();
    return *standard;
}

std::string whole_seconds(std::chrono::milliseconds limit) { return std::to_string((limit.count() + 999) / 1000); }

// Waits for the limit or the signal, whichever comes first, and interrupts the statement.
rt::awaitable<StatementEnd> watch_statement(SqlServerConnection& connection, std::chrono::milliseconds limit,
                                            std::optional<backup::CancelSignal> cancel) {
    auto executor = co_await asio::this_coro::executor;
    asio::steady_timer timer(executor, limit);
    // The default answer, kept when the timer runs out; only a fired cancel signal replaces it.
    StatementEnd end = StatementEnd::TimedOut;
    if (cancel) {
        auto [order, timer_error, cancel_error] =
            co_await asio::experimental::make_parallel_group(timer.async_wait(asio::deferred),
                                                             asio::co_spawn(executor, cancel->wait(), asio::deferred))
                .async_wait(asio::experimental::wait_for_one(), asio::deferred);
        // order[0] is the operation that finished first, 0 for the timer and 1 for the signal. A
        // timer that ends with an error was cancelled rather than expired, which happens when the
        // enclosing group stops this watcher.
        if (order[0] == 0 && timer_error) co_return StatementEnd::Done;  // the statement ended first
        if (order[0] == 1) {
            if (cancel_error) co_return StatementEnd::Done;
            end = StatementEnd::Cancelled;
        }
    } else {
        auto [error] = co_await timer.async_wait(asio::as_tuple(asio::deferred));
        if (error) co_return StatementEnd::Done;
    }
    // Stopped by the statement's end at the same moment: nothing to interrupt.
    auto state = co_await asio::this_coro::cancellation_state;
    if (state.cancelled() != asio::cancellation_type::none) co_return StatementEnd::Done;
    // Makes the running batch give up. The group in run_sql_server_statement waits for both
    // coroutines, so without this the caller would stay blocked until the statement ended by
    // itself.
    connection.interrupt();
    co_return end;
}

// The batch's rows, or the server's failure as a value.
rt::awaitable<StatementOutcome> rows_or_failure(SqlServerConnection& connection, std::string batch) {
    // Catching the server's failure here keeps it apart from other exceptions, which reach
    // run_sql_server_statement as run_error and are rethrown there.
    auto rows = co_await rt::attempt<SqlServerFailure>(connection.run(std::move(batch)));
    StatementOutcome outcome;
    if (rows)
        outcome.rows = std::move(*rows);
    else
        outcome.failure = rows.failure();
    co_return outcome;
}

}  // namespace

// Splits the typed address into host, instance and port. "db1\SQLEXPRESS" with port 0 or 1433
// gives host "db1", instance "SQLEXPRESS" and port 0; with port 1500 it gives host "db1" and port
// 1500, and the instance is dropped. "db1\" counts as having no instance and gives "db1" with port
// 1433 when none is set.
SqlServerSettings sql_server_config(const plans::DatabaseSource& source, const std::string& password,
                                    SqlEncryption encryption) {
    auto rest = without_tcp_prefix(source.host);
    if (rest.empty()) throw AppError::sync("Enter the address of the SQL Server.");
    if (source.windows_auth)
        throw AppError::sync("Windows sign-in works only when Ambervault runs on Windows. Use a SQL Server login.");
    SqlServerSettings settings;
    const auto slash = rest.find('\\');
    std::string_view instance;
    if (slash != std::string_view::npos) instance = trim_white_space(rest.substr(slash + 1));
    if (!instance.empty()) {
        settings.host = std::string(trim_white_space(rest.substr(0, slash)));
    } else {
        while (rest.ends_with('\\')) rest.remove_suffix(1);
        settings.host = std::string(rest);
    }
    // An explicit port other than 1433 says exactly where to connect, so it beats the instance
    // name. 1433 is the default port and therefore does not count as a deliberate choice next to
    // an instance.
    if (instance.empty() || (source.port != 0 && source.port != 1433)) {
        settings.port = source.port == 0 ? 1433 : source.port;
    } else {
        settings.instance = std::string(instance);
        settings.port = 0;
    }
    settings.encryption = encryption;
    // Require and Verify ask for the same encryption level, so this flag is what tells them apart.
    settings.verify_certificate = source.tls == DatabaseTls::Verify;
    settings.user = std::string(trim_white_space(source.user));
    settings.password = password;
    return settings;
}

// Listed in the order of the attempts; only Prefer may fall back to an unencrypted login.
std::vector<SqlEncryption> sql_server_encryption_levels(DatabaseTls tls) {
    switch (tls) {
    case DatabaseTls::Off: return {SqlEncryption::NotSupported};
    case DatabaseTls::Prefer: return {SqlEncryption::On, SqlEncryption::NotSupported};
    case DatabaseTls::Require:
    case DatabaseTls::Verify: return {SqlEncryption::Required};
    }
    // A value that no case names gets the strict level, not a plain connection.
    return {SqlEncryption::Required};
}

std::string sql_server_error_text(const SqlServerFailure& failure) {
    switch (failure.kind) {
    case SqlServerFailure::Kind::Server:
        // The first error of the server's list is shown; the general text stands in when the list
        // is empty.
        return std::string(trim_white_space(failure.errors.empty() ? failure.text : failure.errors.front().message));
    case SqlServerFailure::Kind::NoTlsOffered:
    case SqlServerFailure::Kind::Tls: return "TLS: " + failure.text;
    default: return failure.text;
    }
}

// Only a server that offers no TLS justifies the next level. A failed handshake or a refused login
// must not lead to a retry without encryption.
bool retry_with_next_encryption(const SqlServerFailure& failure) {
    return failure.kind == SqlServerFailure::Kind::NoTlsOffered;
}

rt::awaitable<std::unique_ptr<SqlServerConnection>> connect_sql_server(const plans::DatabaseSource& source,
                                                                       const std::string& password,
                                                                       const SqlServerOptions& options) {
    const auto levels = sql_server_encryption_levels(source.tls);
    std::string last_error;
    for (std::size_t i = 0; i < levels.size(); ++i) {
        // Rebuilt for each level, as the level is part of the settings. Its AppError for a missing
        // address or Windows sign-in leaves this function as it is, without the "Connecting"
        // prefix.
        auto settings = sql_server_config(source, password, levels[i]);
        auto connection = co_await rt::attempt<SqlServerFailure>(client_of(options).login(settings, options.connect));
        if (connection) co_return std::move(*connection);
        const auto& failure = connection.failure();
        // The limit applies to each login, so stopping here keeps a silent server from costing the
        // same wait again.
        if (failure.kind == SqlServerFailure::Kind::TimedOut) {
            last_error = "no answer within " + whole_seconds(options.connect) + " seconds";
            break;
        }
        last_error = sql_server_error_text(failure);
        if (!retry_with_next_encryption(failure)) break;
    }
    throw AppError::sync("Connecting to SQL Server failed: " + last_error);
}

rt::awaitable<StatementOutcome> run_sql_server_statement(SqlServerConnection& connection, std::string batch,
                                                         std::chrono::milliseconds limit,
                                                         std::optional<backup::CancelSignal> cancel) {
    auto executor = co_await asio::this_coro::executor;
    // The first coroutine to finish makes the group cancel the other, and the group completes only
    // when both have ended. Neither can therefore still be using the connection after this
    // function returns.
    auto [order, run_error, ran, watch_error, end] =
        co_await asio::experimental::make_parallel_group(
            asio::co_spawn(executor, rows_or_failure(connection, std::move(batch)), asio::deferred),
            asio::co_spawn(executor, watch_statement(connection, limit, std::move(cancel)), asio::deferred))
            .async_wait(asio::experimental::wait_for_one(), asio::deferred);
    // The watcher finished first with a time-out or a cancel: whatever the interrupted batch
    // returned is dropped and only the reason is reported.
    if (order[0] == 1 && !watch_error && end != StatementEnd::Done) {
        StatementOutcome stopped;
        stopped.end = end;
        co_return stopped;
    }
    if (run_error) std::rethrow_exception(run_error);
    co_return std::move(ran);
}

rt::awaitable<SqlRows> run_sql_server_query(SqlServerConnection& connection, std::string statement,
                                            const SqlServerOptions& options) {
    auto outcome = co_await run_sql_server_statement(connection, std::move(statement), options.query, std::nullopt);
    // No cancel signal is passed above, so an end other than Done can only be the time limit.
    if (outcome.end != StatementEnd::Done) throw AppError::sync("SQL Server did not answer in time.");
    if (outcome.failure) throw AppError::sync("SQL Server: " + sql_server_error_text(*outcome.failure));
    co_return std::move(outcome.rows);
}

rt::awaitable<void> close_sql_server_connection(SqlServerConnection& connection) {
    // The result is ignored on purpose: a failed close must not spoil answers that have already
    // been read.
    co_await rt::attempt<SqlServerFailure>(connection.close());
}

// Builds the display name from the parts that are present: "16.0.1000.6", "Developer Edition
// (64-bit)" and "16" give "SQL Server 2022 Developer Edition (16.0.1000.6)". A major version
// outside the table just adds no year.
std::string sql_server_version_name(std::string_view product_version, std::string_view edition,
                                    std::string_view major_version) {
    std::string edition_text(edition);
    // The 9 erased below is the length of " (64-bit)" with its leading space.
    for (auto at = edition_text.find(" (64-bit)"); at != std::string::npos; at = edition_text.find(" (64-bit)"))
        edition_text.erase(at, 9);
    const std::string edition_name(trim_white_space(edition_text));
    static constexpr std::pair<std::string_view, std::string_view> kYears[] = {
        {"10", "2008"}, {"11", "2012"}, {"12", "2014"}, {"13", "2016"},
        {"14", "2017"}, {"15", "2019"}, {"16", "2022"}, {"17", "2025"}};
    std::string name = "SQL Server";
    const auto major = trim_white_space(major_version);
    for (const auto& [number, year] : kYears)
        if (major == number) name += " " + std::string(year);
    const auto version = trim_white_space(product_version);
    if (!edition_name.empty()) name += " " + edition_name;
    if (!version.empty()) name += " (" + std::string(version) + ")";
    return name;
}

rt::awaitable<plans::DatabaseCheck> check_sql_server(const plans::DatabaseSource& source, const std::string& password,
                                                     const SqlServerOptions& options) {
    auto connection = co_await connect_sql_server(source, password, options);
    plans::DatabaseCheck check;
    auto version = co_await run_sql_server_query(
        *connection,
        "SELECT CAST(SERVERPROPERTY('ProductVersion') AS nvarchar(128)), CAST(SERVERPROPERTY('Edition') AS "
        "nvarchar(128)), CAST(SERVERPROPERTY('ProductMajorVersion') AS nvarchar(16))",
        options);
    if (version.empty()) {
        check.version = "SQL Server";
    } else {
        auto& row = version.front();
        // Guarantees the three columns read next; a missing one becomes empty and is left out of
        // the name.
        row.resize(3);
        check.version = sql_server_version_name(row[0], row[1], row[2]);
    }
    // Ids 1 to 4 are the system databases master, tempdb, model and msdb, and state 0 means
    // online, so offline or restoring databases are not listed.
    auto names = co_await run_sql_server_query(
        *connection, "SELECT name FROM sys.databases WHERE database_id > 4 AND state = 0 ORDER BY name", options);
    for (auto& row : names)
        if (!row.empty() && !row.front().empty()) check.databases.push_back(std::move(row.front()));
    // Reached only when both queries succeeded; after an exception the unique_ptr alone releases
    // the connection.
    co_await close_sql_server_connection(*connection);
    co_return check;
}

}  // namespace av::sources

// SQL Server over its own protocol (TDS): the connection settings of a database source, the connect
// with its fallback over encryption levels, statements under a time limit, and the server check.
// The client itself sits behind `SqlServerClient`, so the steps above it run against a scripted
// one in tests; the real one is FreeTDS (sqlserver_freetds.hpp).
#pragma once
#include "backup/engines/cancel.hpp"
#include "backup/plans/records.hpp"
#include "platform/runtime/runtime.hpp"

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace av::sources {

// The ENCRYPTION value a connection attempt offers in its pre-login.
enum class SqlEncryption : std::uint8_t { On = 1, NotSupported = 2, Required = 3 };

struct SqlServerSettings {
    std::string host;
    std::string instance;  // empty: none
    // 0 with an instance: the SQL Server Browser of the host names the instance's port.
    std::uint16_t port = 1433;
    std::string database = "master";
    std::string application = "Ambervault";
    SqlEncryption encryption = SqlEncryption::NotSupported;
    bool verify_certificate = false;
    std::string user;
    std::string password;
};

struct SqlServerError {
    std::int32_t number = 0;
    std::string message;
};

// A failure of the client. `errors` holds the server's error tokens, first first.
struct SqlServerFailure : std::runtime_error {
    enum class Kind {
        Server,        // the server answered with an error
        NoTlsOffered,  // encryption was asked for and the server's pre-login answer offers none
        Tls,           // the TLS handshake or the encrypted stream failed
        Io,            // the network: refused, reset, closed, name not found
        TimedOut,      // no answer within the time given
        Interrupted,   // `SqlServerConnection::interrupt`
        Other,
    };
    SqlServerFailure(Kind k, std::string message, std::vector<SqlServerError> server_errors = {})
        : std::runtime_error(message), kind(k), text(std::move(message)), errors(std::move(server_errors)) {}
    Kind kind;
    std::string text;
    std::vector<SqlServerError> errors;
};

using SqlRows = std::vector<std::vector<std::string>>;

// One open connection; used by one task at a time.
class SqlServerConnection {
public:
    virtual ~SqlServerConnection() = default;
    // Sends a SQL batch and reads its whole answer: the rows of its first result, every column as
    // text (NULL as ""). Throws SqlServerFailure.
    virtual rt::awaitable<SqlRows> run(std::string batch) = 0;
    // Called from another task while `run` waits: stops the batch; `run` then ends soon.
    virtual void interrupt() = 0;
    // Flushes what is pending and shuts the stream down. Throws SqlServerFailure.
    virtual rt::awaitable<void> close() = 0;
};

class SqlServerClient {
public:
    virtual ~SqlServerClient() = default;
    // TCP (on the Browser's port for an instance), pre-login, TLS as agreed, login; within `limit`
    // (a SqlServerFailure of kind TimedOut after it).
    virtual rt::awaitable<std::unique_ptr<SqlServerConnection>> login(SqlServerSettings settings,
                                                                      std::chrono::milliseconds limit) = 0;
};

struct SqlServerOptions {
    std::chrono::milliseconds connect{30'000};  // each attempt
    std::chrono::milliseconds query{60'000};
    std::chrono::milliseconds backup{std::chrono::hours(12)};  // each BACKUP statement
    // None: the FreeTDS client with the standard SQL Server Browser port.
    std::shared_ptr<SqlServerClient> client;
};

// AppError (Sync) "Enter the address of the SQL Server." or the Windows sign-in text.
SqlServerSettings sql_server_config(const plans::DatabaseSource& source, const std::string& password,
                                    SqlEncryption encryption);
// The levels `connect_sql_server` tries, in order.
std::vector<SqlEncryption> sql_server_encryption_levels(plans::DatabaseTls tls);

// Tries the source's encryption levels in turn. AppError (Sync) "Connecting to SQL Server failed: ...".
rt::awaitable<std::unique_ptr<SqlServerConnection>> connect_sql_server(const plans::DatabaseSource& source,
                                                                       const std::string& password,
                                                                       const SqlServerOptions& options);
// AppError (Sync) "SQL Server did not answer in time." or "SQL Server: ...".
rt::awaitable<SqlRows> run_sql_server_query(SqlServerConnection& connection, std::string statement,
                                            const SqlServerOptions& options);
// A failure while closing is ignored.
rt::awaitable<void> close_sql_server_connection(SqlServerConnection& connection);

std::string sql_server_error_text(const SqlServerFailure& failure);
// Only a server that offers no encryption is tried again without it: a TLS handshake that fails
// may be someone in between, and must not turn into a plain connection.
bool retry_with_next_encryption(const SqlServerFailure& failure);

// "SQL Server 2019 Developer Edition (15.0.4153.1)".
std::string sql_server_version_name(std::string_view product_version, std::string_view edition,
                                    std::string_view major_version);

// The version, the online user databases; tool empty.
rt::awaitable<plans::DatabaseCheck> check_sql_server(const plans::DatabaseSource& source, const std::string& password,
                                                     const SqlServerOptions& options);

// How a statement raced against its time limit and the run's cancel signal ended.
enum class StatementEnd { Done, TimedOut, Cancelled };
struct StatementOutcome {
    StatementEnd end = StatementEnd::Done;
    SqlRows rows;
    std::optional<SqlServerFailure> failure;  // Done only
};
// Runs `batch`; when the limit passes or the signal fires first, the batch is interrupted.
rt::awaitable<StatementOutcome> run_sql_server_statement(SqlServerConnection& connection, std::string batch,
                                                         std::chrono::milliseconds limit,
                                                         std::optional<backup::CancelSignal> cancel);

}  // namespace av::sources

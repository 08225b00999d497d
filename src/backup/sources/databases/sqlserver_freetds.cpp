/*
 * Implements the SQL Server client on FreeTDS through the ODBC API. A login finds the port, from
 * the settings or by asking the SQL Server Browser over UDP, builds a connection string and
 * connects on a blocking worker. If an encrypted login fails after the server was reached, a small
 * pre-login exchange of its own finds out whether the server offers encryption at all. The
 * connection that results runs batches on workers too, and a mutex lets another task interrupt
 * them. ODBC diagnostics are turned into SqlServerFailure in one place, and their order of
 * precedence decides the kind callers see.
 */
#include "backup/sources/databases/sqlserver_freetds.hpp"

#include "base/text.hpp"
#include "platform/http/tls.hpp"
#include "platform/runtime/attempt.hpp"
#include "platform/runtime/time_limit.hpp"

#include <boost/asio/buffer.hpp>
#include <boost/asio/cancellation_state.hpp>
#include <boost/asio/connect.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/udp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include <sql.h>
#include <sqlext.h>
#include <sys/mman.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstdlib>
#include <map>
#include <mutex>
#include <optional>

namespace av::sources {
namespace asio = boost::asio;
using Clock = std::chrono::steady_clock;
using Kind = SqlServerFailure::Kind;

namespace {

// FreeTDS's client errors are numbered from 20000; the server's below.
constexpr SQLINTEGER kClientErrors = 20000;
// Marks a server that was not reached; login_blocking gives such failures their own text.
constexpr SQLINTEGER kCannotConnect = 20009;
// A generic follow-up to other errors, so failure_of passes over it while looking for the telling
// one.
constexpr SQLINTEGER kConnectionFailed = 20002;

// One ODBC diagnostic record: the five-character SQLSTATE, the error number of the server or of
// FreeTDS, and the message without its bracketed prefixes.
struct Diagnostic {
    std::string state;
    SQLINTEGER native = 0;
    std::string message;
};

// "[FreeTDS][SQL Server]Login failed" -> "Login failed".
std::string without_vendor_prefix(std::string text) {
    // Removes one bracketed group per turn. A bracket that is never closed ends the loop, so the
    // rest of such a message is kept as it is.
    while (text.starts_with('[')) {
        auto end = text.find(']');
        if (end == std::string::npos) break;
        text.erase(0, end + 1);
    }
    return std::string(trim_white_space(text));
}

// Collects the records ODBC keeps on a handle, numbered from 1, until there are no more. They
// belong to the handle, so this must run before the handle is freed or used for another call.
std::vector<Diagnostic> diagnostics(SQLSMALLINT type, SQLHANDLE handle) {
    std::vector<Diagnostic> out;
    for (SQLSMALLINT i = 1;; ++i) {
        SQLCHAR state[6] = {};
        SQLINTEGER native = 0;
        std::array<SQLCHAR, 2048> message{};
        SQLSMALLINT length = 0;
        auto rc = SQLGetDiagRec(type, handle, i, state, &native, message.data(),
                                static_cast<SQLSMALLINT>(message.size()), &length);
        if (!SQL_SUCCEEDED(rc)) break;
        out.push_back({reinterpret_cast<const char*>(state), native,
                       without_vendor_prefix(reinterpret_cast<const char*>(message.data()))});
    }
    return out;
}

bool has_state(const std::vector<Diagnostic>& list, std::string_view state) {
    for (const auto& d : list)
        if (d.state == state) return true;
    return false;
}

bool has_native(const std::vector<Diagnostic>& list, SQLINTEGER native) {
    for (const auto& d : list)
        if (d.native == native) return true;
    return false;
}

// Sorts a failed call into a kind, with the first match deciding: a timeout, then a cancelled
// statement, then errors of the server, and last the client's own errors as Io. Timeout and cancel
// go first because they explain whatever else is in the list. An empty list still gives an Io
// failure with a general text.
SqlServerFailure failure_of(const std::vector<Diagnostic>& list) {
    if (has_state(list, "HYT00") || has_state(list, "HYT01")) return {Kind::TimedOut, "no answer in time"};
    if (has_state(list, "HY008")) return {Kind::Interrupted, "the statement was stopped"};
    // Keeps only real server errors: numbers from 1 to 19999 whose state does not begin with 01,
    // the SQLSTATE class of warnings. A notice about a changed database context is thus not
    // reported as the cause.
    std::vector<SqlServerError> server;
    for (const auto& d : list)
        if (d.native > 0 && d.native < kClientErrors && !d.state.starts_with("01"))
            server.push_back({d.native, d.message});
    if (!server.empty()) {
        auto text = server.front().message;
        return {Kind::Server, std::move(text), std::move(server)};
    }
    // The most telling of the client's own lines: not the generic ones.
    const Diagnostic* best = nullptr;
    // First choice is a numbered FreeTDS error other than the generic one. Failing that, the first
    // line that is not the driver's general connect message is taken, and then simply the first
    // line.
    for (const auto& d : list) {
        if (d.native >= kClientErrors && d.native != kConnectionFailed) {
            best = &d;
            break;
        }
    }
    if (!best)
        for (const auto& d : list)
            if (d.message.find("Unable to connect to data source") == std::string::npos) {
                best = &d;
                break;
            }
    if (!best && !list.empty()) best = &list.front();
    return {Kind::Io, best ? best->message : std::string("the connection failed")};
}

SQLHENV odbc_environment() {
    // One environment serves all connections and lives until the process ends; the static makes
    // its creation happen once even when several workers log in together. The ODBC version has to
    // be set before a connection handle can be allocated from it.
    static SQLHENV env = [] {
        SQLHENV handle = SQL_NULL_HENV;
        SQLAllocHandle(SQL_HANDLE_ENV, SQL_NULL_HANDLE, &handle);
        SQLSetEnvAttr(handle, SQL_ATTR_ODBC_VERSION, reinterpret_cast<SQLPOINTER>(SQL_OV_ODBC3), 0);
        return handle;
    }();
    return env;
}

const char* encryption_word(SqlEncryption level) {
    // FreeTDS's "require" offers ENCRYPT_ON and insists on it; it has no way to send ENCRYPT_REQ.
    return level == SqlEncryption::NotSupported ? "off" : "require";
}

// FreeTDS takes a certificate check only from its configuration file, for a server named there.
// The program keeps that file to itself, in memory, so neither /etc/freetds nor ~/.freetds.conf
// changes what a connection sends; a verified connection gets a section of its own in it.
class FreetdsConfig {
public:
    FreetdsConfig() {
        // The file exists only in memory, and the path under /proc/self/fd gives it a name that
        // can be opened. The descriptor stays open, because the path is valid only as long as it
        // is.
        fd_ = ::memfd_create("freetds.conf", MFD_CLOEXEC);
        if (fd_ < 0) return;
        append("[global]\n");
        // Before main, while no other thread can read the environment.
        ::setenv("FREETDSCONF", ("/proc/self/fd/" + std::to_string(fd_)).c_str(), 1);
    }

    // The name of the section for these settings and port; nothing when the file is missing.
    std::optional<std::string> verified_server(const SqlServerSettings& s, std::uint16_t port) {
        if (fd_ < 0) return std::nullopt;
        const auto roots = tls::default_trust_sources().system_file.string();
        // Everything that goes into a section is part of the key, so equal settings share one
        // section and the file does not grow with each connection. Line breaks keep the parts
        // apart; the caller has already refused a host or instance that contains one.
        const std::string key = s.host + '\n' + std::to_string(port) + '\n' + s.instance + '\n' + roots;
        // Covers the lookup, the numbering and the write together: two logins at once would
        // otherwise take the same number or mix their text in the file.
        std::lock_guard lock(mutex_);
        if (auto found = sections_.find(key); found != sections_.end()) return found->second;
        const std::string name = "ambervault-verified-" + std::to_string(sections_.size() + 1);
        std::string section = "[" + name + "]\n\thost = " + s.host + "\n\tport = " + std::to_string(port) + "\n";
        if (!s.instance.empty()) section += "\tinstance = " + s.instance + "\n";
        section += "\tencryption = require\n\tca file = " + roots + "\n\tcheck certificate hostname = yes\n";
        if (!append(section)) return std::nullopt;
        // Recorded only after the section was written whole; on a failed write the caller gets no
        // name and the login stops.
        sections_.emplace(key, name);
        return name;
    }

private:
    bool append(const std::string& text) {
        std::size_t done = 0;
        // A write may take only part of the text or be broken off by a signal, so it goes on from
        // the bytes already written. Any other error, or no progress, counts as failure.
        while (done < text.size()) {
            auto n = ::write(fd_, text.data() + done, text.size() - done);
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) return false;
            done += static_cast<std::size_t>(n);
        }
        return true;
    }

    int fd_ = -1;
    std::mutex mutex_;
    std::map<std::string, std::string> sections_;
};

// Built on first use, so the file is ready whichever initialiser asks for it first.
FreetdsConfig& freetds_config() {
    static FreetdsConfig config;
    return config;
}
// Forces that first use during static initialisation, which sets the environment variable before
// main. The value of the constant itself does not matter.
[[maybe_unused]] const bool config_before_main = (freetds_config(), true);

// The other values (a host, an instance, fixed names): one that cannot be passed goes empty, so
// the login fails instead of going elsewhere.
std::string braced(std::string_view value) { return odbc_value(value).value_or("{}"); }

// A value of the configuration file holds one line of plain text.
bool plain_config_value(std::string_view value) {
    // A control character could end the line and start another setting, # and ; can begin a
    // comment, and brackets mark sections. Any of them in a host or instance would change what the
    // file says.
    for (unsigned char c : value)
        if (c < 0x20 || c == 0x7f || c == '#' || c == ';' || c == '[' || c == ']') return false;
    return true;
}

// Builds the text for SQLDriverConnect and throws a failure of kind Other when a value cannot be
// expressed. With a certificate check it names a section of the configuration file (SERVERNAME),
// where host, port and trust roots are found; otherwise it gives the address directly (SERVER and
// PORT).
std::string connection_string(const SqlServerSettings& s, std::uint16_t port) {
    std::string text = "DRIVER=" + braced(AV_TDSODBC_DRIVER);
    if (s.verify_certificate) {
        if (!plain_config_value(s.host) || !plain_config_value(s.instance))
            throw SqlServerFailure(Kind::Other, "the address " + s.host + " cannot be used with a certificate check");
        auto server = freetds_config().verified_server(s, port);
        if (!server) throw SqlServerFailure(Kind::Other, "the certificate check cannot be set up on this computer");
        text += ";SERVERNAME=" + braced(*server);
    } else {
        const std::string server = s.instance.empty() ? s.host : s.host + "\\" + s.instance;
        text += ";SERVER=" + braced(server) + ";PORT=" + std::to_string(port);
    }
    // Checked apart from the other values, so that the user reads what is wrong with the sign-in
    // data and does not get a login refused for an empty password.
    auto user = odbc_value(s.user), password = odbc_value(s.password);
    if (!user || !password)
        throw SqlServerFailure(Kind::Other,
                               "the SQL Server client cannot pass a user name or password that holds both "
                               "\"}\" and \";\"");
    return text + ";DATABASE=" + braced(s.database) + ";APP=" + braced(s.application) + ";UID=" + *user +
           ";PWD=" + *password + ";Encryption=" + encryption_word(s.encryption) +
           ";TDS_Version=7.4;ClientCharset=UTF-8";
}

// Owns one connected handle. The mutex guards the handle, the running statement and the
// interrupted flag, since interrupt() comes from another task while execute() sits on a worker.
// The flag is never cleared: after an interrupt, each later batch on this connection ends with
// Interrupted.
class FreetdsConnection final : public SqlServerConnection {
public:
    explicit FreetdsConnection(SQLHDBC dbc) : dbc_(dbc) {}
    ~FreetdsConnection() override { release(); }

    rt::awaitable<SqlRows> run(std::string batch) override {
        // The batch stops through interrupt(): a cancelled wait would leave the worker running.
        co_await asio::this_coro::reset_cancellation_state(asio::disable_cancellation());
        // The worker uses this object through the captured pointer, so the connection must outlive
        // the wait. The batch text is moved into the closure and stays there while it is executed.
        auto work = [this, batch = std::move(batch)] { return execute(batch); };
        co_return co_await rt::run_blocking(std::move(work));
    }

    void interrupt() override {
        // Held during SQLCancel as well, so the statement cannot be freed between the test and the
        // call. With no statement running, the flag alone makes the next execute() stop before it
        // sends anything.
        std::lock_guard lock(mutex_);
        interrupted_ = true;
        if (running_ != SQL_NULL_HSTMT) SQLCancel(running_);
    }

    rt::awaitable<void> close() override {
        // Disconnecting can wait on the network, so it runs on a worker.
        co_await rt::run_blocking([this] { release(); });
    }

private:
    void release() {
        std::lock_guard lock(mutex_);
        // Makes a second call harmless: the destructor runs this again after close(). The handle
        // must be disconnected before it can be freed.
        if (dbc_ == SQL_NULL_HDBC) return;
        SQLDisconnect(dbc_);
        SQLFreeHandle(SQL_HANDLE_DBC, dbc_);
        dbc_ = SQL_NULL_HDBC;
    }

    // Runs on a blocking worker from allocating the statement to reading its last result. Only the
    // first result that has columns is kept, and an error at any point discards the rows read so
    // far.
    SqlRows execute(const std::string& batch) {
        SQLHSTMT stmt = SQL_NULL_HSTMT;
        {
            // The lock ends before the batch is sent; held any longer, it would make interrupt()
            // wait for the very batch it is meant to stop.
            std::lock_guard lock(mutex_);
            if (dbc_ == SQL_NULL_HDBC) throw SqlServerFailure(Kind::Other, "the connection is closed");
            if (interrupted_) throw SqlServerFailure(Kind::Interrupted, "the statement was stopped");
            if (!SQL_SUCCEEDED(SQLAllocHandle(SQL_HANDLE_STMT, dbc_, &stmt)))
                throw failure_of(diagnostics(SQL_HANDLE_DBC, dbc_));
            running_ = stmt;
        }
        // Clears and frees the statement on every way out, including a throw. Both happen under
        // the lock, so interrupt() never gets hold of a freed handle.
        struct Done {
            FreetdsConnection& self;
            SQLHSTMT stmt;
            ~Done() {
                std::lock_guard lock(self.mutex_);
                self.running_ = SQL_NULL_HSTMT;
                SQLFreeHandle(SQL_HANDLE_STMT, stmt);
            }
        } done{*this, stmt};

        SqlRows rows;
        bool first_result = true;
        // The diagnostics are read while the exception is being built, before unwinding frees the
        // statement they belong to.
        auto fail = [&] { throw failure_of(diagnostics(SQL_HANDLE_STMT, stmt)); };
        SQLRETURN rc = SQLExecDirect(stmt, reinterpret_cast<SQLCHAR*>(const_cast<char*>(batch.c_str())), SQL_NTS);
        for (;;) {
            if (rc == SQL_ERROR || rc == SQL_INVALID_HANDLE) fail();
            SQLSMALLINT columns = 0;
            // SQL_NO_DATA here means a statement that changed no rows. It has no columns to ask
            // for, so the loop goes straight on to the next result.
            if (rc != SQL_NO_DATA) SQLNumResultCols(stmt, &columns);
            // Results without columns, such as row counts, do not use up the flag, so a SELECT
            // that follows them still delivers its rows.
            if (columns > 0 && first_result) {
                first_result = false;
                while ((rc = SQLFetch(stmt)) != SQL_NO_DATA) {
                    if (!SQL_SUCCEEDED(rc)) fail();
                    auto& row = rows.emplace_back();
                    for (SQLUSMALLINT c = 1; c <= static_cast<SQLUSMALLINT>(columns); ++c)
                        row.push_back(column_text(stmt, c));
                }
            }
            // Every later result and message is read too: an error can come after the first.
            rc = SQLMoreResults(stmt);
            if (rc == SQL_NO_DATA) break;
        }
        return rows;
    }

    // Reads one value piece by piece until the driver reports it complete. NULL and an empty
    // string both come back as "".
    static std::string column_text(SQLHSTMT stmt, SQLUSMALLINT column) {
        std::string text;
        std::array<char, 4096> buffer{};
        for (;;) {
            SQLLEN indicator = 0;
            auto rc =
                SQLGetData(stmt, column, SQL_C_CHAR, buffer.data(), static_cast<SQLLEN>(buffer.size()), &indicator);
            if (rc == SQL_NO_DATA) break;
            if (!SQL_SUCCEEDED(rc)) throw failure_of(diagnostics(SQL_HANDLE_STMT, stmt));
            if (indicator == SQL_NULL_DATA) break;
            // A piece that does not fit fills the buffer except for its closing zero byte. A value
            // of 5000 bytes arrives as 4095 bytes with an indicator of 5000, then as 905 bytes
            // with an indicator of 905.
            const auto got = (indicator == SQL_NO_TOTAL || indicator >= static_cast<SQLLEN>(buffer.size()))
                                 ? buffer.size() - 1
                                 : static_cast<std::size_t>(indicator);
            text.append(buffer.data(), got);
            if (rc == SQL_SUCCESS) break;
        }
        return text;
    }

    std::mutex mutex_;
    SQLHDBC dbc_;
    SQLHSTMT running_ = SQL_NULL_HSTMT;
    bool interrupted_ = false;
};

// Makes one login attempt and blocks for as long as it takes, so it belongs on a worker. On
// success the new connection object takes over the handle; on failure the handle is freed here
// before the throw.
std::unique_ptr<SqlServerConnection> login_blocking(const SqlServerSettings& settings, std::uint16_t port,
                                                    std::chrono::milliseconds limit) {
    auto text = connection_string(settings, port);
    SQLHDBC dbc = SQL_NULL_HDBC;
    if (!SQL_SUCCEEDED(SQLAllocHandle(SQL_HANDLE_DBC, odbc_environment(), &dbc)))
        throw SqlServerFailure(Kind::Other, "the SQL Server client cannot start (unixODBC)");
    // ODBC counts the login timeout in whole seconds and takes 0 as no limit at all. So 1500 ms
    // becomes 2, and anything shorter than a second becomes 1.
    const auto seconds = std::max<long long>(1, (limit.count() + 999) / 1000);
    SQLSetConnectAttr(dbc, SQL_ATTR_LOGIN_TIMEOUT, reinterpret_cast<SQLPOINTER>(static_cast<SQLULEN>(seconds)), 0);
    SQLSMALLINT out_length = 0;
    auto rc = SQLDriverConnect(dbc, nullptr, reinterpret_cast<SQLCHAR*>(text.data()), SQL_NTS, nullptr, 0, &out_length,
                               SQL_DRIVER_NOPROMPT);
    // The text contains the password; it is overwritten once the driver call is done, ahead of
    // both the success and the failure path.
    std::fill(text.begin(), text.end(), '\0');
    if (!SQL_SUCCEEDED(rc)) {
        // Read first, because freeing the handle discards its diagnostics.
        auto list = diagnostics(SQL_HANDLE_DBC, dbc);
        SQLFreeHandle(SQL_HANDLE_DBC, dbc);
        auto failure = failure_of(list);
        // The TCP connection itself failed: no TLS was tried.
        if (failure.kind == Kind::Io && has_native(list, kCannotConnect))
            failure.text = "cannot reach the server: " + failure.text;
        // The start of the text matters to login(): "cannot reach" tells it that no TLS was tried,
        // so it does not ask about encryption. Change both places together.
        throw failure;
    }
    return std::make_unique<FreetdsConnection>(dbc);
}

// Takes the first address the resolver returns and does not try the others. A name that cannot be
// resolved is thrown as a system_error by the resolver itself.
template <typename Protocol>
rt::awaitable<typename Protocol::endpoint> resolve(const std::string& host, std::uint16_t port) {
    typename Protocol::resolver resolver(co_await asio::this_coro::executor);
    auto results = co_await resolver.async_resolve(host, std::to_string(port), asio::use_awaitable);
    if (results.empty()) throw SqlServerFailure(Kind::Io, "no address for " + host);
    co_return results.begin()->endpoint();
}

// One request to the SQL Server Browser, sent again every second until an answer or the limit.
rt::awaitable<std::uint16_t> ask_browser(const SqlServerSettings& settings, std::uint16_t browser_port,
                                         Clock::time_point deadline) {
    auto endpoint = co_await resolve<asio::ip::udp>(settings.host, browser_port);
    asio::ip::udp::socket socket(co_await asio::this_coro::executor, endpoint.protocol());
    // The request is the byte 0x04, the instance name and a zero byte; the name SQLEXPRESS makes
    // 12 bytes.
    std::string request = "\x04" + settings.instance;
    request.push_back('\0');
    std::array<char, 4096> answer{};
    while (Clock::now() < deadline) {
        co_await socket.async_send_to(asio::buffer(request), endpoint, asio::use_awaitable);
        // UDP may lose the request or the answer, so each wait is at most a second before the next
        // send, and the last one is cut to what remains before the deadline.
        auto wait = std::min<Clock::duration>(std::chrono::seconds(1), deadline - Clock::now());
        asio::ip::udp::endpoint from;
        auto got = co_await within_time_limit(
            wait, socket.async_receive_from(asio::buffer(answer), from, asio::use_awaitable));
        // An answer starts with 0x05 and a two-byte length, so its text begins at byte 3. Silence,
        // or a datagram that is too short or of another type, leads to another request.
        if (!got || *got < 3 || answer[0] != 0x05) continue;
        co_return browser_answer_port(std::string_view(answer.data() + 3, *got - 3));
    }
    throw SqlServerFailure(Kind::Io, "the SQL Server Browser of " + settings.host +
                                         " did not answer for the instance " + settings.instance);
}

// Builds the first packet of a TDS connection: an eight-byte header, a table of five-byte entries,
// then the values. Offsets in the table count from the start of the payload, not of the packet.
// Numbers are big-endian.
std::string prelogin_packet(const SqlServerSettings& settings) {
    const std::string instance = (settings.instance.empty() ? std::string("MSSQLServer") : settings.instance) + '\0';
    // VERSION, ENCRYPTION, INSTOPT, then the terminator and their values.
    const std::size_t head = 3 * 5 + 1;
    std::string payload;
    auto option = [&](char token, std::size_t offset, std::size_t length) {
        payload += token;
        payload += static_cast<char>(offset >> 8);
        payload += static_cast<char>(offset & 0xff);
        payload += static_cast<char>(length >> 8);
        payload += static_cast<char>(length & 0xff);
    };
    // The table takes 16 bytes, so the version is at 16, the encryption byte at 22 and the
    // instance name at 23. With the default name, 12 bytes with its zero, the payload is 35 bytes
    // and the packet 43.
    option(0, head, 6);
    option(1, head + 6, 1);
    option(2, head + 7, instance.size());
    payload += '\xff';
    // The explicit length is needed because the literal contains zero bytes, which would otherwise
    // end it after the first byte.
    payload.append("\x10\x00\x00\x00\x00\x00", 6);
    payload += static_cast<char>(SqlEncryption::On);
    payload += instance;
    const std::size_t total = payload.size() + 8;
    std::string packet{0x12, 0x01, static_cast<char>(total >> 8), static_cast<char>(total & 0xff), 0, 0, 1, 0};
    return packet + payload;
}

// The ENCRYPTION value of the server's pre-login answer to a client that asks for encryption.
rt::awaitable<std::optional<std::uint8_t>> server_encryption(SqlServerSettings settings, std::uint16_t port) {
    auto endpoint = co_await resolve<asio::ip::tcp>(settings.host, port);
    asio::ip::tcp::socket socket(co_await asio::this_coro::executor);
    co_await socket.async_connect(endpoint, asio::use_awaitable);
    co_await asio::async_write(socket, asio::buffer(prelogin_packet(settings)), asio::use_awaitable);
    std::array<unsigned char, 8> header{};
    co_await asio::async_read(socket, asio::buffer(header), asio::use_awaitable);
    // The length includes the eight header bytes. Refusing anything smaller below keeps the
    // subtraction from wrapping round to a huge payload size.
    const std::size_t length = (std::size_t(header[2]) << 8) | header[3];
    if (header[0] != 0x04 || length < 8) co_return std::nullopt;
    std::string payload(length - 8, '\0');
    co_await asio::async_read(socket, asio::buffer(payload), asio::use_awaitable);
    // Walks the entries up to the 0xff terminator or the last complete one, looking for token 1,
    // the encryption option. Its offset comes from the server, so it is checked against the
    // payload before it is used.
    for (std::size_t at = 0; at + 5 <= payload.size() && payload[at] != '\xff'; at += 5) {
        if (payload[at] != 1) continue;
        const std::size_t offset = (std::size_t(std::uint8_t(payload[at + 1])) << 8) | std::uint8_t(payload[at + 2]);
        if (offset < payload.size()) co_return static_cast<std::uint8_t>(payload[offset]);
    }
    co_return std::nullopt;
}

class FreetdsClient final : public SqlServerClient {
public:
    explicit FreetdsClient(FreetdsOptions options) : options_(options) {}

    rt::awaitable<std::unique_ptr<SqlServerConnection>> login(SqlServerSettings settings,
                                                              std::chrono::milliseconds limit) override {
        // One deadline covers both the question to the Browser and the login, so time spent on the
        // first is taken from the second.
        const auto deadline = Clock::now() + limit;
        std::uint16_t port = settings.port;
        if (!settings.instance.empty() && port == 0) {
            const auto browser_deadline = std::min(deadline, Clock::now() + options_.browser_limit);
            auto asked = co_await rt::attempt<boost::system::system_error>(
                ask_browser(settings, options_.browser_port, browser_deadline));
            if (!asked)
                throw SqlServerFailure(Kind::Io, "the SQL Server Browser of " + settings.host +
                                                     " cannot be asked: " + asked.failure().code().message());
            // 0 is what browser_answer_port gives for an answer without a usable TCP port, hence
            // the separate message.
            port = *asked;
            if (port == 0)
                throw SqlServerFailure(Kind::Io, "the instance " + settings.instance + " of " + settings.host +
                                                     " takes no TCP connections");
        }
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
        if (left.count() <= 0) throw SqlServerFailure(Kind::TimedOut, "no answer in time");
        // Everything is captured by value, so the worker does not depend on this coroutine's
        // variables.
        auto work = [settings, port, left] { return login_blocking(settings, port, left); };
        auto attempt = co_await rt::attempt<SqlServerFailure>(rt::run_blocking(std::move(work)));
        if (attempt) co_return std::move(*attempt);
        auto failure = attempt.failure();
        // Only an unclear network failure of an encrypted login is looked into. Server errors such
        // as a wrong password, timeouts and an unreachable host already say what happened and are
        // passed on as they are.
        if (settings.encryption != SqlEncryption::NotSupported && failure.kind == Kind::Io &&
            !failure.text.starts_with("cannot reach")) {
            // Was it the server that offers no encryption, or the TLS handshake that failed?
            auto answer = co_await rt::attempt<std::exception>(
                within_time_limit(std::chrono::seconds(5), server_encryption(settings, port)));
            bool plain_only = false;
            // The three steps are: the exchange did not throw, it ended in time, and the answer
            // contained the option. If one is missing the failure counts as Tls, so NoTlsOffered
            // is reported only when the server itself sent the value 2.
            if (answer && *answer && **answer)
                plain_only = ***answer == static_cast<std::uint8_t>(SqlEncryption::NotSupported);
            failure = plain_only ? SqlServerFailure(Kind::NoTlsOffered, "the server does not offer encryption")
                                 : SqlServerFailure(Kind::Tls,
                                                    "the secure connection could not be set up (" + failure.text + ")");
        }
        throw failure;
    }

private:
    FreetdsOptions options_;
};

}  // namespace

// Quotes a value for a connection string, or returns nothing when neither form can hold it.
// Without a } it goes in braces, where ; is harmless: a;b gives {a;b}. A } would end the braces,
// so a}b is passed bare. That form in turn cannot hold a ;, a leading { or outer white space, so
// a};b gives nothing.
std::optional<std::string> odbc_value(std::string_view value) {
    if (value.find('}') == std::string_view::npos) return "{" + std::string(value) + "}";
    if (value.find(';') != std::string_view::npos || value.starts_with('{') || value != trim_white_space(value))
        return std::nullopt;
    return std::string(value);
}

// Finds the TCP port in the Browser's text, or returns 0 when there is none or it is not a valid
// number. From "InstanceName;SQL1;tcp;50123;;" the fields are InstanceName, SQL1, tcp, 50123 and
// an empty one, and the pair at index 2 gives 50123.
std::uint16_t browser_answer_port(std::string_view answer) {
    // Pairs of name;value; the TCP port follows "tcp".
    std::vector<std::string_view> fields;
    while (!answer.empty()) {
        auto semi = answer.find(';');
        fields.push_back(answer.substr(0, semi));
        if (semi == std::string_view::npos) break;
        answer.remove_prefix(semi + 1);
    }
    // Steps by pairs, so an instance that is itself called tcp is read as a value and not taken
    // for the name of the port field.
    for (std::size_t i = 0; i + 1 < fields.size(); i += 2) {
        if (ascii_lower(fields[i]) != "tcp") continue;
        unsigned port = 0;
        for (char c : fields[i + 1]) {
            // The range is tested before each further digit, which keeps a long run of digits from
            // overflowing. 700001 stops at its sixth digit; 70000 has no further digit and is
            // caught by the check after the loop.
            if (c < '0' || c > '9' || port > 65535) return 0;
            port = port * 10 + unsigned(c - '0');
        }
        return port <= 65535 ? static_cast<std::uint16_t>(port) : 0;
    }
    return 0;
}

std::shared_ptr<SqlServerClient> freetds_sql_server_client(FreetdsOptions options) {
    return std::make_shared<FreetdsClient>(options);
}

}  // namespace av::sources

/*
 * Turns a database source and its password into the arguments, environment pairs and option file
 * that a command line tool is started with. tool_connection first asks, for MySQL sources only,
 * whether the tool is MariaDB's, then lets tool_connection_for build the result in a blocking
 * call, since that may write a file. The password goes only into the file, quoted by the rules of
 * that file's format, while arguments or environment carry the path. The returned value holds the
 * file, so a caller keeps it until the tool has ended.
 */
#include "backup/sources/databases/connections.hpp"

#include "backup/sources/databases/tools.hpp"
#include "base/error.hpp"
#include "base/text.hpp"

namespace av::sources {
using plans::DatabaseEngine;
using plans::DatabaseTls;

namespace {

std::string trimmed(std::string_view text) { return std::string(trim_white_space(text)); }

// A ~/.pgpass line that matches any server: only the password is taken from it.
std::string pgpass_line(std::string_view password) {
    if (password.find_first_of("\r\n") != std::string_view::npos)
        throw AppError::sync(
            "The database password holds a line break, which PostgreSQL tools cannot read from a "
            "password file. Change the password.");
    // The four stars stand for host, port, database and user. A colon separates fields and a
    // backslash escapes, so both get a backslash in front: the password a:b\c becomes
    // *:*:*:*:a\:b\\c.
    std::string line = "*:*:*:*:";
    for (char c : password) {
        if (c == ':' || c == '\\') line += '\\';
        line += c;
    }
    return line + "\n";
}

// The two client families name their TLS options differently, so the line must fit the tool that
// reads it, not the server. For MariaDB, Prefer writes nothing and leaves the tool's own default
// in force.
const char* mysql_tls_line(DatabaseTls tls, bool mariadb) {
    switch (tls) {
    case DatabaseTls::Off: return mariadb ? "skip-ssl\n" : "ssl-mode=DISABLED\n";
    case DatabaseTls::Prefer: return mariadb ? "" : "ssl-mode=PREFERRED\n";
    case DatabaseTls::Require: return mariadb ? "ssl\n" : "ssl-mode=REQUIRED\n";
    case DatabaseTls::Verify: return mariadb ? "ssl\nssl-verify-server-cert\n" : "ssl-mode=VERIFY_IDENTITY\n";
    }
    return "";
}

}  // namespace

// The quotes also keep blanks at either end and a # inside the value, where a bare # would begin a
// comment.
std::string quote_option_value(std::string_view text) {
    std::string out = "\"";
    for (char c : text) {
        switch (c) {
        case '\\': out += "\\\\"; break;
        case '"': out += "\\\""; break;
        case '\n': out += "\\n"; break;
        case '\r': out += "\\r"; break;
        default: out += c;
        }
    }
    return out + "\"";
}

std::string yaml_quoted(std::string_view text) {
    static constexpr char kDigits[] = "0123456789ABCDEF";
    // Writes the code's hex digits from the highest to the lowest, padded to a fixed count: kind x
    // with code 10 and two digits gives \x0A.
    auto escape = [](std::string& out, char kind, std::uint32_t code, int digits) {
        out += '\\';
        out += kind;
        for (int shift = 4 * (digits - 1); shift >= 0; shift -= 4) out += kDigits[(code >> shift) & 0xF];
    };
    std::string out = "\"";
    for (std::size_t i = 0; i < text.size(); ++i) {
        const auto c = static_cast<unsigned char>(text[i]);
        if (c == '\\' || c == '"') {
            out += '\\';
            out += static_cast<char>(c);
        } else if (c < 0x20 || c == 0x7F) {
            // In UTF-8 a byte below 0x80 is always a whole character, so one byte can be judged
            // alone here; the branches below have to look at the bytes that follow.
            escape(out, 'x', c, 2);
        } else if (c == 0xC2 && i + 1 < text.size() && static_cast<unsigned char>(text[i + 1]) < 0xA0) {
            // U+0080 to U+009F: control characters too.
            escape(out, 'u', static_cast<unsigned char>(text[++i]) & 0xFF, 4);
        } else if (c == 0xE2 && text.substr(i + 1, 2) == "\x80\xA8") {
            escape(out, 'u', 0x2028, 4);
            i += 2;
        } else if (c == 0xE2 && text.substr(i + 1, 2) == "\x80\xA9") {
            escape(out, 'u', 0x2029, 4);
            i += 2;
        } else if (c == 0xEF && (text.substr(i + 1, 2) == "\xBB\xBF" || text.substr(i + 1, 2) == "\xBF\xBE" ||
                                 text.substr(i + 1, 2) == "\xBF\xBF")) {
            const auto b1 = static_cast<unsigned char>(text[i + 1]), b2 = static_cast<unsigned char>(text[i + 2]);
            escape(out, 'u', 0xF000u | ((b1 & 0x3Fu) << 6) | (b2 & 0x3Fu), 4);
            i += 2;
        } else {
            out += static_cast<char>(c);
        }
    }
    return out + "\"";
}

// Quotes and backslashes get a backslash in front, so it's becomes 'it\'s' and the value cannot
// end early.
std::string conninfo_value(std::string_view text) {
    std::string out = "'";
    for (char c : text) {
        if (c == '\'' || c == '\\') out += '\\';
        out += c;
    }
    return out + "'";
}

std::string mysql_option_file(const plans::DatabaseSource& source, std::string_view password, bool mariadb_tool) {
    std::string text = "[client]\n";
    text += "host=" + quote_option_value(trim_white_space(source.host)) + "\n";
    text += "port=" + std::to_string(source.port) + "\n";
    text += "user=" + quote_option_value(trim_white_space(source.user)) + "\n";
    // Host and user are trimmed, but the password is taken as it is, because blanks at its ends
    // may belong to it. An empty one gets no line at all.
    if (!password.empty()) text += "password=" + quote_option_value(password) + "\n";
    text += mysql_tls_line(source.tls, mariadb_tool);
    return text;
}

ToolConnection tool_connection_for(const plans::DatabaseSource& source, const std::optional<std::string>& password,
                                   bool mariadb_tool, const std::filesystem::path& temp_dir) {
    ToolConnection c;
    const std::string pw = password.value_or("");
    const std::string host = trimmed(source.host);
    const std::string user = trimmed(source.user);
    const std::string port = std::to_string(source.port);
    switch (source.engine) {
    case DatabaseEngine::Postgres: {
        const char* mode = "prefer";
        switch (source.tls) {
        case DatabaseTls::Off: mode = "disable"; break;
        case DatabaseTls::Prefer: mode = "prefer"; break;
        case DatabaseTls::Require: mode = "require"; break;
        case DatabaseTls::Verify: mode = "verify-full"; break;
        }
        c.env = {{"PGSSLMODE", mode}, {"PGCONNECT_TIMEOUT", "20"}, {"PGAPPNAME", "ambrel-data"}};
        // libpq finds the file through PGPASSFILE, so the environment carries a path only. Without
        // a password no file is made and the variable is not set.
        if (!pw.empty()) {
            c.option_file = backup::RunFile::create(temp_dir, "pgpass-", "", pgpass_line(pw));
            c.env.emplace_back("PGPASSFILE", c.option_file->path_text());
        }
        // With -w the tool never prompts: a missing or refused password becomes an error instead
        // of a wait for input nobody gives.
        c.args = {"-h", host, "-p", port, "-U", user, "-w"};
        break;
    }
    case DatabaseEngine::Mysql:
        c.option_file =
            backup::RunFile::create(temp_dir, "mysql-", ".cnf", mysql_option_file(source, pw, mariadb_tool));
        // MySQL tools accept this option only as the first argument, so callers have to add their
        // own arguments after these.
        c.args = {"--defaults-extra-file=" + c.option_file->path_text()};
        break;
    case DatabaseEngine::Mongodb: {
        c.args = {"--host", host, "--port", port};
        // A password is used only together with a user name. Without an authentication database
        // the user is looked up in "admin".
        if (!user.empty()) {
            auto auth_db = trimmed(source.auth_database);
            c.args.insert(c.args.end(),
                          {"--username", user, "--authenticationDatabase", auth_db.empty() ? "admin" : auth_db});
            if (!pw.empty()) {
                c.option_file =
                    backup::RunFile::create(temp_dir, "mongo-", ".yaml", "password: " + yaml_quoted(pw) + "\n");
                c.args.push_back("--config=" + c.option_file->path_text());
            }
        }
        // Require encrypts but accepts any certificate and host name; Verify leaves both checks
        // on.
        if (source.tls == DatabaseTls::Require)
            c.args.insert(c.args.end(), {"--ssl", "--sslAllowInvalidCertificates", "--sslAllowInvalidHostnames"});
        else if (source.tls == DatabaseTls::Verify)
            c.args.push_back("--ssl");
        break;
    }
    // SQL Server gets an empty connection: no arguments, no environment and no file.
    case DatabaseEngine::Sqlserver: break;
    }
    return c;
}

rt::awaitable<ToolConnection> tool_connection(const plans::DatabaseSource& source,
                                              const std::optional<std::string>& password,
                                              const std::filesystem::path& tool,
                                              const std::filesystem::path& temp_dir) {
    bool mariadb = source.engine == DatabaseEngine::Mysql && co_await is_mariadb_tool(tool);
    // The lambda borrows this coroutine's locals and reference parameters, which holds because the
    // call is awaited here. The caller's source, password and folder must likewise live until this
    // coroutine has finished.
    co_return co_await rt::run_blocking([&] { return tool_connection_for(source, password, mariadb, temp_dir); });
}

}  // namespace av::sources

/*
 * Runs the command-line clients of two database servers and gives tests the servers themselves. A
 * peer's constructor starts its script with a fresh password, sql() then passes statements to psql
 * or mariadb as the administrator through run_program(), and source() describes the same server
 * for the code under test. The shared peers are function-local statics, so a server starts at the
 * first call that asks for it and later calls reuse it. source() carries no password; a test takes
 * that from password().
 */
#include "database_peers.hpp"

#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <stdexcept>

extern char** environ;

namespace av::test {

// argv must hold at least the program name, because args[0] is what gets looked up on the PATH.
std::string run_program(const std::vector<std::string>& argv) {
    int out[2], err[2];
    if (::pipe(out) != 0 || ::pipe(err) != 0) throw std::runtime_error("pipe failed");
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, out[1], 1);
    posix_spawn_file_actions_adddup2(&actions, err[1], 2);
    // The child needs only the write ends, which it now has as descriptors 1 and 2. The parent in
    // turn closes its own write ends after the spawn; otherwise the reads below would never see
    // the end of the output.
    posix_spawn_file_actions_addclose(&actions, out[0]);
    posix_spawn_file_actions_addclose(&actions, err[0]);
    std::vector<char*> args;
    // The pointers borrow the strings of argv, which outlive the spawn call. The null added after
    // them ends the list.
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    pid_t pid = -1;
    int rc = ::posix_spawnp(&pid, args[0], &actions, nullptr, args.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    ::close(out[1]);
    ::close(err[1]);
    std::string stdout_text, stderr_text;
    if (rc == 0) {
        // Error output is small: read standard output to its end first, then the rest.
        std::array<char, 65536> buf;
        for (ssize_t n; (n = ::read(out[0], buf.data(), buf.size())) > 0;) stdout_text.append(buf.data(), n);
        for (ssize_t n; (n = ::read(err[0], buf.data(), buf.size())) > 0;) stderr_text.append(buf.data(), n);
    }
    ::close(out[0]);
    ::close(err[0]);
    // Thrown only after the pipes are closed; there is no child to wait for in this case.
    if (rc != 0) throw std::runtime_error("could not start " + argv[0]);
    int status = 0;
    ::waitpid(pid, &status, 0);
    // A child ended by a signal counts as failed too, not only one with a nonzero exit status.
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) throw std::runtime_error(argv[0] + " failed: " + stderr_text);
    return stdout_text;
}

PostgresPeer::PostgresPeer() : ScriptPeer("postgres.sh", "/usr/lib/postgresql/15/bin/postgres", 1) {
    start({{"PG_PASS", peer_secret()}});
}

PostgresPeer& PostgresPeer::shared() {
    static PostgresPeer peer;
    return peer;
}

plans::DatabaseSource PostgresPeer::source() const {
    plans::DatabaseSource s;
    s.engine = plans::DatabaseEngine::Postgres;
    s.host = "127.0.0.1";
    s.port = port();
    s.user = user();
    return s;
}

// ON_ERROR_STOP makes psql exit with an error at a failed statement, which run_program() turns
// into an exception; -X keeps a user's psqlrc from changing the output.
std::string PostgresPeer::sql(const std::string& statements, const std::string& database) const {
    // One "-c" per statement: each runs on its own, so CREATE and DROP DATABASE may be among them.
    std::vector<std::string> argv{"psql",
                                  "-X",
                                  "-q",
                                  "-A",
                                  "-t",
                                  "-v",
                                  "ON_ERROR_STOP=1",
                                  "-h",
                                  "127.0.0.1",
                                  "-p",
                                  std::to_string(port()),
                                  "-U",
                                  "postgres",
                                  "-d",
                                  database};
    std::size_t start = 0;
    // "select 1; select 2" finds ";" at 8, takes characters 0 to 7, and goes on at 9 with the
    // rest. The split knows nothing of quoting, so a statement must not hold a ";" inside a
    // literal or function body.
    while (start < statements.size()) {
        auto end = statements.find(';', start);
        auto statement = statements.substr(start, end == std::string::npos ? std::string::npos : end - start);
        // Skips blank pieces, such as the newline after a final ";".
        if (statement.find_first_not_of(" \n") != std::string::npos) argv.insert(argv.end(), {"-c", statement});
        if (end == std::string::npos) break;
        start = end + 1;
    }
    return run_program(argv);
}

MariadbPeer::MariadbPeer(bool tls) : ScriptPeer("mariadb.sh", "/usr/sbin/mariadbd", 1) {
    start({{"MY_PASS", peer_secret()}, {"MY_TLS", tls ? "1" : "0"}});
}

MariadbPeer& MariadbPeer::with_tls() {
    static MariadbPeer peer(true);
    return peer;
}

MariadbPeer& MariadbPeer::without_tls() {
    static MariadbPeer peer(false);
    return peer;
}

plans::DatabaseSource MariadbPeer::source() const {
    plans::DatabaseSource s;
    s.engine = plans::DatabaseEngine::Mysql;
    s.host = "127.0.0.1";
    s.port = port();
    s.user = user();
    return s;
}

std::string MariadbPeer::sql(const std::string& statements) const {
    // --no-defaults has to be the first option. The statements go over whole, since the client
    // splits them itself.
    return run_program({"mariadb", "--no-defaults", "-h", "127.0.0.1", "-P", std::to_string(port()), "-u", "root", "-N",
                        "-B", "-e", statements});
}

}  // namespace av::test

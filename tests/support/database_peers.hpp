// PostgreSQL 15 and MariaDB 10.11 as test peers (scripts/peers/postgres.sh, mariadb.sh) on
// 127.0.0.1, each with a password user whose password is a fresh `peer_secret()`.
//
//   auto& pg = av::test::PostgresPeer::shared();   // TLS on (certificate for 127.0.0.1)
//   pg.sql("create database sales");              // as the superuser, through psql; its output
//   plans::DatabaseSource s = pg.source();        // engine, host, port, user of the peer
//   auto& my = av::test::MariadbPeer::with_tls(); // or ::without_tls(): TLS not offered at all
//   my.sql("CREATE DATABASE shop");               // as root, through the mariadb client
#pragma once
#include "backup/plans/records.hpp"
#include "script_peer.hpp"

#include <string>

namespace av::test {

class PostgresPeer : public ScriptPeer {
public:
    PostgresPeer();
    static PostgresPeer& shared();
    const std::string& user() const { return value("PG_USER"); }
    const std::string& password() const { return value("PG_PASS"); }
    plans::DatabaseSource source() const;
    // Runs statements (split at ";", each on its own) as the superuser in `database`; throws with
    // psql's error when one fails.
    std::string sql(const std::string& statements, const std::string& database = "postgres") const;
};

class MariadbPeer : public ScriptPeer {
public:
    explicit MariadbPeer(bool tls);
    static MariadbPeer& with_tls();
    static MariadbPeer& without_tls();
    const std::string& user() const { return value("MY_USER"); }
    const std::string& password() const { return value("MY_PASS"); }
    plans::DatabaseSource source() const;
    // Runs statements as root; the tab-separated rows without a header.
    std::string sql(const std::string& statements) const;
};

// Runs a program with arguments, no shell; its standard output, or std::runtime_error with its
// error output when it fails.
std::string run_program(const std::vector<std::string>& argv);

}  // namespace av::test

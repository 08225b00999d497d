// The SQL Server doubles of tds_double.py, started once for the test program: pre-login listeners
// that answer without encryption ("plain", which then refuses the login), start TLS and close
// ("tls"), close at once ("close") or never answer ("silent"), and a SQL Server Browser responder.
#pragma once
#include "base/json.hpp"

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

namespace av::test {

class TdsDouble {
public:
    static TdsDouble& shared();
    ~TdsDouble();

    std::uint16_t port(const std::string& listener) const;
    // What the listeners recorded since the last call: {"listener", "encryption", "instance"}.
    std::vector<Json> take_records();

private:
    TdsDouble();
    std::filesystem::path folder_;
    Json ports_;
    int pid_ = -1;
    std::size_t taken_ = 0;
};

}  // namespace av::test

// The SQL Server doubles of tds_double.py, started once for the test program: pre-login listeners
// that answer without encryption ("plain", which then refuses the login), start TLS and close
// ("tls"), close at once ("close") or never answer ("silent"), and a SQL Server Browser responder.
#pragma once
#include "base/json.hpp"
#include "python_double.hpp"

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace av::test {

class TdsDouble {
public:
    static TdsDouble& shared();

    std::uint16_t port(const std::string& listener) const { return process_->port(listener); }
    // What the listeners recorded since the last call: {"listener", "encryption", "instance"}.
    std::vector<Json> take_records() { return process_->take_lines("records.jsonl"); }

private:
    TdsDouble();
    std::unique_ptr<PythonDouble> process_;
};

}  // namespace av::test

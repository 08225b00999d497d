// Python test doubles that listen on loopback TLS (the SQL Server doubles, the OpenStack cloud):
// the certificates they show, and their process.
//
// Two self-signed certificates for 127.0.0.1 are made before main: "server" is held by the roots
// this program trusts (SSL_CERT_FILE, in place before the first thread starts), "other" by none.
#pragma once
#include "base/json.hpp"

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

namespace av::test {

// The folder holding server.pem/.key and other.pem/.key; removed when the program ends.
const std::filesystem::path& double_certificates();

class PythonDouble {
public:
    // Runs `python3 args...` in its own process group (output in FOLDER/double.out) until it has
    // written FOLDER/ports.json; throws with its output when it ends first. `what` names it.
    PythonDouble(std::filesystem::path folder, const std::vector<std::string>& args, const std::string& what);
    ~PythonDouble();
    PythonDouble(const PythonDouble&) = delete;
    PythonDouble& operator=(const PythonDouble&) = delete;

    const std::filesystem::path& folder() const { return folder_; }
    std::uint16_t port(const std::string& listener) const;
    // The JSON lines of FOLDER/`log` written since the last call.
    std::vector<Json> take_lines(const std::string& log);
    // Every JSON line of FOLDER/`log`.
    std::vector<Json> lines(const std::string& log) const;

private:
    std::filesystem::path folder_;
    Json ports_;
    int pid_ = -1;
    std::size_t taken_ = 0;
};

}  // namespace av::test

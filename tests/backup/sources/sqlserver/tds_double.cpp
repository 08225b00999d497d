/*
 * Starts the Python script that plays the SQL Server listeners and keeps its process for the rest
 * of the test program. The script writes its ports and records to files in a "tds" folder beside
 * the certificates, and PythonDouble reads them from there.
 */
#include "tds_double.hpp"

#include "test_paths.hpp"

namespace av::test {

TdsDouble& TdsDouble::shared() {
    // Built on the first call, so a run that needs no SQL Server double starts no process.
    static TdsDouble double_;
    return double_;
}

TdsDouble::TdsDouble() {
    const auto certs = double_certificates();
    const auto folder = certs / "tds";
    process_ = std::make_unique<PythonDouble>(
        folder,
        std::vector<std::string>{(source_dir() / "tests/backup/sources/sqlserver/tds_double.py").string(), "--log",
                                 (folder / "records.jsonl").string(), "--ready-file", (folder / "ports.json").string(),
                                 "--cert", (certs / "server.pem").string(), "--key", (certs / "server.key").string(),
                                 "--other-cert", (certs / "other.pem").string(), "--other-key",
                                 (certs / "other.key").string()},
        "SQL Server doubles");
}

}  // namespace av::test

// The loopback cloud (cloud_double.py) shared by the whole test program: the identity and storage
// APIs over http, the storage links over https with a test CA made by the openssl tool when the
// program starts and trusted through SSL_CERT_FILE (set before main, before any thread).
// The program that links this file takes its cloud addresses from it (built_in_cloud_settings).
#pragma once
#include "base/json.hpp"

#include <cstdint>
#include <filesystem>
#include <string>

namespace av::test {

// Set for a child process of a test program: the parent double's folder (CA and ports), which the
// child then uses instead of starting its own.
inline constexpr const char* kParentDoubleVariable = "AV_CLOUD_DOUBLE_FOLDER";

class CloudDouble {
public:
    static CloudDouble& shared();

    std::string iam() const { return "http://127.0.0.1:" + std::to_string(iam_port_); }
    std::string ambr() const { return "http://127.0.0.1:" + std::to_string(ambr_port_); }
    std::string storage_origin() const { return "https://localhost:" + std::to_string(storage_port_); }

    void reset();
    // Answers of one route ("GET /api/v1/me"), used once each, in order.
    void script(const std::string& route, const Json& answers);
    void settings(const Json& values);
    void revoke_access_tokens();
    Json log();
    Json stats();
    void put_object(const std::string& project, const std::string& bucket, const std::string& key, const Json& what);
    Json object_digest(const std::string& project, const std::string& bucket, const std::string& key);

    // The folder of the CA and the ports (for a child process).
    const std::filesystem::path& folder() const { return folder_; }

    ~CloudDouble();

private:
    CloudDouble();
    Json control(const std::string& method, const std::string& path, const Json& body);
    void read_ports(const std::filesystem::path& ready);

    std::filesystem::path folder_;
    int pid_ = -1;
    std::uint16_t iam_port_ = 0, ambr_port_ = 0, storage_port_ = 0;
};

}  // namespace av::test

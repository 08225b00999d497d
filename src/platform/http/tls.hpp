// The TLS policy of the program's own connections: TLS 1.2 and 1.3 only, and a server is trusted
// when the system's certificate store accepts it or, failing that, the built-in root set (the
// Mozilla roots, compiled into the program). Desktops keep their own roots (company roots
// included); systems with a missing or broken store still reach public servers.
#pragma once
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>

using SSL_CTX = struct ssl_ctx_st;
using X509_STORE = struct x509_store_st;
using X509_STORE_CTX = struct x509_store_ctx_st;

namespace av::tls {

// The log target of certificate checks.
inline constexpr std::string_view kLogTarget = "ambrel_data_lib::tls";

// Where the roots come from.
struct TrustSources {
    std::filesystem::path system_file;  // a PEM bundle
    std::string system_dirs;            // hashed certificate folders, ':'-separated
    std::string_view built_in_pem;
};

// The system's certificate bundle and folder. They are handed to every connection here, so no
// code sets SSL_CERT_FILE or SSL_CERT_DIR in the environment to reach them (setenv is not safe
// beside running threads).
inline constexpr const char* kSystemCertFile = "/etc/ssl/certs/ca-certificates.crt";
inline constexpr const char* kSystemCertDir = "/etc/ssl/certs";

// SSL_CERT_FILE and SSL_CERT_DIR when set (read, never written), else the system's locations
// above, and the built-in roots.
TrustSources default_trust_sources();

// The built-in roots as PEM text.
std::string_view built_in_roots_pem();

// The reasons OpenSSL queued on this thread, joined by "; " (and the queue emptied).
std::string openssl_error_text();

// Immutable once built; shared by all connections on all threads.
class ClientConfig {
public:
    ~ClientConfig();
    ClientConfig(const ClientConfig&) = delete;
    ClientConfig& operator=(const ClientConfig&) = delete;

    // Prepares the OpenSSL context of one connection: the protocol versions and the
    // SystemOrBuiltIn check. The system decides first; when it rejects, the built-in roots; then
    // roots the caller put into the context's own store (tests' extra roots). When all reject,
    // the handshake fails with the system's reason (the built-in one without a system store).
    void apply(SSL_CTX* ctx) const;

    bool has_system_store() const { return system_ != nullptr; }

private:
    friend std::shared_ptr<const ClientConfig> build_tls_client_config(const TrustSources& sources);
    // Takes both stores.
    ClientConfig(X509_STORE* system, X509_STORE* built_in);
    static int verify_chain(X509_STORE_CTX* ctx, void* self);

    X509_STORE* system_;  // null when the system's store cannot be used
    X509_STORE* built_in_;
};

// Builds a configuration. When the system's store cannot be used, logs the warning "The system's
// certificate check is unavailable: " with the reason (target ambrel_data_lib::tls) and leaves
// the built-in roots alone in charge.
std::shared_ptr<const ClientConfig> build_tls_client_config(const TrustSources& sources = default_trust_sources());

}  // namespace av::tls

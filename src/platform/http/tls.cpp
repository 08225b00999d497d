/*
 * Decides which server certificates a TLS connection accepts. Building a configuration loads the
 * built-in roots, which must yield a certificate, and the system's store, which may be absent.
 * Applying it to an SSL_CTX replaces OpenSSL's own chain check with a callback that tries the
 * system's store, the built-in roots and then the context's own store, stopping at the first that
 * accepts. The context keeps only a raw pointer to the configuration, which must therefore outlive
 * every handshake made with it.
 */
#include "platform/http/tls.hpp"

#include "base/logging.hpp"
#include "base/panic.hpp"

#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <openssl/x509_vfy.h>

#include <cstdlib>
#include <system_error>

// The Mozilla root set, embedded by cmake/BuiltInRoots.cmake.
extern "C" const char av_builtin_roots_pem[];
extern "C" const char av_builtin_roots_pem_end[];

namespace av::tls {

// Empties the thread's OpenSSL error queue, oldest entry first, so nothing left over turns up in
// the text of a later failure.
std::string openssl_error_text() {
    std::string text;
    while (unsigned long code = ERR_get_error()) {
        char buffer[256];
        ERR_error_string_n(code, buffer, sizeof buffer);
        if (!text.empty()) text += "; ";
        text += buffer;
    }
    return text.empty() ? "unknown error" : text;
}

namespace {

// A variable set to an empty string counts as set, which leaves that source unconfigured instead
// of falling back.
std::string env_or(const char* name, const char* fallback) {
    const char* value = std::getenv(name);
    return value ? value : fallback;
}

// The system's store, or null with the reason it cannot be used: neither the bundle file gives a
// certificate nor any certificate folder exists.
X509_STORE* load_system_store(const TrustSources& sources, std::string& reason) {
    X509_STORE* store = X509_STORE_new();
    bool usable = false;
    if (!sources.system_file.empty()) {
        if (X509_STORE_load_file(store, sources.system_file.c_str()) == 1)
            usable = true;
        else
            reason = "no certificates could be read from " + sources.system_file.string() + " (" +
                     openssl_error_text() + ")";
    }
    bool any_folder = false;
    std::string_view dirs = sources.system_dirs;
    while (!dirs.empty()) {
        // "/a::/b" yields "/a", an empty entry that is skipped, and "/b"; without a colon the rest
        // is taken whole and the loop ends.
        auto colon = dirs.find(':');
        std::filesystem::path dir(dirs.substr(0, colon));
        dirs = colon == std::string_view::npos ? std::string_view{} : dirs.substr(colon + 1);
        std::error_code ec;
        if (dir.empty() || !std::filesystem::is_directory(dir, ec)) continue;
        // This only registers the folder: certificates are looked up in it during verification, so
        // even an empty folder makes the store usable.
        if (X509_STORE_load_path(store, dir.c_str()) == 1) any_folder = true;
    }
    ERR_clear_error();
    // One working source is enough. `reason` may already be filled by then, but the caller reads
    // it only when the result is null.
    if (any_folder) usable = true;
    if (usable) return store;
    X509_STORE_free(store);
    if (reason.empty()) reason = "no certificate bundle is configured";
    reason += sources.system_dirs.empty() ? ", and no certificate folder is configured"
                                          : ", and no certificate folder exists at " + sources.system_dirs;
    return nullptr;
}

X509_STORE* load_built_in_store(std::string_view pem) {
    X509_STORE* store = X509_STORE_new();
    BIO* bio = BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size()));
    STACK_OF(X509_INFO)* infos = PEM_X509_INFO_read_bio(bio, nullptr, nullptr, nullptr);
    BIO_free(bio);
    int added = 0;
    for (int i = 0; infos && i < sk_X509_INFO_num(infos); ++i) {
        X509_INFO* info = sk_X509_INFO_value(infos, i);
        // The store takes its own reference, so freeing the whole list below leaves the added
        // certificates alive. Entries without a certificate are passed over.
        if (info->x509 && X509_STORE_add_cert(store, info->x509) == 1) ++added;
    }
    sk_X509_INFO_pop_free(infos, X509_INFO_free);
    if (added == 0) fatal_error("the built-in roots are valid");
    return store;
}

struct StoreCtxDeleter {
    void operator()(X509_STORE_CTX* ctx) const { X509_STORE_CTX_free(ctx); }
};
using StoreCtxPtr = std::unique_ptr<X509_STORE_CTX, StoreCtxDeleter>;

// Verifies the chain of `ctx` against another store with the same parameters (purpose, time,
// depth, names).
StoreCtxPtr verify_against(X509_STORE* store, X509_STORE_CTX* ctx, bool& accepted) {
    // The context is returned even after a refusal, because the caller reads the error from it, or
    // the chain after success.
    StoreCtxPtr other(X509_STORE_CTX_new());
    accepted = false;
    if (!other ||
        X509_STORE_CTX_init(other.get(), store, X509_STORE_CTX_get0_cert(ctx), X509_STORE_CTX_get0_untrusted(ctx)) != 1)
        return other;
    X509_STORE_CTX_set_default(other.get(), "ssl_server");
    // Parameters set on the connection go over the server defaults, so an expected host name set
    // there is checked against this store too.
    X509_VERIFY_PARAM_set1(X509_STORE_CTX_get0_param(other.get()), X509_STORE_CTX_get0_param(ctx));
    accepted = X509_verify_cert(other.get()) == 1;
    return other;
}

// Counts what is already in memory; a folder registered for lookup adds nothing until a
// certificate is fetched from it.
bool store_has_roots(X509_STORE* store) {
    auto* objects = X509_STORE_get0_objects(store);
    return objects && sk_X509_OBJECT_num(objects) > 0;
}

}  // namespace

std::string_view built_in_roots_pem() {
    return {av_builtin_roots_pem, static_cast<std::size_t>(av_builtin_roots_pem_end - av_builtin_roots_pem)};
}

TrustSources default_trust_sources() {
    return {env_or("SSL_CERT_FILE", kSystemCertFile), env_or("SSL_CERT_DIR", kSystemCertDir), built_in_roots_pem()};
}

// Takes ownership of both stores; `system` may be null, which the destructor's free call accepts.
ClientConfig::ClientConfig(X509_STORE* system, X509_STORE* built_in) : system_(system), built_in_(built_in) {}

ClientConfig::~ClientConfig() {
    X509_STORE_free(system_);
    X509_STORE_free(built_in_);
}

void ClientConfig::apply(SSL_CTX* ctx) const {
    if (SSL_CTX_set_min_proto_version(ctx, TLS1_2_VERSION) != 1 ||
        SSL_CTX_set_max_proto_version(ctx, TLS1_3_VERSION) != 1)
        fatal_error("the TLS library supports TLS 1.2 and TLS 1.3");
    // With this mode a client ends the handshake when the callback returns 0; without it the
    // connection would go on.
    SSL_CTX_set_verify(ctx, SSL_VERIFY_PEER, nullptr);
    SSL_CTX_set_cert_verify_callback(ctx, &ClientConfig::verify_chain, const_cast<ClientConfig*>(this));
}

int ClientConfig::verify_chain(X509_STORE_CTX* ctx, void* self_ptr) {
    const auto* self = static_cast<const ClientConfig*>(self_ptr);
    // Carries a success over to the connection's own context: errors from earlier attempts are
    // dropped, and the chain is copied with its own references because `by` is freed soon after.
    auto accept = [ctx](X509_STORE_CTX* by) {
        ERR_clear_error();
        X509_STORE_CTX_set0_verified_chain(ctx, X509_STORE_CTX_get1_chain(by));
        X509_STORE_CTX_set_error(ctx, X509_V_OK);
        return 1;
    };
    bool accepted = false;
    int reason = X509_V_OK;
    if (self->system_) {
        auto checked = verify_against(self->system_, ctx, accepted);
        if (accepted) return accept(checked.get());
        // The system store's verdict is the one reported if all fail. If it finds the certificate
        // expired and the built-in roots find no issuer, the caller sees "expired".
        reason = checked ? X509_STORE_CTX_get_error(checked.get()) : X509_V_ERR_OUT_OF_MEM;
    }
    auto checked = verify_against(self->built_in_, ctx, accepted);
    if (accepted) return accept(checked.get());
    if (!self->system_) reason = checked ? X509_STORE_CTX_get_error(checked.get()) : X509_V_ERR_OUT_OF_MEM;

    // Runs on `ctx` itself, so success leaves chain and result in place. A failure writes its own
    // error there, which the next line replaces with the earlier reason.
    if (store_has_roots(X509_STORE_CTX_get0_store(ctx)) && X509_verify_cert(ctx) == 1) return 1;
    X509_STORE_CTX_set_error(ctx, reason);
    return 0;
}

std::shared_ptr<const ClientConfig> build_tls_client_config(const TrustSources& sources) {
    X509_STORE* built_in = load_built_in_store(sources.built_in_pem);
    std::string reason;
    X509_STORE* system = load_system_store(sources, reason);
    // A missing system store is no failure: the null pointer is kept, and verification starts with
    // the built-in roots.
    if (!system) log::target(kLogTarget)->warn("The system's certificate check is unavailable: {}", reason);
    return std::shared_ptr<const ClientConfig>(new ClientConfig(system, built_in));
}

}  // namespace av::tls

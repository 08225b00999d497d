/*
 * Keeps passwords behind one Store interface with two backends, the Secret Service reached through
 * libsecret and "user" keys in the kernel's session keyring. SecretServiceStore connects anew for
 * each call, searches by service and user, filters the result by target, then reads, writes or
 * deletes. KernelKeyStore turns the same pair into one description string and works on the key of
 * that name. Failures of either backend end in throw_no_entry or throw_platform, so callers can
 * tell an absent entry from a broken store. Neither store class has fields.
 */
#include "platform/keyring/keyring.hpp"

#include "base/error.hpp"

#include <libsecret/secret.h>
#include <linux/keyctl.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <vector>

namespace av::keyring {
namespace {

constexpr const char* kNoEntryText = "No matching entry found in secure storage";

[[noreturn]] void throw_no_entry() { throw Error(Error::Kind::NoEntry, kNoEntryText); }

[[noreturn]] void throw_platform(const std::string& what) {
    throw Error(Error::Kind::Platform, "Platform secure storage failure: " + what);
}

// ---- Secret Service -------------------------------------------------------------------------

struct GErrorFree {
    void operator()(GError* e) const { g_error_free(e); }
};
struct GObjectUnref {
    void operator()(gpointer p) const { g_object_unref(p); }
};
// Frees the list and drops its reference on each item. The pointers from matching_items are
// borrowed from that list, so it must stay alive while they are used.
struct ItemListFree {
    void operator()(GList* l) const { g_list_free_full(l, g_object_unref); }
};
struct HashTableUnref {
    void operator()(GHashTable* t) const { g_hash_table_unref(t); }
};
struct SecretValueUnref {
    void operator()(SecretValue* v) const { secret_value_unref(v); }
};

using ItemList = std::unique_ptr<GList, ItemListFree>;
using Attributes = std::unique_ptr<GHashTable, HashTableUnref>;

const SecretSchema* credential_schema() {
    // Matching ignores the schema name, so items of other clients with the same attributes count.
    static const SecretSchema schema = {
        "cloud.ambrel.data.Credential",
        SECRET_SCHEMA_DONT_MATCH_NAME,
        {
            {"service", SECRET_SCHEMA_ATTRIBUTE_STRING},
            {"username", SECRET_SCHEMA_ATTRIBUTE_STRING},
            {"target", SECRET_SCHEMA_ATTRIBUTE_STRING},
            {nullptr, SECRET_SCHEMA_ATTRIBUTE_STRING},
        },
        0,
        nullptr,
        nullptr,
        nullptr,
        nullptr,
        nullptr,
        nullptr,
        nullptr,
    };
    return &schema;
}

// Written into new items and compared after each search: if it changes, items stored with the old
// value are no longer found.
constexpr const char* kTarget = "default";

// The strings must outlive the table: it only points at them.
Attributes attributes(const std::string& service, const std::string& user, bool with_target) {
    GHashTable* table = g_hash_table_new(g_str_hash, g_str_equal);
    g_hash_table_insert(table, const_cast<char*>("service"), const_cast<char*>(service.c_str()));
    g_hash_table_insert(table, const_cast<char*>("username"), const_cast<char*>(user.c_str()));
    if (with_target) g_hash_table_insert(table, const_cast<char*>("target"), const_cast<char*>(kTarget));
    return Attributes(table);
}

// Takes ownership of raw, which may be null. The message is copied into the thrown Error before
// unwinding frees the GError.
[[noreturn]] void throw_gerror(GError* raw) {
    std::unique_ptr<GError, GErrorFree> error(raw);
    throw_platform(error && error->message ? error->message : "unknown error");
}

std::unique_ptr<SecretService, GObjectUnref> connect_service() {
    GError* error = nullptr;
    SecretService* service = secret_service_get_sync(SECRET_SERVICE_OPEN_SESSION, nullptr, &error);
    if (!service) throw_gerror(error);
    return std::unique_ptr<SecretService, GObjectUnref>(service);
}

// Items of other targets belong to other entries; items without one are taken as ours.
bool belongs_to_default_target(SecretItem* item) {
    // The caller owns the returned table and must release it. target points into that table, so
    // the comparison has to come before the unref.
    GHashTable* attrs = secret_item_get_attributes(item);
    const auto* target = static_cast<const char*>(g_hash_table_lookup(attrs, "target"));
    bool ours = target == nullptr || std::string_view(target) == kTarget;
    g_hash_table_unref(attrs);
    return ours;
}

std::vector<SecretItem*> matching_items(GList* found) {
    std::vector<SecretItem*> items;
    for (GList* l = found; l; l = l->next) {
        auto* item = static_cast<SecretItem*>(l->data);
        if (belongs_to_default_target(item)) items.push_back(item);
    }
    return items;
}

// SECRET_SEARCH_ALL matters because the target is filtered afterwards: with a single result, an
// item of another target could hide ours. Unlocking may prompt the user. Secrets are loaded only
// when the caller is going to read one.
ItemList search(SecretService* service, const std::string& svc, const std::string& user, bool load_secrets) {
    auto attrs = attributes(svc, user, false);
    auto flags = static_cast<SecretSearchFlags>(SECRET_SEARCH_ALL | SECRET_SEARCH_UNLOCK |
                                                (load_secrets ? SECRET_SEARCH_LOAD_SECRETS : 0));
    GError* error = nullptr;
    GList* found = secret_service_search_sync(service, credential_schema(), attrs.get(), flags, nullptr, &error);
    // A null list is also what a search without matches gives, so only error marks a failure.
    if (error) throw_gerror(error);
    return ItemList(found);
}

class SecretServiceStore final : public Store {
public:
    std::string get_password(const std::string& service, const std::string& user) override {
        auto svc = connect_service();
        auto found = search(svc.get(), service, user, true);
        auto items = matching_items(found.get());
        if (items.empty()) throw_no_entry();
        std::unique_ptr<SecretValue, SecretValueUnref> value(secret_item_get_secret(items.front()));
        if (!value) throw_platform("the keyring is locked");
        gsize length = 0;
        const gchar* bytes = secret_value_get(value.get(), &length);
        // With an explicit length, g_utf8_validate also rejects zero bytes inside the secret.
        if (!g_utf8_validate(bytes, static_cast<gssize>(length), nullptr))
            throw_platform("the stored secret is not text");
        return std::string(bytes, length);
    }

    void set_password(const std::string& service, const std::string& user, const std::string& password) override {
        auto svc = connect_service();
        std::unique_ptr<SecretValue, SecretValueUnref> value(
            secret_value_new(password.data(), static_cast<gssize>(password.size()), "text/plain"));
        GError* error = nullptr;
        // An existing item is updated in place, so no second item with the same attributes appears.
        auto found = search(svc.get(), service, user, false);
        auto items = matching_items(found.get());
        if (!items.empty()) {
            if (!secret_item_set_secret_sync(items.front(), value.get(), nullptr, &error)) throw_gerror(error);
            return;
        }
        // Unlike the search, storing writes the target too, so belongs_to_default_target later
        // accepts the item by its value.
        auto attrs = attributes(service, user, true);
        std::string label = user + "@" + service;
        if (!secret_service_store_sync(svc.get(), credential_schema(), attrs.get(), SECRET_COLLECTION_DEFAULT,
                                       label.c_str(), value.get(), nullptr, &error))
            throw_gerror(error);
    }

    void delete_password(const std::string& service, const std::string& user) override {
        auto svc = connect_service();
        auto found = search(svc.get(), service, user, false);
        auto items = matching_items(found.get());
        if (items.empty()) throw_no_entry();
        // All matches go, so no duplicate can answer a later get_password. A failure stops the
        // loop, and items deleted before it stay deleted.
        for (SecretItem* item : items) {
            GError* error = nullptr;
            if (!secret_item_delete_sync(item, nullptr, &error)) throw_gerror(error);
        }
    }
};

// ---- Kernel session keyring -----------------------------------------------------------------

std::string key_description(const std::string& service, const std::string& user) {
    // Reading, writing and deleting must build the same string, as the key is looked up by it:
    // user "u" and service "db" give "keyring-rs:u@db".
    return "keyring-rs:" + user + "@" + service;
}

[[noreturn]] void throw_errno(int err) {
    // A key that is gone, expired, revoked or not ours to see counts as absent.
    if (err == ENOKEY || err == EKEYEXPIRED || err == EKEYREVOKED || err == EACCES) throw_no_entry();
    throw_platform(os_error_text(err));
}

long find_key(const std::string& description) {
    // The final 0 names no destination keyring, so the key found is not linked anywhere else.
    long key = syscall(SYS_keyctl, KEYCTL_SEARCH, KEY_SPEC_SESSION_KEYRING, "user", description.c_str(), 0);
    if (key < 0) throw_errno(errno);
    return key;
}

class KernelKeyStore final : public Store {
public:
    std::string get_password(const std::string& service, const std::string& user) override {
        long key = find_key(key_description(service, user));
        std::vector<char> buffer(256);
        for (;;) {
            // KEYCTL_READ reports the full payload size even when the buffer is too small. A
            // 300-byte secret returns 300 against 256, the buffer grows to 300 and the next pass
            // reads it. This is a loop because a longer password may be stored between two reads.
            long size = syscall(SYS_keyctl, KEYCTL_READ, key, buffer.data(), buffer.size());
            if (size < 0) throw_errno(errno);
            if (static_cast<std::size_t>(size) <= buffer.size()) {
                std::string password(buffer.data(), static_cast<std::size_t>(size));
                if (!g_utf8_validate(password.data(), static_cast<gssize>(password.size()), nullptr))
                    throw_platform("the stored secret is not text");
                return password;
            }
            buffer.resize(static_cast<std::size_t>(size));
        }
    }

    void set_password(const std::string& service, const std::string& user, const std::string& password) override {
        auto description = key_description(service, user);
        // add_key updates an existing key of the same type and description in this keyring, so no
        // search is needed first.
        long key = syscall(SYS_add_key, "user", description.c_str(), password.data(), password.size(),
                           KEY_SPEC_SESSION_KEYRING);
        if (key < 0) throw_errno(errno);
    }

    void delete_password(const std::string& service, const std::string& user) override {
        long key = find_key(key_description(service, user));
        // An invalidated key is no longer found by searches, so a following find_key ends in
        // NoEntry.
        if (syscall(SYS_keyctl, KEYCTL_INVALIDATE, key) < 0) throw_errno(errno);
    }
};

}  // namespace

std::shared_ptr<Store> secret_service() {
    // Created on the first call and shared from then on. No connection is made here, so a missing
    // keyring daemon shows up only when a password method is called.
    static auto store = std::make_shared<SecretServiceStore>();
    return store;
}

std::shared_ptr<Store> kernel_session_keys() {
    static auto store = std::make_shared<KernelKeyStore>();
    return store;
}

}  // namespace av::keyring

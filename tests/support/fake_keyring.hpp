// An in-memory keyring for secret-store tests, whose reads, writes and deletes can be told to fail.
#pragma once
#include "platform/keyring/keyring.hpp"

#include <map>
#include <mutex>
#include <string>
#include <utility>

namespace av::test {

// Keeps passwords in a map keyed by service and user, and throws the keyring's own error kinds:
// NoEntry for an absent entry, Platform when a test has set the matching fail flag. The methods
// take the mutex, and a fail flag is checked before the map is touched, so a refused write or
// delete leaves the entries as they were.
class FakeKeyring : public keyring::Store {
public:
    std::string get_password(const std::string& service, const std::string& user) override {
        std::lock_guard lock(mutex);
        if (fail_reads) throw keyring::Error(keyring::Error::Kind::Platform, "Platform secure storage failure: locked");
        auto it = entries.find({service, user});
        if (it == entries.end()) throw keyring::Error(keyring::Error::Kind::NoEntry, "No matching entry found");
        return it->second;
    }
    void set_password(const std::string& service, const std::string& user, const std::string& password) override {
        std::lock_guard lock(mutex);
        if (fail_writes)
            throw keyring::Error(keyring::Error::Kind::Platform, "Platform secure storage failure: refused");
        entries[{service, user}] = password;
    }
    void delete_password(const std::string& service, const std::string& user) override {
        std::lock_guard lock(mutex);
        // Counts attempts: a refused delete and one that finds no entry are included.
        ++deletes;
        if (fail_deletes) throw keyring::Error(keyring::Error::Kind::Platform, "Platform secure storage failure: bus");
        if (!entries.erase({service, user}))
            throw keyring::Error(keyring::Error::Kind::NoEntry, "No matching entry found");
    }
    bool has(const std::string& service, const std::string& user) {
        std::lock_guard lock(mutex);
        return entries.contains({service, user});
    }

    // Not recursive: a test that holds it to look at the entries must not call has() or another
    // method meanwhile.
    std::mutex mutex;
    std::map<std::pair<std::string, std::string>, std::string> entries;
    bool fail_reads = false;
    bool fail_writes = false;
    bool fail_deletes = false;
    int deletes = 0;
};

}  // namespace av::test

// An environment for the folder and locale rules that tests fill in themselves.
#pragma once
#include "app/storage_dir.hpp"

#include <map>
#include <string>

namespace av::test {

struct FakeEnv {
    std::map<std::string, std::string> vars;

    EnvLookup lookup() const {
        return [vars = vars](const char* name) -> std::optional<std::string> {
            auto it = vars.find(name);
            if (it == vars.end()) return std::nullopt;
            return it->second;
        };
    }
};

}  // namespace av::test

// Runs a Python helper script with a JSON document on its standard input and reads the JSON
// document it prints.
#pragma once
#include "base/json.hpp"

#include <filesystem>

namespace av::test {

Json run_python_json(const std::filesystem::path& script, const Json& input);

}  // namespace av::test

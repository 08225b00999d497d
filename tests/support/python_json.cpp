/*
 * Exchanges JSON with a script through two temporary files and a shell command that is waited for.
 */
#include "python_json.hpp"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>

namespace av::test {

Json run_python_json(const std::filesystem::path& script, const Json& input) {
    auto dir = std::filesystem::temp_directory_path();
    // The process id keeps test programs running side by side apart; calls within one program
    // share these names and must not overlap.
    auto in_path = dir / ("av-py-in-" + std::to_string(::getpid()) + ".json");
    auto out_path = dir / ("av-py-out-" + std::to_string(::getpid()) + ".json");
    std::ofstream(in_path) << input.dump();
    std::string command =
        "python3 '" + script.string() + "' < '" + in_path.string() + "' > '" + out_path.string() + "'";
    int rc = std::system(command.c_str());
    std::stringstream out;
    out << std::ifstream(out_path).rdbuf();
    // Both files go before the status is checked, so a failed script leaves none behind.
    std::filesystem::remove(in_path);
    std::filesystem::remove(out_path);
    if (rc != 0) throw std::runtime_error("python3 " + script.string() + " failed (is boto3 installed?)");
    return Json::parse(out.str());
}

}  // namespace av::test

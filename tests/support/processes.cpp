/*
 * Takes a snapshot of the process table from the stat files under /proc and uses it to kill this
 * program's direct children. Processes may end during the walk, so an entry that cannot be read or
 * parsed is left out and is no error.
 */
#include "processes.hpp"

#include <signal.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

namespace av::test {

std::vector<ProcessEntry> processes() {
    std::vector<ProcessEntry> out;
    for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
        const auto name = entry.path().filename().string();
        if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos) continue;
        std::ifstream stat(entry.path() / "stat");
        std::string line;
        if (!std::getline(stat, line)) continue;
        // The command name in parentheses may hold spaces and parentheses itself.
        auto close = line.rfind(')');
        if (close == std::string::npos || close + 2 > line.size()) continue;
        // For "12 (a) b) S 1 12" the last parenthesis is the one before " S"; skipping it and the
        // space leaves "S 1 12".
        std::istringstream rest(line.substr(close + 2));
        ProcessEntry process;
        process.pid = std::stoi(name);
        rest >> process.state >> process.parent >> process.group;
        if (rest) out.push_back(process);
    }
    return out;
}

bool on_path(const char* program) {
    const char* path = std::getenv("PATH");
    std::stringstream dirs(path ? path : "");
    std::string dir;
    while (std::getline(dirs, dir, ':'))
        if (!dir.empty() && ::access((dir + "/" + program).c_str(), X_OK) == 0) return true;
    return false;
}

// Grandchildren are not touched, and the killed children stay zombies until someone waits for
// them.
void kill_own_children() {
    for (const auto& process : processes())
        if (process.parent == ::getpid()) ::kill(process.pid, SIGKILL);
}

}  // namespace av::test

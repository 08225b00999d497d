// Ends what a hung run waits for, so that a test reports the hang instead of hanging itself.
#pragma once
#include <signal.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

namespace av::test {

// Kills every child of this process.
inline void kill_own_children() {
    for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
        std::ifstream stat(entry.path() / "stat");
        std::string line;
        if (!std::getline(stat, line)) continue;
        auto close = line.rfind(')');
        if (close == std::string::npos) continue;
        std::istringstream rest(line.substr(close + 2));
        char state;
        pid_t parent = 0;
        rest >> state >> parent;
        if (parent == ::getpid()) ::kill(std::stoi(entry.path().filename().string()), SIGKILL);
    }
}

}  // namespace av::test

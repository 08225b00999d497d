// The machine's processes as /proc shows them, for tests that check what a run left behind, and
// the programs a test peer needs.
#pragma once
#include <sys/types.h>

#include <vector>

namespace av::test {

struct ProcessEntry {
    pid_t pid = 0;
    char state = 0;  // 'Z' for a zombie not yet reaped
    pid_t parent = 0;
    pid_t group = 0;
};

std::vector<ProcessEntry> processes();

// Whether a program of that name is on PATH.
bool on_path(const char* program);

// Kills every child of this process: ends what a hung run waits for, so that a test reports the
// hang instead of hanging itself.
void kill_own_children();

}  // namespace av::test

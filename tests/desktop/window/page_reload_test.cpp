// The ways back to the page in the real window: the menu's reload key, and a new load when the
// page's web process dies.
#include "display_session.hpp"
#include "program_run.hpp"
#include "temp_dir.hpp"
#include "window_programs.hpp"

#include <gtest/gtest.h>

#include <csignal>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

namespace av::test {
namespace {

// A display of its own for one start of the program.
struct OwnDisplay {
    TempDir work;
    DisplaySession session{work.path()};
};

// The processes below `pid` whose name is `name` (as /proc shows it: 15 characters at most).
std::vector<int> descendants_named(int pid, const std::string& name) {
    std::vector<int> found;
    std::vector<int> parents = {pid};
    while (!parents.empty()) {
        const int parent = parents.back();
        parents.pop_back();
        std::ifstream children("/proc/" + std::to_string(parent) + "/task/" + std::to_string(parent) + "/children");
        for (int child = 0; children >> child;) {
            parents.push_back(child);
            std::string comm;
            std::getline(std::ifstream("/proc/" + std::to_string(child) + "/comm"), comm);
            if (comm == name) found.push_back(child);
        }
    }
    return found;
}

TEST(PageReload, TheMenuKeyLoadsThePageAgainAtItsAddress) {
    OwnDisplay display;
    ProgramRun run(display.session.env(), "C.UTF-8", {R"(
history.pushState(null, '', '/settings.html?from=test');
return location.href;
)"});
    ASSERT_EQ(run.step(0), "ambervault://localhost/settings.html?from=test");
    run.expect("done");
    ASSERT_EQ(display.session.run({window_keys_path(), std::to_string(run.process().pid()), "Control_L+r"}), 0);
    EXPECT_EQ(run.expect("loaded"), "ambervault://localhost/settings.html?from=test");
}

TEST(PageReload, APageWhoseProcessDiedIsLoadedAgain) {
    OwnDisplay display;
    ProgramRun run(display.session.env(), "C.UTF-8", {"return 'ready';"});
    ASSERT_EQ(run.step(0), "ready");
    run.expect("done");
    const auto pages = descendants_named(run.process().pid(), "WebKitWebProces");
    ASSERT_FALSE(pages.empty()) << "no web process under the program";
    for (int page : pages) ::kill(page, SIGKILL);
    EXPECT_EQ(run.expect("loaded"), "ambervault://localhost/index.html") << run.log();
}

}  // namespace
}  // namespace av::test

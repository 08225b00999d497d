// A test peer run by one of the scripts in scripts/peers/ (`NAME.sh start PORT DIR | stop DIR`):
// started in a fresh folder under /tmp on free loopback ports from 20000 up, its settings read
// back from DIR/env, stopped and removed at the end. The peer types (SftpPeer, SmbPeer, FtpsPeer,
// WebdavPeer) build on it; tests use those.
//
// A port is claimed with a lock file in /tmp/av-test-ports for as long as the peer lives, so test
// programs running at once never pick the same one. A guardian process stops the peer and removes
// its folder when this program ends, even when it crashes. A peer that cannot start throws
// std::runtime_error with the script's own message: tests fail, they never skip.
#pragma once
#include <cstdint>
#include <filesystem>
#include <map>
#include <string>
#include <utility>
#include <vector>

namespace av::test {

class ScriptPeer {
public:
    using Env = std::vector<std::pair<std::string, std::string>>;

    // `script` is the file name in scripts/peers; `server` the daemon it runs (checked first, so a
    // machine without the package says "run scripts/setup" instead of installing it mid-test);
    // `ports` how many consecutive ports it listens on.
    ScriptPeer(std::string script, std::filesystem::path server, int ports);
    ~ScriptPeer();
    ScriptPeer(const ScriptPeer&) = delete;
    ScriptPeer& operator=(const ScriptPeer&) = delete;

    // The first of its ports.
    std::uint16_t port() const { return port_; }
    // The peer's folder (the script's DIR).
    const std::filesystem::path& folder() const { return folder_; }
    // A value of DIR/env; throws when the script did not write it.
    const std::string& value(const std::string& key) const;
    // Seconds the last start took.
    double start_seconds() const { return start_seconds_; }

    // Stops the peer and starts it again on the same ports, with `extra` added to what it was
    // first started with.
    void restart(const Env& extra = {});

protected:
    // `settings` are set for the script (its passwords and such).
    void start(const Env& settings);

private:
    void run_script(const std::vector<std::string>& args, const Env& extra, const std::filesystem::path& log) const;
    void load_env();
    bool claim_ports(std::uint16_t first);
    void release_ports();

    std::string script_;
    std::filesystem::path script_path_;
    std::filesystem::path server_;
    int ports_ = 1;
    std::filesystem::path folder_;
    std::uint16_t port_ = 0;
    std::vector<int> port_locks_;
    std::map<std::string, std::string> env_;
    Env settings_;
    int guardian_pid_ = -1;
    int guardian_pipe_ = -1;
    double start_seconds_ = 0;
};

// A password no test text holds by chance (24 letters and digits), to look for where it must not be.
std::string peer_secret();

}  // namespace av::test

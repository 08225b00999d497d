// A private PulseAudio server with one null sink, for window tests that listen to what the program
// plays: a program given `env()` plays into the sink, and a recording of the sink's monitor shows
// whether anything was heard.
#pragma once
#include "child_process.hpp"

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

namespace av::test {

class SoundServer {
public:
    // Fails (std::runtime_error with the reason) when pulseaudio or parec is missing or the server
    // does not come up; everything it keeps lies in `work_dir`.
    explicit SoundServer(const std::filesystem::path& work_dir);
    ~SoundServer();
    SoundServer(const SoundServer&) = delete;
    SoundServer& operator=(const SoundServer&) = delete;

    // PULSE_SERVER as "NAME=value".
    std::vector<std::string> env() const;
    // Starts a new recording of the sink's monitor; what was recorded before is forgotten.
    void start_recording();
    // The loudest sample of the recording so far, from 0 (silence) to 1 (full scale).
    double peak() const;

private:
    std::filesystem::path dir_;
    std::string socket_;
    std::unique_ptr<ChildProcess> server_;
    std::unique_ptr<ChildProcess> recorder_;
    std::filesystem::path recording_;
    int recordings_ = 0;
};

}  // namespace av::test

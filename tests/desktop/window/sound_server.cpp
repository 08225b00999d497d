/*
 * Runs a private PulseAudio server whose only output is a null sink, and measures how loud the
 * sound sent to it was. The constructor returns once the server answers a client, or throws.
 * Programs reach it through the variable that env returns; start_recording then captures the
 * sink's monitor into a raw file, and peak scans that file. The constants in the recorder's
 * arguments and the decoding in peak must agree on the sample format.
 */
#include "sound_server.hpp"

#include "eventually.hpp"
#include "processes.hpp"

#include <sys/stat.h>

#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <stdexcept>

namespace av::test {
namespace {

namespace fs = std::filesystem;

constexpr const char* kSink = "avtestsink";

}  // namespace

SoundServer::SoundServer(const fs::path& work_dir) : dir_(work_dir) {
    for (const char* tool : {"pulseaudio", "pactl", "parec"})
        if (!on_path(tool))
            throw std::runtime_error(std::string(tool) + " is not installed; the sound tests need it (scripts/setup)");
    for (const char* sub : {"home", "run"}) fs::create_directories(dir_ / sub);
    ::chmod((dir_ / "run").c_str(), 0700);
    socket_ = (dir_ / "run" / "native").string();
    // Shared by the server and the pactl check below, so both use the same home, runtime folder
    // and socket.
    const std::vector<std::string> env = {"PATH=/usr/bin:/bin", "HOME=" + (dir_ / "home").string(),
                                          "XDG_RUNTIME_DIR=" + (dir_ / "run").string(), "PULSE_SERVER=unix:" + socket_};
    // No configuration of the machine's: only the null sink and a socket that asks for no cookie.
    server_ = std::make_unique<ChildProcess>(
        std::vector<std::string>{"pulseaudio", "--daemonize=no", "--exit-idle-time=-1", "--disallow-exit", "-n",
                                 "--load=module-null-sink sink_name=" + std::string(kSink),
                                 "--load=module-native-protocol-unix auth-anonymous=1 socket=" + socket_},
        env, dir_ / "pulseaudio.log");
    server_->close_input();
    const bool up = eventually(
        [&] {
            // A server that has already exited ends the wait at once instead of using up the
            // minute; the check after the loop tells this case from a real start.
            if (!server_->running()) return true;
            ChildProcess info({"pactl", "info"}, env, dir_ / "pactl.log");
            info.close_input();
            // A pactl that hangs past its ten seconds counts as not ready, and the next try starts
            // a new one.
            return info.wait_exit(std::chrono::seconds(10)) == 0;
        },
        std::chrono::seconds(60), std::chrono::milliseconds(100));
    if (!up || !server_->running())
        throw std::runtime_error("the sound server did not start; see " + (dir_ / "pulseaudio.log").string());
}

// The recorder is a client of the server, so it is stopped first.
SoundServer::~SoundServer() {
    if (recorder_) recorder_->stop();
    server_->stop();
}

std::vector<std::string> SoundServer::env() const { return {"PULSE_SERVER=unix:" + socket_}; }

// Each call ends the recording before it and moves on to a new numbered file, so peak covers only
// the latest one.
void SoundServer::start_recording() {
    if (recorder_) recorder_->stop();
    recording_ = dir_ / ("recording-" + std::to_string(++recordings_) + ".raw");
    std::ofstream(recording_).close();
    recorder_ = std::make_unique<ChildProcess>(
        std::vector<std::string>{"parec", "--server=unix:" + socket_, "--device=" + std::string(kSink) + ".monitor",
                                 "--raw", "--format=s16le", "--channels=1", "--rate=8000", "--latency-msec=100",
                                 recording_.string()},
        std::vector<std::string>{"PATH=/usr/bin:/bin", "HOME=" + (dir_ / "home").string()},
        dir_ / ("parec-" + std::to_string(recordings_) + ".log"));
    recorder_->close_input();
}

// Gives 0 when nothing has been recorded, and 1.0 for a sample of -32768. It reads what is in the
// file at that moment, so it can be called while recording goes on.
double SoundServer::peak() const {
    std::ifstream in(recording_, std::ios::binary);
    int loudest = 0;
    char sample[2];
    // Reads one 16-bit mono sample at a time, low byte first: bytes 00 40 (hex) make 16384, a peak
    // of 0.5. An odd byte at the end, from a sample still being written, fails the read and is
    // ignored.
    while (in.read(sample, 2)) {
        const int value =
            std::int16_t(std::uint16_t(std::uint8_t(sample[0])) | std::uint16_t(std::uint8_t(sample[1])) << 8);
        loudest = std::max(loudest, std::abs(value));
    }
    return loudest / 32768.0;
}

}  // namespace av::test

#include "log_capture.hpp"

#include "base/logging.hpp"

#include <spdlog/sinks/ringbuffer_sink.h>

namespace av::test {
namespace {

constexpr std::size_t kMaxLines = 4096;

}  // namespace

LogCapture::LogCapture() : sink_(std::make_shared<spdlog::sinks::ringbuffer_sink_mt>(kMaxLines)) {
    log::add_sink(sink_);
    // add_sink gives every sink the file's line format; a capture wants the bare record.
    sink_->set_pattern("[%l] [%n] %v");
}

LogCapture::~LogCapture() { log::remove_sink(sink_); }

std::vector<std::string> LogCapture::lines() const {
    return std::static_pointer_cast<spdlog::sinks::ringbuffer_sink_mt>(sink_)->last_formatted();
}

bool LogCapture::contains(std::string_view text) const {
    for (const auto& line : lines())
        if (line.find(text) != std::string::npos) return true;
    return false;
}

}  // namespace av::test

// Collects the log lines written while it exists (every target), to check what was logged.
#pragma once
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace spdlog::sinks {
class sink;
}

namespace av::test {

class LogCapture {
public:
    LogCapture();
    ~LogCapture();
    LogCapture(const LogCapture&) = delete;
    LogCapture& operator=(const LogCapture&) = delete;

    // Each record as "[level] [target] message".
    std::vector<std::string> lines() const;
    bool contains(std::string_view text) const;

private:
    std::shared_ptr<spdlog::sinks::sink> sink_;
};

}  // namespace av::test

// A request body held in memory that counts how often it was read again from the start, to check
// that retries rebuild a body from its source. Reads at most 1,000 bytes at a time, so that a body
// of any size takes several reads.
#pragma once
#include "platform/http/http.hpp"

#include <algorithm>
#include <string>

namespace av::test {

class CountingSource : public http::BodySource {
public:
    explicit CountingSource(std::string bytes) : bytes_(std::move(bytes)) {}
    std::uint64_t size() const override { return bytes_.size(); }
    std::size_t read(char* buffer, std::size_t capacity) override {
        std::size_t n = std::min<std::size_t>({capacity, bytes_.size() - position_, 1000});
        std::copy_n(bytes_.data() + position_, n, buffer);
        position_ += n;
        return n;
    }
    void rewind() override {
        position_ = 0;
        ++rewinds;
    }
    int rewinds = 0;

private:
    std::string bytes_;
    std::size_t position_ = 0;
};

}  // namespace av::test

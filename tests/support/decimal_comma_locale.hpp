// The number locale of a user whose decimal point is a comma (de_DE.UTF-8), as GTK sets it in the
// window process, for the life of the object. Check `active()` first: without the locale the test
// fails with a message saying how to install it.
#pragma once
#include <string>

namespace av::test {

class DecimalCommaLocale {
public:
    DecimalCommaLocale();
    ~DecimalCommaLocale();
    DecimalCommaLocale(const DecimalCommaLocale&) = delete;
    DecimalCommaLocale& operator=(const DecimalCommaLocale&) = delete;

    // Empty when the locale is in force, else why it is not.
    const std::string& missing() const { return missing_; }
    bool active() const { return missing_.empty(); }

private:
    std::string previous_;
    std::string missing_;
};

}  // namespace av::test

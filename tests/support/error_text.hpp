// The page's text of an AppError, for checking the refusals of plain functions.
#pragma once
#include "base/error.hpp"

#include <functional>
#include <string>

namespace av::test {

// The text of the AppError that `fn` throws, or "" when it throws none.
inline std::string error_of(const std::function<void()>& fn) {
    try {
        fn();
    } catch (const AppError& e) {
        return e.text();
    }
    return "";
}

}  // namespace av::test

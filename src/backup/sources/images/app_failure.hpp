// An image's steps fail with AppError whatever broke, so that a caller may add to the failure's
// text (a temporary image left in the cloud) or clean up after it and rethrow it as it is. A cancel
// is one such failure, told apart by `is_cancel` alone.
#pragma once
#include "base/error.hpp"
#include "platform/runtime/runtime.hpp"

#include <exception>
#include <string>
#include <string_view>
#include <utility>

namespace av::sources {

// What the user sees when a step ends because the run was cancelled.
inline constexpr std::string_view kCancelled = "Cancelled.";

inline bool is_cancel(std::string_view failure) { return failure == kCancelled; }
inline bool is_cancel(const AppError& failure) { return is_cancel(failure.detail()); }

// Awaits `operation`; a failure of the file system or a library keeps its own text, one that is
// not even a std::exception gets `otherwise`.
template <typename T>
rt::awaitable<T> with_app_failure(rt::awaitable<T> operation, std::string otherwise) {
    try {
        co_return co_await std::move(operation);
    } catch (const AppError&) {
        throw;
    } catch (const std::exception& e) {
        throw AppError::sync(e.what());
    } catch (...) {
        throw AppError::sync(otherwise);
    }
}

}  // namespace av::sources

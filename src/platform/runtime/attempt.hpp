// An awaited operation whose failure of one type comes back as a value:
//
//   auto head = co_await rt::attempt<s3::S3Failure>(client.head_object(std::move(request)));
//   if (!head) throw AppError::s3(head.failure().kind_text());
//   use(*head);
//
// or, where only the failure's text matters (`error_chain_text`, the one converter):
//
//   auto listed = co_await rt::attempt_text(read_run_marker(engine, path));
//   if (!listed) co_return failed(listed.failure());
//
// g++ 12 cannot co_await inside a catch block; with this, the next request after a failure is
// awaited in plain code. Other exceptions pass through.
//
// For clean-up that is itself awaited:
//
//   co_return co_await rt::cleaned_up(pack(folder), [&] { return delete_image(session, id); });
//   co_return co_await rt::undone_on_failure(copy(folder), [&] { return remove(folder); });
//
// The operation's own failure, of any type, is rethrown after its clean-up.
#pragma once
#include "base/error.hpp"
#include "base/error_chain.hpp"
#include "platform/runtime/runtime.hpp"

#include <exception>
#include <optional>
#include <string>
#include <type_traits>
#include <utility>
#include <variant>

namespace av::rt {

template <typename T, typename E>
class Attempt {
public:
    using Value = std::conditional_t<std::is_void_v<T>, std::monostate, T>;

    static Attempt succeeded(Value value) { return Attempt(std::in_place_index<0>, std::move(value)); }
    static Attempt failed(E failure) { return Attempt(std::in_place_index<1>, std::move(failure)); }

    bool ok() const noexcept { return outcome_.index() == 0; }
    explicit operator bool() const noexcept { return ok(); }

    Value& operator*() & { return std::get<0>(outcome_); }
    Value&& operator*() && { return std::get<0>(std::move(outcome_)); }
    Value* operator->() { return &std::get<0>(outcome_); }
    const E& failure() const { return std::get<1>(outcome_); }

private:
    template <std::size_t I, typename V>
    Attempt(std::in_place_index_t<I> index, V&& value) : outcome_(index, std::forward<V>(value)) {}

    std::variant<Value, E> outcome_;
};

namespace detail {

// A failure of type E is kept as itself, or as its text when `Kept` is a string (taken inside the
// handler, so a derived error's text is not lost).
template <typename E, typename Kept, typename T>
awaitable<Attempt<T, Kept>> attempt_keeping(awaitable<T> operation) {
    std::optional<Kept> failure;
    try {
        if constexpr (std::is_void_v<T>) {
            co_await std::move(operation);
            co_return Attempt<T, Kept>::succeeded(std::monostate{});
        } else {
            co_return Attempt<T, Kept>::succeeded(co_await std::move(operation));
        }
    } catch (const E& e) {
        if constexpr (std::is_same_v<Kept, std::string>)
            failure.emplace(error_chain_text(e));
        else
            failure.emplace(e);
    }
    co_return Attempt<T, Kept>::failed(std::move(*failure));
}

}  // namespace detail

template <typename E, typename T>
awaitable<Attempt<T, E>> attempt(awaitable<T> operation) {
    return detail::attempt_keeping<E, E>(std::move(operation));
}

// The failure of type E (AppError unless named) kept as its text.
template <typename T>
using TextAttempt = Attempt<T, std::string>;

template <typename E = AppError, typename T>
awaitable<TextAttempt<T>> attempt_text(awaitable<T> operation) {
    return detail::attempt_keeping<E, std::string>(std::move(operation));
}

namespace detail {

template <typename T, typename CleanUp>
awaitable<T> clean_up_after(awaitable<T> operation, CleanUp clean_up, bool on_success) {
    using Value = std::conditional_t<std::is_void_v<T>, std::monostate, T>;
    std::optional<Value> value;
    std::exception_ptr failure;
    try {
        if constexpr (std::is_void_v<T>) {
            co_await std::move(operation);
            value.emplace();
        } else {
            value.emplace(co_await std::move(operation));
        }
    } catch (...) {
        failure = std::current_exception();
    }
    if (failure || on_success) co_await clean_up();
    if (failure) std::rethrow_exception(failure);
    if constexpr (!std::is_void_v<T>) co_return std::move(*value);
}

}  // namespace detail

// Awaits `operation`, then `clean_up()` (an awaitable<void>) whatever the outcome.
template <typename T, typename CleanUp>
awaitable<T> cleaned_up(awaitable<T> operation, CleanUp clean_up) {
    return detail::clean_up_after(std::move(operation), std::move(clean_up), true);
}

// Awaits `operation`; only when it fails, `undo()` (an awaitable<void>) runs before the rethrow.
template <typename T, typename Undo>
awaitable<T> undone_on_failure(awaitable<T> operation, Undo undo) {
    return detail::clean_up_after(std::move(operation), std::move(undo), false);
}

}  // namespace av::rt

// An awaited operation whose failure of one type comes back as a value:
//
//   auto head = co_await rt::attempt<s3::S3Failure>(client.head_object(std::move(request)));
//   if (!head) throw AppError::s3(head.failure().kind_text());
//   use(*head);
//
// g++ 12 cannot co_await inside a catch block; with this, the next request after a failure is
// awaited in plain code. Other exceptions pass through.
#pragma once
#include "platform/runtime/runtime.hpp"

#include <optional>
#include <type_traits>
#include <utility>
#include <variant>

namespace av::rt {

template <typename T, typename E>
class Attempt {
public:
    using Value = std::conditional_t<std::is_void_v<T>, std::monostate, T>;

    explicit Attempt(Value value) : outcome_(std::in_place_index<0>, std::move(value)) {}
    explicit Attempt(const E& failure) : outcome_(std::in_place_index<1>, failure) {}

    bool ok() const noexcept { return outcome_.index() == 0; }
    explicit operator bool() const noexcept { return ok(); }

    Value& operator*() & { return std::get<0>(outcome_); }
    Value&& operator*() && { return std::get<0>(std::move(outcome_)); }
    Value* operator->() { return &std::get<0>(outcome_); }
    const E& failure() const { return std::get<1>(outcome_); }

private:
    std::variant<Value, E> outcome_;
};

template <typename E, typename T>
awaitable<Attempt<T, E>> attempt(awaitable<T> operation) {
    std::optional<E> failure;
    try {
        if constexpr (std::is_void_v<T>) {
            co_await std::move(operation);
            co_return Attempt<T, E>(std::monostate{});
        } else {
            co_return Attempt<T, E>(co_await std::move(operation));
        }
    } catch (const E& e) {
        failure.emplace(e);
    }
    co_return Attempt<T, E>(*failure);
}

}  // namespace av::rt

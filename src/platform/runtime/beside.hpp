// Runs an operation with a companion task beside it (a progress ticker, a watch on the job's
// status): the first of the two to end stops the other. Unlike the `||` of Asio's awaitable
// operators, which waits for one of them to succeed, a failing operation ends the pair at once.
#pragma once
#include "platform/runtime/runtime.hpp"

#include <boost/asio/deferred.hpp>
#include <boost/asio/experimental/parallel_group.hpp>

#include <exception>
#include <type_traits>
#include <utility>

namespace av {

// The operation's value; its failure, or the companion's when the companion ended first.
template <typename T>
rt::awaitable<T> run_beside(rt::awaitable<T> op, rt::awaitable<void> companion) {
    namespace asio = boost::asio;
    auto executor = co_await asio::this_coro::executor;
    auto group =
        asio::experimental::make_parallel_group(asio::co_spawn(executor, std::move(op), asio::deferred),
                                                asio::co_spawn(executor, std::move(companion), asio::deferred));
    if constexpr (std::is_void_v<T>) {
        auto [order, op_error, companion_error] =
            co_await std::move(group).async_wait(asio::experimental::wait_for_one(), asio::deferred);
        if (order[0] == 1 && companion_error) std::rethrow_exception(companion_error);
        if (op_error) std::rethrow_exception(op_error);
    } else {
        auto [order, op_error, value, companion_error] =
            co_await std::move(group).async_wait(asio::experimental::wait_for_one(), asio::deferred);
        if (order[0] == 1 && companion_error) std::rethrow_exception(companion_error);
        if (op_error) std::rethrow_exception(op_error);
        co_return std::move(value);
    }
}

}  // namespace av

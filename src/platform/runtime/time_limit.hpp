// An overall time limit on a chain of requests. When the limit passes first, the chain is
// cancelled (the request in flight stops) and the caller gets nothing back; when the chain ends
// first, its result or its exception comes back and the timer is dropped.
#pragma once
#include "platform/runtime/runtime.hpp"

#include <boost/asio/deferred.hpp>
#include <boost/asio/experimental/parallel_group.hpp>
#include <boost/asio/steady_timer.hpp>

#include <chrono>
#include <exception>
#include <optional>

namespace av {

template <typename T>
rt::awaitable<std::optional<T>> within_time_limit(std::chrono::steady_clock::duration limit, rt::awaitable<T> task) {
    auto executor = co_await boost::asio::this_coro::executor;
    boost::asio::steady_timer timer(executor, limit);
    auto [order, error, value, timer_result] =
        co_await boost::asio::experimental::make_parallel_group(
            boost::asio::co_spawn(executor, std::move(task), boost::asio::deferred),
            timer.async_wait(boost::asio::deferred))
            .async_wait(boost::asio::experimental::wait_for_one(), boost::asio::deferred);
    (void)timer_result;
    if (order[0] != 0) co_return std::nullopt;
    if (error) std::rethrow_exception(error);
    co_return std::move(value);
}

// For a chain without a result: true when it ended within the limit.
inline rt::awaitable<bool> within_time_limit(std::chrono::steady_clock::duration limit, rt::awaitable<void> task) {
    auto executor = co_await boost::asio::this_coro::executor;
    boost::asio::steady_timer timer(executor, limit);
    auto [order, error, timer_result] =
        co_await boost::asio::experimental::make_parallel_group(
            boost::asio::co_spawn(executor, std::move(task), boost::asio::deferred),
            timer.async_wait(boost::asio::deferred))
            .async_wait(boost::asio::experimental::wait_for_one(), boost::asio::deferred);
    (void)timer_result;
    if (order[0] != 0) co_return false;
    if (error) std::rethrow_exception(error);
    co_return true;
}

}  // namespace av

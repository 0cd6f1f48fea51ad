// Runs a coroutine to its end on an io_context, for tests of asynchronous code.
#pragma once

#include <gtest/gtest.h>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <chrono>
#include <exception>
#include <functional>
#include <optional>
#include <thread>
#include <type_traits>
#include <utility>
#include <vector>

// ASSERT for coroutine bodies: the gtest ASSERT macros return, which a coroutine cannot.
#define CO_ASSERT(cond)                           \
    do {                                          \
        if (!(cond)) {                            \
            ADD_FAILURE() << "assertion: " #cond; \
            co_return;                            \
        }                                         \
    } while (0)

namespace hearth::test {

// Runs `aw` on `io` (restarted first) until `io` has no more work, and gives its result; an
// exception that escapes it is rethrown. Use this form for objects bound to `io` (a Child
// spawned with io.get_executor() is awaited on io): the io_context outlives the call, so they
// stay usable afterwards. `threads` > 1 runs the io_context on that many threads, as the
// services do.
template <class T>
T run_awaitable(boost::asio::io_context& io, boost::asio::awaitable<T> aw, unsigned threads = 1) {
    io.restart();
    std::exception_ptr error;
    // Awaited inside a wrapper, so T need not have a default value (nor be a value at all).
    std::optional<std::conditional_t<std::is_void_v<T>, bool, T>> result;
    boost::asio::co_spawn(
        io,
        [&]() -> boost::asio::awaitable<void> {
            if constexpr (std::is_void_v<T>) {
                co_await std::move(aw);
                result.emplace(true);
            } else {
                result.emplace(co_await std::move(aw));
            }
        },
        [&](std::exception_ptr e) { error = e; });
    std::vector<std::thread> extra;
    for (unsigned i = 1; i < threads; ++i) extra.emplace_back([&io] { io.run(); });
    io.run();
    for (auto& t : extra) t.join();
    if (error) std::rethrow_exception(error);
    if constexpr (!std::is_void_v<T>) return std::move(*result);
}

// The same on a private io_context.
template <class T>
T run_awaitable(boost::asio::awaitable<T> aw, unsigned threads = 1) {
    boost::asio::io_context io;
    return run_awaitable(io, std::move(aw), threads);
}

// Polls `pred` every 2 ms; false once `timeout` has passed without it holding.
inline boost::asio::awaitable<bool> eventually(
    std::function<bool()> pred, std::chrono::milliseconds timeout = std::chrono::seconds(5)) {
    boost::asio::steady_timer t(co_await boost::asio::this_coro::executor);
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (!pred()) {
        if (std::chrono::steady_clock::now() > deadline) co_return false;
        t.expires_after(std::chrono::milliseconds(2));
        co_await t.async_wait(boost::asio::use_awaitable);
    }
    co_return true;
}

// Waits `d` on the coroutine's executor.
inline boost::asio::awaitable<void> pause(std::chrono::milliseconds d) {
    boost::asio::steady_timer t(co_await boost::asio::this_coro::executor, d);
    co_await t.async_wait(boost::asio::use_awaitable);
}

}  // namespace hearth::test

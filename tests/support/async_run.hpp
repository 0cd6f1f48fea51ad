// Runs an awaitable to its end on a private io_context, for tests of asynchronous code.
#pragma once

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>

#include <exception>
#include <optional>
#include <thread>
#include <utility>
#include <vector>

namespace hearth::test {

// Runs `aw` on `io` until `io` has no more work. Use this form for objects bound to `io`
// (a Child spawned with io.get_executor() is awaited on io). `threads` > 1 runs the
// io_context on that many threads, as the services do.
template <class T>
T run_awaitable(boost::asio::io_context& io, boost::asio::awaitable<T> aw, unsigned threads = 1) {
    io.restart();
    std::optional<T> result;
    std::exception_ptr error;
    boost::asio::co_spawn(io, std::move(aw), [&](std::exception_ptr e, T value) {
        error = e;
        if (!e) result.emplace(std::move(value));
    });
    std::vector<std::thread> extra;
    for (unsigned i = 1; i < threads; ++i) extra.emplace_back([&io] { io.run(); });
    io.run();
    for (auto& t : extra) t.join();
    if (error) std::rethrow_exception(error);
    return std::move(*result);
}

// The same on a private io_context.
template <class T>
T run_awaitable(boost::asio::awaitable<T> aw, unsigned threads = 1) {
    boost::asio::io_context io;
    return run_awaitable(io, std::move(aw), threads);
}

}  // namespace hearth::test

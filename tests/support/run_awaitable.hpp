// Runs one coroutine to completion on a fresh io_context, for tests of asynchronous code.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <exception>
#include <optional>
#include <type_traits>
#include <utility>

namespace hearth::test {

// Runs `make(io)` (a callable returning an awaitable) on a fresh io_context until everything
// spawned on it has finished, and returns the coroutine's result. Exceptions are rethrown.
template <class Make>
auto run_awaitable(Make make) {
    namespace asio = boost::asio;
    asio::io_context io;
    using Awaitable = decltype(make(io));
    using T = typename Awaitable::value_type;
    std::exception_ptr error;
    if constexpr (std::is_void_v<T>) {
        asio::co_spawn(io, make(io), [&](std::exception_ptr e) { error = e; });
        io.run();
        if (error) std::rethrow_exception(error);
    } else {
        std::optional<T> out;
        asio::co_spawn(io, make(io), [&](std::exception_ptr e, T value) {
            error = e;
            if (!e) out = std::move(value);
        });
        io.run();
        if (error) std::rethrow_exception(error);
        return std::move(*out);
    }
}

}  // namespace hearth::test

// Errors are values: an outermost message with an ordered chain of causes.
#pragma once

#include <expected>
#include <string>
#include <string_view>
#include <system_error>
#include <utility>
#include <vector>

namespace hearth {

class Error {
  public:
    Error() = default;
    explicit Error(std::string message) { chain_.push_back(std::move(message)); }

    // An operating-system error as the system reports it, e.g.
    // "No such file or directory (os error 2)".
    static Error from_errno(int err);
    static Error from_error_code(const std::error_code& ec);

    // The outermost message.
    const std::string& what() const { return chain_.front(); }
    // Messages outermost first; chain()[0] == what().
    const std::vector<std::string>& chain() const { return chain_; }

    // Wraps this error in a new outermost message.
    Error context(std::string message) const& {
        Error e;
        e.chain_.reserve(chain_.size() + 1);
        e.chain_.push_back(std::move(message));
        e.chain_.insert(e.chain_.end(), chain_.begin(), chain_.end());
        return e;
    }
    Error context(std::string message) && {
        chain_.insert(chain_.begin(), std::move(message));
        return std::move(*this);
    }

    bool operator==(const Error&) const = default;

  private:
    std::vector<std::string> chain_;
};

template <class T = void>
using Result = std::expected<T, Error>;

inline std::unexpected<Error> fail(std::string message) {
    return std::unexpected(Error(std::move(message)));
}
inline std::unexpected<Error> fail(Error e) {
    return std::unexpected(std::move(e));
}

// Adds a context message to the error of a result, passing a value through unchanged.
template <class T>
Result<T> with_context(Result<T> r, std::string message) {
    if (!r) return std::unexpected(std::move(r.error()).context(std::move(message)));
    return r;
}

// The full report: the outermost message, then "Caused by:" and the causes.
// One cause:  "\n\nCaused by:\n    cause"
// Several:    "\n\nCaused by:\n    0: first\n    1: second"
// A cause spanning several lines keeps its indentation on each of them (4 blanks, or 7 under
// a number), so podman's multi-line output stays readable under its cause.
std::string full_report(const Error& e);

// The kind of an operating-system error as the debug form names it ("ConnectionReset",
// "BrokenPipe", "NotFound", ...; "Uncategorized" for the rest).
std::string_view os_error_kind(int err);
// The debug form of an operating-system error: code, kind and message, e.g.
// Os { code: 104, kind: ConnectionReset, message: "Connection reset by peer" }
std::string os_error_debug(int err);
// An errno as its symbolic name and the kernel's short description, e.g.
// "ENOENT: No such file or directory", "EAGAIN: Try again".
std::string errno_display(int err);

}  // namespace hearth

/*
 * Turns operating-system errors into Error values and renders errors as text. from_errno pairs the
 * system message with the code, and from_error_code sends system and generic codes through it.
 * full_report lays out a cause chain with indented continuation lines. The os_error_* and
 * errno_display helpers name an errno by kind, by debug form or by symbolic name. None of these
 * functions keeps state; each works only from its arguments.
 */
#include "common/error.hpp"

#include <fmt/format.h>
#include <string.h>

#include <cerrno>
#include <cstring>

namespace hearth {

Error Error::from_errno(int err) {
    return Error(fmt::format("{} (os error {})", std::strerror(err), err));
}

Error Error::from_error_code(const std::error_code& ec) {
    // Codes in both of these categories hold errno values, so they get the same "(os error N)"
    // form; a code in any other category only has its own message.
    if (ec.category() == std::system_category() || ec.category() == std::generic_category())
        return from_errno(ec.value());
    return Error(ec.message());
}

namespace {

// `text` with every line after the first indented by `indent` blanks.
std::string indent_continuations(std::string_view text, std::size_t indent) {
    std::string out;
    out.reserve(text.size());
    for (const char c : text) {
        out += c;
        // Blanks go after every newline, a trailing one included; for example, "a\nb" with indent
        // 4 becomes "a\n    b".
        if (c == '\n') out.append(indent, ' ');
    }
    return out;
}

}  // namespace

std::string full_report(const Error& e) {
    const auto& chain = e.chain();
    // A default-constructed Error has an empty chain, so the report is empty instead of reading
    // front() of nothing.
    if (chain.empty()) return {};
    std::string out = chain.front();
    if (chain.size() == 1) return out;
    out += "\n\nCaused by:";
    // A single cause is shown without a number, indented by 4 blanks.
    if (chain.size() == 2) {
        out += "\n    ";
        out += indent_continuations(chain[1], 4);
        return out;
    }
    for (std::size_t i = 1; i < chain.size(); ++i)
        out += fmt::format("\n{:>5}: {}", i - 1, indent_continuations(chain[i], 7));
    return out;
}

std::string_view os_error_kind(int err) {
    struct Kind {
        int err;
        std::string_view name;
    };
    // The lookup is linear and the first match wins; EACCES and EPERM both map to
    // PermissionDenied.
    static constexpr Kind kinds[] = {
        {E2BIG, "ArgumentListTooLong"},
        {EADDRINUSE, "AddrInUse"},
        {EADDRNOTAVAIL, "AddrNotAvailable"},
        {EBUSY, "ResourceBusy"},
        {ECONNABORTED, "ConnectionAborted"},
        {ECONNREFUSED, "ConnectionRefused"},
        {ECONNRESET, "ConnectionReset"},
        {EDEADLK, "Deadlock"},
        {EDQUOT, "FilesystemQuotaExceeded"},
        {EEXIST, "AlreadyExists"},
        {EFBIG, "FileTooLarge"},
        {EHOSTUNREACH, "HostUnreachable"},
        {EINTR, "Interrupted"},
        {EINVAL, "InvalidInput"},
        {EISDIR, "IsADirectory"},
        {ELOOP, "FilesystemLoop"},
        {ENOENT, "NotFound"},
        {ENOMEM, "OutOfMemory"},
        {ENOSPC, "StorageFull"},
        {ENOSYS, "Unsupported"},
        {EMLINK, "TooManyLinks"},
        {ENAMETOOLONG, "InvalidFilename"},
        {ENETDOWN, "NetworkDown"},
        {ENETUNREACH, "NetworkUnreachable"},
        {ENOTCONN, "NotConnected"},
        {ENOTDIR, "NotADirectory"},
        {ENOTEMPTY, "DirectoryNotEmpty"},
        {EPIPE, "BrokenPipe"},
        {EROFS, "ReadOnlyFilesystem"},
        {ESPIPE, "NotSeekable"},
        {ESTALE, "StaleNetworkFileHandle"},
        {ETIMEDOUT, "TimedOut"},
        {ETXTBSY, "ExecutableFileBusy"},
        {EXDEV, "CrossesDevices"},
        {EINPROGRESS, "InProgress"},
        {EACCES, "PermissionDenied"},
        {EPERM, "PermissionDenied"},
        {EAGAIN, "WouldBlock"},
    };
    for (const Kind& k : kinds)
        if (k.err == err) return k.name;
    return "Uncategorized";
}

std::string os_error_debug(int err) {
    // The doubled braces are fmt escapes for a literal "{" and "}".
    return fmt::format("Os {{ code: {}, kind: {}, message: \"{}\" }}", err, os_error_kind(err),
                       std::strerror(err));
}

std::string errno_display(int err) {
    // strerrorname_np and strerrordesc_np are glibc extensions that return null for a number they
    // do not know, hence the fallbacks below.
    const char* name = ::strerrorname_np(err);
    // The C library says "Resource temporarily unavailable"; the kernel's own words are these.
    const char* desc = err == EAGAIN ? "Try again" : ::strerrordesc_np(err);
    return fmt::format("{}: {}", name ? name : "UnknownErrno", desc ? desc : "Unknown errno");
}

}  // namespace hearth

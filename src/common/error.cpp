#include "common/error.hpp"

#include <fmt/format.h>

#include <cerrno>
#include <cstring>

namespace hearth {

Error Error::from_errno(int err) {
    return Error(fmt::format("{} (os error {})", std::strerror(err), err));
}

Error Error::from_error_code(const std::error_code& ec) {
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
        if (c == '\n') out.append(indent, ' ');
    }
    return out;
}

}  // namespace

std::string full_report(const Error& e) {
    const auto& chain = e.chain();
    if (chain.empty()) return {};
    std::string out = chain.front();
    if (chain.size() == 1) return out;
    out += "\n\nCaused by:";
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
    switch (err) {
        case E2BIG: return "ArgumentListTooLong";
        case EADDRINUSE: return "AddrInUse";
        case EADDRNOTAVAIL: return "AddrNotAvailable";
        case EBUSY: return "ResourceBusy";
        case ECONNABORTED: return "ConnectionAborted";
        case ECONNREFUSED: return "ConnectionRefused";
        case ECONNRESET: return "ConnectionReset";
        case EDEADLK: return "Deadlock";
        case EDQUOT: return "FilesystemQuotaExceeded";
        case EEXIST: return "AlreadyExists";
        case EFBIG: return "FileTooLarge";
        case EHOSTUNREACH: return "HostUnreachable";
        case EINTR: return "Interrupted";
        case EINVAL: return "InvalidInput";
        case EISDIR: return "IsADirectory";
        case ELOOP: return "FilesystemLoop";
        case ENOENT: return "NotFound";
        case ENOMEM: return "OutOfMemory";
        case ENOSPC: return "StorageFull";
        case ENOSYS: return "Unsupported";
        case EMLINK: return "TooManyLinks";
        case ENAMETOOLONG: return "InvalidFilename";
        case ENETDOWN: return "NetworkDown";
        case ENETUNREACH: return "NetworkUnreachable";
        case ENOTCONN: return "NotConnected";
        case ENOTDIR: return "NotADirectory";
        case ENOTEMPTY: return "DirectoryNotEmpty";
        case EPIPE: return "BrokenPipe";
        case EROFS: return "ReadOnlyFilesystem";
        case ESPIPE: return "NotSeekable";
        case ESTALE: return "StaleNetworkFileHandle";
        case ETIMEDOUT: return "TimedOut";
        case ETXTBSY: return "ExecutableFileBusy";
        case EXDEV: return "CrossesDevices";
        case EINPROGRESS: return "InProgress";
        case EACCES:
        case EPERM: return "PermissionDenied";
        case EAGAIN: return "WouldBlock";
        default: return "Uncategorized";
    }
}

std::string os_error_debug(int err) {
    return fmt::format("Os {{ code: {}, kind: {}, message: \"{}\" }}", err, os_error_kind(err),
                       std::strerror(err));
}

}  // namespace hearth

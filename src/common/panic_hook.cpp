/*
 * Reports panics as log events, and ends the process on fatal ones. panic_hook emits four ERROR
 * events under one fixed target, and panic_payload turns an exception_ptr into text. panic and the
 * terminate handler both log, flush the log and stdout, then call _Exit with status 101.
 * report_task_panic only logs, and the process goes on.
 */
#include "common/panic_hook.hpp"

#include <fmt/format.h>

#include <cstdio>
#include <cstdlib>
#include <exception>
#include <string>

#include "common/log.hpp"

namespace hearth::common {
namespace {

constexpr std::string_view TARGET = "hearth_app::common::tracing_utils";

}  // namespace

void panic_hook(std::string_view payload, std::optional<std::source_location> location) {
    // The location is file:line:column, or "<unknown location>" when none is given.
    const std::string loc = location ? fmt::format("{}:{}:{}", location->file_name(),
                                                   location->line(), location->column())
                                     : std::string("<unknown location>");
    log::emit(log::Level::Error, TARGET, "======== PANIC OCCURRED ========");
    // The payload and the location are sent as fields on events with empty messages.
    log::emit(log::Level::Error, TARGET, "", {{"payload", std::string(payload)}});
    log::emit(log::Level::Error, TARGET, "", {{"location", loc}});
    log::emit(log::Level::Error, TARGET, "=================================");
}

std::string panic_payload(std::exception_ptr ep) {
    if (!ep) return "<non-string panic payload>";
    try {
        // Rethrowing is the only way to get at the type inside an exception_ptr. std::exception is
        // tried first, then the string forms, and anything else gets the placeholder.
        std::rethrow_exception(ep);
    } catch (const std::exception& e) {
        return e.what();
    } catch (const std::string& s) {
        return s;
    } catch (const char* s) {
        return s;
    } catch (...) {
        return "<non-string panic payload>";
    }
}

void panic(std::string_view message, std::source_location loc) {
    panic_hook(message, loc);
    log::flush();
    std::fflush(stdout);
    // _Exit runs no destructors or atexit handlers, hence the flushes just before it.
    std::_Exit(101);
}

void report_task_panic(std::exception_ptr ep) {
    if (ep) panic_hook(panic_payload(ep), std::nullopt);
}

void install_terminate_handler() {
    std::set_terminate([] {
        // current_exception is null when terminate is reached with no active exception, which
        // gives the placeholder payload.
        panic_hook(panic_payload(std::current_exception()), std::nullopt);
        log::flush();
        std::fflush(stdout);
        std::_Exit(101);
    });
}

}  // namespace hearth::common

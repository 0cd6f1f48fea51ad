// Structured log events: level, target (a module path) and message, with optional fields.
// Nothing is written before init_tracing (see tracing_utils.hpp) installs the outputs.
#pragma once

#include <fmt/format.h>

#include <functional>
#include <initializer_list>
#include <string>
#include <string_view>
#include <vector>

namespace hearth::log {

enum class Level : int { Off = 0, Error = 1, Warn = 2, Info = 3, Debug = 4, Trace = 5 };

struct Field {
    std::string name;
    std::string value;
};

struct Event {
    Level level;
    std::string target;
    std::string message;
    std::vector<Field> fields;
};

// Whether an event of this level and target passes the installed filter.
bool enabled(Level level, std::string_view target);
void emit(Level level, std::string_view target, std::string message,
          std::vector<Field> fields = {});

// For tests: while alive, every event (all levels) is also handed to `sink`.
class CaptureForTest {
public:
    explicit CaptureForTest(std::function<void(const Event&)> sink);
    CaptureForTest();  // records into events()
    ~CaptureForTest();
    CaptureForTest(const CaptureForTest&) = delete;
    CaptureForTest& operator=(const CaptureForTest&) = delete;
    std::vector<Event> events() const;
    // Messages of the recorded events at `level` and above severity, in order.
    std::vector<std::string> messages() const;
    bool contains(std::string_view message) const;

private:
    struct State;
    std::shared_ptr<State> state_;
};

}  // namespace hearth::log

#define HLOG(level, target, ...)                                                \
    do {                                                                        \
        if (::hearth::log::enabled(level, target))                              \
            ::hearth::log::emit(level, target, ::fmt::format(__VA_ARGS__));     \
    } while (0)
#define HLOG_ERROR(target, ...) HLOG(::hearth::log::Level::Error, target, __VA_ARGS__)
#define HLOG_WARN(target, ...) HLOG(::hearth::log::Level::Warn, target, __VA_ARGS__)
#define HLOG_INFO(target, ...) HLOG(::hearth::log::Level::Info, target, __VA_ARGS__)
#define HLOG_DEBUG(target, ...) HLOG(::hearth::log::Level::Debug, target, __VA_ARGS__)
#define HLOG_TRACE(target, ...) HLOG(::hearth::log::Level::Trace, target, __VA_ARGS__)

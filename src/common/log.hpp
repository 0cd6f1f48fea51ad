// Structured log events: level, target (a module path) and message, with optional fields.
// Nothing is written before init_tracing (see tracing_utils.hpp) installs the outputs.
#pragma once

#include <fmt/format.h>

#include <functional>
#include <initializer_list>
#include <memory>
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

// Where events go once logging is installed: the level filter and the writers. init_tracing
// installs the programs' outputs (standard output and the log file). Called from any thread.
class Outputs {
  public:
    virtual ~Outputs() = default;
    // Whether an event of this level and target passes the filter.
    virtual bool allows(Level level, std::string_view target) const = 0;
    // Writes an event that passed the filter, in the emitting thread.
    virtual void write(const Event& event) = 0;
    // Writes what is still queued before returning.
    virtual void flush() = 0;
};

// Installs the outputs; false, and nothing changes, when outputs are installed already.
bool install_outputs(std::unique_ptr<Outputs> outputs);
// The installed outputs, or null.
Outputs* installed_outputs();
// Removes the installed outputs and gives them back (tests only). They stay allocated for the
// life of the process, as another thread may still be writing through them.
Outputs* uninstall_outputs();
// Flushes the installed outputs, if any.
void flush();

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

#define HLOG(level, target, ...)                                            \
    do {                                                                    \
        if (::hearth::log::enabled(level, target))                          \
            ::hearth::log::emit(level, target, ::fmt::format(__VA_ARGS__)); \
    } while (0)
#define HLOG_ERROR(target, ...) HLOG(::hearth::log::Level::Error, target, __VA_ARGS__)
#define HLOG_WARN(target, ...) HLOG(::hearth::log::Level::Warn, target, __VA_ARGS__)
#define HLOG_INFO(target, ...) HLOG(::hearth::log::Level::Info, target, __VA_ARGS__)
#define HLOG_DEBUG(target, ...) HLOG(::hearth::log::Level::Debug, target, __VA_ARGS__)
#define HLOG_TRACE(target, ...) HLOG(::hearth::log::Level::Trace, target, __VA_ARGS__)

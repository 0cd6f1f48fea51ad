// The panic hook: its four events and the payload of what was thrown.
#include "common/panic_hook.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "common/log.hpp"

namespace hearth::common {
namespace {

using log::Level;

// Two calls, one with a source location and one without, must each log four Error events in order
// (opening banner, payload field, location field, closing rule), which makes eight events for the
// pair.
TEST(PanicHookTest, LogsFourErrorEvents) {
    log::CaptureForTest capture;
    const auto loc = std::source_location::current();
    panic_hook("it broke", loc);
    panic_hook("no place", std::nullopt);
    const auto events = capture.events();
    ASSERT_EQ(events.size(), 8u);
    // The location field is the file, line and column of the given source_location joined by
    // colons; with std::nullopt it reads "<unknown location>" instead.
    const std::string where = fmt::format("{}:{}:{}", loc.file_name(), loc.line(), loc.column());
    const std::pair<std::string, std::vector<log::Field>> expected[] = {
        {"======== PANIC OCCURRED ========", {}},
        {"", {{"payload", "it broke"}}},
        {"", {{"location", where}}},
        {"=================================", {}},
        {"======== PANIC OCCURRED ========", {}},
        {"", {{"payload", "no place"}}},
        {"", {{"location", "<unknown location>"}}},
        {"=================================", {}},
    };
    // Every event, banner or field line, carries Error level and the same target; fields are
    // compared by name and value in their order.
    for (std::size_t i = 0; i < events.size(); ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(events[i].level, Level::Error);
        EXPECT_EQ(events[i].target, "hearth_app::common::tracing_utils");
        EXPECT_EQ(events[i].message, expected[i].first);
        ASSERT_EQ(events[i].fields.size(), expected[i].second.size());
        for (std::size_t f = 0; f < events[i].fields.size(); ++f) {
            EXPECT_EQ(events[i].fields[f].name, expected[i].second[f].name);
            EXPECT_EQ(events[i].fields[f].value, expected[i].second[f].value);
        }
    }
    // The opening banner text is pinned to exactly 32 bytes.
    EXPECT_EQ(events[0].message.size(), 32u);
}

TEST(PanicHookTest, PayloadOfAnException) {
    // payload_of throws its argument by value and passes the caught std::current_exception() to
    // panic_payload, so each type is seen as a catch-all handler would see it.
    const auto payload_of = [](auto thrown) {
        try {
            throw thrown;
        } catch (...) {
            return panic_payload(std::current_exception());
        }
    };
    EXPECT_EQ(payload_of(std::runtime_error("boom")), "boom");
    EXPECT_EQ(payload_of(std::string("owned")), "owned");
    EXPECT_EQ(payload_of(static_cast<const char*>("static")), "static");
    // An int thrown and a null exception_ptr both give the fixed placeholder, while a
    // std::exception, a std::string and a C string give their own text.
    EXPECT_EQ(payload_of(42), "<non-string panic payload>");
    EXPECT_EQ(panic_payload(nullptr), "<non-string panic payload>");
}

}  // namespace
}  // namespace hearth::common

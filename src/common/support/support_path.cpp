/*
 * Turns clock times into UTC calendar fields through one helper that floors to whole seconds, once
 * as the file-name stamp of support archives and once as the zip entry time, held to the format's
 * range.
 */
#include <fmt/format.h>
#include <time.h>

#include "common/support/support.hpp"

namespace hearth::common {

namespace {

// Calendar fields of a UTC time; gmtime_r covers times before 1970 as well.
bool utc_fields(std::chrono::system_clock::time_point t, struct tm& out) {
    // Floor rather than truncation, so half a second before the epoch becomes -1 s (1969-12-31
    // 23:59:59), not 0.
    const auto secs = std::chrono::floor<std::chrono::seconds>(t).time_since_epoch().count();
    const time_t tt = static_cast<time_t>(secs);
    return ::gmtime_r(&tt, &out) != nullptr;
}

}  // namespace

std::string format_support_time(std::chrono::system_clock::time_point t) {
    struct tm tm {};
    // When gmtime_r fails, a fixed stamp keeps the name's shape.
    if (!utc_fields(t, tm)) return "0000-00-00T00-00-00Z";
    // tm_year counts from 1900 and tm_mon from 0; hyphens stand in for colons.
    return fmt::format("{:04}-{:02}-{:02}T{:02}-{:02}-{:02}Z", tm.tm_year + 1900, tm.tm_mon + 1,
                       tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec);
}

std::filesystem::path support_archive_path(std::string_view prefix,
                                           std::chrono::system_clock::time_point now,
                                           const std::filesystem::path& dir) {
    return dir / fmt::format("{}-support-{}", prefix, format_support_time(now));
}

std::filesystem::path support_archive_path(std::string_view prefix) {
    return support_archive_path(prefix, std::chrono::system_clock::now());
}

ZipTime zip_time_of(std::chrono::system_clock::time_point t) {
    struct tm tm {};
    if (!utc_fields(t, tm) || tm.tm_year + 1900 < 1980) return ZipTime{};
    // 58, not 59, since seconds are stored in two-second steps.
    if (tm.tm_year + 1900 > 2107) return ZipTime{2107, 12, 31, 23, 59, 58};
    return ZipTime{static_cast<unsigned>(tm.tm_year + 1900), static_cast<unsigned>(tm.tm_mon + 1),
                   static_cast<unsigned>(tm.tm_mday),        static_cast<unsigned>(tm.tm_hour),
                   static_cast<unsigned>(tm.tm_min),         static_cast<unsigned>(tm.tm_sec)};
}

}  // namespace hearth::common

/*
 * Checks how Error values print. A chain built with context() shows its outermost message, then a
 * "Caused by:" block of the inner messages, numbered once there are two or more, while what()
 * gives only the outermost. Also checks that with_context wraps only failures. The last tests
 * cover the text, debug form, kind and symbolic display derived from an errno value.
 */
#include "common/error.hpp"

#include <gtest/gtest.h>

#include <cerrno>

namespace hearth {
namespace {

TEST(ErrorTest, FullReportShapes) {
    EXPECT_EQ(full_report(Error("top")), "top");
    EXPECT_EQ(full_report(Error("cause").context("top")), "top\n\nCaused by:\n    cause");
    const Error three = Error("root").context("middle").context("top");
    // Numbering starts at 0 with the cause nearest the top, so the root comes last.
    EXPECT_EQ(full_report(three), "top\n\nCaused by:\n    0: middle\n    1: root");
    EXPECT_EQ(three.what(), "top");
}

TEST(ErrorTest, MultiLineCausesKeepTheirIndentation) {
    struct Case {
        Error error;
        std::string report;
    } cases[] = {
        // A single cause: four blanks on every line of it, blank lines included.
        {Error("STDOUT: a\nb\n\nSTDERR: c").context("Failed to run"),
         "Failed to run\n\nCaused by:\n    STDOUT: a\n    b\n    \n    STDERR: c"},
        // Numbered causes: seven, under the text after "0: ".
        {Error("root\ncause").context("STDOUT: x\ny").context("top"),
         "top\n\nCaused by:\n    0: STDOUT: x\n       y\n    1: root\n       cause"},
        // The outermost message is printed as it is.
        {Error("cause").context("top\nline"), "top\nline\n\nCaused by:\n    cause"},
    };
    for (const auto& c : cases) EXPECT_EQ(full_report(c.error), c.report);
}

TEST(ErrorTest, WithContextPassesValuesThrough) {
    Result<int> ok = 5;
    // A success passes through unchanged and the context string is dropped.
    EXPECT_EQ(*with_context(ok, "ctx"), 5);
    Result<int> bad = fail("inner");
    auto r = with_context(bad, "outer");
    ASSERT_FALSE(r);
    // chain() lists the messages outermost first, which is the reverse of the order in which they
    // were added.
    EXPECT_EQ(r.error().chain(), (std::vector<std::string>{"outer", "inner"}));
}

TEST(ErrorTest, OsErrorText) {
    // The text is the system's description followed by the errno number in parentheses.
    EXPECT_EQ(Error::from_errno(ENOENT).what(), "No such file or directory (os error 2)");
}

TEST(ErrorTest, OsErrorDebugFormNamesTheKind) {
    EXPECT_EQ(os_error_debug(ECONNRESET),
              "Os { code: 104, kind: ConnectionReset, message: \"Connection reset by peer\" }");
    EXPECT_EQ(os_error_debug(EPIPE), "Os { code: 32, kind: BrokenPipe, message: \"Broken pipe\" }");
    EXPECT_EQ(os_error_kind(EACCES), "PermissionDenied");
    EXPECT_EQ(os_error_kind(EPERM), "PermissionDenied");
    EXPECT_EQ(os_error_kind(EWOULDBLOCK), "WouldBlock");
    EXPECT_EQ(os_error_kind(ENOENT), "NotFound");
    // A code with no kind of its own falls back to Uncategorized.
    EXPECT_EQ(os_error_kind(EIO), "Uncategorized");
}

TEST(ErrorTest, ErrnoDisplayIsTheSymbolicNameAndTheKernelsShortDescription) {
    struct Case {
        int err;
        const char* shown;
    };
    const Case cases[] = {
        // The lock held by another instance, and a temporary folder that is missing.
        {EAGAIN, "EAGAIN: Try again"},
        {ENOENT, "ENOENT: No such file or directory"},
        {EACCES, "EACCES: Permission denied"},
        {100000, "UnknownErrno: Unknown errno"},
    };
    // An out-of-range value still yields text instead of failing. The value is streamed on a
    // mismatch so the failing case can be told apart.
    for (const auto& c : cases) EXPECT_EQ(errno_display(c.err), c.shown) << c.err;
}

}  // namespace
}  // namespace hearth

#include "common/error.hpp"

#include <gtest/gtest.h>

#include <cerrno>

namespace hearth {
namespace {

TEST(ErrorTest, FullReportShapes) {
    EXPECT_EQ(full_report(Error("top")), "top");
    EXPECT_EQ(full_report(Error("cause").context("top")), "top\n\nCaused by:\n    cause");
    const Error three = Error("root").context("middle").context("top");
    EXPECT_EQ(full_report(three), "top\n\nCaused by:\n    0: middle\n    1: root");
    EXPECT_EQ(three.what(), "top");
}

TEST(ErrorTest, WithContextPassesValuesThrough) {
    Result<int> ok = 5;
    EXPECT_EQ(*with_context(ok, "ctx"), 5);
    Result<int> bad = fail("inner");
    auto r = with_context(bad, "outer");
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().chain(), (std::vector<std::string>{"outer", "inner"}));
}

TEST(ErrorTest, OsErrorText) {
    EXPECT_EQ(Error::from_errno(ENOENT).what(), "No such file or directory (os error 2)");
}

}  // namespace
}  // namespace hearth

/*
 * Pins down how an error's message is built from its text and contexts, and that a Result holds
 * either a value or an error.
 */
#include "base/error.hpp"

#include <gtest/gtest.h>

namespace {

qv::Result<int> half(int n) {
    if (n % 2 != 0) return qv::fail("odd number: " + std::to_string(n));
    return n / 2;
}

TEST(Error, message_puts_context_before_the_text) {
    qv::Error bare("connection refused");
    EXPECT_EQ(bare.message(), "connection refused");
    // with_context returns a new error, and the newest context goes first; text() stays free of
    // them all.
    auto outer = bare.with_context("connecting to the browser");
    EXPECT_EQ(outer.message(), "connecting to the browser: connection refused");
    EXPECT_EQ(outer.text(), "connection refused");
    EXPECT_EQ(outer.with_context("browser_open").message(),
              "browser_open: connecting to the browser: connection refused");
}

TEST(Error, result_carries_either_the_value_or_the_error) {
    EXPECT_EQ(half(8).value(), 4);
    auto odd = half(7);
    ASSERT_FALSE(odd.has_value());
    EXPECT_EQ(odd.error().message(), "odd number: 7");
}

} // namespace

/*
 * Tests base::trim, which strips from both ends only bytes in the caller's set, leaving inner
 * bytes and those outside the set. The NUL row checks that the view's length, not a terminator,
 * bounds the text.
 */
#include "base/trim.h"

#include <gtest/gtest.h>

#include <string_view>

namespace {

TEST(Trim, OnlyTheCallersSetAtEitherEnd) {
  struct Case {
    std::string_view in, chars, out;
  } cases[] = {
      {"", " ", ""},
      {"   ", " ", ""},
      {"a", " ", "a"},
      {"  text/plain ", " ", "text/plain"},
      {" a b ", " ", "a b"},              // inner spaces stay
      {"\t a \t", " ", "\t a \t"},        // a tab is not a space here
      {"\t a \t", " \t", "a"},
      {" \t\r\n", " \t", "\r\n"},
      {"x\r\n ", " \t\r\n", "x"},
      {std::string_view("\0a\0", 3), " ", std::string_view("\0a\0", 3)},
  };
  for (const auto& c : cases) EXPECT_EQ(base::trim(c.in, c.chars), c.out) << '"' << c.in << '"';
}

}  // namespace

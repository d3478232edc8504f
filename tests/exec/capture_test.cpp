#include "exec/capture.h"

#include <string>
#include <utility>

#include "gtest/gtest.h"

namespace {

// Growing moves the filled pages to a new place: every byte must arrive there, in order, across
// several growths and at odd sizes that straddle page and huge-page boundaries.
TEST(Capture, KeepsEveryByteAcrossGrowthAndMoves) {
  exec::Capture c;
  std::string want;
  std::string piece;
  for (int i = 0; want.size() < (9u << 20); ++i) {
    piece.assign(static_cast<size_t>(4093 + i * 131 % 70000), static_cast<char>(i * 37));
    want += piece;
    c.append(piece);
    c.append("");
  }
  // Direct writes into the free space, as the pipe reader makes them.
  c.reserveMore(10);
  std::string tail = "0123456789";
  std::copy(tail.begin(), tail.end(), c.free());
  c.commit(tail.size());
  want += tail;
  ASSERT_EQ(c.size(), want.size());
  EXPECT_TRUE(c.view() == want);

  exec::Capture moved = std::move(c);
  EXPECT_TRUE(moved.view() == want);
  EXPECT_TRUE(c.view().empty());
  c = std::move(moved);
  EXPECT_TRUE(c.view() == want);
}

}  // namespace

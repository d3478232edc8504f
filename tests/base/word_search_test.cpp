/*
 * Tests the word-at-a-time byte search: loadWord reads eight bytes, bytesEqual and bytesBelow flag
 * matching bytes in a mask, and firstFlagged gives the index of the first flagged byte in memory
 * order.
 */
#include "base/word_search.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <random>

namespace {

// Words built from the bytes around each bound, where a borrow or a carry would go wrong, are
// compared with a byte-by-byte search: whether any byte is flagged, and which comes first.
TEST(WordSearch, LowestFlagMatchesAByteLoop) {
  const unsigned char alphabet[] = {0x00, 0x01, 0x1E, 0x1F, 0x20, 0x21, 0x0A, 0x22,
                                    0x5C, 0x5D, 0x7F, 0x80, 0x81, 0xA2, 0xDC, 0xFF};
  // A fixed seed makes any failing word reproducible.
  std::mt19937_64 random(17);
  for (int round = 0; round < 20000; ++round) {
    char bytes[8];
    for (char& b : bytes) b = static_cast<char>(alphabet[random() % sizeof alphabet]);
    const std::uint64_t word = base::loadWord(bytes);
    for (unsigned char c : {0x00, 0x0A, 0x22, 0x5C, 0x7F, 0x80, 0xFF}) {
      int first = 8;
      // Scanning from index 7 down leaves the lowest match, or 8 when there is none.
      for (int i = 7; i >= 0; --i) first = static_cast<unsigned char>(bytes[i]) == c ? i : first;
      const std::uint64_t m = base::bytesEqual(word, c);
      // Only whether any byte is flagged, and which is first, are compared; later flags go
      // unchecked.
      ASSERT_EQ(m != 0, first < 8) << std::hex << word << " = " << int(c);
      if (m) {
        ASSERT_EQ(base::firstFlagged(m), first) << std::hex << word << " = " << int(c);
      }
    }
    for (unsigned char n : {0x01, 0x20, 0x80}) {
      int first = 8;
      for (int i = 7; i >= 0; --i) first = static_cast<unsigned char>(bytes[i]) < n ? i : first;
      const std::uint64_t m = base::bytesBelow(word, n);
      ASSERT_EQ(m != 0, first < 8) << std::hex << word << " < " << int(n);
      if (m) {
        ASSERT_EQ(base::firstFlagged(m), first) << std::hex << word << " < " << int(n);
      }
    }
  }
}

TEST(WordSearch, LoadsUnalignedInMemoryOrder) {
  const char text[] = "_abcdefgh";
  std::uint64_t expected;
  // memcpy gives the expected native-order value at an unaligned address; 'c' sits at offset 2.
  std::memcpy(&expected, text + 1, 8);
  EXPECT_EQ(base::loadWord(text + 1), expected);
  EXPECT_EQ(base::firstFlagged(base::bytesEqual(base::loadWord(text + 1), 'c')), 2);
}

}  // namespace

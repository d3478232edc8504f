/*
 * Checks heap::mallocBlock against the kernel's own view of the mapping, read from the VmFlags
 * line of /proc/self/smaps. A block of three huge pages plus 100 bytes must start on a huge-page
 * boundary, with its whole huge pages flagged "hg" and its partial tail left unflagged. A block
 * just under one huge page must not be flagged, and a zero-byte request must still return a
 * pointer that is not null.
 */
#include "heap/huge_pages.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>

namespace {

// The VmFlags line of the mapping that holds `p`, from /proc/self/smaps.
std::string vmFlagsAt(const void* p) {
  const auto at = reinterpret_cast<std::uintptr_t>(p);
  std::ifstream smaps("/proc/self/smaps");
  std::string line;
  bool inside = false;
  while (std::getline(smaps, line)) {
    std::uintptr_t from = 0, to = 0;
    char dash = 0;
    std::istringstream head(line);
    // The dash check keeps field lines whose name starts with a hex letter, such as
    // "AnonHugePages:", from being taken for the "from-to" header of a mapping.
    if (head >> std::hex >> from >> dash >> to && dash == '-') {
      inside = from <= at && at < to;
    } else if (inside && line.starts_with("VmFlags:")) {
      return line;
    }
  }
  // Returns empty when no mapping holds p, so a search for " hg" then finds nothing.
  return "";
}

TEST(MallocBlock, WholeHugePagesOfALargeBlockAreMarkedAndAligned) {
  if (!std::ifstream("/sys/kernel/mm/transparent_hugepage/enabled")) {
    GTEST_SKIP() << "this kernel has no transparent huge pages to mark for";
  }
  const std::size_t size = 3 * heap::kHugePage + 100;
  void* p = heap::mallocBlock(size);
  ASSERT_NE(p, nullptr);
  EXPECT_EQ(reinterpret_cast<std::uintptr_t>(p) % heap::kHugePage, 0u);
  // Writing every byte makes the kernel back the whole block before its flags are read.
  std::memset(p, 1, size);  // the whole block is usable, its small-page tail too
  auto* bytes = static_cast<char*>(p);
  EXPECT_NE(vmFlagsAt(bytes).find(" hg"), std::string::npos) << vmFlagsAt(bytes);
  EXPECT_EQ(vmFlagsAt(bytes + 3 * heap::kHugePage).find(" hg"), std::string::npos)
      << "the partial last page stays small, so the block holds no more memory than asked";
  std::free(p);
}

TEST(MallocBlock, SmallBlocksAreLeftAsMallocGivesThem) {
  void* p = heap::mallocBlock(heap::kHugePage - 1);
  ASSERT_NE(p, nullptr);
  EXPECT_EQ(vmFlagsAt(p).find(" hg"), std::string::npos);
  std::free(p);
  void* none = heap::mallocBlock(0);
  EXPECT_NE(none, nullptr) << "a zero-byte block is still a distinct block";
  std::free(none);
}

}  // namespace

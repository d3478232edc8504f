#include "metrics/memo.h"

#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

namespace {

using metrics::Memo;
using metrics::MemoKey;

constexpr MemoKey<std::string> kName{};
constexpr MemoKey<std::string> kOtherName{};
constexpr MemoKey<int> kCount{};

// The key fixes what is stored: a value cannot be asked for as another type, nor made from
// something that is not one.
template <class T, class Make>
concept Readable = requires(Memo& memo, const MemoKey<int>& key, Make make) {
  memo.get<T>(key, make);
};
static_assert(Readable<int, int (*)()>);
static_assert(!Readable<std::string, std::string (*)()>);
static_assert(!Readable<int, std::string (*)()>);

TEST(Memo, EachKeyHoldsItsOwnValueMadeOnce) {
  Memo memo;
  int made = 0;
  const std::string& name = memo.get(kName, [&] { return ++made, std::string("first"); });
  EXPECT_EQ(&memo.get(kName, [&] { return ++made, std::string("again"); }), &name);
  EXPECT_EQ(memo.get(kOtherName, [&] { return ++made, std::string("other"); }), "other");
  EXPECT_EQ(memo.get(kCount, [&] { return ++made; }), 3);
  EXPECT_EQ(name, "first");
  EXPECT_EQ(made, 3);

  Memo fresh;  // values belong to their memo, not to the key
  EXPECT_EQ(fresh.get(kName, [] { return std::string("fresh"); }), "fresh");
  EXPECT_EQ(name, "first");
}

// Concurrent first users wait for one making, and a value may be made from another of the same
// memo (as deflate data is made from a rendering) without waiting on itself.
TEST(Memo, ConcurrentFirstUseMakesOneValue) {
  for (int round = 0; round < 20; ++round) {
    Memo memo;
    std::atomic<int> made{0};
    std::atomic<bool> go{false};
    std::vector<const std::string*> seen(8);
    std::vector<std::thread> threads;
    for (size_t t = 0; t < seen.size(); ++t) {
      threads.emplace_back([&, t] {
        while (!go) std::this_thread::yield();
        seen[t] = &memo.get(kOtherName, [&] {
          ++made;
          return memo.get(kName, [&] { return ++made, std::string("base"); }) + "+";
        });
      });
    }
    go = true;
    for (auto& th : threads) th.join();
    EXPECT_EQ(made, 2);
    for (const auto* s : seen) {
      EXPECT_EQ(s, seen[0]);
      EXPECT_EQ(*s, "base+");
    }
  }
}

}  // namespace

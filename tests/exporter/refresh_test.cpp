// Refresh cycles in process, fed node lists and errors directly: what a cycle publishes, and what
// a failed cycle leaves alone. The real knife run behind a cycle is driven end to end.

#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <ctime>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "exporter/node_metrics.h"
#include "exporter/refresh_loop.h"

namespace {

using exporter::ChefNodeStatus;
using Nodes = base::Result<std::vector<ChefNodeStatus>>;

constexpr int64_t kFailurePause = 60'000'000'000;
constexpr int64_t kSuccessPause = 600'000'000'000;

const std::vector<ChefNodeStatus> kThreeNodes = {
    {"a", "prod", "10.0.0.1", 1700000000.25, "ubuntu", "22.04"},
    {"b", "prod", "10.0.0.2", 1700000001, "debian", "12"},
    {"c", "", "10.0.0.3", 1700000002, "centos", "7"},
};

exporter::NodeSource yields(Nodes nodes) {
  return [nodes = std::move(nodes)] { return nodes; };
}

// Standard error, where the logger writes, goes to a file of its own for the test's length.
class CapturedStderr {
 public:
  CapturedStderr() : file_(std::tmpfile()), saved_(::dup(STDERR_FILENO)) { ::dup2(::fileno(file_), STDERR_FILENO); }
  ~CapturedStderr() {
    ::dup2(saved_, STDERR_FILENO);
    ::close(saved_);
    std::fclose(file_);
  }
  CapturedStderr(const CapturedStderr&) = delete;
  CapturedStderr& operator=(const CapturedStderr&) = delete;

  std::string text() const {
    std::string out;
    char buf[4096];
    for (off_t at = 0;;) {
      ssize_t n = ::pread(::fileno(file_), buf, sizeof buf, at);
      if (n <= 0) return out;
      out.append(buf, static_cast<size_t>(n));
      at += n;
    }
  }

 private:
  FILE* file_;
  int saved_;
};

struct RefreshCycle : ::testing::Test {
  CapturedStderr err;

  static metrics::Registry& registry() {
    static metrics::Registry r;
    static bool created = [] { return !exporter::createNodeFamilies(r).failed(); }();
    EXPECT_TRUE(created);
    return r;
  }

  void SetUp() override {
    registry();
    exporter::nodeStatus->reset();
    exporter::lastChefUpdate->set(0);
  }
  size_t seriesCount() { return exporter::nodeStatus->size(); }
};

TEST_F(RefreshCycle, SuccessPublishesEveryNodeAndStamps) {
  EXPECT_EQ(exporter::refreshCycle(yields(kThreeNodes)), kSuccessPause);
  EXPECT_EQ(seriesCount(), 3u);
  EXPECT_NEAR(exporter::lastChefUpdate->value(), static_cast<double>(time(nullptr)), 5);
  EXPECT_EQ(err.text(), "") << "nothing is logged for a successful cycle";
}

TEST_F(RefreshCycle, FailuresLogOneExactLineAndKeepWhatWasPublished) {
  ASSERT_EQ(exporter::refreshCycle(yields(kThreeNodes)), kSuccessPause);
  double stamp = exporter::lastChefUpdate->value();
  for (std::string error : {"exit status 1",
                            // Verbatim: never read as a format.
                            "invalid character '%' after top-level value %s %n %%"}) {
    size_t before = err.text().size();
    EXPECT_EQ(exporter::refreshCycle(yields(base::Error(error))), kFailurePause) << error;
    std::string line = err.text().substr(before);
    ASSERT_GE(line.size(), 20u) << error;
    EXPECT_EQ(line.substr(20), "Unable to get metrics: " + error + ". Sleeping for 1 minute.\n");
    EXPECT_EQ(seriesCount(), 3u) << error;
    EXPECT_EQ(exporter::lastChefUpdate->value(), stamp) << error;
  }
}

TEST_F(RefreshCycle, EmptyListsEmptyTheFamilyAndStillStamp) {
  ASSERT_EQ(exporter::refreshCycle(yields(kThreeNodes)), kSuccessPause);
  exporter::lastChefUpdate->set(0);
  EXPECT_EQ(exporter::refreshCycle(yields(std::vector<ChefNodeStatus>{})), kSuccessPause);
  EXPECT_EQ(seriesCount(), 0u);
  EXPECT_GT(exporter::lastChefUpdate->value(), 0);
}

// A scrape that shows a refresh's stamp shows that refresh's fleet or a later one, however the
// end of a refresh falls within a gathering (the other way round, a new fleet beside the
// previous stamp, is allowed). Fleet k is one node whose time is k; every stamp is mapped to the
// first refresh that set it, and every gathering's pair is checked once all threads are done.
TEST_F(RefreshCycle, AScrapeNeverShowsAStampAheadOfItsFleet) {
  constexpr int kGatherers = 3;
  constexpr int kGatheringsEach = 1000;  // while refreshes keep ending
  struct Seen {
    double stamp;
    double fleet;  // 0 when the family is absent, before the first refresh
  };
  std::vector<std::vector<Seen>> seen(kGatherers);
  std::atomic<int> ready{0}, gathered{0}, finished{0};
  std::atomic<bool> refreshing{false};
  auto gatherer = [&](std::vector<Seen>& out) {
    bool counted = false;
    while (out.size() < static_cast<size_t>(kGatheringsEach)) {
      auto g = registry().gather();
      if (g.error.failed()) {
        ADD_FAILURE() << g.error.text();
        break;
      }
      Seen s{-1, 0};
      for (const auto& f : g.families) {
        if (*f.name == "dravo_exporter_last_update") s.stamp = *f.metric.at(0).gauge->value;
        if (*f.name == "chef_last_successful_run") s.fleet = *f.metric.at(0).gauge->value;
      }
      if (refreshing) {
        out.push_back(s);
        ++gathered;
      } else if (!counted) {
        counted = true;
        ++ready;
      }
    }
    if (!counted) ++ready;
    ++finished;
  };
  std::vector<std::thread> threads;
  for (auto& out : seen) threads.emplace_back(gatherer, std::ref(out));
  while (ready < kGatherers) std::this_thread::yield();

  std::map<double, int> firstWithStamp{{0.0, 0}};  // the refresh thread's own, read after the joins
  int k = 0;
  const exporter::NodeSource source = [&]() -> Nodes {
    return std::vector<ChefNodeStatus>{{"node", "", "10.0.0.1", static_cast<double>(k), "", ""}};
  };
  refreshing = true;
  // One refresh per gathering or so: as many ends of a refresh as gatherings to fall into,
  // without starving the gatherers of time.
  for (int last = 0; finished < kGatherers; last = gathered) {
    while (gathered == last && finished < kGatherers) std::this_thread::yield();
    ++k;
    if (exporter::refreshCycle(source) != kSuccessPause) {
      ADD_FAILURE() << "refresh " << k << " failed";
      break;
    }
    firstWithStamp.emplace(exporter::lastChefUpdate->value(), k);
  }
  for (auto& t : threads) t.join();

  size_t checked = 0, ahead = 0;
  for (const auto& one : seen) {
    for (const Seen& s : one) {
      auto refresh = firstWithStamp.find(s.stamp);
      ASSERT_NE(refresh, firstWithStamp.end()) << "a stamp that no refresh set: " << s.stamp;
      if (s.fleet < refresh->second) ++ahead;
      ++checked;
    }
  }
  EXPECT_EQ(ahead, 0u) << "of " << checked << " gatherings over " << k << " refreshes";
}

}  // namespace

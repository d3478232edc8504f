// Refresh cycles in process, fed node lists and errors directly: what a cycle publishes, and what
// a failed cycle leaves alone. The real knife run behind a cycle is driven end to end.

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <ctime>
#include <string>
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

}  // namespace

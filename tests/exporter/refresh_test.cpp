// Refresh cycles in process, against fake knives on PATH: what a cycle publishes, and what a
// failed cycle leaves alone.

#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <sstream>

#include "exporter/node_metrics.h"
#include "exporter/refresh_loop.h"
#include "harness.h"

namespace {

constexpr int64_t kFailurePause = 60'000'000'000;
constexpr int64_t kSuccessPause = 600'000'000'000;

const char* kThreeNodes = R"([
 {"name":"a","chef_environment":"prod","ip":"10.0.0.1","ohai_time":1700000000.25,"platform":"ubuntu","platform_version":"22.04","run_list":["role[x]"]},
 {"name":"b","chef_environment":"prod","ip":"10.0.0.2","ohai_time":1700000001,"platform":"debian","platform_version":"12"},
 {"name":"c","ip":"10.0.0.3","ohai_time":1700000002,"platform":"centos","platform_version":"7"}
])";

// Points PATH at a directory holding a knife that prints the file `out` (and exits with the
// status in `status`, if present), and captures standard error.
struct RefreshCycle : ::testing::Test {
  e2e::TempDir dir;
  std::string oldPath = getenv("PATH") ? getenv("PATH") : "";
  int savedErr = -1;
  std::string errFile;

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
    dir.knife("cat \"" + dir.path() + "/out\"; [ -f \"" + dir.path() + "/status\" ] && exit $(cat \"" +
              dir.path() + "/status\"); exit 0");
    setenv("PATH", (dir.path() + ":/usr/bin:/bin").c_str(), 1);
    errFile = dir.path() + "/stderr";
    int fd = open(errFile.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    savedErr = dup(2);
    dup2(fd, 2);
    close(fd);
  }
  void TearDown() override {
    dup2(savedErr, 2);
    close(savedErr);
    setenv("PATH", oldPath.c_str(), 1);
  }

  void knifePrints(std::string_view out, int status = 0) {
    dir.write("out", out);
    if (status) {
      dir.write("status", std::to_string(status));
    } else {
      unlink((dir.path() + "/status").c_str());
    }
  }
  std::string logged() {
    std::ifstream in(errFile);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
  }
  size_t seriesCount() { return exporter::nodeStatus->size(); }
};

TEST_F(RefreshCycle, SuccessPublishesEveryNodeAndStamps) {
  knifePrints(kThreeNodes);
  EXPECT_EQ(exporter::refreshCycle(), kSuccessPause);
  EXPECT_EQ(seriesCount(), 3u);
  EXPECT_NEAR(exporter::lastChefUpdate->value(), static_cast<double>(time(nullptr)), 5);
  EXPECT_EQ(logged(), "") << "nothing is logged for a successful cycle";
}

TEST_F(RefreshCycle, FailuresLogOneExactLineAndKeepWhatWasPublished) {
  knifePrints(kThreeNodes);
  ASSERT_EQ(exporter::refreshCycle(), kSuccessPause);
  double stamp = exporter::lastChefUpdate->value();
  struct Case {
    std::string out;
    int status;
    std::string error;
  } cases[] = {
      {kThreeNodes, 1, "exit status 1"},
      {"\xef\xbb\xbf[]", 0, "invalid character '\xc3\xaf' looking for beginning of value"},
      {"[{},]", 0, "invalid character ']' looking for beginning of value"},
      {"WARNING: no config\n[]", 0, "invalid character 'W' looking for beginning of value"},
      {"[{\"name\":\"a\",\"ohai_time\":\"1700000000\"}]", 0,
       "json: cannot unmarshal string into field ChefNodeStatus.ohai_time of type double"},
      {"", 0, "unexpected end of JSON input"},
      {"[] 100% %s\n", 0, "invalid character '1' after top-level value"},
  };
  for (const auto& c : cases) {
    knifePrints(c.out, c.status);
    size_t before = logged().size();
    EXPECT_EQ(exporter::refreshCycle(), kFailurePause) << c.error;
    std::string line = logged().substr(before);
    ASSERT_GE(line.size(), 20u) << c.error;
    EXPECT_EQ(line.substr(20), "Unable to get metrics: " + c.error + ". Sleeping for 1 minute.\n");
    EXPECT_EQ(seriesCount(), 3u) << c.error;
    EXPECT_EQ(exporter::lastChefUpdate->value(), stamp) << c.error;
  }
}

TEST_F(RefreshCycle, EmptyListsEmptyTheFamilyAndStillStamp) {
  for (const char* empty : {"[]", " null\n"}) {
    knifePrints(kThreeNodes);
    ASSERT_EQ(exporter::refreshCycle(), kSuccessPause);
    exporter::lastChefUpdate->set(0);
    knifePrints(empty);
    EXPECT_EQ(exporter::refreshCycle(), kSuccessPause) << empty;
    EXPECT_EQ(seriesCount(), 0u) << empty;
    EXPECT_GT(exporter::lastChefUpdate->value(), 0) << empty;
  }
}

size_t openDescriptors() {
  size_t n = 0;
  DIR* d = opendir("/proc/self/fd");
  while (readdir(d)) ++n;
  closedir(d);
  return n;
}

TEST_F(RefreshCycle, ManyCyclesLeaveNoDescriptorOrChildBehind) {
  knifePrints(kThreeNodes);
  ASSERT_EQ(exporter::refreshCycle(), kSuccessPause);
  size_t fds = openDescriptors();
  for (int i = 0; i < 200; ++i) {
    if (i % 2) {
      knifePrints("[1]", 0);  // a failed decode
    } else {
      knifePrints(kThreeNodes);
    }
    exporter::refreshCycle();
  }
  EXPECT_EQ(openDescriptors(), fds);
  EXPECT_EQ(waitpid(-1, nullptr, WNOHANG), -1) << "no child is left, reaped or not";
  EXPECT_EQ(errno, ECHILD);
}

}  // namespace

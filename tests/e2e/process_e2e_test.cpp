// The process metrics of the real binary against what the kernel says about it.

#include <dirent.h>
#include <gtest/gtest.h>
#include <sys/resource.h>

#include <ctime>

#include "harness.h"

namespace {

std::optional<double> value(std::string_view exposition, std::string_view name) {
  auto lines = e2e::samples(exposition, name);
  if (lines.empty()) return std::nullopt;
  return std::stod(lines[0].substr(lines[0].rfind(' ') + 1));
}

size_t fdEntries(pid_t pid) {
  size_t n = 0;
  std::string path = "/proc/" + std::to_string(pid) + "/fd";
  DIR* d = opendir(path.c_str());
  if (!d) return 0;
  while (dirent* e = readdir(d)) {
    if (std::string_view(e->d_name) != "." && std::string_view(e->d_name) != "..") ++n;
  }
  closedir(d);
  return n;
}

TEST(ProcessE2E, FiguresMatchTheKernelsView) {
  e2e::TempDir dir;
  int port = e2e::freePort();
  rlimit saved{};
  getrlimit(RLIMIT_NOFILE, &saved);
  rlimit low = saved;
  low.rlim_cur = 777;  // inherited by the child at fork
  ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &low), 0);
  double before = static_cast<double>(time(nullptr));
  e2e::StartOptions opts;
  opts.args = {"-listen-addr", "127.0.0.1:" + std::to_string(port)};
  opts.env["PATH"] = dir.path();
  auto proc = e2e::Process::start(e2e::binaryPath(), opts);
  setrlimit(RLIMIT_NOFILE, &saved);
  ASSERT_TRUE(e2e::waitForPort(port));
  proc.stderrUntil("Sleeping for 1 minute.\n");  // the first cycle is over: no knife pipes open

  auto r = e2e::get(port, "/metrics");
  ASSERT_TRUE(r);
  size_t fds = fdEntries(proc.pid());
  auto open = value(r->body, "process_open_fds");
  ASSERT_TRUE(open);
  // While the scrape runs, its connection and the listing of the fd directory are open too; a
  // concurrent read of another /proc file may add one more.
  EXPECT_NEAR(*open, static_cast<double>(fds + 2), 1.0);
  EXPECT_EQ(value(r->body, "process_max_fds"), 777.0);
  auto start = value(r->body, "process_start_time_seconds");
  ASSERT_TRUE(start);
  EXPECT_GE(*start, before - 1);
  EXPECT_LE(*start, before + 2);
  EXPECT_GT(value(r->body, "process_resident_memory_bytes").value_or(0), 0);
  EXPECT_GE(value(r->body, "process_cpu_seconds_total").value_or(-1), 0);
}

}  // namespace

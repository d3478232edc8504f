// The exporter as an operator runs it: the real binary, a fake knife on PATH, real sockets.

#include <gtest/gtest.h>

#include <regex>

#include "harness.h"

namespace {

using e2e::Process;
using e2e::TempDir;

struct Exporter {
  TempDir dir;
  int port = e2e::freePort();
  std::optional<Process> proc;

  // Starts the exporter with PATH holding only the fake knife's directory.
  void start(std::optional<std::string_view> knifeScript, std::vector<std::string> extraArgs = {}) {
    if (knifeScript) dir.knife(*knifeScript);
    e2e::StartOptions opts;
    opts.args = {"-listen-addr", "127.0.0.1:" + std::to_string(port)};
    for (auto& a : extraArgs) opts.args.push_back(a);
    opts.env["PATH"] = dir.path();
    opts.env["TZ"] = "UTC";
    proc.emplace(Process::start(e2e::binaryPath(), opts));
    ASSERT_TRUE(e2e::waitForPort(port)) << proc->stderrToEnd(std::chrono::milliseconds(100));
  }
};

TEST(RefreshE2E, MissingKnifeLogsTheExactFailureLine) {
  Exporter ex;
  ex.start(std::nullopt);
  std::string err = ex.proc->stderrUntil("Sleeping for 1 minute.\n");
  std::regex line(
      R"(^\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2} Unable to get metrics: exec: "knife": executable file )"
      R"(not found in \$PATH\. Sleeping for 1 minute\.\n$)");
  EXPECT_TRUE(std::regex_match(err, line)) << err;
}

TEST(RefreshE2E, UnknownPathGetsNotFound) {
  Exporter ex;
  ex.start(std::nullopt);
  auto r = e2e::get(ex.port, "/nope");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 404);
  EXPECT_EQ(r->body, "404 page not found\n");
  EXPECT_EQ(r->header("Content-Length"), "19");
  EXPECT_EQ(r->header("X-Content-Type-Options"), "nosniff");
}

}  // namespace

// The exporter as an operator runs it: the real binary, a fake knife on PATH, real sockets.

#include <gtest/gtest.h>

#include <unistd.h>

#include <regex>
#include <thread>

#include "harness.h"

namespace {

using e2e::Process;
using e2e::TempDir;

// Each test builds its own instance: a fresh temporary directory that is the binary's whole PATH,
// and a port chosen when the instance is made. proc stays empty until start runs, so a test can
// write its own files into dir first.
struct Exporter {
  TempDir dir;
  int port = e2e::freePort();
  std::optional<Process> proc;

  // Starts the exporter with PATH holding only the fake knife's directory.
  void start(std::optional<std::string_view> knifeScript, std::vector<std::string> extraArgs = {}) {
    // With nullopt nothing is written here, so either no knife exists on PATH or the caller has
    // already placed its own file in dir, as the failure cases do.
    if (knifeScript) dir.knife(*knifeScript);
    e2e::StartOptions opts;
    opts.args = {"-listen-addr", "127.0.0.1:" + std::to_string(port)};
    for (auto& a : extraArgs) opts.args.push_back(a);
    opts.env["PATH"] = dir.path();
    // Pins the time zone the binary sees, so its log stamps do not follow the machine's setting.
    opts.env["TZ"] = "UTC";
    proc.emplace(Process::start(e2e::binaryPath(), opts));
    // A startup failure shows whatever the binary wrote to standard error within 100 ms.
    ASSERT_TRUE(e2e::waitForPort(port)) << proc->stderrToEnd(std::chrono::milliseconds(100));
  }
};

TEST(RefreshE2E, MissingKnifeLogsTheExactFailureLine) {
  Exporter ex;
  ex.start(std::nullopt);
  // Reads until the sleep text appears; regex_match then needs the whole text to be that one line,
  // so any earlier line fails the test.
  std::string err = ex.proc->stderrUntil("Sleeping for 1 minute.\n");
  // The dollar sign and dots are escaped because they are regex metacharacters, and the pattern
  // must match the binary's text literally.
  std::regex line(
      R"(^\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2} Unable to get metrics: exec: "knife": executable file )"
      R"(not found in \$PATH\. Sleeping for 1 minute\.\n$)");
  EXPECT_TRUE(std::regex_match(err, line)) << err;
}

// The value of the unlabelled sample `name` in a scrape, or nullopt when absent.
std::optional<double> scrapeValue(int port, std::string_view name) {
  // A failed request gives nullopt, the same as an absent sample.
  auto r = e2e::get(port, "/metrics");
  if (!r) return std::nullopt;
  for (const auto& line : e2e::samples(r->body, name)) {
    // Labelled lines are skipped, so only the plain sample counts; the value is the text after the
    // last space, e.g. "dravo_exporter_last_update 1.7e+09" gives 1.7e9.
    if (line.find('{') == std::string::npos) return std::stod(line.substr(line.rfind(' ') + 1));
  }
  return std::nullopt;
}

// Waits until the first cycle has stamped the update gauge or logged its failure line.
void waitForFirstCycle(Exporter& ex) {
  // At most 1000 rounds, each a scrape plus up to 20 ms waiting on standard error, so this gives
  // up after about 20 s plus the scrapes' own time.
  for (int i = 0; i < 1000; ++i) {
    // A non-zero stamp means a cycle succeeded; an absent gauge counts as zero, so it means not
    // yet.
    if (scrapeValue(ex.port, "dravo_exporter_last_update").value_or(0) != 0) return;
    // Any complete line on standard error means the cycle ended by logging its failure.
    if (ex.proc->stderrUntil("\n", std::chrono::milliseconds(20)).find('\n') != std::string::npos) return;
  }
  FAIL() << "no cycle ended";
}

TEST(RefreshE2E, ThreeNodesAreScrapedWithAFreshStamp) {
  Exporter ex;
  // The quoted heredoc keeps the JSON literal, and PATH is reset inside the script so cat is found
  // although the binary's PATH holds only the temporary directory.
  ex.start(R"(PATH=/usr/bin:/bin; cat <<'EOF'
[{"name":"web-1","chef_environment":"prod","ip":"10.0.0.1","ohai_time":1700000000.5,"platform":"ubuntu","platform_version":"22.04"},
 {"name":"web-2","ip":"10.0.0.2","ohai_time":1700000100,"platform":"ubuntu","platform_version":"22.04","run_list":["a",{"b":[1]}]},
 {"name":"db-1","ip":"10.0.0.3","ohai_time":1699999999,"platform":"debian","platform_version":"12"}]
EOF)");
  waitForFirstCycle(ex);
  double now = static_cast<double>(time(nullptr));
  // The stamp is the time of the update, so it must sit within 5 s of now rather than echo any
  // node's ohai_time.
  EXPECT_NEAR(scrapeValue(ex.port, "dravo_exporter_last_update").value_or(0), now, 5);
  auto r = e2e::get(ex.port, "/metrics");
  ASSERT_TRUE(r);
  // Series come sorted by client, not in input order; chef_environment and run_list add no labels,
  // and 1700000000.5 keeps its fraction as 1.7000000005e+09.
  EXPECT_EQ(e2e::samples(r->body, "chef_last_successful_run"),
            (std::vector<std::string>{
                R"(chef_last_successful_run{client="db-1",ip="10.0.0.3",platform="debian",platform_version="12"} 1.699999999e+09)",
                R"(chef_last_successful_run{client="web-1",ip="10.0.0.1",platform="ubuntu",platform_version="22.04"} 1.7000000005e+09)",
                R"(chef_last_successful_run{client="web-2",ip="10.0.0.2",platform="ubuntu",platform_version="22.04"} 1.7000001e+09)",
            }));
  EXPECT_EQ(ex.proc->stderrUntil("\n", std::chrono::milliseconds(100)), "") << "nothing logged";
}

TEST(RefreshE2E, BeforeASuccessTheStampReadsZeroAndNodesAreAbsent) {
  Exporter ex;
  ex.start(std::nullopt);
  ex.proc->stderrUntil("Sleeping for 1 minute.\n");
  auto r = e2e::get(ex.port, "/metrics");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 200);
  // The newline on both sides pins the unlabelled sample with exactly the value 0, so a value such
  // as 0.5 or a labelled line would not match.
  EXPECT_NE(r->body.find("\ndravo_exporter_last_update 0\n"), std::string::npos) << r->body;
  EXPECT_EQ(r->body.find("chef_last_successful_run"), std::string::npos);
}

TEST(RefreshE2E, EveryCollectionFailureReachesTheLogLineExactly) {
  struct Case {
    const char* name;
    std::string script;  // "" means: the file holds `raw` instead of a script
    std::string error;   // "{knife}" stands for the knife's full path
  } cases[] = {
      // Every way the run fails, and a decode failure; the decode texts themselves are pinned
      // where the node list is decoded.
      {"exit status", "echo '[]'; exit 3", "exit status 3"},
      {"killed", "kill -KILL $$", "signal: killed"},
      {"terminated", "kill -TERM $$", "signal: terminated"},
      {"user signal", "kill -USR2 $$", "signal: user defined signal 2"},
      {"missing interpreter", "#!/nonexistent/sh", "fork/exec {knife}: no such file or directory"},
      {"interpreter not executable", "#!{dir}/interp", "fork/exec {knife}: permission denied"},
      {"not a program", "", "fork/exec {knife}: exec format error"},
      {"empty output", "exit 0", "unexpected end of JSON input"},
  };
  for (const auto& c : cases) {
    Exporter ex;
    std::string knife = ex.dir.path() + "/knife";
    // Written with mode 0644, not executable; only the interpreter case points its shebang at it.
    ex.dir.write("interp", "#!/bin/sh\n", 0644);
    if (c.script.empty()) {
      // The explicit length keeps the embedded zero bytes, which a plain char pointer would cut at
      // the first zero; the file is executable but is not a script.
      ex.dir.write("knife", std::string("\x7f\x45\x4c\x46garbage\0\1\2", 14), 0755);
    } else if (c.script.starts_with("#!")) {
      std::string body = c.script;
      // Turns "#!{dir}/interp" into a shebang naming the non-executable file written above.
      if (auto p = body.find("{dir}"); p != std::string::npos) body.replace(p, 5, ex.dir.path());
      ex.dir.write("knife", body + "\n", 0755);
    } else {
      // PATH is reset inside the script so kill and echo are found.
      ex.dir.knife("PATH=/usr/bin:/bin; " + c.script);
    }
    // nullopt because the knife is already in place and must not be overwritten.
    ex.start(std::nullopt);
    std::string err = ex.proc->stderrUntil("Sleeping for 1 minute.\n");
    std::string want = c.error;
    if (auto p = want.find("{knife}"); p != std::string::npos) want.replace(p, 7, knife);
    // The first 20 characters are the stamp "YYYY/MM/DD HH:MM:SS ": 10 for the date, one space, 8
    // for the time, one space.
    ASSERT_GE(err.size(), 20u) << c.name;
    EXPECT_EQ(err.substr(20), "Unable to get metrics: " + want + ". Sleeping for 1 minute.\n") << c.name;
  }
}

TEST(RefreshE2E, SegfaultingKnifeIsNamedWithItsCoreDump) {
  Exporter ex;
  ex.start("PATH=/usr/bin:/bin; ulimit -c unlimited 2>/dev/null; kill -SEGV $$");
  std::string err = ex.proc->stderrUntil("Sleeping for 1 minute.\n");
  // The core dump note is optional because whether a core is written depends on the system; the
  // ulimit may fail, and its error is discarded.
  std::regex line(R"(^.{20}Unable to get metrics: signal: segmentation fault( \(core dumped\))?\. Sleeping for 1 minute\.\n$)");
  EXPECT_TRUE(std::regex_match(err, line)) << err;
}

TEST(RefreshE2E, KnifeStreamsAreHandledLikeARealChild) {
  struct Case {
    const char* name;
    const char* script;
  } cases[] = {
      // 50 MB on standard error, drained while the child runs, and then a valid list.
      {"noisy stderr", "PATH=/usr/bin:/bin; head -c 52428800 /dev/zero >&2; echo '[{\"name\":\"n\",\"ohai_time\":5}]'"},
      // Standard input is at its end at once, so this does not wait for input.
      {"reads stdin", "PATH=/usr/bin:/bin; cat >/dev/null; read x; echo '[{\"name\":\"n\",\"ohai_time\":5}]'"},
      // A background process holds standard output; its late output still counts.
      {"background writer", "PATH=/usr/bin:/bin; (sleep 1; echo '[{\"name\":\"n\",\"ohai_time\":5}]') & exit 0"},
  };
  for (const auto& c : cases) {
    Exporter ex;
    ex.start(c.script);
    // This waits up to about 20 s, so the background writer's output, a second late, still lands
    // in the first cycle.
    waitForFirstCycle(ex);
    auto r = e2e::get(ex.port, "/metrics");
    ASSERT_TRUE(r) << c.name;
    // Each case must yield exactly its one node and, below, no log line.
    EXPECT_EQ(e2e::samples(r->body, "chef_last_successful_run").size(), 1u) << c.name << "\n" << r->body;
    EXPECT_EQ(ex.proc->stderrUntil("\n", std::chrono::milliseconds(50)), "") << c.name;
  }
}

TEST(RefreshE2E, StartedWithoutStandardErrorItDropsLinesAndGoesOn) {
  e2e::TempDir dir;
  int port = e2e::freePort();
  e2e::StartOptions opts;
  opts.args = {"-listen-addr", "127.0.0.1:" + std::to_string(port)};
  opts.env["PATH"] = dir.path();  // no knife: the first cycle logs its failure line at once
  opts.stderrToPipe = false;
  opts.stderrClosed = true;
  auto proc = Process::start(e2e::binaryPath(), opts);
  ASSERT_TRUE(e2e::waitForPort(port));
  // readlink does not add a terminating zero, so only the n bytes it reports are used.
  std::string fd2(256, '\0');
  ssize_t n = readlink(("/proc/" + std::to_string(proc.pid()) + "/fd/2").c_str(), fd2.data(), fd2.size());
  ASSERT_GT(n, 0);
  // Descriptor 2 must still name /dev/null rather than a socket the binary opened.
  EXPECT_EQ(fd2.substr(0, static_cast<size_t>(n)), "/dev/null") << "no socket takes the number";
  // Long enough for the first cycle's failure line to be written into /dev/null; the binary must
  // outlive that write and keep serving.
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  EXPECT_TRUE(proc.alive());
  auto r = e2e::get(port, "/metrics");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 200);
}

TEST(RefreshE2E, UnknownPathGetsNotFound) {
  Exporter ex;
  ex.start(std::nullopt);
  auto r = e2e::get(ex.port, "/nope");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 404);
  EXPECT_EQ(r->body, "404 page not found\n");
  // "404 page not found\n" is 3+1+4+1+3+1+5+1 = 19 bytes.
  EXPECT_EQ(r->header("Content-Length"), "19");
  EXPECT_EQ(r->header("X-Content-Type-Options"), "nosniff");
}

}  // namespace

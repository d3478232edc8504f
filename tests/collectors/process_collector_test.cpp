/*
 * Tests the process collector against a fake /proc tree in a temporary directory and against live
 * processes. ProcTree writes the system stat file and the PID's stat, limits and fd entries, and
 * each test can rewrite, break or remove one of them. collectAll drains one collect call into flat
 * name, value and kind records, checking on the way that no sample carries labels. The tests
 * compare family order and values, knock out one source at a time to see which families drop, and
 * show that a root unusable at construction stays unusable. Live tests check figures against
 * getrlimit, /proc/self/fd and a freshly forked child.
 */
#include "collectors/process_collector.h"

#include <dirent.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

namespace collectors {
namespace {

namespace fs = std::filesystem;

// Wall-clock seconds since the epoch as a double, on the same scale as the start time the
// collector reports.
double wallSeconds() {
  return std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
}

// One collected sample flattened; counter is true for a counter sample and false for a gauge.
struct Got {
  std::string name;
  double value;
  bool counter;
};

// Records samples in the order collect emits them. A sample that is neither counter nor gauge
// fails the test but is still recorded, as a gauge of 0, so that counts and positions stay
// comparable.
std::vector<Got> collectAll(const metrics::Collector& c) {
  std::vector<Got> got;
  c.collect([&](metrics::Sample&& s) {
    EXPECT_TRUE(s.metric.label.empty()) << s.desc->name;
    if (s.metric.counter) {
      got.push_back({s.desc->name, *s.metric.counter->value, true});
    } else {
      EXPECT_TRUE(s.metric.gauge) << s.desc->name;
      got.push_back({s.desc->name, s.metric.gauge ? *s.metric.gauge->value : 0, false});
    }
  });
  return got;
}

// Keeps only the names in emission order, which is how the failure cases compare the surviving
// families.
std::vector<std::string> names(const std::vector<Got>& got) {
  std::vector<std::string> out;
  for (const auto& g : got) out.push_back(g.name);
  return out;
}

// A /proc tree for process 42 with every source readable.
class ProcTree {
 public:
  ProcTree() {
    // mkdtemp replaces the XXXXXX in place inside tmpl's buffer, so each tree gets its own
    // directory.
    std::string tmpl = (fs::temp_directory_path() / "proctree.XXXXXX").string();
    root = ::mkdtemp(tmpl.data());
    write("stat",
          "cpu  7591 0 6225 590041 190 0 230 0 0 0\ncpu0 599 0 660 74230 3 0 132 0 0 0\n"
          "intr 1169577 0 9 0 0\nctxt 2301722\nbtime 1600000000\nprocesses 19427\n"
          "procs_running 2\nprocs_blocked 0\nsoftirq 558425 0 84161 3 17036\n");
    // After the last ')', field 14 is utime 250 and field 15 stime 50 (in ticks), field 22 is the
    // start 12345 ticks, field 23 is vsize 1048576 and field 24 is rss 256 pages. The command name
    // holds nested parentheses and a space, so the expected values only come out if fields are
    // counted from the last ')'.
    write("42/stat",
          "42 (dravo (exporter)) S 1 42 42 0 -1 4194560 100 0 0 0 250 50 0 0 20 0 3 0 12345 "
          "1048576 256 18446744073709551615 1 1 0 0 0 0 0 0 0 0 0 0 0 17 3\n");
    // The soft limits are the figures reported: 1024 open files and unlimited address space, which
    // the collector reports as -1.
    write("42/limits",
          "Limit                     Soft Limit           Hard Limit           Units     \n"
          "Max open files            1024                 524288               files     \n"
          "Max address space         unlimited            unlimited            bytes     \n");
    // Four empty files stand for four open descriptors; only the number of entries counts, giving
    // process_open_fds 4.
    for (const char* fd : {"0", "1", "2", "3"}) write(std::string("42/fd/") + fd, "");
  }
  // remove_all also copes with cases that have already deleted the root or replaced it by a file.
  ~ProcTree() { fs::remove_all(root); }

  // Creates missing parent directories so nested paths such as 42/fd/0 work, and truncates any
  // existing file.
  void write(const std::string& rel, std::string_view text) const {
    fs::path p = fs::path(root) / rel;
    fs::create_directories(p.parent_path());
    std::ofstream(p) << text;
  }
  // A directory in place of a file cannot be read as one, even by root.
  void makeUnreadable(const std::string& rel) const {
    // The old entry is removed first so that the directory takes its exact place.
    fs::remove_all(fs::path(root) / rel);
    fs::create_directories(fs::path(root) / rel);
  }
  void remove(const std::string& rel) const { fs::remove_all(fs::path(root) / rel); }

  // Path of the temporary directory, passed to the collector as its proc root.
  std::string root;
};

// A root that does not exist still describes all seven families, so describing touches no files.
// The describe order differs from the order in which collect emits.
TEST(ProcessCollector, DescribesTheSevenFamilies) {
  ProcessCollector c(42, "/nonexistent");
  std::vector<std::pair<std::string, std::string>> got;
  c.describe([&](const metrics::Desc& d) {
    EXPECT_FALSE(d.error.failed()) << d.error.text();
    EXPECT_TRUE(d.variableLabels.empty() && d.constLabels.empty());
    got.emplace_back(d.name, d.help);
  });
  std::vector<std::pair<std::string, std::string>> want = {
      {"process_cpu_seconds_total", "Total user and system CPU time spent in seconds."},
      {"process_open_fds", "Number of open file descriptors."},
      {"process_max_fds", "Maximum number of open file descriptors."},
      {"process_virtual_memory_bytes", "Virtual memory size in bytes."},
      {"process_virtual_memory_max_bytes", "Maximum amount of virtual memory available in bytes."},
      {"process_resident_memory_bytes", "Resident memory size in bytes."},
      {"process_start_time_seconds", "Start time of the process since unix epoch in seconds."},
  };
  EXPECT_EQ(got, want);
}

TEST(ProcessCollector, YieldsEveryFamilyInOrderFromAFullTree) {
  ProcTree tree;
  // The third argument is the page size: resident memory is 256 pages × 4096 = 1048576 bytes.
  ProcessCollector c(42, tree.root, 4096);
  auto got = collectAll(c);
  ASSERT_EQ(got.size(), 7u);
  struct Want {
    const char* name;
    double value;
    bool counter;
  } want[] = {
      {"process_cpu_seconds_total", 3, true},  // 250 + 50 ticks at 100 per second
      {"process_virtual_memory_bytes", 1048576, false},
      {"process_resident_memory_bytes", 256.0 * 4096, false},
      {"process_start_time_seconds", 1600000123.45, false},
      {"process_open_fds", 4, false},
      {"process_max_fds", 1024, false},
      {"process_virtual_memory_max_bytes", -1, false},
  };
  for (size_t i = 0; i < got.size(); ++i) {
    EXPECT_EQ(got[i].name, want[i].name);
    EXPECT_DOUBLE_EQ(got[i].value, want[i].value) << want[i].name;
    EXPECT_EQ(got[i].counter, want[i].counter) << want[i].name;
  }
}

// The expected lists map each source to its families: PID/stat feeds CPU time, virtual memory,
// resident memory and start time; the system stat file feeds only the start time; PID/fd feeds
// only the open descriptor count; PID/limits feeds both maxima.
TEST(ProcessCollector, AFailingSourceLeavesOutOnlyItsFamilies) {
  const std::vector<std::string> all = {
      "process_cpu_seconds_total", "process_virtual_memory_bytes", "process_resident_memory_bytes",
      "process_start_time_seconds", "process_open_fds", "process_max_fds",
      "process_virtual_memory_max_bytes"};
  const std::vector<std::string> withoutStat = {"process_open_fds", "process_max_fds",
                                                "process_virtual_memory_max_bytes"};
  const std::vector<std::string> withoutStart = {
      "process_cpu_seconds_total", "process_virtual_memory_bytes", "process_resident_memory_bytes",
      "process_open_fds", "process_max_fds", "process_virtual_memory_max_bytes"};
  const std::vector<std::string> withoutFds = {
      "process_cpu_seconds_total", "process_virtual_memory_bytes", "process_resident_memory_bytes",
      "process_start_time_seconds", "process_max_fds", "process_virtual_memory_max_bytes"};
  // A limits line with too few fields drops both limit families, not only the one on that line.
  const std::vector<std::string> withoutLimits = {
      "process_cpu_seconds_total", "process_virtual_memory_bytes", "process_resident_memory_bytes",
      "process_start_time_seconds", "process_open_fds"};
  struct Case {
    const char* what;
    std::function<void(const ProcTree&)> change;
    std::vector<std::string> want;
  } cases[] = {
      {"nothing fails", [](const ProcTree&) {}, all},
      {"PID/stat unreadable", [](const ProcTree& t) { t.makeUnreadable("42/stat"); }, withoutStat},
      {"PID/stat malformed", [](const ProcTree& t) { t.write("42/stat", "42 (x) S 1 2\n"); }, withoutStat},
      {"PID/stat missing", [](const ProcTree& t) { t.remove("42/stat"); }, withoutStat},
      {"stat unreadable", [](const ProcTree& t) { t.makeUnreadable("stat"); }, withoutStart},
      {"stat malformed", [](const ProcTree& t) { t.write("stat", "cpu 1 x\nbtime 1600000000\n"); }, withoutStart},
      {"PID/fd unreadable", [](const ProcTree& t) { t.remove("42/fd"); t.write("42/fd", ""); }, withoutFds},
      {"PID/limits unreadable", [](const ProcTree& t) { t.makeUnreadable("42/limits"); }, withoutLimits},
      {"PID/limits line of two fields",
       [](const ProcTree& t) { t.write("42/limits", "Max open files            1024\n"); }, withoutLimits},
      {"PID absent", [](const ProcTree& t) { t.remove("42"); }, {}},
      {"root gone", [](const ProcTree& t) { fs::remove_all(t.root); }, {}},
      {"root replaced by a file", [](const ProcTree& t) { fs::remove_all(t.root); std::ofstream(t.root) << ""; }, {}},
  };
  // Each case gets a fresh tree and a collector made before the change, so the break happens after
  // a successful construction and must be caught at collect time.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    ProcTree tree;
    ProcessCollector collector(42, tree.root, 4096);
    c.change(tree);
    EXPECT_EQ(names(collectAll(collector)), c.want);
  }
}

// Without a btime line the boot time counts as 0, so the start is 12345 ticks / 100 = 123.45 s.
TEST(ProcessCollector, StartTimeWithoutBtimeIsTicksSinceZero) {
  ProcTree tree;
  tree.write("stat", "cpu  1 2 3\nctxt 5\n");
  auto got = collectAll(ProcessCollector(42, tree.root, 4096));
  ASSERT_EQ(got.size(), 7u);
  EXPECT_EQ(got[3].name, "process_start_time_seconds");
  EXPECT_DOUBLE_EQ(got[3].value, 123.45);
}

// Whether the root is usable is settled when the collector is built. A collector made before the
// directory was filled still yields nothing, and so does one whose root is a file, while a
// collector made after the copy yields all seven families.
TEST(ProcessCollector, ARootUnusableAtCreationStaysUnusable) {
  ProcTree tree;
  const std::string later = tree.root + "/later";
  ProcessCollector missing(42, later, 4096);
  ProcessCollector notADir(42, tree.root + "/42/stat", 4096);
  fs::create_directories(later);
  fs::copy(tree.root + "/42", later + "/42", fs::copy_options::recursive);
  fs::copy(tree.root + "/stat", later + "/stat");
  EXPECT_EQ(collectAll(ProcessCollector(42, later, 4096)).size(), 7u);
  EXPECT_TRUE(collectAll(missing).empty());
  EXPECT_TRUE(collectAll(notADir).empty());
}

// Counts entries other than . and .. in this process's descriptor directory. The descriptor
// opendir itself holds is among them, which is why the comparison allows a difference of 1.
size_t ownFdEntries() {
  size_t n = 0;
  DIR* d = ::opendir("/proc/self/fd");
  while (dirent* e = ::readdir(d)) n += e->d_name[0] != '.';
  ::closedir(d);
  return n;
}

// Maps an infinite soft limit to -1, the same way the collector reports unlimited.
double softLimit(int resource) {
  rlimit rl{};
  ::getrlimit(resource, &rl);
  return rl.rlim_cur == RLIM_INFINITY ? -1 : static_cast<double>(rl.rlim_cur);
}

TEST(ProcessCollector, AgreesWithTheLiveProcess) {
  auto got = collectAll(ProcessCollector(::getpid()));
  ASSERT_EQ(got.size(), 7u);
  auto value = [&](std::string_view name) {
    for (const auto& g : got) {
      if (g.name == name) return g.value;
    }
    ADD_FAILURE() << name;
    return 0.0;
  };
  EXPECT_NEAR(value("process_open_fds"), static_cast<double>(ownFdEntries()), 1);
  EXPECT_EQ(value("process_max_fds"), softLimit(RLIMIT_NOFILE));
  EXPECT_EQ(value("process_virtual_memory_max_bytes"), softLimit(RLIMIT_AS));
  EXPECT_GT(value("process_resident_memory_bytes"), 0);
  // The virtual size can never be smaller than the resident size.
  EXPECT_GE(value("process_virtual_memory_bytes"), value("process_resident_memory_bytes"));
}

TEST(ProcessCollector, StartTimeOfAFreshProcessIsWithinASecond) {
  int pipeFds[2];
  ASSERT_EQ(::pipe(pipeFds), 0);
  double before = wallSeconds();
  // The fork sits between before and after, so the child's true start lies inside that window.
  pid_t child = ::fork();
  ASSERT_GE(child, 0);
  // The child blocks on the pipe, so it is still alive and unreaped while it is collected.
  if (child == 0) {
    char c;
    ::close(pipeFds[1]);
    (void)::read(pipeFds[0], &c, 1);  // until the parent closes its end
    ::_exit(0);
  }
  double after = wallSeconds();
  ::close(pipeFds[0]);
  // The collection happens while the child still blocks; closing the write end then lets it exit
  // so that waitpid can reap it.
  auto got = collectAll(ProcessCollector(child));
  ::close(pipeFds[1]);
  ::waitpid(child, nullptr, 0);
  std::optional<double> start;
  for (const auto& g : got) {
    if (g.name == "process_start_time_seconds") start = g.value;
  }
  ASSERT_TRUE(start);
  // The boot time is whole seconds and the start a whole number of ticks, both rounded down.
  EXPECT_GE(*start, before - 1.01);
  // The upper bound allows 0.01 s, one tick at 100 ticks per second.
  EXPECT_LE(*start, after + 0.01);
}

}  // namespace
}  // namespace collectors

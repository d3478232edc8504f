#include "exec/exec.h"
#include "exec/internal/run_parts.h"

#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "base/errno_text.h"
#include "gtest/gtest.h"

extern char** environ;

namespace {

namespace fs = std::filesystem;

const std::vector<std::string> kArgs = {"status", "--format", "json"};

class TempDir {
 public:
  TempDir() {
    std::string templ = (fs::temp_directory_path() / "exec_test.XXXXXX").string();
    path_ = ::mkdtemp(templ.data());
  }
  ~TempDir() {
    std::error_code ec;
    fs::remove_all(path_, ec);
  }
  const std::string& path() const { return path_; }
  std::string operator/(std::string_view rel) const { return path_ + "/" + std::string(rel); }

 private:
  std::string path_;
};

void writeFile(const std::string& path, std::string_view content, mode_t mode) {
  fs::create_directories(fs::path(path).parent_path());
  std::ofstream(path, std::ios::binary) << content;
  ASSERT_EQ(::chmod(path.c_str(), mode), 0) << path;
}

// Sets (or, given nullopt, unsets) one environment variable for the life of the object.
class ScopedEnv {
 public:
  ScopedEnv(const char* name, std::optional<std::string> value) : name_(name) {
    if (const char* old = std::getenv(name)) old_ = old;
    set(value);
  }
  ~ScopedEnv() { set(old_); }

 private:
  void set(const std::optional<std::string>& v) {
    if (v) {
      ::setenv(name_, v->c_str(), 1);
    } else {
      ::unsetenv(name_);
    }
  }
  const char* name_;
  std::optional<std::string> old_;
};

class ScopedCwd {
 public:
  explicit ScopedCwd(const std::string& dir) : old_(fs::current_path()) { fs::current_path(dir); }
  ~ScopedCwd() { fs::current_path(old_); }

 private:
  fs::path old_;
};

std::string run() {
  auto out = exec::output(exec::makeCommand("knife", kArgs));
  return out.ok() ? "ok: " + std::string(out.value().view()) : "error: " + out.error().text();
}

// ---------------------------------------------------------------------------------------------

class LookPath : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::create_directories(dir_ / "dir/knife");                      // a directory
    writeFile(dir_ / "plain/knife", "#!/bin/sh\n", 0644);            // no execute bit
    writeFile(dir_ / "others/knife", "#!/bin/sh\n", 0001);           // others' bit only
    writeFile(dir_ / "group/knife", "#!/bin/sh\n", 0010);            // group's bit only
    writeFile(dir_ / "good/knife", "#!/bin/sh\n", 0755);
    fs::create_directories(dir_ / "link");
    fs::create_symlink(dir_ / "good/knife", dir_ / "link/knife");
    fs::create_directories(dir_ / "dangling");
    fs::create_symlink(dir_ / "nowhere/knife", dir_ / "dangling/knife");
    fs::create_directories(dir_ / "linkdir");
    fs::create_symlink(dir_ / "dir/knife", dir_ / "linkdir/knife");
  }
  std::string d(std::string_view rel) const { return dir_ / rel; }
  TempDir dir_;
};

TEST_F(LookPath, TakesFirstExistingNonDirectoryWithAnExecuteBit) {
  const std::pair<std::string, std::string> cases[] = {
      {d("good"), d("good/knife")},
      {d("dir") + ":" + d("good"), d("good/knife")},
      {d("plain") + ":" + d("good"), d("good/knife")},
      {d("missing") + ":" + d("dangling") + ":" + d("good"), d("good/knife")},
      {d("linkdir") + ":" + d("good"), d("good/knife")},
      // The bits are looked at, not whether this user may use them; later elements lose.
      {d("others") + ":" + d("good"), d("others/knife")},
      {d("group") + ":" + d("good"), d("group/knife")},
      // A link is followed for the examination but the link's own path is the result.
      {d("link") + ":" + d("good"), d("link/knife")},
      {d("good") + "/", d("good/knife")},
      {d("good") + "//.", d("good/knife")},
      {d("dir") + "/../good", d("good/knife")},
      {"::" + d("good") + ":", d("good/knife")},  // the working directory has no knife
  };
  for (const auto& [pathList, want] : cases) {
    auto got = exec::internal::lookPath("knife", pathList);
    ASSERT_TRUE(got.ok()) << pathList << ": " << got.error().text();
    EXPECT_EQ(got.value(), want) << pathList;
  }
}

TEST_F(LookPath, EmptyElementAndDotMeanTheWorkingDirectory) {
  ScopedCwd cwd(d("good"));
  const std::vector<std::string> pathLists = {":", ".", "./", d("dir") + ":", ":" + d("others"), d("plain") + "::x"};
  for (const std::string& pathList : pathLists) {
    auto got = exec::internal::lookPath("knife", pathList);
    ASSERT_TRUE(got.ok()) << pathList << ": " << got.error().text();
    EXPECT_EQ(got.value(), "knife") << pathList;
  }
}

TEST_F(LookPath, NothingQualifies) {
  const std::string notFound = "exec: \"knife\": executable file not found in $PATH";
  const std::vector<std::string> pathLists = {
      "", d("missing"), d("dir") + ":" + d("plain") + ":" + d("dangling") + ":" + d("linkdir"), ":"};
  for (const std::string& pathList : pathLists) {
    auto got = exec::internal::lookPath("knife", pathList);
    ASSERT_FALSE(got.ok()) << pathList << " gave " << got.value();
    EXPECT_EQ(got.error().text(), notFound) << pathList;
  }
}

TEST(DedupEnv, LastValueAtFirstPlace) {
  using Env = std::vector<std::string>;
  const std::pair<Env, Env> cases[] = {
      {{}, {}},
      {{"A=1", "B=2"}, {"A=1", "B=2"}},
      {{"A=1", "B=2", "A=3"}, {"A=3", "B=2"}},
      {{"A=1", "B=2", "A=3", "C=4", "B=", "A=5"}, {"A=5", "B=", "C=4"}},
      {{"A=x=y", "A=z"}, {"A=z"}},
      {{"A=1", "AB=2", "a=3"}, {"A=1", "AB=2", "a=3"}},  // names compare whole and by case
      {{"NOEQ", "X=1", "NOEQ"}, {"NOEQ", "X=1"}},
      {{"=v", "=w"}, {"=w"}},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(exec::internal::dedupEnv(in), want);
}

TEST(WaitStatusText, Exits) {
  for (int code : {0, 1, 3, 127, 255}) {
    EXPECT_EQ(exec::internal::waitStatusText(W_EXITCODE(code, 0)), "exit status " + std::to_string(code));
  }
}

TEST(WaitStatusText, Signals) {
  const char* names[] = {
      nullptr,
      "hangup",
      "interrupt",
      "quit",
      "illegal instruction",
      "trace/breakpoint trap",
      "aborted",
      "bus error",
      "floating point exception",
      "killed",
      "user defined signal 1",
      "segmentation fault",
      "user defined signal 2",
      "broken pipe",
      "alarm clock",
      "terminated",
      "stack fault",
      "child exited",
      "continued",
      "stopped (signal)",
      "stopped",
      "stopped (tty input)",
      "stopped (tty output)",
      "urgent I/O condition",
      "CPU time limit exceeded",
      "file size limit exceeded",
      "virtual timer expired",
      "profiling timer expired",
      "window changed",
      "I/O possible",
      "power failure",
      "bad system call",
  };
  for (int sig = 1; sig <= 31; ++sig) {
    const std::string text = std::string("signal: ") + names[sig];
    EXPECT_EQ(exec::internal::waitStatusText(sig), text) << sig;
    EXPECT_EQ(exec::internal::waitStatusText(sig | WCOREFLAG), text + " (core dumped)") << sig;
  }
  for (int sig : {32, 34, 64, 100}) {
    EXPECT_EQ(exec::internal::waitStatusText(sig), "signal: signal " + std::to_string(sig));
    EXPECT_EQ(exec::internal::waitStatusText(sig | WCOREFLAG), "signal: signal " + std::to_string(sig) + " (core dumped)");
  }
}

TEST(ErrnoText, LinuxDescriptionLowerCased) {
  const std::pair<int, std::string_view> cases[] = {
      {EACCES, "permission denied"},
      {ENOEXEC, "exec format error"},
      {ENOENT, "no such file or directory"},
      {ETXTBSY, "text file busy"},
      {EMFILE, "too many open files"},
      {ECHILD, "no child processes"},
      {EADDRINUSE, "address already in use"},
      {EIO, "input/output error"},
      {EDOTDOT, "RFS specific error"},  // an acronym keeps its capitals
  };
  for (const auto& [err, want] : cases) EXPECT_EQ(base::errnoText(err), want) << err;
}

// ---------------------------------------------------------------------------------------------
// Runs against programs put in knife's place in a private search path.

class Output : public ::testing::Test {
 protected:
  void script(std::string_view body) { writeFile(dir_ / "knife", "#!/bin/sh\n" + std::string(body), 0755); }
  void fake(const char* mode) {
    fs::create_symlink(FAKE_KNIFE, dir_ / "knife");
    ::setenv("FAKE_KNIFE_MODE", mode, 1);
  }
  void TearDown() override { ::unsetenv("FAKE_KNIFE_MODE"); }

  TempDir dir_;
  ScopedEnv path_{"PATH", dir_.path() + ":/usr/bin:/bin"};
};

TEST_F(Output, ExitAndOutputTable) {
  struct Case {
    const char* name;
    std::string body;
    std::string want;
  };
  const Case cases[] = {
      {"exit status", "exit 3\n", "error: exit status 3"},
      {"valid output is dropped on failure", "printf '[{\"name\":\"a\"}]'\nexit 1\n", "error: exit status 1"},
      {"killed", "kill -KILL $$\n", "error: signal: killed"},
      {"terminated", "kill -TERM $$\n", "error: signal: terminated"},
      {"nothing written", "exit 0\n", "ok: "},
      {"bytes exactly", "printf 'a\\000b\\377\\n\\r\\n'\n", std::string("ok: a\0b\377\n\r\n", 11)},
      {"arguments reach the program", "printf '%s|' \"$@\"\n", "ok: status|--format|json|"},
      {"standard error is never shown", "echo oops >&2\nexit 2\n", "error: exit status 2"},
      {"megabytes of standard error", "head -c 52428800 /dev/zero >&2\nprintf '[]'\n", "ok: []"},
      {"standard error with output interleaved",
       "i=0; while [ $i -lt 200 ]; do head -c 70000 /dev/zero >&2; printf \"$i,\"; i=$((i+1)); done\n", ""},
      {"background writer holds standard output", "(sleep 1; printf late) &\nprintf early\n", "ok: earlylate"},
      {"reads standard input", "cat\nprintf done\n", "ok: done"},
      {"stopped for a while",
       "(while kill -CONT $$ 2>/dev/null; do sleep 0.1; done) >/dev/null 2>&1 &\nkill -STOP $$\nprintf resumed\n",
       "ok: resumed"},
  };
  for (const Case& c : cases) {
    std::string want = c.want;
    if (want.empty()) {
      want = "ok: ";
      for (int i = 0; i < 200; ++i) want += std::to_string(i) + ",";
    }
    script(c.body);
    EXPECT_EQ(run(), want) << c.name;
  }
}

TEST_F(Output, StandardInputIsDevNullNotOurs) {
  int p[2];
  ASSERT_EQ(::pipe(p), 0);
  ASSERT_EQ(::write(p[1], "leaked", 6), 6);
  ::close(p[1]);
  const int savedStdin = ::dup(0);
  ::dup2(p[0], 0);
  ::close(p[0]);
  script("cat\nprintf done\n");
  const std::string got = run();
  ::dup2(savedStdin, 0);
  ::close(savedStdin);
  EXPECT_EQ(got, "ok: done");
}

TEST_F(Output, WorksWhenOurOwnStandardStreamsAreClosed) {
  // What we open then lands on 0, 1 and 2, where the child's own streams must go.
  script("cat && printf done && echo noise >&2\n");
  int saved[3];
  for (int fd = 0; fd < 3; ++fd) saved[fd] = ::fcntl(fd, F_DUPFD_CLOEXEC, 10);
  for (int fd = 0; fd < 3; ++fd) ::close(fd);
  const std::string got = run();
  for (int fd = 0; fd < 3; ++fd) {
    ::dup2(saved[fd], fd);
    ::close(saved[fd]);
  }
  EXPECT_EQ(got, "ok: done");
}

TEST_F(Output, WaitsForBackgroundHolderOfStandardError) {
  script("(sleep 1; : > \"" + (dir_ / "done") + "\") >/dev/null &\nprintf early\n");
  EXPECT_EQ(run(), "ok: early");
  EXPECT_TRUE(fs::exists(dir_ / "done"));
}

TEST_F(Output, SegmentationFaultReportsCoreWhenDumped) {
  script("cd \"" + dir_.path() + "\"\nulimit -c unlimited 2>/dev/null\nkill -SEGV $$\n");
  const std::string got = run();
  bool cored = false;
  for (const auto& e : fs::directory_iterator(dir_.path())) cored |= e.path().filename().string().starts_with("core");
  if (cored) {
    EXPECT_EQ(got, "error: signal: segmentation fault (core dumped)");
  } else {
    EXPECT_TRUE(got == "error: signal: segmentation fault" || got == "error: signal: segmentation fault (core dumped)")
        << got;
  }
}

TEST_F(Output, RelativeLookupRunsFromTheWorkingDirectory) {
  script("printf here\n");
  ScopedEnv path("PATH", "/nonexistent::/usr/bin:/bin");
  ScopedCwd cwd(dir_.path());
  EXPECT_EQ(run(), "ok: here");
}

TEST_F(Output, ArgumentZeroIsTheNameAsWritten) {
  fake("argv");
  EXPECT_EQ(run(), "ok: knife\nstatus\n--format\njson\n");
}

TEST_F(Output, BinaryOutputCapturedWhole) {
  fake("binary");
  const long size = 3 * 1024 * 1024 + 17;
  ScopedEnv sz("FAKE_KNIFE_SIZE", std::to_string(size));
  std::string want(static_cast<size_t>(size), '\0');
  for (long i = 0; i < size; ++i) want[static_cast<size_t>(i)] = static_cast<char>(i * 31 % 256);
  auto out = exec::output(exec::makeCommand("knife", kArgs));
  ASSERT_TRUE(out.ok()) << out.error().text();
  EXPECT_TRUE(out.value().view() == want) << "got " << out.value().size() << " bytes";

  // Each call sees what it kept last time and more after it; what is let go and what is left
  // at the end make the output whole.
  std::string letGo, kept;
  size_t calls = 0;
  bool extends = true;
  auto partly = exec::output(exec::makeCommand("knife", kArgs), [&](std::string_view soFar) {
    extends = extends && soFar.size() > kept.size() && soFar.starts_with(kept);
    std::size_t used = calls++ % 2 == 0 ? soFar.size() / 2 : 0;
    letGo.append(soFar.substr(0, used));
    kept.assign(soFar.substr(used));
    return used;
  });
  ASSERT_TRUE(partly.ok()) << partly.error().text();
  EXPECT_TRUE(extends);
  EXPECT_GT(calls, 2u) << "more than one pipe's worth arrives in more than one read";
  EXPECT_TRUE(partly.value().view() == kept);
  EXPECT_TRUE(letGo + kept == want) << "let go " << letGo.size() << ", kept " << kept.size();
}

TEST_F(Output, EnvironmentEachNameOnceWithItsLastValue) {
  fake("env");
  std::vector<std::string> vars = {"DUP=first", "PATH=" + dir_.path(), "FAKE_KNIFE_MODE=env", "DUP=second",
                                   "PATH=/nonexistent", "LAST=1", "DUP=third"};
  std::vector<char*> env;
  for (auto& v : vars) env.push_back(v.data());
  env.push_back(nullptr);
  char** saved = environ;
  environ = env.data();
  const std::string got = run();
  environ = saved;
  // The lookup reads PATH as this process sees it: the first occurrence.
  EXPECT_EQ(got, "ok: DUP=third\nPATH=/nonexistent\nFAKE_KNIFE_MODE=env\nLAST=1\n");
}

TEST_F(Output, ChildInheritsOnlyTheThreeStreams) {
  // Descriptors this process was handed without close-on-exec are the launcher's business.
  std::set<std::string> want = {"0", "1", "2"};
  for (const auto& e : fs::directory_iterator("/proc/self/fd")) {
    const std::string name = e.path().filename().string();
    const int fd = std::stoi(name);
    const int flags = ::fcntl(fd, F_GETFD);
    if (flags >= 0 && !(flags & FD_CLOEXEC)) want.insert(name);
  }
  fake("fds");
  auto out = exec::output(exec::makeCommand("knife", kArgs));
  ASSERT_TRUE(out.ok()) << out.error().text();
  std::set<std::string> got;
  std::istringstream lines{std::string(out.value().view())};
  for (std::string l; std::getline(lines, l);) got.insert(l);
  EXPECT_EQ(got, want);
}

TEST_F(Output, ChildStartsWithDefaultSignalsAndEmptyMask) {
  struct sigaction ignore {}, handler{}, oldInt{}, oldPipe{}, oldTerm{};
  ignore.sa_handler = SIG_IGN;
  handler.sa_handler = [](int) {};
  ASSERT_EQ(::sigaction(SIGINT, &ignore, &oldInt), 0);
  ASSERT_EQ(::sigaction(SIGPIPE, &ignore, &oldPipe), 0);
  ASSERT_EQ(::sigaction(SIGTERM, &handler, &oldTerm), 0);
  sigset_t block, oldMask;
  sigemptyset(&block);
  sigaddset(&block, SIGUSR1);
  sigaddset(&block, SIGHUP);
  ASSERT_EQ(::pthread_sigmask(SIG_BLOCK, &block, &oldMask), 0);

  fake("signals");
  const std::string got = run();

  ::pthread_sigmask(SIG_SETMASK, &oldMask, nullptr);
  ::sigaction(SIGINT, &oldInt, nullptr);
  ::sigaction(SIGPIPE, &oldPipe, nullptr);
  ::sigaction(SIGTERM, &oldTerm, nullptr);
  EXPECT_EQ(got, "ok: SigBlk:\t0000000000000000\nSigIgn:\t0000000000000000\n");
}

TEST_F(Output, StartFailures) {
  struct Case {
    const char* name;
    std::string content;
    std::string want;
  };
  const Case cases[] = {
      {"missing interpreter", "#!/nonexistent/interpreter\n", "no such file or directory"},
      {"not a program", "\x01\x02garbage\n", "exec format error"},
      {"truncated binary", "\x7f" "ELF\x02\x01\x01", "exec format error"},
  };
  const std::string prefix = "error: fork/exec " + (dir_ / "knife") + ": ";
  for (const Case& c : cases) {
    writeFile(dir_ / "knife", c.content, 0755);
    EXPECT_EQ(run(), prefix + c.want) << c.name;
  }
}

TEST_F(Output, StartFailsWithPermissionDeniedAndLaterElementsAreNotTried) {
  // Not a regular file: its execute bits qualify it for the lookup, but even root may not run it.
  TempDir later;
  writeFile(later / "knife", "#!/bin/sh\nprintf ran\n", 0755);
  ASSERT_EQ(::mkfifo((dir_ / "knife").c_str(), 0755), 0);
  ScopedEnv path("PATH", dir_.path() + ":" + later.path());
  EXPECT_EQ(run(), "error: fork/exec " + (dir_ / "knife") + ": permission denied");
}

TEST_F(Output, StartFailsWhileTheProgramIsOpenForWriting) {
  writeFile(dir_ / "knife", "#!/bin/sh\n", 0755);
  const int fd = ::open((dir_ / "knife").c_str(), O_WRONLY | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  const std::string got = run();
  ::close(fd);
  EXPECT_EQ(got, "error: fork/exec " + (dir_ / "knife") + ": text file busy");
}

TEST_F(Output, NotFound) {
  script("printf ran\n");
  const std::string notFound = "error: exec: \"knife\": executable file not found in $PATH";
  {
    ScopedEnv unset("PATH", std::nullopt);
    EXPECT_EQ(run(), notFound) << "unset";
  }
  for (const char* value : {"", "/nonexistent", "/nonexistent:/usr/bin"}) {
    ScopedEnv path("PATH", value);
    EXPECT_EQ(run(), notFound) << '"' << value << '"';
  }
}

int openDescriptors();

TEST_F(Output, OutOfDescriptorsBeforeTheStart) {
  script("printf ran\n");
  rlimit saved{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &saved), 0);
  const int lowestFree = ::dup(0);
  ::close(lowestFree);
  const int before = openDescriptors();
  // How many descriptors are left to open, and which one runs out.
  const std::pair<int, std::string> cases[] = {
      {0, "error: open /dev/null: too many open files"},
      {1, "error: pipe2: too many open files"},
      {3, "error: pipe2: too many open files"},
      {32, "ok: ran"},
  };
  for (const auto& [spare, want] : cases) {
    rlimit low = saved;
    low.rlim_cur = static_cast<rlim_t>(lowestFree + spare);
    ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &low), 0);
    const std::string got = run();
    ::setrlimit(RLIMIT_NOFILE, &saved);
    EXPECT_EQ(got, want) << spare;
    EXPECT_EQ(openDescriptors(), before) << spare;
  }
}

int openDescriptors() {
  int n = 0;
  for ([[maybe_unused]] const auto& e : fs::directory_iterator("/proc/self/fd")) ++n;
  return n;
}

std::string childrenOfThisProcess() {
  std::string all;
  for (const auto& task : fs::directory_iterator("/proc/self/task")) {
    std::ifstream in(task.path() / "children");
    all += std::string(std::istreambuf_iterator<char>(in), {});
  }
  return all;
}

TEST_F(Output, RepeatedRunsLeaveNoDescriptorOrChildBehind) {
  writeFile(dir_ / "ok/knife", "#!/bin/sh\nprintf '[]'\n", 0755);
  writeFile(dir_ / "fails/knife", "#!/bin/sh\nexit 3\n", 0755);
  writeFile(dir_ / "bad/knife", "garbage\n", 0755);
  const std::string pathLists[] = {dir_ / "ok", dir_ / "fails", dir_ / "bad", dir_ / "none"};
  const std::string wants[] = {"ok: []", "error: exit status 3", "error: fork/exec " + (dir_ / "bad/knife") + ": exec format error",
                               "error: exec: \"knife\": executable file not found in $PATH"};
  const int before = openDescriptors();
  for (int i = 0; i < 200; ++i) {
    ScopedEnv path("PATH", pathLists[i % 4]);
    ASSERT_EQ(run(), wants[i % 4]) << i;
  }
  EXPECT_EQ(openDescriptors(), before);
  EXPECT_EQ(childrenOfThisProcess(), "");
  int status;
  EXPECT_EQ(::waitpid(-1, &status, WNOHANG), -1);
  EXPECT_EQ(errno, ECHILD);
}

// What a child leaves unread once output has stopped holding it: it must still run to its end,
// neither blocked on a full pipe nor cut short by a closed one.
const std::string kLongOutput = "head -c 134217728 /dev/zero && echo noise >&2 && : > \"$1\"\n";

TEST_F(Output, ObserverThatThrowsLeavesNoDescriptorOrChildBehind) {
  struct Thrown {};
  writeFile(dir_ / "knife", "#!/bin/sh\n" + kLongOutput, 0755);
  const auto command = exec::makeCommand("knife", {dir_ / "done"});
  const int before = openDescriptors();
  // Thrown at the first call, and again once much has been let go.
  for (const size_t throwAt : {size_t{0}, size_t{20}}) {
    fs::remove(dir_ / "done");
    size_t calls = 0;
    EXPECT_THROW((void)exec::output(command,
                                    [&](std::string_view soFar) -> std::size_t {
                                      if (calls++ == throwAt) throw Thrown{};
                                      return soFar.size();
                                    }),
                 Thrown)
        << throwAt;
    EXPECT_TRUE(fs::exists(dir_ / "done")) << throwAt;
    EXPECT_EQ(openDescriptors(), before) << throwAt;
    EXPECT_EQ(childrenOfThisProcess(), "") << throwAt;
    int status;
    EXPECT_EQ(::waitpid(-1, &status, WNOHANG), -1) << throwAt;
    EXPECT_EQ(errno, ECHILD) << throwAt;
  }
}

long virtualMemoryBytes() {
  std::ifstream in("/proc/self/status");
  for (std::string line; std::getline(in, line);) {
    if (line.starts_with("VmSize:")) return std::stol(line.substr(7)) * 1024;
  }
  return -1;
}

TEST_F(Output, OutputThatCannotBeHeldIsReadToItsEndAndDropped) {
  // The capture is kept from growing by a cap on address space, set in a forked copy of this
  // process so that it reaches nothing else; the copy reports what it saw through a pipe.
  writeFile(dir_ / "knife", "#!/bin/sh\n" + kLongOutput, 0755);
  int report[2];
  ASSERT_EQ(::pipe2(report, O_CLOEXEC), 0);
  const pid_t copy = ::fork();
  ASSERT_GE(copy, 0);
  if (copy == 0) {
    ::close(report[0]);
    const rlimit cap{static_cast<rlim_t>(virtualMemoryBytes() + (48 << 20)), RLIM_INFINITY};
    std::string got = ::setrlimit(RLIMIT_AS, &cap) == 0 ? "" : "setrlimit failed; ";
    const int before = openDescriptors();
    got += [&] {
      auto out = exec::output(exec::makeCommand("knife", {dir_ / "done"}));
      return out.ok() ? "ok: " + std::to_string(out.value().size()) + " bytes" : "error: " + out.error().text();
    }();
    if (openDescriptors() != before) got += "; descriptors left open";
    int status;
    if (::waitpid(-1, &status, WNOHANG) != -1 || errno != ECHILD) got += "; a child left behind";
    for (std::string_view left = got; !left.empty();) {
      const ssize_t n = ::write(report[1], left.data(), left.size());
      if (n <= 0) break;
      left.remove_prefix(static_cast<size_t>(n));
    }
    ::_exit(0);
  }
  ::close(report[1]);
  std::string got;
  char buf[256];
  for (ssize_t n; (n = ::read(report[0], buf, sizeof buf)) > 0;) got.append(buf, static_cast<size_t>(n));
  ::close(report[0]);
  int status = 0;
  ASSERT_EQ(::waitpid(copy, &status, 0), copy);
  EXPECT_EQ(status, 0);
  // A child killed by a closed pipe would show here as its exit status instead.
  EXPECT_EQ(got, "error: capture standard output: cannot allocate memory");
  EXPECT_TRUE(fs::exists(dir_ / "done"));
}

}  // namespace

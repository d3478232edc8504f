#include "exec/exec.h"
#include "exec/internal/run_parts.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <charconv>
#include <cstdlib>
#include <cstring>
#include <new>
#include <unordered_map>
#include <utility>

#include "base/errno_text.h"
#include "base/path.h"
#include "base/unique_fd.h"

extern char** environ;

namespace exec {
namespace {

std::string decimal(int n) {
  char buf[16];
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, n);
  return std::string(buf, end);
}

std::string_view signalName(int sig) {
  static constexpr std::array<std::string_view, 32> names = {
      "",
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
  if (sig <= 0 || sig >= static_cast<int>(names.size())) return {};
  return names[static_cast<size_t>(sig)];
}

base::Error osError(std::string_view op, int err) {
  std::string text(op);
  text += ": ";
  text += base::errnoText(err);
  return base::Error(std::move(text));
}

// Moves a descriptor that landed on 0, 1 or 2 (this process's own standard streams were
// closed) out of the way, so that the child's dup2 sequence onto 0, 1 and 2 never overwrites a
// source it still needs and never dups a descriptor onto itself, where whether close-on-exec
// gets cleared is up to the C library.
bool keepClearOfStdio(base::UniqueFd& fd, int& err) {
  if (fd.get() > 2) return true;
  int moved = ::fcntl(fd.get(), F_DUPFD_CLOEXEC, 3);
  if (moved < 0) {
    err = errno;
    return false;
  }
  fd = base::UniqueFd(moved);
  return true;
}

base::Result<base::UniqueFd> openDevNull() {
  base::UniqueFd fd(::open("/dev/null", O_RDONLY | O_CLOEXEC));
  int err = errno;
  if (fd.get() < 0 || !keepClearOfStdio(fd, err)) return osError("open /dev/null", err);
  return fd;
}

struct Pipe {
  base::UniqueFd read, write;
};

base::Result<Pipe> makePipe() {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return osError("pipe2", errno);
  Pipe p{base::UniqueFd(fds[0]), base::UniqueFd(fds[1])};
  int err = 0;
  if (!keepClearOfStdio(p.read, err) || !keepClearOfStdio(p.write, err)) return osError("pipe2", err);
  return p;
}

class SpawnActions {
 public:
  SpawnActions() {
    err_ = ::posix_spawn_file_actions_init(&fa_);
    live_ = err_ == 0;
  }
  ~SpawnActions() {
    if (live_) ::posix_spawn_file_actions_destroy(&fa_);
  }
  SpawnActions(const SpawnActions&) = delete;
  SpawnActions& operator=(const SpawnActions&) = delete;

  void dup2(int from, int to) {
    if (!err_) err_ = ::posix_spawn_file_actions_adddup2(&fa_, from, to);
  }
  int error() const { return err_; }
  const posix_spawn_file_actions_t* get() const { return &fa_; }

 private:
  posix_spawn_file_actions_t fa_{};
  int err_ = 0;
  bool live_ = false;
};

// The child starts with every catchable signal at its default action and nothing blocked, so
// whatever this process ignores or blocks for itself never leaks into it.
class SpawnAttr {
 public:
  SpawnAttr() {
    err_ = ::posix_spawnattr_init(&attr_);
    if (err_) return;
    live_ = true;
    sigset_t all, none;
    // Every bit by hand: sigfillset leaves out the C library's two internal real-time
    // signals, which the child would then start with ignored.
    std::memset(&all, 0xff, sizeof all);
    sigdelset(&all, SIGKILL);
    sigdelset(&all, SIGSTOP);
    sigemptyset(&none);
    err_ = ::posix_spawnattr_setsigdefault(&attr_, &all);
    if (!err_) err_ = ::posix_spawnattr_setsigmask(&attr_, &none);
    if (!err_) err_ = ::posix_spawnattr_setflags(&attr_, POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK);
  }
  ~SpawnAttr() {
    if (live_) ::posix_spawnattr_destroy(&attr_);
  }
  SpawnAttr(const SpawnAttr&) = delete;
  SpawnAttr& operator=(const SpawnAttr&) = delete;

  int error() const { return err_; }
  const posix_spawnattr_t* get() const { return &attr_; }

 private:
  posix_spawnattr_t attr_{};
  int err_ = 0;
  bool live_ = false;
};

std::vector<std::string> processEnv() {
  std::vector<std::string> env;
  for (char** e = environ; e && *e; ++e) env.emplace_back(*e);
  return internal::dedupEnv(env);
}

std::vector<char*> pointers(std::vector<std::string>& strings) {
  std::vector<char*> ptrs;
  ptrs.reserve(strings.size() + 1);
  for (auto& s : strings) ptrs.push_back(s.data());
  ptrs.push_back(nullptr);
  return ptrs;
}

// The wait status of a reaped child in the encoding of wait(2).
int waitStatus(const siginfo_t& info) {
  switch (info.si_code) {
    case CLD_EXITED: return W_EXITCODE(info.si_status & 0xff, 0);
    case CLD_DUMPED: return (info.si_status & 0x7f) | WCOREFLAG;
    default: return info.si_status & 0x7f;
  }
}

// A started child and the reading ends of its two output pipes, until the child is reaped.
// However output() is left, the child is waited for, so none is left unreaped: when the reading
// stopped short (the observer threw), what still comes is read and dropped first, since a child
// blocked on a full pipe would never end. Closing the pipes instead would end it early, with
// SIGPIPE, and a child is never ended here.
class Child {
 public:
  Child(pid_t pid, int outFd, int errFd) : pid_(pid), fds_{{{outFd, POLLIN, 0}, {errFd, POLLIN, 0}}} {}
  ~Child() {
    if (waited_) return;
    pump([this](int fd) { return ::read(fd, dropped_.data(), dropped_.size()); });
    wait();
  }
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;

  // Reads standard output into `out` and throws standard error away, both as they arrive, until
  // every writer of both pipes has gone. Standard output goes straight into the capture's free
  // space, in reads as large as the pipe allows, and `onOutput` sees the capture after each.
  // False when the capture could not grow: it is let go, and the rest of standard output is read
  // and dropped like standard error.
  bool drain(Capture& out, const OutputObserver& onOutput) {
    constexpr std::size_t kRead = 1 << 20;
    bool holding = true;
    pump([&](int fd) -> ssize_t {
      if (holding) {
        try {
          out.reserveMore(kRead);
        } catch (const std::bad_alloc&) {
          holding = false;
          out = Capture();
        }
      }
      if (!holding) return ::read(fd, dropped_.data(), dropped_.size());
      const ssize_t n = ::read(fd, out.free(), out.freeSize());
      if (n > 0) {
        out.commit(static_cast<size_t>(n));
        if (onOutput) out.dropFront(onOutput(out.view()));
      }
      return n;
    });
    return holding;
  }

  struct Ended {
    int status = 0;  // in the encoding of wait(2)
    int waitErr = 0;
  };
  // Waits until the child has ended, by exit or by a signal (a stop is not an end).
  Ended wait() {
    waited_ = true;
    siginfo_t info{};
    while (::waitid(P_PID, static_cast<id_t>(pid_), &info, WEXITED) != 0) {
      if (errno != EINTR) return {0, errno};
    }
    return {waitStatus(info), 0};
  }

 private:
  // Polls both pipes and reads once from each that is ready, standard output through
  // `readOut(fd)`, which returns what read returned, until both have ended. A pipe counts as
  // ended at end of input or on a read error; a failed poll ends the reading of both.
  template <class ReadOut>
  void pump(ReadOut&& readOut) {
    while (open_ > 0) {
      if (::poll(fds_.data(), fds_.size(), -1) < 0) {
        if (errno == EINTR || errno == EAGAIN || errno == ENOMEM) continue;
        open_ = 0;
        return;
      }
      for (size_t i = 0; i < fds_.size(); ++i) {
        if (fds_[i].fd < 0 || fds_[i].revents == 0) continue;
        const ssize_t n = i == 0 ? readOut(fds_[i].fd) : ::read(fds_[i].fd, dropped_.data(), dropped_.size());
        if (n == 0 || (n < 0 && errno != EINTR && errno != EAGAIN)) {
          fds_[i].fd = -1;  // poll skips it from now on
          --open_;
        }
      }
    }
  }

  pid_t pid_;
  std::array<pollfd, 2> fds_;
  int open_ = 2;
  bool waited_ = false;
  std::array<char, 64 * 1024> dropped_;
};

}  // namespace

namespace internal {

base::Result<std::string> lookPath(std::string_view name, std::string_view pathList) {
  if (!pathList.empty()) {
    size_t pos = 0;
    while (true) {
      size_t end = pathList.find(':', pos);
      std::string_view dir = pathList.substr(pos, end == std::string_view::npos ? end : end - pos);
      std::string joined(dir.empty() ? std::string_view(".") : dir);
      joined += '/';
      joined += name;
      std::string candidate = base::cleanPath(joined);
      struct stat st;
      if (::stat(candidate.c_str(), &st) == 0 && !S_ISDIR(st.st_mode) && (st.st_mode & 0111) != 0) {
        return candidate;
      }
      if (end == std::string_view::npos) break;
      pos = end + 1;
    }
  }
  std::string text = "exec: \"";
  text += name;
  text += "\": executable file not found in $PATH";
  return base::Error(std::move(text));
}

std::vector<std::string> dedupEnv(std::span<const std::string> env) {
  std::vector<std::string> out;
  out.reserve(env.size());
  std::unordered_map<std::string_view, size_t> slot;
  for (const std::string& entry : env) {
    std::string_view name = entry;
    name = name.substr(0, name.find('='));
    auto [it, fresh] = slot.try_emplace(name, out.size());
    if (fresh) {
      out.push_back(entry);
    } else {
      out[it->second] = entry;
    }
  }
  return out;
}

std::string waitStatusText(int status) {
  if (WIFEXITED(status)) return "exit status " + decimal(WEXITSTATUS(status));
  const int sig = WTERMSIG(status);
  std::string text = "signal: ";
  std::string_view name = signalName(sig);
  if (name.empty()) {
    text += "signal " + decimal(sig);
  } else {
    text += name;
  }
  if (WCOREDUMP(status)) text += " (core dumped)";
  return text;
}

}  // namespace internal

Command makeCommand(std::string_view name, std::vector<std::string> args) {
  Command cmd{std::string(name), std::move(args), {}, {}};
  const char* pathList = std::getenv("PATH");
  auto found = internal::lookPath(name, pathList ? std::string_view(pathList) : std::string_view());
  if (found.ok()) {
    cmd.path = std::move(found).value();
  } else {
    cmd.lookupError = found.error();
  }
  return cmd;
}

base::Result<Capture> output(const Command& command, const OutputObserver& onOutput) {
  if (command.lookupError.failed()) return command.lookupError;

  auto devNull = openDevNull();
  if (!devNull.ok()) return devNull.error();
  auto outPipe = makePipe();
  if (!outPipe.ok()) return outPipe.error();
  // Larger pipe, fewer trips between child and reader; a refusal only keeps the default.
  ::fcntl(outPipe.value().read.get(), F_SETPIPE_SZ, 1 << 20);
  auto errPipe = makePipe();
  if (!errPipe.ok()) return errPipe.error();

  std::vector<std::string> argv;
  argv.reserve(command.args.size() + 1);
  argv.push_back(command.name);
  argv.insert(argv.end(), command.args.begin(), command.args.end());
  std::vector<std::string> env = processEnv();
  std::vector<char*> argvPtrs = pointers(argv);
  std::vector<char*> envPtrs = pointers(env);

  const std::string startFailure = "fork/exec " + command.path;
  SpawnActions actions;
  actions.dup2(devNull.value().get(), STDIN_FILENO);
  actions.dup2(outPipe.value().write.get(), STDOUT_FILENO);
  actions.dup2(errPipe.value().write.get(), STDERR_FILENO);
  if (actions.error()) return osError(startFailure, actions.error());
  SpawnAttr attr;
  if (attr.error()) return osError(startFailure, attr.error());

  pid_t pid = -1;
  // glibc reports a failed exec here, and reaps the child that could not exec itself.
  int rc = ::posix_spawn(&pid, command.path.c_str(), actions.get(), attr.get(), argvPtrs.data(), envPtrs.data());
  if (rc != 0) return osError(startFailure, rc);

  // Only the child may hold the writing ends, or end of input would never come.
  outPipe.value().write.reset();
  errPipe.value().write.reset();

  Child child(pid, outPipe.value().read.get(), errPipe.value().read.get());
  Capture out;
  const bool held = child.drain(out, onOutput);
  const Child::Ended ended = child.wait();

  // The wait's own failure first, since then nothing is known of the child; then how the child
  // ended; and only for a child that succeeded, output that could not be held.
  if (ended.waitErr) return osError("waitid", ended.waitErr);
  if (ended.status != 0) return base::Error(internal::waitStatusText(ended.status));
  if (!held) return osError("capture standard output", ENOMEM);
  return out;
}

}  // namespace exec

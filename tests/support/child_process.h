#pragma once
// Starts the real binary as a child with chosen argv, environment additions, ignored signals and
// standard error on a pipe, for tests that look at the process from outside. When the child
// cannot start the binary, the constructor throws with the step that failed and its error.

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "base/unique_fd.h"
#include "start_report.h"

namespace child {

struct Spec {
  std::vector<std::string> argv;  // argv[0] included, passed as given
  std::vector<std::string> env;   // NAME=value entries that replace the inherited ones
  std::vector<int> ignored;       // signals the child starts with ignored
  bool stderrReaderGone = false;  // standard error a pipe whose read end is already closed
};

class Process {
 public:
  explicit Process(const Spec& spec) {
    int err[2], out[2];
    if (pipe2(err, O_CLOEXEC) != 0 || pipe2(out, O_CLOEXEC) != 0) return;
    if (spec.stderrReaderGone) close(err[0]), err[0] = -1;

    std::vector<std::string> env = mergedEnv(spec.env);
    std::vector<char*> argv, envp;
    for (const auto& a : spec.argv) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    for (const auto& e : env) envp.push_back(const_cast<char*>(e.c_str()));
    envp.push_back(nullptr);

    StartReport report;
    pid_ = fork();
    if (pid_ == 0) {
      // Only async-signal-safe calls between fork and exec.
      struct sigaction sa {};
      sigemptyset(&sa.sa_mask);
      for (int sig = 1; sig < NSIG; ++sig) {
        if (sig == SIGKILL || sig == SIGSTOP) continue;
        sa.sa_handler = SIG_DFL;
        for (int ign : spec.ignored)
          if (ign == sig) sa.sa_handler = SIG_IGN;
        sigaction(sig, &sa, nullptr);
      }
      sigset_t none;
      sigemptyset(&none);
      sigprocmask(SIG_SETMASK, &none, nullptr);
      int devnull = open("/dev/null", O_RDONLY);
      if (devnull < 0) report.fail("open /dev/null");
      if (dup2(devnull, 0) < 0 || dup2(out[1], 1) < 0 || dup2(err[1], 2) < 0) report.fail("dup2");
      execve(DRAVO_BINARY, argv.data(), envp.data());
      report.fail("execve");
    }
    close(err[1]);
    close(out[1]);
    errFd_ = base::UniqueFd(err[0]);
    outFd_ = base::UniqueFd(out[0]);
    if (std::string why = report.outcome(); !why.empty()) {
      waitpid(pid_, &status_, 0);
      throw std::runtime_error(DRAVO_BINARY " did not start: " + why);
    }
  }

  ~Process() {
    if (pid_ > 0 && status_ < 0) {
      kill(pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
    }
  }

  Process(const Process&) = delete;
  Process& operator=(const Process&) = delete;

  pid_t pid() const { return pid_; }

  // Everything the child writes to standard error until it closes it (normally: until it ends).
  std::string readStderrToEnd() {
    std::string all;
    char buf[4096];
    ssize_t n;
    while ((n = read(errFd_.get(), buf, sizeof buf)) > 0) all.append(buf, static_cast<size_t>(n));
    return all;
  }

  // The first line on standard error, newline included; empty when none comes within `limit`.
  std::string readStderrLine(std::chrono::milliseconds limit = std::chrono::seconds(20)) {
    auto deadline = std::chrono::steady_clock::now() + limit;
    while (pending_.find('\n') == std::string::npos) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          deadline - std::chrono::steady_clock::now());
      pollfd p{errFd_.get(), POLLIN, 0};
      if (left.count() <= 0 || poll(&p, 1, static_cast<int>(left.count())) <= 0) return {};
      char buf[4096];
      ssize_t n = read(errFd_.get(), buf, sizeof buf);
      if (n <= 0) return {};
      pending_.append(buf, static_cast<size_t>(n));
    }
    size_t end = pending_.find('\n') + 1;
    std::string line = pending_.substr(0, end);
    pending_.erase(0, end);
    return line;
  }

  // What the child has written to standard output so far (it should never write any).
  std::string stdoutSoFar() {
    std::string all;
    char buf[4096];
    pollfd p{outFd_.get(), POLLIN, 0};
    while (poll(&p, 1, 0) > 0 && (p.revents & POLLIN)) {
      ssize_t n = read(outFd_.get(), buf, sizeof buf);
      if (n <= 0) break;
      all.append(buf, static_cast<size_t>(n));
    }
    return all;
  }

  // The wait status once the child has ended.
  int wait() {
    if (status_ < 0) waitpid(pid_, &status_, 0);
    return status_;
  }

  // True when the child is still running after `settle` (signals sent before have had their
  // effect by then, a fatal one included).
  bool stillRunningAfter(std::chrono::milliseconds settle) {
    auto deadline = std::chrono::steady_clock::now() + settle;
    for (;;) {
      if (status_ >= 0 || waitpid(pid_, &status_, WNOHANG) == pid_) return false;
      if (std::chrono::steady_clock::now() >= deadline) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
  }

 private:
  static std::vector<std::string> mergedEnv(const std::vector<std::string>& extra) {
    std::vector<std::string> env;
    for (char** e = environ; *e != nullptr; ++e) {
      std::string entry = *e;
      bool replaced = false;
      for (const auto& x : extra)
        if (x.substr(0, x.find('=') + 1) == entry.substr(0, entry.find('=') + 1)) replaced = true;
      if (!replaced) env.push_back(entry);
    }
    env.insert(env.end(), extra.begin(), extra.end());
    return env;
  }

  pid_t pid_ = -1;
  base::UniqueFd errFd_;  // the read end of the child's standard error, when kept
  base::UniqueFd outFd_;  // the read end of its standard output
  int status_ = -1;
  std::string pending_;
};

inline bool exitedWith(int status, int code) { return WIFEXITED(status) && WEXITSTATUS(status) == code; }
inline bool killedBy(int status, int sig) { return WIFSIGNALED(status) && WTERMSIG(status) == sig; }

}  // namespace child

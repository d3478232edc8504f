#pragma once
// Helpers for tests that start the real dravo_exporter binary with a fake knife on PATH and talk
// to it over real sockets. Every process and directory they create is cleaned up by its owner.

#include <sys/types.h>

#include <chrono>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace e2e {

using namespace std::chrono_literals;

// A fresh directory under /tmp, removed with everything in it when the object goes.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::string& path() const { return path_; }
  // Writes `content` to path()/name with `mode`; returns the full path.
  std::string write(std::string_view name, std::string_view content, int mode = 0644) const;
  // Writes an executable /bin/sh script named knife whose body is `script`; returns its path.
  std::string knife(std::string_view script) const;
  // Copies the file at `from` to path()/name with `mode`; returns the full path.
  std::string copy(const std::string& from, std::string_view name, int mode = 0755) const;

 private:
  std::string path_;
};

struct StartOptions {
  std::vector<std::string> args;  // after argv[0]
  // Environment changes on top of this test process's environment: a value sets, nullopt unsets.
  std::map<std::string, std::optional<std::string>> env;
  std::optional<std::string> argv0;  // defaults to the binary path
  std::vector<int> ignoredSignals;   // set to SIG_IGN in the child before exec
  bool stderrToPipe = true;          // else inherited from the test
  bool stderrClosed = false;         // start the child with descriptor 2 closed
  // Run as this user and group (the test must be root), with at most `processLimit` processes
  // and threads for that user (RLIMIT_NPROC). See stageForUser for what that user can reach.
  struct User {
    uid_t uid;
    gid_t gid;
  };
  std::optional<User> user;
  std::optional<unsigned> processLimit;
  std::optional<std::string> workingDirectory;  // entered as `user`, after the change
};

// A run as another user may reach neither the checkout nor the build tree (a clone under root's
// home or under `mktemp -d` sits in a 0700 directory), and under a umask of 077 the built binary
// is its owner's alone. So such a run starts from `dir`: this opens it to every user, copies the
// binary under test into it and returns the copy's path, and makes it the run's working directory
// and HOME. Whatever else the run executes (its knife) the test writes into `dir` too.
std::string stageForUser(const TempDir& dir, StartOptions& options);

// A user and group id that no account has and, all but surely, no running process: the process
// limit of a run as that user then counts that run's threads alone, not those of a `nobody`
// daemon or of the same test run at once from another checkout.
StartOptions::User unusedUser();

// A running child process. Destruction kills it with SIGKILL and reaps it.
class Process {
 public:
  // Throws std::runtime_error naming the step and its error when the child cannot set itself up
  // or exec `binary`.
  static Process start(const std::string& binary, StartOptions options);
  Process(Process&& other) noexcept;
  Process& operator=(Process&&) = delete;
  ~Process();

  pid_t pid() const { return pid_; }
  // Reads standard error until it contains `needle` or `timeout` passes; returns all read so far.
  std::string stderrUntil(std::string_view needle, std::chrono::milliseconds timeout = 10s);
  // Reads standard error until end of input or timeout; returns all read so far.
  std::string stderrToEnd(std::chrono::milliseconds timeout = 10s);
  // Closes the reading end of the standard error pipe (the child's next write gets EPIPE).
  void closeStderr();
  // Waits for the process to end; returns its raw wait status, or nullopt on timeout.
  std::optional<int> wait(std::chrono::milliseconds timeout = 10s);
  bool alive();
  void signal(int sig) const;

 private:
  Process(pid_t pid, int errFd) : pid_(pid), errFd_(errFd) {}
  void readSome(std::chrono::milliseconds timeout);

  pid_t pid_ = -1;
  int errFd_ = -1;
  std::string err_;
  bool errEof_ = false;
  std::optional<int> status_;
};

// The built binary under test.
std::string binaryPath();

// A TCP port on 127.0.0.1 that was free a moment ago.
int freePort();

// Waits until something accepts connections on 127.0.0.1:port.
bool waitForPort(int port, std::chrono::milliseconds timeout = 10s);

struct HttpResponse {
  std::string statusLine;
  int status = 0;
  std::vector<std::pair<std::string, std::string>> headers;  // in order received
  std::string body;                                          // de-chunked
  std::optional<std::string> header(std::string_view name) const;  // first, case-insensitive
};

// Sends `request` as is and reads one response. `headRequest` says the reply has no body.
std::optional<HttpResponse> exchange(int port, std::string_view request, bool headRequest = false,
                                     std::chrono::milliseconds timeout = 10s);
// GET `target` with Host and any extra header lines ("Name: value").
std::optional<HttpResponse> get(int port, std::string_view target,
                                const std::vector<std::string>& headers = {});

// Sends `request` and reads until the server closes the connection (or timeout).
std::string rawExchange(int port, std::string_view request, std::chrono::milliseconds timeout = 10s);

// Parses one HTTP response from the front of `data`; nullopt while incomplete. `consumed` is set
// to its length.
std::optional<HttpResponse> parseResponse(std::string_view data, bool headRequest, size_t* consumed);

// Lines of a text exposition whose metric name (before '{' or ' ') equals `name`.
std::vector<std::string> samples(std::string_view exposition, std::string_view name);

}  // namespace e2e

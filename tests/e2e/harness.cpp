/*
 * Test helpers that run the binary under test as a child process and speak HTTP to it over
 * loopback. TempDir holds scratch files and scripts. Process::start builds the environment,
 * arguments, signal state, descriptors, process limit, identity and working directory, and reports
 * any failure before exec through a StartReport. The resulting Process reads the child's stderr
 * pipe bit by bit, reaps the child, and kills it on destruction if it is still running. exchange,
 * get and rawExchange send requests; parseResponse frames bodies by Content-Length, chunking or
 * connection close; samples picks metric lines out of an exposition.
 */
#include "harness.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <grp.h>
#include <netinet/in.h>
#include <poll.h>
#include <pwd.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <random>
#include <stdexcept>
#include <thread>

#include "start_report.h"

// The parent's environment, copied as the base for each child.
extern char** environ;

namespace e2e {
namespace {

using Clock = std::chrono::steady_clock;

// Clamped at 0 because a negative poll timeout would block without limit.
int remainingMs(Clock::time_point deadline) {
  auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
  return left < 0 ? 0 : static_cast<int>(left);
}

// An ASCII case-insensitive comparison. The chars are cast to unsigned char because tolower on a
// negative char is undefined.
bool iequals(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    if (std::tolower(static_cast<unsigned char>(a[i])) != std::tolower(static_cast<unsigned char>(b[i]))) {
      return false;
    }
  }
  return true;
}

int connectTo(int port) {
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    close(fd);
    return -1;
  }
  return fd;
}

// Loops over partial sends and retries on EINTR. MSG_NOSIGNAL turns a closed peer into an error
// instead of SIGPIPE, and a zero or failed send returns false.
bool sendAll(int fd, std::string_view data) {
  while (!data.empty()) {
    ssize_t n = send(fd, data.data(), data.size(), MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    data.remove_prefix(static_cast<size_t>(n));
  }
  return true;
}

}  // namespace

TempDir::TempDir() {
  std::string tmpl = "/tmp/dravo-test-XXXXXX";
  // mkdtemp replaces XXXXXX in place; the resulting name becomes the directory path.
  if (!mkdtemp(tmpl.data())) throw std::runtime_error("mkdtemp failed");
  path_ = tmpl;
}

TempDir::~TempDir() {
  std::error_code ec;
  // The error_code overload keeps the destructor from throwing.
  std::filesystem::remove_all(path_, ec);
}

// Creates parent directories, replaces any existing content, and closes the stream before chmod,
// so the returned file is complete and has exactly the given mode.
std::string TempDir::write(std::string_view name, std::string_view content, int mode) const {
  std::string full = path_ + "/" + std::string(name);
  std::filesystem::create_directories(std::filesystem::path(full).parent_path());
  {
    std::ofstream out(full, std::ios::binary | std::ios::trunc);
    out.write(content.data(), static_cast<std::streamsize>(content.size()));
  }
  chmod(full.c_str(), static_cast<mode_t>(mode));
  return full;
}

std::string TempDir::knife(std::string_view script) const {
  // Writes an executable /bin/sh script named knife with the given body.
  return write("knife", "#!/bin/sh\n" + std::string(script) + "\n", 0755);
}

std::string TempDir::copy(const std::string& from, std::string_view name, int mode) const {
  std::string full = path_ + "/" + std::string(name);
  std::filesystem::copy_file(from, full, std::filesystem::copy_options::overwrite_existing);
  chmod(full.c_str(), static_cast<mode_t>(mode));  // not the umask's, nor the original's
  return full;
}

std::string stageForUser(const TempDir& dir, StartOptions& options) {
  // The directory gets mode 0755 so that a different user can enter it. The working directory and
  // HOME point there, and the binary is copied in under its own file name.
  chmod(dir.path().c_str(), 0755);
  options.workingDirectory = dir.path();
  options.env["HOME"] = dir.path();
  return dir.copy(binaryPath(), std::filesystem::path(binaryPath()).filename().string());
}

StartOptions::User unusedUser() {
  // Far above the ids of accounts, below 2^31 for tools that read them as signed.
  std::uniform_int_distribution<uint32_t> pick(1u << 30, (1u << 31) - 2);
  std::random_device seed;
  for (;;) {
    // Draws until an id has neither a passwd nor a group entry, then uses it as both uid and gid.
    const auto id = static_cast<uid_t>(pick(seed));
    if (getpwuid(id) == nullptr && getgrgid(id) == nullptr) return {id, id};
  }
}

// The child's environment keeps the parent's order. Entries from options.env override values, a
// nullopt value deletes the name, and new names go last. An entry without '=' gets an empty value,
// and a repeated name keeps its first position with its last value.
Process Process::start(const std::string& binary, StartOptions options) {
  std::map<std::string, std::string> env;
  std::vector<std::string> order;
  for (char** e = environ; *e; ++e) {
    std::string_view kv(*e);
    auto eq = kv.find('=');
    std::string name(kv.substr(0, eq));
    if (!env.count(name)) order.push_back(name);
    env[name] = eq == std::string_view::npos ? "" : std::string(kv.substr(eq + 1));
  }
  for (const auto& [name, value] : options.env) {
    if (value) {
      if (!env.count(name)) order.push_back(name);
      env[name] = *value;
    } else {
      env.erase(name);
    }
  }
  std::vector<std::string> envStrings;
  for (const auto& name : order) {
    if (env.count(name)) envStrings.push_back(name + "=" + env[name]);
  }
  std::vector<std::string> argvStrings;
  // argv[0] is argv0 when it is given, and otherwise the binary path.
  argvStrings.push_back(options.argv0.value_or(binary));
  for (auto& a : options.args) argvStrings.push_back(a);

  // argv and envp point into the buffers of argvStrings and envStrings, so those vectors must not
  // change before execve.
  std::vector<char*> argv, envp;
  for (auto& s : argvStrings) argv.push_back(s.data());
  argv.push_back(nullptr);
  for (auto& s : envStrings) envp.push_back(s.data());
  envp.push_back(nullptr);

  int pipeFds[2] = {-1, -1};
  // O_CLOEXEC keeps the parent's read end out of the exec'd program. The write end reaches it only
  // through dup2 onto 2, because dup2 clears close-on-exec on the new descriptor.
  if (options.stderrToPipe && pipe2(pipeFds, O_CLOEXEC) != 0) throw std::runtime_error("pipe2");

  // What the child may report, written out now: it may not allocate between fork and exec.
  const std::string limitStep =
      options.processLimit ? "setrlimit RLIMIT_NPROC " + std::to_string(*options.processLimit) : "";
  const std::string gidStep = options.user ? "setgid " + std::to_string(options.user->gid) : "";
  const std::string uidStep = options.user ? "setuid " + std::to_string(options.user->uid) : "";
  const std::string chdirStep = "chdir " + options.workingDirectory.value_or("");
  child::StartReport report;

  pid_t pid = fork();
  if (pid < 0) throw std::runtime_error("fork");
  if (pid == 0) {
    // The signal mask survives fork and exec, and ignored dispositions survive exec. Both are
    // reset here so that only ignoredSignals start out ignored.
    sigset_t none;
    sigemptyset(&none);
    sigprocmask(SIG_SETMASK, &none, nullptr);
    for (int sig = 1; sig < NSIG; ++sig) {
      if (sig != SIGKILL && sig != SIGSTOP) ::signal(sig, SIG_DFL);
    }
    for (int sig : options.ignoredSignals) ::signal(sig, SIG_IGN);
    if (options.stderrToPipe && dup2(pipeFds[1], 2) < 0) report.fail("dup2 standard error");
    // Close-on-exec, so that only its copies on 0 and 1 stay, and taken before 2 is closed, so
    // that it cannot land there itself.
    int devnull = open("/dev/null", O_RDWR | O_CLOEXEC);
    if (devnull < 0) report.fail("open /dev/null");
    if (dup2(devnull, 0) < 0 || dup2(devnull, 1) < 0) report.fail("dup2 /dev/null");
    if (options.stderrClosed) close(2);
    // Sets both the soft and the hard process limit.
    if (options.processLimit) {
      rlimit limit{*options.processLimit, *options.processLimit};
      if (setrlimit(RLIMIT_NPROC, &limit) != 0) report.fail(limitStep.c_str());
    }
    if (options.user) {
      // setgroups and setgid come before setuid, because once the uid is dropped the process can
      // no longer change its groups.
      if (setgroups(0, nullptr) != 0) report.fail("setgroups");
      if (setgid(options.user->gid) != 0) report.fail(gidStep.c_str());
      if (setuid(options.user->uid) != 0) report.fail(uidStep.c_str());
    }
    // chdir runs after setuid, so the directory must be reachable by the new user, which is why
    // stageForUser opens it up.
    if (options.workingDirectory && chdir(options.workingDirectory->c_str()) != 0) report.fail(chdirStep.c_str());
    execve(binary.c_str(), argv.data(), envp.data());
    // execve returns only when it fails.
    report.fail("execve");
  }
  // The parent drops its write end, so EOF arrives once the child's copies are closed.
  if (options.stderrToPipe) close(pipeFds[1]);
  // proc is built before the outcome is checked, so when start throws, its destructor still kills
  // and reaps the child.
  Process proc(pid, pipeFds[0]);
  if (std::string why = report.outcome(); !why.empty()) {
    throw std::runtime_error(binary + " did not start: " + why);
  }
  return proc;
}

// The source is left with pid -1 and fd -1, so its destructor neither kills nor closes anything.
Process::Process(Process&& other) noexcept
    : pid_(other.pid_),
      errFd_(other.errFd_),
      err_(std::move(other.err_)),
      errEof_(other.errEof_),
      status_(other.status_) {
  other.pid_ = -1;
  other.errFd_ = -1;
}

Process::~Process() {
  // A child whose status has not been collected yet is killed and reaped with a blocking wait.
  if (pid_ > 0 && !status_) {
    kill(pid_, SIGKILL);
    int st;
    waitpid(pid_, &st, 0);
  }
  if (errFd_ >= 0) close(errFd_);
}

// Waits at most timeout for stderr data and appends up to 64 KiB of it. Without a pipe, or after
// EOF, it sleeps up to 10 ms so callers' loops do not spin. A zero-byte read or any error other
// than EINTR marks EOF.
void Process::readSome(std::chrono::milliseconds timeout) {
  if (errFd_ < 0 || errEof_) {
    std::this_thread::sleep_for(std::min(timeout, std::chrono::milliseconds(10)));
    return;
  }
  pollfd p{errFd_, POLLIN, 0};
  if (poll(&p, 1, static_cast<int>(timeout.count())) <= 0) return;
  char buf[65536];
  ssize_t n = read(errFd_, buf, sizeof buf);
  if (n > 0) {
    err_.append(buf, static_cast<size_t>(n));
  } else if (n == 0 || errno != EINTR) {
    errEof_ = true;
  }
}

// Returns all stderr gathered so far, not just the part up to needle, once needle appears, EOF is
// reached or the deadline passes.
std::string Process::stderrUntil(std::string_view needle, std::chrono::milliseconds timeout) {
  auto deadline = Clock::now() + timeout;
  while (err_.find(needle) == std::string::npos && !errEof_ && Clock::now() < deadline) {
    readSome(std::chrono::milliseconds(remainingMs(deadline)));
  }
  return err_;
}

std::string Process::stderrToEnd(std::chrono::milliseconds timeout) {
  auto deadline = Clock::now() + timeout;
  while (!errEof_ && errFd_ >= 0 && Clock::now() < deadline) {
    readSome(std::chrono::milliseconds(remainingMs(deadline)));
  }
  return err_;
}

// Setting the fd to -1 stops later reads and keeps the destructor from closing it again.
void Process::closeStderr() {
  if (errFd_ >= 0) close(errFd_);
  errFd_ = -1;
}

// Once collected, the raw wait status is cached and returned on every later call. Otherwise it
// polls with WNOHANG every 5 ms, and a timeout of 0 makes just one check.
std::optional<int> Process::wait(std::chrono::milliseconds timeout) {
  if (status_) return status_;
  auto deadline = Clock::now() + timeout;
  for (;;) {
    int st = 0;
    pid_t r = waitpid(pid_, &st, WNOHANG);
    if (r == pid_) {
      status_ = st;
      return status_;
    }
    if (Clock::now() >= deadline) return std::nullopt;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
}

// A zero-timeout wait, which also reaps the child if it has exited.
bool Process::alive() { return !wait(std::chrono::milliseconds(0)).has_value(); }

void Process::signal(int sig) const { kill(pid_, sig); }

// A build-time macro gives the path. execve does not search PATH, so the fallback name is resolved
// against the working directory.
std::string binaryPath() {
#ifdef DRAVO_BINARY
  return DRAVO_BINARY;
#else
  return "dravo_exporter";
#endif
}

// Binding to port 0 makes the kernel pick a free loopback port, which is read back before the
// socket is closed.
int freePort() {
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = 0;
  bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  socklen_t len = sizeof addr;
  getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  close(fd);
  return ntohs(addr.sin_port);
}

// Tries to connect every 10 ms until something accepts or the timeout passes.
bool waitForPort(int port, std::chrono::milliseconds timeout) {
  auto deadline = Clock::now() + timeout;
  while (Clock::now() < deadline) {
    int fd = connectTo(port);
    if (fd >= 0) {
      close(fd);
      return true;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return false;
}

// Returns the value of the first header whose name matches without regard to case.
std::optional<std::string> HttpResponse::header(std::string_view name) const {
  for (const auto& [n, v] : headers) {
    if (iequals(n, name)) return v;
  }
  return std::nullopt;
}

// Returns nullopt until a whole message is in data. The status code is read from offset 9 of the
// status line, so "HTTP/1.1 204 No Content" gives 204. consumed is set to the number of bytes
// used.
std::optional<HttpResponse> parseResponse(std::string_view data, bool headRequest, size_t* consumed) {
  auto headerEnd = data.find("\r\n\r\n");
  if (headerEnd == std::string_view::npos) return std::nullopt;
  HttpResponse r;
  std::string_view head = data.substr(0, headerEnd);
  auto lineEnd = head.find("\r\n");
  r.statusLine = std::string(head.substr(0, lineEnd));
  if (r.statusLine.size() >= 12) r.status = std::atoi(r.statusLine.c_str() + 9);
  std::string_view rest = lineEnd == std::string_view::npos ? "" : head.substr(lineEnd + 2);
  while (!rest.empty()) {
    auto e = rest.find("\r\n");
    std::string_view line = rest.substr(0, e);
    auto colon = line.find(':');
    std::string_view value = line.substr(colon + 1);
    while (!value.empty() && value.front() == ' ') value.remove_prefix(1);
    r.headers.emplace_back(std::string(line.substr(0, colon)), std::string(value));
    if (e == std::string_view::npos) break;
    rest.remove_prefix(e + 2);
  }
  size_t pos = headerEnd + 4;
  // HEAD responses, 204, 304 and every 1xx status carry no body, whatever the headers say.
  bool noBody = headRequest || r.status == 204 || r.status == 304 || (r.status >= 100 && r.status < 200);
  auto te = r.header("Transfer-Encoding");
  auto cl = r.header("Content-Length");
  if (noBody) {
  } else if (te && *te == "chunked") {
    for (;;) {
      auto e = data.find("\r\n", pos);
      if (e == std::string_view::npos) return std::nullopt;
      // strtoul stops at the first non-hex character, so chunk extensions after the size are
      // ignored. For example, "5\r\nhello\r\n0\r\n\r\n" yields the body "hello".
      size_t size = std::strtoul(std::string(data.substr(pos, e - pos)).c_str(), nullptr, 16);
      pos = e + 2;
      if (size == 0) {
        auto end = data.find("\r\n", pos);
        if (end == std::string_view::npos) return std::nullopt;
        pos = end + 2;
        break;
      }
      if (data.size() < pos + size + 2) return std::nullopt;
      r.body.append(data.substr(pos, size));
      pos += size + 2;
    }
  } else if (cl) {
    size_t len = std::strtoul(cl->c_str(), nullptr, 10);
    if (data.size() < pos + len) return std::nullopt;
    r.body = std::string(data.substr(pos, len));
    pos += len;
  } else {
    // A response with neither chunking nor a length ends only when the connection closes.
    return std::nullopt;  // delimited by close: the caller decides when input ended
  }
  if (consumed) *consumed = pos;
  return r;
}

std::optional<HttpResponse> exchange(int port, std::string_view request, bool headRequest,
                                     std::chrono::milliseconds timeout) {
  int fd = connectTo(port);
  if (fd < 0) return std::nullopt;
  if (!sendAll(fd, request)) {
    close(fd);
    return std::nullopt;
  }
  auto deadline = Clock::now() + timeout;
  std::string data;
  char buf[65536];
  std::optional<HttpResponse> result;
  bool eof = false;
  while (!result && !eof && Clock::now() < deadline) {
    pollfd p{fd, POLLIN, 0};
    if (poll(&p, 1, remainingMs(deadline)) <= 0) break;
    ssize_t n = recv(fd, buf, sizeof buf, 0);
    if (n <= 0) {
      eof = true;
    } else {
      data.append(buf, static_cast<size_t>(n));
    }
    // The accumulated data is parsed again after every read, so the loop stops as soon as one
    // message is complete.
    result = parseResponse(data, headRequest, nullptr);
  }
  if (!result && eof) {
    // A body delimited by the end of the connection.
    auto headerEnd = data.find("\r\n\r\n");
    if (headerEnd != std::string::npos) {
      // Parsing the head alone as a HEAD response skips body framing; everything after the blank
      // line then becomes the body.
      result = parseResponse(data.substr(0, headerEnd + 4), true, nullptr);
      if (result) result->body = data.substr(headerEnd + 4);
    }
  }
  close(fd);
  return result;
}

std::optional<HttpResponse> get(int port, std::string_view target, const std::vector<std::string>& headers) {
  // Connection: close makes the server end the connection after answering. Each extra header is
  // added as its own line.
  std::string req = "GET " + std::string(target) + " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) +
                    "\r\nConnection: close\r\n";
  for (const auto& h : headers) req += h + "\r\n";
  req += "\r\n";
  return e2e::exchange(port, req);
}

// Returns every byte received until the peer closes, an error occurs or the timeout passes,
// without parsing.
std::string rawExchange(int port, std::string_view request, std::chrono::milliseconds timeout) {
  int fd = connectTo(port);
  if (fd < 0) return {};
  sendAll(fd, request);
  auto deadline = Clock::now() + timeout;
  std::string data;
  char buf[65536];
  while (Clock::now() < deadline) {
    pollfd p{fd, POLLIN, 0};
    if (poll(&p, 1, remainingMs(deadline)) <= 0) break;
    ssize_t n = recv(fd, buf, sizeof buf, 0);
    if (n <= 0) break;
    data.append(buf, static_cast<size_t>(n));
  }
  close(fd);
  return data;
}

// Returns whole non-comment lines whose metric name, the text up to the first '{' or space, equals
// name. For example, name x matches "x{a=\"1\"} 2" and "x 3" but not "x_total 4".
std::vector<std::string> samples(std::string_view exposition, std::string_view name) {
  std::vector<std::string> out;
  size_t pos = 0;
  while (pos < exposition.size()) {
    auto e = exposition.find('\n', pos);
    if (e == std::string_view::npos) e = exposition.size();
    std::string_view line = exposition.substr(pos, e - pos);
    pos = e + 1;
    if (line.starts_with('#')) continue;
    auto end = line.find_first_of("{ ");
    if (end != std::string_view::npos && line.substr(0, end) == name) out.emplace_back(line);
  }
  return out;
}

}  // namespace e2e

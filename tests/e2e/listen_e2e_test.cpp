// Where the real binary listens for each form of listen address, what it says when it cannot, and
// how it rides out running out of descriptors.

#include <gtest/gtest.h>
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <regex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "base/unique_fd.h"
#include "harness.h"

namespace {

using namespace std::chrono_literals;
using e2e::Process;

using base::UniqueFd;

enum class Loopback { kV4, kV6 };

sockaddr_storage loopback(Loopback which, int port, socklen_t* len) {
  sockaddr_storage ss{};
  if (which == Loopback::kV4) {
    auto& a = reinterpret_cast<sockaddr_in&>(ss);
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(static_cast<uint16_t>(port));
    *len = sizeof a;
  } else {
    auto& a = reinterpret_cast<sockaddr_in6&>(ss);
    a.sin6_family = AF_INET6;
    a.sin6_addr = in6addr_loopback;
    a.sin6_port = htons(static_cast<uint16_t>(port));
    *len = sizeof a;
  }
  return ss;
}

UniqueFd connectTo(Loopback which, int port) {
  socklen_t len = 0;
  sockaddr_storage ss = loopback(which, port, &len);
  UniqueFd fd(socket(ss.ss_family, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (fd.get() >= 0 && connect(fd.get(), reinterpret_cast<sockaddr*>(&ss), len) != 0) fd.reset();
  return fd;
}

bool accepts(Loopback which, int port) { return connectTo(which, port).get() >= 0; }

bool waitUntilAccepts(Loopback which, int port, std::chrono::milliseconds timeout = 10s) {
  for (auto deadline = std::chrono::steady_clock::now() + timeout; std::chrono::steady_clock::now() < deadline;) {
    if (accepts(which, port)) return true;
    std::this_thread::sleep_for(10ms);
  }
  return false;
}

bool haveIpv6Loopback() {
  socklen_t len = 0;
  sockaddr_storage ss = loopback(Loopback::kV6, 0, &len);
  UniqueFd fd(socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, 0));
  return fd.get() >= 0 && bind(fd.get(), reinterpret_cast<sockaddr*>(&ss), len) == 0;
}

// A port that was free on both loopback addresses a moment ago.
int freeDualPort() {
  for (int tries = 0; tries < 20; ++tries) {
    int port = e2e::freePort();
    socklen_t len = 0;
    sockaddr_storage ss = loopback(Loopback::kV6, port, &len);
    UniqueFd fd(socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (fd.get() < 0 || bind(fd.get(), reinterpret_cast<sockaddr*>(&ss), len) == 0) return port;
  }
  return e2e::freePort();
}

// A listening socket on 127.0.0.1:port, or invalid when it cannot be had.
UniqueFd holdPort(int port) {
  socklen_t len = 0;
  sockaddr_storage ss = loopback(Loopback::kV4, port, &len);
  UniqueFd fd(socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (bind(fd.get(), reinterpret_cast<sockaddr*>(&ss), len) != 0 || listen(fd.get(), 8) != 0) fd.reset();
  return fd;
}

// The binary with a knife that reports no nodes, so nothing but the server has reason to log.
struct Exporter {
  e2e::TempDir dir;
  std::optional<Process> proc;

  explicit Exporter(std::vector<std::string> args, std::optional<int> fileLimit = std::nullopt,
                    e2e::StartOptions opts = {}) {
    dir.knife("echo '[]'");
    const std::string binary = opts.user ? e2e::stageForUser(dir, opts) : e2e::binaryPath();
    opts.env["PATH"] = dir.path();
    opts.env["TZ"] = "UTC";
    if (fileLimit) {
      // A shell lowers the limit and becomes the exporter, so the limit holds from its first line.
      opts.args = {"-c", "ulimit -n " + std::to_string(*fileLimit) + " && exec \"$0\" \"$@\"", binary};
      opts.args.insert(opts.args.end(), args.begin(), args.end());
      proc.emplace(Process::start("/bin/sh", opts));
    } else {
      opts.args = std::move(args);
      proc.emplace(Process::start(binary, opts));
    }
  }
};

constexpr const char* kDate = R"(\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2} )";

TEST(ListenE2E, DefaultAddressIsIpv4LoopbackOnly) {
  if (holdPort(9191).get() < 0) GTEST_SKIP() << "port 9191 is taken on this machine";
  Exporter ex({});
  ASSERT_TRUE(waitUntilAccepts(Loopback::kV4, 9191)) << ex.proc->stderrToEnd(100ms);
  if (haveIpv6Loopback()) {
    EXPECT_FALSE(accepts(Loopback::kV6, 9191));
  }
}

TEST(ListenE2E, EachAddressFormReachesItsFamilies) {
  const bool v6 = haveIpv6Loopback();
  struct Case {
    std::string hostPart;  // the port follows
    bool onV4, onV6;
  } cases[] = {
      {":", true, v6},
      {"0.0.0.0:", true, v6},
      {"[::]:", true, v6},
      {"127.0.0.1:", true, false},
      {"localhost:+", true, false},
      {"[::1]:", false, true},
  };
  for (const auto& c : cases) {
    if ((c.onV6 || !c.onV4) && !v6) continue;
    const int port = freeDualPort();
    const std::string addr = c.hostPart + std::to_string(port);
    Exporter ex({"-listen-addr", addr});
    ASSERT_TRUE(waitUntilAccepts(c.onV4 ? Loopback::kV4 : Loopback::kV6, port))
        << addr << ": " << ex.proc->stderrToEnd(100ms);
    if (v6) {
      EXPECT_EQ(accepts(Loopback::kV6, port), c.onV6) << addr;
    }
    EXPECT_EQ(accepts(Loopback::kV4, port), c.onV4) << addr;
    if (c.onV4) {
      auto reply = e2e::get(port, "/debug/vars");
      ASSERT_TRUE(reply) << addr;
      EXPECT_EQ(reply->status, 200) << addr;
    }
  }
}

TEST(ListenE2E, PortLeftToTheSystemStartsSilently) {
  for (const char* addr : {"localhost:", ":0"}) {
    Exporter ex({"-listen-addr", addr});
    std::this_thread::sleep_for(300ms);
    EXPECT_TRUE(ex.proc->alive()) << addr;
    EXPECT_EQ(ex.proc->stderrUntil("\n", 50ms), "") << addr;
  }
}

TEST(ListenE2E, PortInUseEndsWithTheServerFailureLine) {
  UniqueFd taken = holdPort(0);
  ASSERT_GE(taken.get(), 0);
  sockaddr_in a{};
  socklen_t len = sizeof a;
  getsockname(taken.get(), reinterpret_cast<sockaddr*>(&a), &len);
  const std::string port = std::to_string(ntohs(a.sin_port));

  Exporter ex({"-listen-addr", "localhost:" + port});
  auto status = ex.proc->wait();
  ASSERT_TRUE(status);
  EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 1) << *status;
  std::string err = ex.proc->stderrToEnd();
  EXPECT_TRUE(std::regex_match(
      err, std::regex(std::string("^") + kDate + "listen tcp 127\\.0\\.0\\.1:" + port +
                      ": bind: address already in use\n$")))
      << err;
}

std::string readToClose(int fd, std::chrono::milliseconds timeout) {
  std::string got;
  for (auto deadline = std::chrono::steady_clock::now() + timeout; std::chrono::steady_clock::now() < deadline;) {
    pollfd p{fd, POLLIN, 0};
    if (poll(&p, 1, 50) <= 0) continue;
    char buf[4096];
    ssize_t n = read(fd, buf, sizeof buf);
    if (n <= 0) break;
    got.append(buf, static_cast<size_t>(n));
  }
  return got;
}

// The pauses named by the accept error lines in `text`, in order; every such line is checked whole,
// `failure` being the failed call and its error text.
std::vector<std::string> acceptPauses(const std::string& text, int port,
                                      const std::string& failure = "accept4: too many open files") {
  std::regex line(std::string("^") + kDate + "http: Accept error: accept tcp 127\\.0\\.0\\.1:" +
                  std::to_string(port) + ": " + failure + "; retrying in (\\d+m?s)$");
  std::vector<std::string> pauses;
  size_t start = 0;
  for (size_t end; (end = text.find('\n', start)) != std::string::npos; start = end + 1) {
    std::string one = text.substr(start, end - start);
    if (one.find("Accept error") == std::string::npos) continue;
    std::smatch m;
    EXPECT_TRUE(std::regex_match(one, m, line)) << one;
    if (m.size() == 2) pauses.push_back(m[1]);
  }
  return pauses;
}

// Waits until the text read from standard error holds `needle` after `from`; returns all of it.
std::string stderrAfter(Process& proc, size_t from, const std::string& needle, std::chrono::milliseconds timeout) {
  std::string err;
  for (auto deadline = std::chrono::steady_clock::now() + timeout; std::chrono::steady_clock::now() < deadline;) {
    err = proc.stderrUntil("\x01", 20ms);
    if (err.find(needle, from) != std::string::npos) break;
  }
  return err;
}

TEST(ListenE2E, RunningOutOfDescriptorsPausesAcceptingAndRecovers) {
  constexpr int kLimit = 64;
  constexpr int kClients = 100;
  const int port = e2e::freePort();
  Exporter ex({"-listen-addr", "127.0.0.1:" + std::to_string(port)}, kLimit);
  ASSERT_TRUE(e2e::waitForPort(port)) << ex.proc->stderrToEnd(100ms);
  const std::string request = "GET /nope HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n";
  // A sanitizing build checks each dynamic type through a pipe the first time it meets it, which
  // cannot be had with every descriptor taken: the request path runs once while they are free.
  ASSERT_NE(e2e::rawExchange(port, request).find("404 Not Found"), std::string::npos);

  auto flood = [&] {
    std::vector<UniqueFd> clients;
    for (int i = 0; i < kClients; ++i) {
      clients.push_back(connectTo(Loopback::kV4, port));
      EXPECT_GE(clients.back().get(), 0) << "client " << i;
    }
    return clients;
  };

  // More clients than descriptors: the accept loop pauses 5ms, 10ms, 20ms, ... between tries.
  std::vector<UniqueFd> clients = flood();
  std::string err = stderrAfter(*ex.proc, 0, "retrying in 40ms\n", 10s);
  std::vector<std::string> pauses = acceptPauses(err, port);
  ASSERT_GE(pauses.size(), 4u) << err;
  EXPECT_EQ(std::vector<std::string>(pauses.begin(), pauses.begin() + 4),
            (std::vector<std::string>{"5ms", "10ms", "20ms", "40ms"}));

  // Every client is answered once descriptors come free, the waiting ones too.
  for (auto& c : clients) {
    ASSERT_EQ(send(c.get(), request.data(), request.size(), MSG_NOSIGNAL), static_cast<ssize_t>(request.size()));
  }
  for (size_t i = 0; i < clients.size(); ++i) {
    std::string reply = readToClose(clients[i].get(), 20s);
    EXPECT_TRUE(reply.starts_with("HTTP/1.1 404 Not Found\r\n")) << "client " << i << ": " << reply;
  }
  clients.clear();
  auto later = e2e::get(port, "/debug/vars");
  ASSERT_TRUE(later);
  EXPECT_EQ(later->status, 200);

  // A success in between starts the pauses again from the shortest.
  size_t seen = 0;
  for (size_t before = 1; before != seen;) {  // what was written before the success is all read
    before = seen;
    seen = ex.proc->stderrUntil("\x01", 100ms).size();
  }
  clients = flood();
  err = stderrAfter(*ex.proc, seen, "retrying in", 10s);
  pauses = acceptPauses(err.substr(seen), port);
  ASSERT_FALSE(pauses.empty()) << err;
  EXPECT_EQ(pauses.front(), "5ms");
  EXPECT_TRUE(ex.proc->alive());
}

// Standard error once nothing more has come for `quiet`.
std::string settledStderr(Process& proc, std::chrono::milliseconds quiet) {
  for (size_t before = 1, seen = 0;; before = seen) {
    std::string err = proc.stderrUntil("\x01", quiet);
    seen = err.size();
    if (seen == before) return err;
  }
}

TEST(ListenE2E, RunningOutOfThreadsClosesTheConnectionAndPausesAccepting) {
  if (geteuid() != 0) GTEST_SKIP() << "running the exporter as another user needs root";
  constexpr unsigned kThreads = 8;  // the exporter's own and a few connections'
  constexpr int kClients = 14;
  const int port = e2e::freePort();
  e2e::StartOptions opts;
  opts.user = e2e::unusedUser();
  opts.processLimit = kThreads;
  Exporter ex({"-listen-addr", "127.0.0.1:" + std::to_string(port)}, std::nullopt, opts);
  ASSERT_TRUE(e2e::waitForPort(port)) << ex.proc->stderrToEnd(100ms);
  // The first refresh, with its child process, is over once a scrape shows its time.
  for (int i = 0; i < 200; ++i) {
    auto r = e2e::get(port, "/metrics");
    auto stamp = r ? e2e::samples(r->body, "dravo_exporter_last_update") : std::vector<std::string>{};
    if (!stamp.empty() && !stamp[0].ends_with(" 0")) break;
    std::this_thread::sleep_for(20ms);
  }

  // Each client holds a thread while it is idle, until none can be started.
  std::vector<UniqueFd> clients;
  for (int i = 0; i < kClients; ++i) {
    clients.push_back(connectTo(Loopback::kV4, port));
    ASSERT_GE(clients.back().get(), 0) << "client " << i;
  }
  std::string err = settledStderr(*ex.proc, 1500ms);
  std::vector<std::string> pauses =
      acceptPauses(err, port, "pthread_create: resource temporarily unavailable");
  ASSERT_GE(pauses.size(), 4u) << err;
  // A thread that starts resets the pause, and one can come free while the clients arrive (a
  // thread of the scrapes above still ending), so look for one unbroken run of failures.
  bool doubled = false;
  for (size_t i = 0; i + 4 <= pauses.size() && !doubled; ++i) {
    doubled = std::vector<std::string>(pauses.begin() + i, pauses.begin() + i + 4) ==
              std::vector<std::string>{"5ms", "10ms", "20ms", "40ms"};
  }
  EXPECT_TRUE(doubled) << err;
  EXPECT_EQ(err.find("panic"), std::string::npos) << err;

  // Each client that was turned away is closed unanswered; the others are served in full.
  const std::string request = "GET /nope HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n";
  size_t unanswered = 0;
  for (size_t i = 0; i < clients.size(); ++i) {
    (void)send(clients[i].get(), request.data(), request.size(), MSG_NOSIGNAL);
    std::string reply = readToClose(clients[i].get(), 10s);
    if (reply.empty()) {
      ++unanswered;
    } else {
      EXPECT_TRUE(reply.starts_with("HTTP/1.1 404 Not Found\r\n")) << "client " << i << ": " << reply;
    }
  }
  EXPECT_EQ(unanswered, pauses.size()) << "one line for each connection closed";
  clients.clear();

  // Threads come free again with the connections, and serving goes on.
  std::optional<e2e::HttpResponse> later;
  for (int i = 0; i < 100 && !(later && later->status == 200); ++i) {
    later = e2e::get(port, "/debug/vars");
    if (!later) std::this_thread::sleep_for(20ms);
  }
  ASSERT_TRUE(later);
  EXPECT_EQ(later->status, 200);
  EXPECT_TRUE(ex.proc->alive());
}

}  // namespace

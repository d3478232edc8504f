/*
 * Tests how listen addresses are split and their ports resolved, and the exact error texts that
 * http::listenAndServe returns when it cannot listen. The helpers below hold ports open so that a
 * later bind must fail: occupy takes a port on every address, portOf reads back which port the
 * kernel gave, and freeLoopbackPort finds a port for a server to use. The last test starts a real
 * server in a death-test child and checks that a handler's stack overflow ends the process with
 * the expected report.
 */
#include <gtest/gtest.h>

#include <regex>
#include <netinet/in.h>
#include <sys/socket.h>

#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstring>
#include <string>
#include <thread>

#include "base/unique_fd.h"
#include "http/internal/address.h"
#include "http/server.h"
#include "signals/signals.h"
#include "stack_overflow.h"

namespace {

// A listening socket on every address of both families, so that any listen on its port fails at
// the bind. Invalid when the host cannot have one.
base::UniqueFd occupy(int port) {
  base::UniqueFd fd(socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (fd.get() < 0) return fd;
  int zero = 0;
  setsockopt(fd.get(), IPPROTO_IPV6, IPV6_V6ONLY, &zero, sizeof zero);
  sockaddr_in6 a{};
  a.sin6_family = AF_INET6;
  a.sin6_addr = in6addr_any;
  a.sin6_port = htons(static_cast<uint16_t>(port));
  // Port 0 lets the kernel choose one. On any failure the fd is reset, so callers check get() < 0
  // and the port-80 test can still read the errno of the call that failed.
  if (bind(fd.get(), reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || listen(fd.get(), 1) != 0) {
    fd.reset();
  }
  return fd;
}

// The return of getsockname is not checked; because a starts zeroed, a failure reads as port 0.
int portOf(int fd) {
  sockaddr_in6 a{};
  socklen_t len = sizeof a;
  getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  return ntohs(a.sin6_port);
}

// Both the address and the port are stored in network byte order, as connect and bind expect.
sockaddr_in loopbackV4(int port) {
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(static_cast<uint16_t>(port));
  return a;
}

// A port on 127.0.0.1 that was free a moment ago.
int freeLoopbackPort() {
  // The socket closes when fd goes out of scope, so the port is released and another process could
  // take it before the server binds it.
  base::UniqueFd fd(socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_in a = loopbackV4(0);
  socklen_t len = sizeof a;
  bind(fd.get(), reinterpret_cast<sockaddr*>(&a), len);
  getsockname(fd.get(), reinterpret_cast<sockaddr*>(&a), &len);
  return ntohs(a.sin_port);
}

// Brackets may only enclose the whole host. Either half may be empty, and the error texts must
// match exactly.
TEST(SplitHostPort, Table) {
  struct Case {
    const char* in;
    const char* host;  // nullptr: error
    const char* portOrError;
  } cases[] = {
      {"localhost:9191", "localhost", "9191"},
      {":9191", "", "9191"},
      {"localhost:", "localhost", ""},
      {"[::1]:9191", "::1", "9191"},
      {"[fe80::1%eth0]:80", "fe80::1%eth0", "80"},
      {"localhost", nullptr, "missing port in address"},
      {"::1:9191", nullptr, "too many colons in address"},
      {"[::1]9191", nullptr, "missing port in address"},
      {"[::1:9191", nullptr, "missing ']' in address"},
      {"[::1]", nullptr, "missing port in address"},
      {"[::1]:a:9191", nullptr, "too many colons in address"},
      {"a[b:1", nullptr, "unexpected '[' in address"},
      {"a]b:1", nullptr, "unexpected ']' in address"},
      {"[a[b]:1", nullptr, "unexpected '[' in address"},
      {"[a]:1]", nullptr, "unexpected ']' in address"},
      {":", "", ""},
      {"[::1]:", "::1", ""},
      {"", nullptr, "missing port in address"},
  };
  // A null host marks a case that must fail with the text in portOrError.
  for (const auto& c : cases) {
    auto r = http::internal::splitHostPort(c.in);
    if (c.host) {
      ASSERT_TRUE(r.ok()) << c.in << ": " << r.error().text();
      EXPECT_EQ(r.value().host, c.host) << c.in;
      EXPECT_EQ(r.value().port, c.portOrError) << c.in;
    } else {
      ASSERT_FALSE(r.ok()) << c.in;
      EXPECT_EQ(r.error().text(), c.portOrError) << c.in;
    }
  }
}

// Empty, "+", "-" and "-0" all give port 0, and service names match in any case. An out-of-range
// number reports "invalid port" against the bare text, while any other unparseable text reports
// "unknown port" with a "tcp/" prefix.
TEST(ResolvePort, Table) {
  struct Case {
    const char* in;
    int port;  // -1: error
    const char* error;
  } cases[] = {
      {"", 0, ""},         {"9191", 9191, ""},      {"+9191", 9191, ""},
      {"+", 0, ""},        {"-", 0, ""},            {"0", 0, ""},
      {"65535", 65535, ""}, {"http", 80, ""},       {"HTTPS", 443, ""},
      {"-0", 0, ""},       {"0009191", 9191, ""},   {"TelNet", 23, ""},
      {"+65536", -1, "address +65536: invalid port"},
      {"9191a", -1, "address tcp/9191a: unknown port"},
      {" 80", -1, "address tcp/ 80: unknown port"},
      {"+http", -1, "address tcp/+http: unknown port"},
      {"-1", -1, "address -1: invalid port"},
      {"65536", -1, "address 65536: invalid port"},
      {"99999999999999999999999", -1, "address 99999999999999999999999: invalid port"},
      {"no-such-service", -1, "address tcp/no-such-service: unknown port"},
  };
  for (const auto& c : cases) {
    auto r = http::internal::resolvePort(c.in);
    if (c.port >= 0) {
      ASSERT_TRUE(r.ok()) << c.in << ": " << r.error().text();
      EXPECT_EQ(r.value(), c.port) << c.in;
    } else {
      ASSERT_FALSE(r.ok()) << c.in;
      EXPECT_EQ(r.error().text(), c.error) << c.in;
    }
  }
}

TEST(Listen, FailuresCarryTheirExactTexts) {
  struct Case {
    const char* addr;
    const char* error;
  } cases[] = {
      {"localhost", "listen tcp: address localhost: missing port in address"},
      {"localhost:65536", "listen tcp: address 65536: invalid port"},
      {"localhost:-1", "listen tcp: address -1: invalid port"},
      {"::1:9191", "listen tcp: address ::1:9191: too many colons in address"},
      {"192.0.2.1:9191", "listen tcp 192.0.2.1:9191: bind: cannot assign requested address"},
      {"[::1]:nosuch", "listen tcp: address tcp/nosuch: unknown port"},
  };
  for (const auto& c : cases) {
    auto err = http::listenAndServe(c.addr, nullptr);
    EXPECT_EQ(err.text(), c.error) << c.addr;
  }
}

TEST(Listen, UnresolvableHostNamesTheLookup) {
  // A DNS server that answers is named, and its answer is "no such host"; without a reachable
  // DNS the resolver's reason may say the failure is temporary instead.
  auto err = http::listenAndServe("host.invalid:1", nullptr);
  // The named form includes the resolver's address and port; the unnamed form accepts whatever
  // reason the resolver gives.
  std::regex named(R"(^listen tcp: lookup host\.invalid on [0-9.]+:[0-9]+: no such host$)");
  std::regex unnamed(R"(^listen tcp: lookup host\.invalid: .+$)");
  EXPECT_TRUE(std::regex_match(err.text(), named) || std::regex_match(err.text(), unnamed)) << err.text();
}

// A failure at the socket names the address that was chosen, written as the operator reads it.
TEST(Listen, SocketFailuresNameTheChosenAddress) {
  // occupy(0) lets the kernel choose the port, which every case below then collides with.
  base::UniqueFd taken = occupy(0);
  if (taken.get() < 0) GTEST_SKIP() << "this machine has no dual-stack IPv6: cannot hold a port on [::]";
  const std::string p = std::to_string(portOf(taken.get()));
  const std::string inUse = ": bind: address already in use";
  // The error names the bound form of the address: "[::]" and the IPv4-mapped loopback are written
  // as IPv4, an empty host stays empty, and fe80::1 is not assigned on lo, so that bind fails with
  // a different reason.
  struct Case {
    std::string addr;
    std::string error;
  } cases[] = {
      {":" + p, "listen tcp :" + p + inUse},
      {"0.0.0.0:" + p, "listen tcp 0.0.0.0:" + p + inUse},
      {"[::]:" + p, "listen tcp 0.0.0.0:" + p + inUse},
      {"127.0.0.1:" + p, "listen tcp 127.0.0.1:" + p + inUse},
      {"localhost:" + p, "listen tcp 127.0.0.1:" + p + inUse},
      {"localhost:+" + p, "listen tcp 127.0.0.1:" + p + inUse},
      {"[::1]:" + p, "listen tcp [::1]:" + p + inUse},
      {"[::ffff:127.0.0.1]:" + p, "listen tcp 127.0.0.1:" + p + inUse},
      {"[fe80::1%lo]:" + p, "listen tcp [fe80::1%lo]:" + p + ": bind: cannot assign requested address"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(http::listenAndServe(c.addr, nullptr).text(), c.error) << c.addr;
  }
}

// The empty address is port 80 of every interface: refused to the unprivileged, busy when held.
TEST(Listen, EmptyAddressIsPortEightyOfEveryInterface) {
  // errno is cleared so that a nonzero value afterwards comes from occupy's failed call.
  errno = 0;
  base::UniqueFd taken = occupy(80);
  std::string expected;
  // Port 80 held by this test or by another process gives "in use"; EACCES means the process may
  // not bind privileged ports.
  if (taken.get() >= 0 || errno == EADDRINUSE) {
    expected = "listen tcp :80: bind: address already in use";
  } else if (errno == EACCES) {
    expected = "listen tcp :80: bind: permission denied";
  } else {
    GTEST_SKIP() << "binding port 80 failed with " << std::strerror(errno)
                 << ", so neither a port in use nor a refusal can be shown here";
  }
  EXPECT_EQ(http::listenAndServe("", nullptr).text(), expected);
}

// A handler that runs out of stack ends the process with the diagnostic report, as any fault does.
TEST(ConnectionThreads, StackOverflowInAHandlerIsReported) {
  // The "threadsafe" style runs the statement in a freshly started child, which is needed because
  // the statement starts threads.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  auto serveAndConnect = [port = freeLoopbackPort()] {
    signals::install();
    std::thread([port] {
      (void)http::listenAndServe("127.0.0.1:" + std::to_string(port), [](const http::Request&, http::ReplyWriter&) {
        testing_support::recurse(0);
      });
    }).detach();
    // Up to 500 tries, 10 ms apart (about 5 s), wait for the server thread to start listening.
    for (int tries = 0; tries < 500; ++tries) {
      base::UniqueFd fd(socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
      sockaddr_in a = loopbackV4(port);
      if (connect(fd.get(), reinterpret_cast<sockaddr*>(&a), sizeof a) == 0) {
        constexpr std::string_view request = "GET / HTTP/1.1\r\nHost: x\r\n\r\n";
        (void)!write(fd.get(), request.data(), request.size());
        // This gives the handler time to overflow and end the process. If it does not, the loop
        // goes on trying.
        sleep(10);
      }
      usleep(10000);
    }
    // Reaching this line means nothing crashed; exit code 0 then fails the ExitedWithCode(2)
    // check.
    std::_Exit(0);
  };
  // Both exit code 2 and a stderr that begins with the SIGSEGV line are required.
  EXPECT_EXIT(serveAndConnect(), ::testing::ExitedWithCode(2), "^SIGSEGV: segmentation violation\n");
}

}  // namespace

#include "http/server.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <net/if.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <pthread.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <cstring>
#include <fstream>
#include <memory>
#include <thread>
#include <vector>

#include "base/errno_text.h"
#include "base/unique_fd.h"
#include "http/connection.h"
#include "log/log.h"

namespace http {
namespace {

#if defined(__SANITIZE_ADDRESS__)
constexpr size_t kConnectionStack = 2 << 20;  // sanitizers need far more stack per frame
#else
constexpr size_t kConnectionStack = 256 << 10;
#endif


using Fd = base::UniqueFd;

struct Address {
  sockaddr_storage storage{};
  socklen_t len = 0;
  int family() const { return storage.ss_family; }
  bool unspecified() const {
    if (family() == AF_INET) {
      return reinterpret_cast<const sockaddr_in&>(storage).sin_addr.s_addr == htonl(INADDR_ANY);
    }
    const auto& a6 = reinterpret_cast<const sockaddr_in6&>(storage).sin6_addr;
    return IN6_IS_ADDR_UNSPECIFIED(&a6);
  }
};

std::string formatHost(const sockaddr* sa) {
  char buf[INET6_ADDRSTRLEN + IF_NAMESIZE + 2] = {};
  if (sa->sa_family == AF_INET) {
    inet_ntop(AF_INET, &reinterpret_cast<const sockaddr_in*>(sa)->sin_addr, buf, sizeof buf);
    return buf;
  }
  const auto* s6 = reinterpret_cast<const sockaddr_in6*>(sa);
  if (IN6_IS_ADDR_V4MAPPED(&s6->sin6_addr)) {
    inet_ntop(AF_INET, &s6->sin6_addr.s6_addr[12], buf, sizeof buf);
    return buf;
  }
  inet_ntop(AF_INET6, &s6->sin6_addr, buf, sizeof buf);
  std::string host = buf;
  if (s6->sin6_scope_id != 0) {
    char name[IF_NAMESIZE] = {};
    host += '%';
    host += if_indextoname(s6->sin6_scope_id, name) ? name : std::to_string(s6->sin6_scope_id);
  }
  return "[" + host + "]";
}

int portOf(const sockaddr* sa) {
  if (sa->sa_family == AF_INET) return ntohs(reinterpret_cast<const sockaddr_in*>(sa)->sin_port);
  return ntohs(reinterpret_cast<const sockaddr_in6*>(sa)->sin6_port);
}

std::string formatAddress(const sockaddr* sa) { return formatHost(sa) + ":" + std::to_string(portOf(sa)); }

// The listening socket's own address as accept errors name it: the dual-stack socket is "[::]".
std::string localAddressText(int fd) {
  sockaddr_storage ss{};
  socklen_t len = sizeof ss;
  if (getsockname(fd, reinterpret_cast<sockaddr*>(&ss), &len) != 0) return "";
  const auto* sa = reinterpret_cast<const sockaddr*>(&ss);
  if (sa->sa_family == AF_INET6) {
    const auto* s6 = reinterpret_cast<const sockaddr_in6*>(sa);
    if (IN6_IS_ADDR_UNSPECIFIED(&s6->sin6_addr)) return "[::]:" + std::to_string(portOf(sa));
  }
  return formatAddress(sa);
}

int listenBacklog() {
  static const int backlog = [] {
    std::ifstream in("/proc/sys/net/core/somaxconn");
    std::string field;
    if (!(in >> field)) return 128;
    long n = 0;
    auto [p, ec] = std::from_chars(field.data(), field.data() + field.size(), n);
    if (p == field.data() || ec != std::errc() || n < 1 || n > 16777214) return 128;
    return static_cast<int>(std::min<long>(n, 65535));
  }();
  return backlog;
}

// Whether an IPv6 socket takes IPv4-mapped addresses here (or there is no IPv4 at all).
bool dualStackWorks() {
  static const bool works = [] {
    Fd v4(socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (v4.get() < 0) return true;
    Fd fd(socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (fd.get() < 0) return false;
    int off = 0;
    setsockopt(fd.get(), IPPROTO_IPV6, IPV6_V6ONLY, &off, sizeof off);
    sockaddr_in6 a{};
    a.sin6_family = AF_INET6;
    inet_pton(AF_INET6, "::ffff:127.0.0.1", &a.sin6_addr);
    return bind(fd.get(), reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  }();
  return works;
}

std::string lowerAscii(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

// The unspecified address of one family, on `port`.
Address anyAddress(int family, int port) {
  Address a;
  if (family == AF_INET) {
    auto& s4 = reinterpret_cast<sockaddr_in&>(a.storage);
    s4.sin_family = AF_INET;
    s4.sin_addr.s_addr = htonl(INADDR_ANY);
    s4.sin_port = htons(static_cast<uint16_t>(port));
    a.len = sizeof(sockaddr_in);
  } else {
    auto& s6 = reinterpret_cast<sockaddr_in6&>(a.storage);
    s6.sin6_family = AF_INET6;
    s6.sin6_addr = in6addr_any;
    s6.sin6_port = htons(static_cast<uint16_t>(port));
    a.len = sizeof(sockaddr_in6);
  }
  return a;
}

base::Result<std::vector<Address>> resolveHost(const std::string& host, int port) {
  std::vector<Address> out;
  auto withPort = [&](Address a) {
    if (a.family() == AF_INET) {
      reinterpret_cast<sockaddr_in&>(a.storage).sin_port = htons(static_cast<uint16_t>(port));
    } else {
      reinterpret_cast<sockaddr_in6&>(a.storage).sin6_port = htons(static_cast<uint16_t>(port));
    }
    return a;
  };
  if (host.empty()) {
    out.push_back(anyAddress(AF_INET, port));
    return out;
  }
  {
    Address a;
    auto& s4 = reinterpret_cast<sockaddr_in&>(a.storage);
    if (inet_pton(AF_INET, host.c_str(), &s4.sin_addr) == 1) {
      s4.sin_family = AF_INET;
      a.len = sizeof(sockaddr_in);
      out.push_back(withPort(a));
      return out;
    }
  }
  {
    std::string ip = host;
    std::string zone;
    if (auto pct = host.find('%'); pct != std::string::npos) {
      ip = host.substr(0, pct);
      zone = host.substr(pct + 1);
    }
    Address a;
    auto& s6 = reinterpret_cast<sockaddr_in6&>(a.storage);
    if (inet_pton(AF_INET6, ip.c_str(), &s6.sin6_addr) == 1) {
      s6.sin6_family = AF_INET6;
      if (!zone.empty()) {
        unsigned idx = if_nametoindex(zone.c_str());
        if (idx == 0) {
          unsigned long n = 0;
          auto [p, ec] = std::from_chars(zone.data(), zone.data() + zone.size(), n);
          if (ec == std::errc() && p == zone.data() + zone.size()) idx = static_cast<unsigned>(n);
        }
        s6.sin6_scope_id = idx;
      }
      a.len = sizeof(sockaddr_in6);
      out.push_back(withPort(a));
      return out;
    }
  }
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* res = nullptr;
  int rc = getaddrinfo(host.c_str(), nullptr, &hints, &res);
  if (rc != 0) {
    std::string reason = (rc == EAI_NONAME || rc == EAI_NODATA) ? "no such host" : lowerAscii(gai_strerror(rc));
    return base::Error("listen tcp: lookup " + host + ": " + reason);
  }
  std::unique_ptr<addrinfo, decltype(&freeaddrinfo)> owner(res, freeaddrinfo);
  for (addrinfo* ai = res; ai; ai = ai->ai_next) {
    if (ai->ai_family != AF_INET && ai->ai_family != AF_INET6) continue;
    Address a;
    std::memcpy(&a.storage, ai->ai_addr, ai->ai_addrlen);
    a.len = ai->ai_addrlen;
    out.push_back(withPort(a));
  }
  if (out.empty()) return base::Error("listen tcp: lookup " + host + ": no such host");
  if (out.size() == 1 && out[0].family() == AF_INET6 && out[0].unspecified()) {
    out.push_back(anyAddress(AF_INET, port));
  }
  return out;
}

base::Result<Fd> listenOn(std::string_view listenAddr) {
  std::string addr = listenAddr.empty() ? ":http" : std::string(listenAddr);
  auto hp = splitHostPort(addr);
  if (!hp.ok()) return base::Error("listen tcp: address " + addr + ": " + hp.error().text());
  auto port = resolvePort(hp.value().port);
  if (!port.ok()) return base::Error("listen tcp: " + port.error().text());
  auto addrs = resolveHost(hp.value().host, port.value());
  if (!addrs.ok()) return addrs.error();
  const auto& all = addrs.value();
  auto it = std::find_if(all.begin(), all.end(), [](const Address& a) { return a.family() == AF_INET; });
  Address chosen = it != all.end() ? *it : all.front();

  std::string shown;
  if (hp.value().host.empty()) {
    shown = ":" + std::to_string(port.value());
  } else if (chosen.unspecified()) {
    shown = "0.0.0.0:" + std::to_string(port.value());
  } else {
    shown = formatAddress(reinterpret_cast<const sockaddr*>(&chosen.storage));
  }
  auto fail = [&](const char* step) {
    return base::Error("listen tcp " + shown + ": " + step + ": " + base::errnoText(errno));
  };

  if (chosen.unspecified()) {
    chosen = anyAddress(dualStackWorks() ? AF_INET6 : AF_INET, port.value());
  }

  Fd fd(socket(chosen.family(), SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
  if (fd.get() < 0) return fail("socket");
  int one = 1, zero = 0;
  if (setsockopt(fd.get(), SOL_SOCKET, SO_REUSEADDR, &one, sizeof one) != 0) return fail("setsockopt");
  if (chosen.family() == AF_INET6 &&
      setsockopt(fd.get(), IPPROTO_IPV6, IPV6_V6ONLY, &zero, sizeof zero) != 0) {
    return fail("setsockopt");
  }
  if (bind(fd.get(), reinterpret_cast<const sockaddr*>(&chosen.storage), chosen.len) != 0) return fail("bind");
  if (listen(fd.get(), listenBacklog()) != 0) return fail("listen");
  return fd;
}

void configureConnection(int fd) {
  int one = 1, idle = 15;
  setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  setsockopt(fd, SOL_SOCKET, SO_KEEPALIVE, &one, sizeof one);
  setsockopt(fd, IPPROTO_TCP, TCP_KEEPIDLE, &idle, sizeof idle);
  setsockopt(fd, IPPROTO_TCP, TCP_KEEPINTVL, &idle, sizeof idle);
}

struct ConnectionTask {
  Fd fd;
  std::string remote;
  std::shared_ptr<const Handler> handler;
};

void* runConnection(void* arg) {
  std::unique_ptr<ConnectionTask> task(static_cast<ConnectionTask*>(arg));
  serveConnection(task->fd.release(), std::move(task->remote), *task->handler);
  return nullptr;
}

// Starts a detached thread with a small stack: thousands of idle keep-alive connections stay cheap.
bool startConnectionThread(std::unique_ptr<ConnectionTask> task) {
  pthread_attr_t attr;
  pthread_attr_init(&attr);
  pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED);
  pthread_attr_setstacksize(&attr, kConnectionStack);
  pthread_t thread;
  int rc = pthread_create(&thread, &attr, runConnection, task.get());
  pthread_attr_destroy(&attr);
  if (rc != 0) return false;
  task.release();  // now owned by the thread
  return true;
}

std::string formatPause(std::chrono::milliseconds d) {
  if (d >= std::chrono::seconds(1)) return std::to_string(d.count() / 1000) + "s";
  return std::to_string(d.count()) + "ms";
}

}  // namespace

base::Result<HostPort> splitHostPort(std::string_view a) {
  auto last = a.rfind(':');
  if (last == std::string_view::npos) return base::Error("missing port in address");
  HostPort hp;
  if (!a.empty() && a[0] == '[') {
    auto close = a.find(']');
    if (close == std::string_view::npos) return base::Error("missing ']' in address");
    if (close + 1 == a.size()) return base::Error("missing port in address");
    if (close + 1 != last) {
      if (a[close + 1] == ':') return base::Error("too many colons in address");
      return base::Error("missing port in address");
    }
    hp.host = std::string(a.substr(1, close - 1));
    if (a.substr(1).find('[') != std::string_view::npos) return base::Error("unexpected '[' in address");
    if (a.substr(close + 1).find(']') != std::string_view::npos) return base::Error("unexpected ']' in address");
  } else {
    hp.host = std::string(a.substr(0, last));
    if (hp.host.find(':') != std::string::npos) return base::Error("too many colons in address");
    if (a.find('[') != std::string_view::npos) return base::Error("unexpected '[' in address");
    if (a.find(']') != std::string_view::npos) return base::Error("unexpected ']' in address");
  }
  hp.port = std::string(a.substr(last + 1));
  return hp;
}

base::Result<int> resolvePort(std::string_view port) {
  if (port.empty()) return 0;
  std::string_view digits = port;
  bool negative = false;
  if (digits[0] == '+' || digits[0] == '-') {
    negative = digits[0] == '-';
    digits.remove_prefix(1);
  }
  bool numeric = std::all_of(digits.begin(), digits.end(), [](char c) { return c >= '0' && c <= '9'; });
  if (numeric) {
    long long n = 0;
    for (char c : digits) {
      n = n * 10 + (c - '0');
      if (n > 1000000) break;  // long digit strings only need to read as "too large"
    }
    if (negative) n = -n;
    if (n < 0 || n > 65535) return base::Error("address " + std::string(port) + ": invalid port");
    return static_cast<int>(n);
  }
  std::string name = lowerAscii(port);
  static constexpr std::pair<std::string_view, int> kKnown[] = {
      {"ftp", 21},     {"ftps", 990},  {"gopher", 70}, {"http", 80},   {"https", 443},
      {"imap2", 143},  {"imap3", 220}, {"imaps", 993}, {"pop3", 110},  {"pop3s", 995},
      {"smtp", 25},    {"ssh", 22},    {"telnet", 23}};
  servent entry{};
  servent* found = nullptr;
  char buf[4096];
  if (getservbyname_r(name.c_str(), "tcp", &entry, buf, sizeof buf, &found) == 0 && found) {
    return static_cast<int>(ntohs(static_cast<uint16_t>(found->s_port)));
  }
  for (const auto& [known, number] : kKnown) {
    if (known == name) return number;
  }
  return base::Error("address tcp/" + std::string(port) + ": unknown port");
}

base::Error listenAndServe(std::string_view listenAddr, Handler handler) {
  auto listener = listenOn(listenAddr);
  if (!listener.ok()) return listener.error();
  Fd fd = std::move(listener.value());
  const std::string localAddr = localAddressText(fd.get());
  // Shared with every connection thread, which may outlive this function's return.
  auto shared = std::make_shared<const Handler>(std::move(handler));

  std::chrono::milliseconds pause(0);
  for (;;) {
    sockaddr_storage peer{};
    socklen_t len = sizeof peer;
    int conn = accept4(fd.get(), reinterpret_cast<sockaddr*>(&peer), &len, SOCK_CLOEXEC);
    if (conn < 0) {
      int err = errno;
      if (err == EAGAIN || err == EWOULDBLOCK) {
        pollfd p{fd.get(), POLLIN, 0};
        poll(&p, 1, -1);
        continue;
      }
      if (err == ECONNABORTED) continue;
      std::string text = "accept tcp " + localAddr + ": accept4: " + base::errnoText(err);
      if (err == EMFILE || err == ENFILE || err == ETIMEDOUT || err == EINTR) {
        pause = pause.count() == 0 ? std::chrono::milliseconds(5) : std::min(pause * 2, std::chrono::milliseconds(1000));
        logging::write("http: Accept error: " + text + "; retrying in " + formatPause(pause));
        std::this_thread::sleep_for(pause);
        continue;
      }
      return base::Error(text);
    }
    pause = std::chrono::milliseconds(0);
    configureConnection(conn);
    auto task = std::make_unique<ConnectionTask>(
        ConnectionTask{Fd(conn), formatAddress(reinterpret_cast<sockaddr*>(&peer)), shared});
    // When no thread can be had, the connection closes with its task, as if the client had gone.
    (void)startConnectionThread(std::move(task));
  }
}

}  // namespace http

#include "http/internal/address.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <net/if.h>
#include <netdb.h>
#include <netinet/in.h>
#include <resolv.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstring>
#include <memory>
#include <optional>
#include <vector>

#include "base/ascii.h"
#include "base/errno_text.h"

namespace http::internal {
namespace {

// One socket address, with the zone of an IPv6 address kept as it was written.
struct Address {
  sockaddr_storage storage{};
  socklen_t len = 0;
  std::string zone;

  int family() const { return storage.ss_family; }
  sockaddr* raw() { return reinterpret_cast<sockaddr*>(&storage); }
  const sockaddr* raw() const { return reinterpret_cast<const sockaddr*>(&storage); }
  sockaddr_in& v4() { return reinterpret_cast<sockaddr_in&>(storage); }
  const sockaddr_in& v4() const { return reinterpret_cast<const sockaddr_in&>(storage); }
  sockaddr_in6& v6() { return reinterpret_cast<sockaddr_in6&>(storage); }
  const sockaddr_in6& v6() const { return reinterpret_cast<const sockaddr_in6&>(storage); }

  bool unspecified() const {
    if (family() == AF_INET) return v4().sin_addr.s_addr == htonl(INADDR_ANY);
    return IN6_IS_ADDR_UNSPECIFIED(&v6().sin6_addr);
  }
  int port() const { return ntohs(family() == AF_INET ? v4().sin_port : v6().sin6_port); }
  void setPort(int port) {
    auto p = htons(static_cast<uint16_t>(port));
    if (family() == AF_INET) {
      v4().sin_port = p;
    } else {
      v6().sin6_port = p;
    }
  }

  static Address ipv4(in_addr ip) {
    Address a;
    a.v4().sin_family = AF_INET;
    a.v4().sin_addr = ip;
    a.len = sizeof(sockaddr_in);
    return a;
  }
  static Address ipv6(const in6_addr& ip, uint32_t scope, std::string zone) {
    // An IPv4 address carried in IPv6 form is an IPv4 address: so it is chosen, bound and written.
    if (IN6_IS_ADDR_V4MAPPED(&ip)) {
      in_addr v4{};
      std::memcpy(&v4, &ip.s6_addr[12], sizeof v4);
      return ipv4(v4);
    }
    Address a;
    a.v6().sin6_family = AF_INET6;
    a.v6().sin6_addr = ip;
    a.v6().sin6_scope_id = scope;
    a.len = sizeof(sockaddr_in6);
    a.zone = std::move(zone);
    return a;
  }
  static Address any(int family) {
    if (family == AF_INET) return ipv4(in_addr{htonl(INADDR_ANY)});
    return ipv6(in6addr_any, 0, "");
  }
  // What a socket address returned by the system holds; its zone is named after the interface.
  static Address fromSystem(const sockaddr* sa, socklen_t len) {
    if (sa->sa_family == AF_INET && len >= sizeof(sockaddr_in)) {
      Address a = ipv4(reinterpret_cast<const sockaddr_in*>(sa)->sin_addr);
      a.v4().sin_port = reinterpret_cast<const sockaddr_in*>(sa)->sin_port;
      return a;
    }
    if (sa->sa_family == AF_INET6 && len >= sizeof(sockaddr_in6)) {
      const auto* s6 = reinterpret_cast<const sockaddr_in6*>(sa);
      std::string zone;
      if (s6->sin6_scope_id != 0) {
        char name[IF_NAMESIZE] = {};
        zone = if_indextoname(s6->sin6_scope_id, name) ? name : std::to_string(s6->sin6_scope_id);
      }
      Address a = ipv6(s6->sin6_addr, s6->sin6_scope_id, std::move(zone));
      a.setPort(ntohs(s6->sin6_port));
      return a;
    }
    return Address{};
  }

  // host:port, an IPv6 host in brackets with its zone after '%'.
  std::string text() const {
    char buf[INET6_ADDRSTRLEN] = {};
    if (family() == AF_INET) {
      inet_ntop(AF_INET, &v4().sin_addr, buf, sizeof buf);
      return std::string(buf) + ":" + std::to_string(port());
    }
    if (family() != AF_INET6) return "";
    inet_ntop(AF_INET6, &v6().sin6_addr, buf, sizeof buf);
    std::string host = buf;
    if (!zone.empty()) host += "%" + zone;
    return "[" + host + "]:" + std::to_string(port());
  }
};

// The first field of the kernel's limit, when it reads as a sane number; the usual default if not.
int listenBacklog() {
  static const int backlog = [] {
    constexpr int kDefault = 128;
    base::UniqueFd file(open("/proc/sys/net/core/somaxconn", O_RDONLY | O_CLOEXEC));
    if (file.get() < 0) return kDefault;
    char buf[64];
    ssize_t n = read(file.get(), buf, sizeof buf);
    if (n <= 0) return kDefault;
    std::string_view text(buf, static_cast<size_t>(n));
    auto start = text.find_first_not_of(" \t\n");
    if (start == std::string_view::npos || text[start] < '0' || text[start] > '9') return kDefault;
    text.remove_prefix(start);
    long value = 0;
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    (void)end;
    if (ec != std::errc() || value < 1 || value > 16777214) return kDefault;
    return static_cast<int>(std::min<long>(value, 65535));
  }();
  return backlog;
}

// Whether one IPv6 socket can take IPv4 connections too: the kernel maps IPv4 into IPv6, or there
// is no IPv4 to take. Asked once; the answer does not change while the process runs.
bool dualStackWorks() {
  static const bool works = [] {
    if (base::UniqueFd v4(socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)); v4.get() < 0) return true;
    base::UniqueFd fd(socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, 0));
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

// The TCP port of a service name in the system's service database, any letter case.
std::optional<int> lookUpService(std::string_view name) {
  std::optional<int> port;
  std::vector<char> buf(4096);
  setservent(0);
  for (;;) {
    servent entry{};
    servent* found = nullptr;
    int rc = getservent_r(&entry, buf.data(), buf.size(), &found);
    if (rc == ERANGE && buf.size() < (1u << 20)) {
      buf.resize(buf.size() * 2);
      continue;
    }
    if (rc != 0 || found == nullptr) break;
    if (std::string_view(found->s_proto) != "tcp") continue;
    bool match = base::equalsIgnoringCase(found->s_name, name);
    for (char** alias = found->s_aliases; !match && alias && *alias; ++alias) {
      match = base::equalsIgnoringCase(*alias, name);
    }
    if (match) {
      port = ntohs(static_cast<uint16_t>(found->s_port));
      break;
    }
  }
  endservent();
  return port;
}

// The resolver's reason, as it reads inside a longer message.
std::string lookupReason(int rc, int err) {
  if (rc == EAI_NONAME || rc == EAI_NODATA || rc == EAI_ADDRFAMILY) return "no such host";
  if (rc == EAI_SYSTEM) return base::errnoText(err);
  std::string text = gai_strerror(rc);
  if (!text.empty()) text[0] = base::toLowerAscii(text[0]);
  return text;
}

// " on <server>:<port>" when a DNS server answered that `host` does not exist (rather than
// the hosts file deciding, or no server answering at all), else "". The resolver does not say
// which of several servers answered; the first one listed is the one it asks first.
std::string dnsAnswerSource(const std::string& host) {
  struct __res_state state {};
  if (res_ninit(&state) != 0) return "";
  unsigned char answer[512];
  res_nsearch(&state, host.c_str(), C_IN, T_A, answer, sizeof answer);
  std::string source;
  bool answered = state.res_h_errno == HOST_NOT_FOUND || state.res_h_errno == NO_DATA;
  if (answered && state.nscount > 0 && state.nsaddr_list[0].sin_family == AF_INET) {
    char ip[INET_ADDRSTRLEN] = {};
    inet_ntop(AF_INET, &state.nsaddr_list[0].sin_addr, ip, sizeof ip);
    source = std::string(" on ") + ip + ":" + std::to_string(ntohs(state.nsaddr_list[0].sin_port));
  }
  res_nclose(&state);
  return source;
}

// An address literal as it stands, or the host name's addresses from the system's resolver.
base::Result<std::vector<Address>> hostAddresses(const std::string& host) {
  if (host.empty()) return std::vector<Address>{Address::any(AF_INET)};
  if (in_addr v4{}; inet_pton(AF_INET, host.c_str(), &v4) == 1) {
    return std::vector<Address>{Address::ipv4(v4)};
  }
  {
    auto pct = host.find('%');
    std::string ip = host.substr(0, pct);
    std::string zone = pct == std::string::npos ? "" : host.substr(pct + 1);
    if (in6_addr v6{}; inet_pton(AF_INET6, ip.c_str(), &v6) == 1) {
      uint32_t scope = 0;
      if (!zone.empty()) {
        scope = if_nametoindex(zone.c_str());
        if (scope == 0) {
          auto [p, ec] = std::from_chars(zone.data(), zone.data() + zone.size(), scope);
          if (ec != std::errc() || p != zone.data() + zone.size()) scope = 0;
        }
      }
      return std::vector<Address>{Address::ipv6(v6, scope, zone)};
    }
  }
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* res = nullptr;
  errno = 0;
  int rc = getaddrinfo(host.c_str(), nullptr, &hints, &res);
  int err = errno;
  if (rc != 0) {
    std::string where = host;
    if (rc == EAI_NONAME || rc == EAI_NODATA) where += dnsAnswerSource(host);
    return base::Error("listen tcp: lookup " + where + ": " + lookupReason(rc, err));
  }
  std::unique_ptr<addrinfo, decltype(&freeaddrinfo)> owner(res, freeaddrinfo);
  std::vector<Address> out;
  for (const addrinfo* ai = res; ai; ai = ai->ai_next) {
    Address a = Address::fromSystem(ai->ai_addr, ai->ai_addrlen);
    if (a.family() == AF_INET || a.family() == AF_INET6) out.push_back(std::move(a));
  }
  if (out.empty()) return base::Error("listen tcp: lookup " + host + ": no such host");
  return out;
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
  if (auto known = lookUpService(port)) return *known;
  // Known by name even where the service database lacks them.
  static constexpr std::pair<std::string_view, int> kBuiltIn[] = {
      {"ftp", 21},    {"ftps", 990}, {"gopher", 70}, {"http", 80}, {"https", 443}, {"imap2", 143}, {"imap3", 220},
      {"imaps", 993}, {"pop3", 110}, {"pop3s", 995}, {"smtp", 25}, {"ssh", 22},    {"telnet", 23}};
  for (const auto& [name, number] : kBuiltIn) {
    if (base::equalsIgnoringCase(name, port)) return number;
  }
  return base::Error("address tcp/" + std::string(port) + ": unknown port");
}

base::Result<base::UniqueFd> listenOn(std::string_view listenAddr) {
  const std::string addr = listenAddr.empty() ? ":http" : std::string(listenAddr);
  auto hp = splitHostPort(addr);
  if (!hp.ok()) return base::Error("listen tcp: address " + addr + ": " + hp.error().text());
  auto port = resolvePort(hp.value().port);
  if (!port.ok()) return base::Error("listen tcp: " + port.error().text());
  auto addrs = hostAddresses(hp.value().host);
  if (!addrs.ok()) return addrs.error();
  auto& all = addrs.value();
  // "::" alone stands for every address of both families, so IPv4's is listed too, and chosen.
  if (all.size() == 1 && all[0].family() == AF_INET6 && all[0].unspecified() && all[0].zone.empty()) {
    all.push_back(Address::any(AF_INET));
  }
  auto v4 = std::find_if(all.begin(), all.end(), [](const Address& a) { return a.family() == AF_INET; });
  Address chosen = v4 != all.end() ? *v4 : all.front();
  chosen.setPort(port.value());

  // Built by appending: g++ 12 at -O3 wrongly sees overlapping copies in `":" + std::string`.
  std::string shown;
  if (hp.value().host.empty()) {
    shown += ':';
    shown += std::to_string(port.value());
  } else {
    shown = chosen.text();
  }
  auto fail = [&](const char* step) {
    return base::Error("listen tcp " + shown + ": " + step + ": " + base::errnoText(errno));
  };

  if (chosen.unspecified()) {
    chosen = Address::any(dualStackWorks() ? AF_INET6 : AF_INET);
    chosen.setPort(port.value());
  }

  base::UniqueFd fd(socket(chosen.family(), SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, IPPROTO_TCP));
  if (fd.get() < 0) return fail("socket");
  int one = 1, zero = 0;
  if (setsockopt(fd.get(), SOL_SOCKET, SO_REUSEADDR, &one, sizeof one) != 0) return fail("setsockopt");
  if (chosen.family() == AF_INET6 && setsockopt(fd.get(), IPPROTO_IPV6, IPV6_V6ONLY, &zero, sizeof zero) != 0) {
    return fail("setsockopt");
  }
  if (bind(fd.get(), chosen.raw(), chosen.len) != 0) return fail("bind");
  if (listen(fd.get(), listenBacklog()) != 0) return fail("listen");
  return fd;
}

std::string localAddressText(int fd) {
  sockaddr_storage ss{};
  socklen_t len = sizeof ss;
  if (getsockname(fd, reinterpret_cast<sockaddr*>(&ss), &len) != 0) return "";
  return Address::fromSystem(reinterpret_cast<const sockaddr*>(&ss), len).text();
}

std::string peerText(const sockaddr* peer, socklen_t len) { return Address::fromSystem(peer, len).text(); }

}  // namespace http::internal

#pragma once
// Listen addresses: "host:port" split and resolved, the listening socket opened on the address
// chosen, and socket addresses written as "host:port".

#include <sys/socket.h>

#include <string>
#include <string_view>

#include "base/error.h"
#include "base/unique_fd.h"

namespace http::internal {

struct HostPort {
  std::string host;
  std::string port;
};
// Splits "host:port" / "[v6]:port"; the error is the reason ("missing port in address", ...).
base::Result<HostPort> splitHostPort(std::string_view address);

// Port text -> number: digits (optionally signed) or a TCP service name; error text is the
// listen error's reason part, e.g. "address 65536: invalid port".
base::Result<int> resolvePort(std::string_view port);

// A non-blocking listening socket on `listenAddr` ("" means ":http"); the error is the full
// listen error ("listen tcp ...").
base::Result<base::UniqueFd> listenOn(std::string_view listenAddr);

// The listening socket's own address, as the system reports it; "" when it cannot say.
std::string localAddressText(int fd);

// host:port of an address the system returned, an IPv6 host in brackets with its zone after '%'.
std::string peerText(const sockaddr* peer, socklen_t len);

}  // namespace http::internal

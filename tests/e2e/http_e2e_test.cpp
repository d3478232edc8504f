// What clients see on a connection to the real binary: the server's own replies, framing and
// keep-alive, routing and /debug/vars.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <regex>
#include <thread>

#include "harness.h"

namespace {

using e2e::Process;
using std::chrono::milliseconds;

// One client connection that stays open across requests.
class Client {
 public:
  // `receiveBuffer` or `sendBuffer` > 0 shrinks that socket buffer before connecting.
  explicit Client(int port, int receiveBuffer = 0, int sendBuffer = 0) {
    // SOCK_CLOEXEC keeps this descriptor out of any process the harness execs while the connection
    // is open.
    fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    // Buffer sizes are set before connect because TCP settles its window scaling during the
    // handshake, so a later change could not shrink the window the server sees.
    if (receiveBuffer > 0) setsockopt(fd_, SOL_SOCKET, SO_RCVBUF, &receiveBuffer, sizeof receiveBuffer);
    if (sendBuffer > 0) setsockopt(fd_, SOL_SOCKET, SO_SNDBUF, &sendBuffer, sizeof sendBuffer);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<uint16_t>(port));
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // A failed connect is only recorded, not fatal: the object still exists with an unconnected
    // descriptor, and its later sends and reads then fail.
    EXPECT_EQ(connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  }
  ~Client() { close(fd_); }
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  // Loops because one send may take only part of the data. MSG_NOSIGNAL turns a write to a
  // connection the server has closed into an error return instead of a SIGPIPE that would kill the
  // test. Returns false on the first error or zero-byte send.
  bool send(std::string_view data) {
    while (!data.empty()) {
      ssize_t n = ::send(fd_, data.data(), data.size(), MSG_NOSIGNAL);
      if (n <= 0) return false;
      data.remove_prefix(static_cast<size_t>(n));
    }
    return true;
  }

  // The next complete response on the connection.
  std::optional<e2e::HttpResponse> response(bool headRequest = false) {
    // The buffer is parsed before anything is read, so a response that arrived together with an
    // earlier one (pipelining) is returned without waiting.
    for (;;) {
      size_t used = 0;
      if (auto r = e2e::parseResponse(in_, headRequest, &used)) {
        // Only the bytes of this response are dropped, so the next call starts at the following
        // response and unparsed() shows what is left.
        in_.erase(0, used);
        return r;
      }
      // Each read waits up to ten seconds. A timeout or end of input before a whole response gives
      // nullopt, and the partial bytes stay in the buffer.
      if (!readSome(milliseconds(10000))) return std::nullopt;
    }
  }

  // Half-close: the server reads end of input but can still write its reply, which is how a
  // request cut off inside its header is delivered.
  void shutdownSending() { shutdown(fd_, SHUT_WR); }

  // Reads until the server ends the connection; false when `timeout` passes first.
  bool readToEnd(milliseconds timeout = milliseconds(5000)) {
    // readSome returns false both on timeout and at end of input; only eof_ tells them apart.
    // Every byte read stays in the buffer for unparsed().
    while (readSome(timeout)) {
    }
    return eof_;
  }
  // Whether the server ends the connection within `timeout`, sending nothing more.
  bool closedByServer(milliseconds timeout = milliseconds(5000)) { return readToEnd(timeout) && in_.empty(); }

  const std::string& unparsed() const { return in_; }

 private:
  // A poll timeout or poll error returns false without setting eof_. recv returning 0 (orderly
  // close) or an error such as a reset both set eof_, so a reset also counts as the server ending
  // the connection.
  bool readSome(milliseconds timeout) {
    pollfd p{fd_, POLLIN, 0};
    if (poll(&p, 1, static_cast<int>(timeout.count())) <= 0) return false;
    char buf[65536];
    ssize_t n = recv(fd_, buf, sizeof buf, 0);
    if (n <= 0) {
      eof_ = true;
      return false;
    }
    in_.append(buf, static_cast<size_t>(n));
    return true;
  }

  int fd_ = -1;
  std::string in_;
  bool eof_ = false;
};

// Prints 20000 nodes, so that an exposition is far longer than any socket buffer.
constexpr const char* kManyNodes = R"(PATH=/usr/bin:/bin
awk 'BEGIN { printf "["; for (i = 0; i < 20000; i++) { if (i) printf ",";
  printf "{\"name\":\"node-%05d.example.org\",\"ohai_time\":1700000000.25,\"chef_environment\":\"prod\",", i;
  printf "\"platform\":\"ubuntu\",\"platform_version\":\"22.04\",\"ip\":\"10.0.%d.%d\"}", i / 256, i % 256 }
  print "]" }')";

// One exporter process and one temp directory serve every test in the suite, so the tests share
// the server and the knife output it has loaded.
class HttpE2E : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    // Heap objects behind static pointers because they must outlive each test. TearDownTestSuite
    // deletes the process before the directory, so the exporter is killed before its knife script
    // is removed.
    dir_ = new e2e::TempDir;  // NOLINT: lives for the suite
    // The exporter's PATH holds only this directory (set below), which is why the script sets its
    // own PATH before it calls awk.
    dir_->knife(kManyNodes);
    port_ = e2e::freePort();
    e2e::StartOptions opts;
    opts.argv0 = "dravo<&exporter";
    opts.args = {"-listen-addr", "127.0.0.1:" + std::to_string(port_), "extra<&>arg"};
    opts.env["PATH"] = dir_->path();
    // Process has a move constructor but no move assignment, so the started process is moved into
    // a new heap object.
    proc_ = new Process(Process::start(e2e::binaryPath(), opts));  // NOLINT
    // If the port never opens, the suite setup fails, and so do the tests that rely on it.
    ASSERT_TRUE(e2e::waitForPort(port_));
  }
  static void TearDownTestSuite() {
    delete proc_;
    delete dir_;
  }
  // Uses a five-second timeout, half the default.
  static std::string raw(std::string_view request) { return e2e::rawExchange(port_, request, std::chrono::seconds(5)); }
  // What the exporter wrote to standard error lately; nothing is ever logged per request.
  static std::string recentLog() { return proc_->stderrUntil("\n", milliseconds(300)); }

  static inline e2e::TempDir* dir_ = nullptr;
  static inline Process* proc_ = nullptr;
  static inline int port_ = 0;
};

// The tail of every connection-level reply, from the end of the status line through the blank
// line. The reply has no Content-Length or Date, so its body ends only when the server closes.
const std::string kPlain = "\r\nContent-Type: text/plain; charset=utf-8\r\nConnection: close\r\n\r\n";

// Each complete bad request is followed by a good pipelined one. The received bytes must equal the
// error reply exactly, which shows the server closed without answering the second request.
TEST_F(HttpE2E, ConnectionLevelRepliesAreExactAndEndTheConnection) {
  struct Case {
    std::string request;
    std::string reply;
  } cases[] = {
      {"GET /metrics HTTP/1.1\r\n\r\n",
       "HTTP/1.1 400 Bad Request: missing required Host header" + kPlain + "400 Bad Request: missing required Host header"},
      {"GET / HTTP/1.1\r\nHost: a\r\nHost: b\r\n\r\n",
       "HTTP/1.1 400 Bad Request: too many Host headers" + kPlain + "400 Bad Request: too many Host headers"},
      {"GET / HTTP/1.1\r\nHost: a b\r\n\r\n",
       "HTTP/1.1 400 Bad Request: malformed Host header" + kPlain + "400 Bad Request: malformed Host header"},
      {"GET / HTTP/1.0\r\nHost: a/b\r\n\r\n",
       "HTTP/1.1 400 Bad Request: malformed Host header" + kPlain + "400 Bad Request: malformed Host header"},
      {"GET / HTTP/1.1\r\nHost: a\r\nX\x01: v\r\n\r\n",
       "HTTP/1.1 400 Bad Request: invalid header name" + kPlain + "400 Bad Request: invalid header name"},
      {"GET / HTTP/1.1\r\nHost: a\r\nX: \x7f\r\n\r\n",
       "HTTP/1.1 400 Bad Request: invalid header value" + kPlain + "400 Bad Request: invalid header value"},
      {"GET / HTTP/2.1\r\nHost: a\r\n\r\n",
       "HTTP/1.1 400 Bad Request: unsupported protocol version" + kPlain + "400 Bad Request: unsupported protocol version"},
      {"POST /metrics HTTP/1.1\r\nHost: a\r\nTransfer-Encoding: gzip\r\n\r\n",
       "HTTP/1.1 501 Not Implemented" + kPlain + "Unsupported transfer encoding"},
      {"GARBAGE\r\n\r\n", "HTTP/1.1 400 Bad Request" + kPlain + "400 Bad Request"},
      {"GET /%zz HTTP/1.0\r\n\r\n", "HTTP/1.1 400 Bad Request" + kPlain + "400 Bad Request"},
      {"GET /metrics HTTP/1.1\r\nHost: a\r\nContent-Length: 1\r\nContent-Length: 2\r\n\r\n",
       "HTTP/1.1 400 Bad Request" + kPlain + "400 Bad Request"},
      {"GET /metrics HTTP/1.1\r\nHost: a\r\n", "HTTP/1.1 400 Bad Request" + kPlain + "400 Bad Request"},
      {"GET /metrics HTTP/1.10\r\nHost: a\r\nExpect: foo\r\n\r\n", "HTTP/1.1 400 Bad Request" + kPlain + "400 Bad Request"},
      {"GET /metrics HTTP/10.1\r\nHost: a\r\n\r\n", "HTTP/1.1 400 Bad Request" + kPlain + "400 Bad Request"},
      {"PRI * HTTP/02.0\r\n\r\nSM\r\n\r\n", "HTTP/1.1 400 Bad Request" + kPlain + "400 Bad Request"},
      {"GET /metrics HTTP/2.0\r\nHost: a\r\nX : y\r\n\r\n",
       "HTTP/1.1 400 Bad Request: unsupported protocol version" + kPlain + "400 Bad Request: unsupported protocol version"},
      {"GET /metrics HTTP/1.1\r\nHost : a\r\n\r\n",
       "HTTP/1.1 400 Bad Request: missing required Host header" + kPlain + "400 Bad Request: missing required Host header"},
      {"GET /metrics HTTP/1.1\r\nHost: a\r\nX\t: y\r\n\r\n",
       "HTTP/1.1 400 Bad Request: invalid header name" + kPlain + "400 Bad Request: invalid header name"},
      {"POST /metrics HTTP/1.1\r\nHost: a\r\nTransfer-Encoding: chunked\r\nTransfer-Encoding: x\r\n\r\n0\r\n\r\n",
       "HTTP/1.1 400 Bad Request" + kPlain + "400 Bad Request"},
  };
  for (const auto& c : cases) {
    Client client(port_);
    // A request without its final blank line cannot take a follower, so it is half-closed instead.
    // The server then sees the header end early.
    if (c.request.ends_with("\r\n\r\n")) {
      client.send(c.request + "GET /metrics HTTP/1.1\r\nHost: a\r\n\r\n");
    } else {
      client.send(c.request);  // the input ends inside the header
      client.shutdownSending();
    }
    EXPECT_TRUE(client.readToEnd()) << c.request;
    EXPECT_EQ(client.unparsed(), c.reply) << "and nothing for the request after it: " << c.request;
  }
  // Waits 300 ms for a log line; an empty result means none of these malformed requests was
  // logged.
  EXPECT_EQ(recentLog(), "");
}

// In the table, nullopt for location or contentType means that header must be absent. hasLength
// false (the HEAD case) means Content-Length must be absent; otherwise it must equal the body
// size, so the POST redirect needs "0".
TEST_F(HttpE2E, NotFoundRedirectsAndQueries) {
  struct Case {
    std::string method, target;
    int status;
    std::optional<std::string> location, contentType;
    bool hasLength;
    std::string body;
  } cases[] = {
      {"GET", "/metrics/", 404, std::nullopt, "text/plain; charset=utf-8", true, "404 page not found\n"},
      {"GET", "/METRICS", 404, std::nullopt, "text/plain; charset=utf-8", true, "404 page not found\n"},
      {"GET", "/debug/vars/", 404, std::nullopt, "text/plain; charset=utf-8", true, "404 page not found\n"},
      {"GET", "//metrics", 301, "/metrics", "text/html; charset=utf-8", true,
       "<a href=\"/metrics\">Moved Permanently</a>.\n\n"},
      {"HEAD", "//metrics", 301, "/metrics", "text/html; charset=utf-8", false, ""},
      {"POST", "//metrics", 301, "/metrics", std::nullopt, true, ""},
      {"GET", "/a/../metrics?x=1", 301, "/metrics?x=1", "text/html; charset=utf-8", true,
       "<a href=\"/metrics?x=1\">Moved Permanently</a>.\n\n"},
      {"GET", "/./debug//vars/.", 301, "/debug/vars", "text/html; charset=utf-8", true,
       "<a href=\"/debug/vars\">Moved Permanently</a>.\n\n"},
  };
  for (const auto& c : cases) {
    Client client(port_);
    client.send(c.method + " " + c.target + " HTTP/1.1\r\nHost: a\r\n\r\n");
    auto r = client.response(c.method == "HEAD");
    ASSERT_TRUE(r) << c.method << " " << c.target;
    EXPECT_EQ(r->status, c.status) << c.method << " " << c.target;
    EXPECT_EQ(r->header("Location"), c.location) << c.method << " " << c.target;
    EXPECT_EQ(r->header("Content-Type"), c.contentType) << c.method << " " << c.target;
    // Example: the 404 body "404 page not found\n" is 19 bytes, which matches the fixed check
    // below.
    EXPECT_EQ(r->header("Content-Length"),
              c.hasLength ? std::optional(std::to_string(c.body.size())) : std::nullopt)
        << c.method << " " << c.target;
    EXPECT_EQ(r->body, c.body) << c.method << " " << c.target;
    if (c.status == 404) {
      EXPECT_EQ(r->header("X-Content-Type-Options"), "nosniff");
      EXPECT_EQ(r->header("Content-Length"), "19");
    }
    EXPECT_TRUE(r->header("Date")) << "every reply carries a Date";
    // A second request on the same connection after every reply, redirects included, checks
    // keep-alive.
    client.send("GET /nope HTTP/1.1\r\nHost: a\r\n\r\n");
    EXPECT_TRUE(client.response()) << "the connection stays open after " << c.target;
  }
  // A query string does not change routing: /metrics?query=1 is served like /metrics.
  auto query = e2e::get(port_, "/metrics?query=1");
  ASSERT_TRUE(query);
  EXPECT_EQ(query->status, 200);
  EXPECT_NE(query->body.find("# TYPE dravo_exporter_last_update gauge"), std::string::npos);
}

TEST_F(HttpE2E, ServerAnswersOptionsStarItselfAndRefusesOtherStars) {
  Client options(port_);
  // The three body bytes must be consumed as the body. Otherwise they would be parsed as the start
  // of the next request and the 404 below would not come.
  options.send("OPTIONS * HTTP/1.1\r\nHost: a\r\nContent-Length: 3\r\n\r\nabc");
  auto ok = options.response();
  ASSERT_TRUE(ok);
  EXPECT_EQ(ok->statusLine, "HTTP/1.1 200 OK");
  EXPECT_EQ(ok->header("Content-Length"), "0");
  EXPECT_EQ(ok->body, "");
  EXPECT_FALSE(ok->header("Connection"));
  options.send("GET /nope HTTP/1.1\r\nHost: a\r\n\r\n");
  auto next = options.response();
  ASSERT_TRUE(next) << "the connection stayed open";
  EXPECT_EQ(next->status, 404);

  for (const char* method : {"GET", "HEAD", "POST"}) {
    Client star(port_);
    star.send(std::string(method) + " * HTTP/1.1\r\nHost: a\r\n\r\nGET /nope HTTP/1.1\r\nHost: a\r\n\r\n");
    // With headRequest true the parser takes no body, so any body bytes would stay buffered and
    // make closedByServer false. That check therefore also requires the 400 to carry none.
    auto r = star.response(true);
    ASSERT_TRUE(r) << method;
    EXPECT_EQ(r->statusLine, "HTTP/1.1 400 Bad Request") << method;
    EXPECT_EQ(r->header("Connection"), "close") << method;
    EXPECT_TRUE(star.closedByServer()) << method << ": closed after the 400, the next request unanswered";
  }
  Client old(port_);  // HTTP/1.0 asking to stay open: no Connection field, closed all the same
  old.send("GET * HTTP/1.0\r\nConnection: keep-alive\r\n\r\nGET /nope HTTP/1.0\r\n\r\n");
  auto r = old.response();
  ASSERT_TRUE(r);
  // The status line echoes the client's HTTP/1.0.
  EXPECT_EQ(r->statusLine, "HTTP/1.0 400 Bad Request");
  EXPECT_FALSE(r->header("Connection"));
  EXPECT_TRUE(old.closedByServer());
}

TEST_F(HttpE2E, Http2PrefaceGets400AndClose) {
  Client client(port_);
  client.send("PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n");
  auto r = client.response();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->statusLine, "HTTP/1.1 400 Bad Request");
  EXPECT_EQ(r->header("Connection"), "close");
  // The preface is refused with an empty body, unlike the connection-level replies above that
  // carry text.
  EXPECT_EQ(r->header("Content-Length"), "0");
  EXPECT_TRUE(client.closedByServer());
}

TEST_F(HttpE2E, HostIsNeededFromHttp11On) {
  std::string old = raw("GET /metrics HTTP/1.0\r\n\r\n");
  EXPECT_TRUE(old.starts_with("HTTP/1.0 200 OK\r\n")) << old.substr(0, 200);
  // CONNECT with a path target and no Host gets a routed 404, not the missing-Host 400.
  std::string connect = raw("CONNECT /nope HTTP/1.1\r\nConnection: close\r\n\r\n");
  EXPECT_TRUE(connect.starts_with("HTTP/1.1 404 Not Found\r\n")) << connect;
}

TEST_F(HttpE2E, ReplyArrivesWholeWhenTheServerClosesOnUnreadInput) {
  // The trailer is far longer than the server reads: it answers and closes with most of it unread.
  // A client that sends its whole request before it reads must still get the reply; its small
  // send buffer keeps most of the request back until the server reads it.
  Client client(port_, 0, 4096);
  // Half a megabyte of trailer padding after the last chunk. With a 4096-byte send buffer, send
  // returns only as the server drains it, and returns false if the server resets the connection.
  bool sent = client.send("POST /debug/vars HTTP/1.1\r\nHost: a\r\nTransfer-Encoding: chunked\r\n\r\n0\r\nX-Pad: " +
                          std::string(500000, 'p') + "\r\n\r\n");
  EXPECT_TRUE(sent) << "the connection was reset under the request";
  auto r = client.response();
  ASSERT_TRUE(r) << "the reply was lost";
  EXPECT_EQ(r->status, 200);
  EXPECT_EQ(r->header("Connection"), "close");
  // "}\n}\n" closes the JSON document, so the whole body arrived before the close.
  EXPECT_TRUE(r->body.ends_with("}\n}\n")) << r->body;
  EXPECT_TRUE(client.closedByServer());
}

TEST_F(HttpE2E, RequestLineThatCannotBeReadIsAnsweredBeforeTheHeaderEnds) {
  // Each start stops before the header ends and the connection is never half-closed. Closing with
  // the 400 therefore shows the server rejected the request line or target without waiting for the
  // rest.
  for (const char* start : {"POST 127.0.0.1:80 HTTP/1.0\r\n", "GET /\r\n", "GET /metrics HTTP/1.10\r\nHost: a\r\n",
                            "G@T /metrics HTTP/1.1\r\n", "GET /%zz HTTP/1.1\r\nHost: a\r\nAccept: x"}) {
    Client client(port_);
    client.send(start);  // and nothing more, the connection left open
    EXPECT_TRUE(client.readToEnd(milliseconds(3000))) << start;
    EXPECT_EQ(client.unparsed(), "HTTP/1.1 400 Bad Request" + kPlain + "400 Bad Request") << start;
  }
  Client readable(port_);
  readable.send("GET /metrics HTTP/1.1\r\nHost: a\r\n");
  // No close within 300 ms and no bytes read: a valid request line is left waiting.
  EXPECT_FALSE(readable.readToEnd(milliseconds(300))) << "a good request line waits for its header";
  EXPECT_EQ(readable.unparsed(), "");
}

TEST_F(HttpE2E, IdleConnectionStaysOpen) {
  Client client(port_);
  client.send("GET /nope HTTP/1.1\r\nHost: a\r\n\r\n");
  ASSERT_TRUE(client.response());
  // Two seconds idle must not make the server drop the connection.
  std::this_thread::sleep_for(std::chrono::seconds(2));
  client.send("GET /debug/vars HTTP/1.1\r\nHost: a\r\n\r\n");
  auto r = client.response();
  ASSERT_TRUE(r) << "answered after two idle seconds";
  EXPECT_EQ(r->status, 200);
}

TEST_F(HttpE2E, DebugVarsIsJsonWithCmdlineFirstForEveryMethod) {
  for (const char* method : {"GET", "POST", "DELETE"}) {
    Client client(port_);
    // The same two-byte body goes with each method; /debug/vars answers every method with the same
    // JSON.
    client.send(std::string(method) + " /debug/vars?x=1 HTTP/1.1\r\nHost: a\r\nContent-Length: 2\r\n\r\n{}");
    auto r = client.response();
    ASSERT_TRUE(r) << method;
    EXPECT_EQ(r->status, 200) << method;
    EXPECT_EQ(r->header("Content-Type"), "application/json; charset=utf-8") << method;
    // cmdline starts with argv0, escaped, and not with the binary path.
    EXPECT_TRUE(r->body.starts_with("{\n\"cmdline\": [\"dravo\\u003c\\u0026exporter\",\"-listen-addr\",")) << r->body;
    EXPECT_NE(r->body.find(",\"extra\\u003c\\u0026\\u003earg\"],\n\"memstats\": {"), std::string::npos) << r->body;
    EXPECT_TRUE(r->body.ends_with("}\n}\n")) << r->body;
  }
}

// Waits until a scrape carries the per-node family, which makes it megabytes long.
bool waitForNodes(int port) {
  // Up to 200 tries 50 ms apart, about ten seconds plus request time. node-19999 is the last of
  // the 20000 nodes the knife prints, so finding it means the whole list is in the exposition.
  for (int i = 0; i < 200; ++i) {
    auto r = e2e::get(port, "/metrics");
    if (r && r->body.find("node-19999.example.org") != std::string::npos) return true;
    std::this_thread::sleep_for(milliseconds(50));
  }
  return false;
}

TEST_F(HttpE2E, ScraperClosingMidReplyIsNotAnError) {
  ASSERT_TRUE(waitForNodes(port_));
  recentLog();
  for (int i = 0; i < 3; ++i) {
    // A 1024-byte receive buffer stalls the server's write partway through the megabyte reply. The
    // client is destroyed at the end of each iteration, closing the socket while the reply is
    // still going out.
    Client quitter(port_, 1024);
    quitter.send("GET /metrics HTTP/1.1\r\nHost: a\r\n\r\n");
    std::this_thread::sleep_for(milliseconds(50));  // the reply has begun
  }
  // A later full scrape must still succeed, with the process alive and nothing logged about the
  // dropped replies.
  auto r = e2e::get(port_, "/metrics");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 200);
  EXPECT_NE(r->body.find("node-19999.example.org"), std::string::npos);
  EXPECT_TRUE(proc_->alive());
  EXPECT_EQ(recentLog(), "");
}

}  // namespace

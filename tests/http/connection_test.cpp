// One connection, served over a socket pair: reply framing, keep-alive, dropping request bodies,
// the header limit and handler failures, byte for byte.

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <charconv>
#include <regex>
#include <stdexcept>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include "http/connection.h"

namespace {

// Paths of the test handler: "/n/<count>" writes that many "x" in one write, "/pieces" writes
// 3000 bytes 30 at a time, "/fields" sets header fields that need sorting and cleaning,
// "/length" sets its own Content-Length, "/close" its own "Connection: close", "/404" only a
// status, "/throw/<count>" writes and then throws, and "/refused/<count>" sets a field, writes
// and then meets a system error, as when no thread can be started.
void testHandler(const http::Request& req, http::ReplyWriter& reply) {
  std::string_view path = req.path;
  // from_chars stops at the first non-digit and leaves n at 0 when there are no digits, so "/n/"
  // alone writes nothing.
  auto count = [&](std::string_view prefix) {
    size_t n = 0;
    std::string_view digits = path.substr(prefix.size());
    std::from_chars(digits.data(), digits.data() + digits.size(), n);
    return n;
  };
  if (path.starts_with("/n/")) {
    (void)reply.write(std::string(count("/n/"), 'x'));
  } else if (path.starts_with("/v/")) {  // "/v/<count>": that many parts of 100 "x" in one vectored write
    // part outlives the writev call, because every view in parts points into it.
    std::string part(100, 'x');
    std::vector<std::string_view> parts(count("/v/"), part);
    (void)reply.writev(parts);
  } else if (path == "/pieces") {
    // 100 writes of 30 bytes each, 3000 bytes in all, with the letter cycling from a to z so that
    // both order and loss show.
    for (int i = 0; i < 100; ++i) (void)reply.write(std::string(30, static_cast<char>('a' + i % 26)));
  } else if (path == "/fields") {
    // The expected reply turns this value into "first  line": both ends trimmed and CR and LF each
    // replaced by a space. Both X-B fields stay, in the order added, and the fields are sorted by
    // name.
    reply.headers().emplace_back("X-B", " \tfirst\r\nline\n ");
    reply.headers().emplace_back("A-Z", "1");
    reply.headers().emplace_back("X-B", "second");
    reply.headers().emplace_back("Content-Type", "text/plain");
  } else if (path == "/length") {
    // The expected reply keeps this length among the handler's fields, ahead of Date, and adds no
    // second one.
    reply.setHeader("Content-Length", "3");
    (void)reply.write("abc");
  } else if (path == "/close") {
    // Given the handler's own close, the server adds none of its own and leaves the pipelined
    // second request unanswered.
    reply.setHeader("Connection", "close");
  } else if (path == "/404") {
    reply.writeStatus(404);
  } else if (path.starts_with("/throw/")) {
    (void)reply.write(std::string(count("/throw/"), 'y'));
    // Thrown after writing; the test expects a log line and nothing more on this connection.
    throw std::runtime_error("boom");
  } else if (path.starts_with("/refused/")) {
    reply.setHeader("X-Lost", "1");
    (void)reply.write(std::string(count("/refused/"), 'y'));
    // Expected to become a 500 that carries the error's message, provided the header has not been
    // sent yet.
    throw std::system_error(std::make_error_code(std::errc::resource_unavailable_try_again));
  }
}

// The test's end of a connection served by serveConnection on a thread of its own.
class Served {
 public:
  // serveConnection owns sv[1] through UniqueFd. The peer text is fixed so that log lines can be
  // matched exactly.
  Served() {
    int sv[2];
    EXPECT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv), 0);
    client_ = sv[0];
    server_ = std::thread([fd = sv[1]] { http::serveConnection(base::UniqueFd(fd), "192.0.2.7:5555", testHandler); });
  }
  // The close comes first, so a server still waiting for input sees the end of it and its thread
  // can be joined.
  ~Served() {
    close(client_);
    server_.join();
  }

  // Loops over partial sends. MSG_NOSIGNAL turns a send to a closed peer into an error return
  // instead of SIGPIPE, and an error just ends the loop.
  void send(std::string_view data) {
    while (!data.empty()) {
      ssize_t n = ::send(client_, data.data(), data.size(), MSG_NOSIGNAL);
      if (n <= 0) return;
      data.remove_prefix(static_cast<size_t>(n));
    }
  }
  // A half-close: the server reads end of input, while the client can still read the reply.
  void shutdownSending() { shutdown(client_, SHUT_WR); }

  // How long after `since` the server closed its end, found by sending until a send fails.
  std::chrono::milliseconds closedAfter(std::chrono::steady_clock::time_point since) {
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    // Each 1-byte send succeeds while the server's end is open. The first one that fails marks the
    // close, to within about 5 ms.
    while (::send(client_, "b", 1, MSG_NOSIGNAL) == 1 && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - since);
  }

  // Everything until the server closes (or 10 s pass), with each Date value replaced by "D".
  std::string readToEnd() {
    std::string out;
    char buf[65536];
    for (;;) {
      pollfd p{client_, POLLIN, 0};
      // Each wait is bounded at 10 s, and a timeout, an error or end of input each end the read.
      if (poll(&p, 1, 10000) <= 0) break;
      ssize_t n = recv(client_, buf, sizeof buf, 0);
      if (n <= 0) break;
      out.append(buf, static_cast<size_t>(n));
    }
    // The Date value changes from run to run, so it becomes "D" and replies can be compared as
    // fixed strings.
    return std::regex_replace(out, std::regex("\r\nDate: [A-Z][a-z]{2}, \\d{2} [A-Z][a-z]{2} \\d{4} "
                                              "\\d{2}:\\d{2}:\\d{2} GMT\r\n"),
                              "\r\nDate: D\r\n");
  }

 private:
  int client_ = -1;
  std::thread server_;
};

// One fresh connection per call. The destructor closes it after the reply has been read.
std::string exchange(std::string_view request) {
  Served s;
  s.send(request);
  return s.readToEnd();
}

// Ends a request with a close, so the server closes after replying and readToEnd returns at once
// instead of waiting out its timeout.
const std::string kClose = "Connection: close\r\n\r\n";

// A body of up to 2048 bytes gets a Content-Length, while 2049 bytes go chunked, as the chunk size
// "801" (hex for 2049) shows. HEAD sends a length only for a short, non-empty body.
TEST(Connection, ReplyFraming) {
  const std::string x2049(2049, 'x');
  struct Case {
    const char* name;
    std::string request, reply;
  } cases[] = {
      {"short body: its length", "GET /n/5 HTTP/1.1\r\nHost: a\r\n" + kClose,
       "HTTP/1.1 200 OK\r\nDate: D\r\nContent-Length: 5\r\nConnection: close\r\n\r\nxxxxx"},
      {"a full buffer still has a length", "GET /n/2048 HTTP/1.1\r\nHost: a\r\n" + kClose,
       "HTTP/1.1 200 OK\r\nDate: D\r\nContent-Length: 2048\r\nConnection: close\r\n\r\n" + std::string(2048, 'x')},
      {"an overflowing buffer goes chunked", "GET /n/2049 HTTP/1.1\r\nHost: a\r\n" + kClose,
       "HTTP/1.1 200 OK\r\nDate: D\r\nConnection: close\r\nTransfer-Encoding: chunked\r\n\r\n801\r\n" + x2049 +
           "\r\n0\r\n\r\n"},
      {"nothing written: 200, empty", "GET /n/0 HTTP/1.1\r\nHost: a\r\n" + kClose,
       "HTTP/1.1 200 OK\r\nDate: D\r\nContent-Length: 0\r\nConnection: close\r\n\r\n"},
      {"status only", "GET /404 HTTP/1.1\r\nHost: a\r\n" + kClose,
       "HTTP/1.1 404 Not Found\r\nDate: D\r\nContent-Length: 0\r\nConnection: close\r\n\r\n"},
      {"HEAD with a short body: its length, no body", "HEAD /n/5 HTTP/1.1\r\nHost: a\r\n" + kClose,
       "HTTP/1.1 200 OK\r\nDate: D\r\nContent-Length: 5\r\nConnection: close\r\n\r\n"},
      {"HEAD with nothing written: no length", "HEAD /n/0 HTTP/1.1\r\nHost: a\r\n" + kClose,
       "HTTP/1.1 200 OK\r\nDate: D\r\nConnection: close\r\n\r\n"},
      {"HEAD with a long body: neither length nor chunks", "HEAD /n/3000 HTTP/1.1\r\nHost: a\r\n" + kClose,
       "HTTP/1.1 200 OK\r\nDate: D\r\nConnection: close\r\n\r\n"},
      {"handler fields sorted and cleaned", "GET /fields HTTP/1.1\r\nHost: a\r\n" + kClose,
       "HTTP/1.1 200 OK\r\nA-Z: 1\r\nContent-Type: text/plain\r\nX-B: first  line\r\nX-B: second\r\nDate: D\r\n"
       "Content-Length: 0\r\nConnection: close\r\n\r\n"},
      {"the handler's own length", "GET /length HTTP/1.1\r\nHost: a\r\n" + kClose,
       "HTTP/1.1 200 OK\r\nContent-Length: 3\r\nDate: D\r\nConnection: close\r\n\r\nabc"},
      {"the handler's own close is not repeated", "GET /close HTTP/1.1\r\nHost: a\r\n\r\nGET /n/1 HTTP/1.1\r\nHost: a\r\n\r\n",
       "HTTP/1.1 200 OK\r\nConnection: close\r\nDate: D\r\nContent-Length: 0\r\n\r\n"},
      {"HTTP/1.0 without a known length ends by closing", "GET /n/3000 HTTP/1.0\r\nConnection: keep-alive\r\n\r\n",
       "HTTP/1.0 200 OK\r\nDate: D\r\n\r\n" + std::string(3000, 'x')},
      {"HTTP/1.0 closes without keep-alive", "GET /n/1 HTTP/1.0\r\n\r\nGET /n/1 HTTP/1.0\r\n\r\n",
       "HTTP/1.0 200 OK\r\nDate: D\r\nContent-Length: 1\r\n\r\nx"},
      {"HTTP/1.0 kept alive: a known length, then the next request",
       "GET /n/1 HTTP/1.0\r\nConnection: keep-alive\r\n\r\nHEAD /n/0 HTTP/1.0\r\nConnection: Keep-Alive\r\n\r\n"
       "GET /n/2 HTTP/1.0\r\n\r\n",
       "HTTP/1.0 200 OK\r\nDate: D\r\nContent-Length: 1\r\nConnection: keep-alive\r\n\r\nx"
       "HTTP/1.0 200 OK\r\nDate: D\r\nConnection: keep-alive\r\n\r\n"
       "HTTP/1.0 200 OK\r\nDate: D\r\nContent-Length: 2\r\n\r\nxx"},
      {"a minor version above 1 is answered as 1.1", "GET /n/1 HTTP/1.5\r\nHost: a\r\n" + kClose,
       "HTTP/1.1 200 OK\r\nDate: D\r\nContent-Length: 1\r\nConnection: close\r\n\r\nx"},
      {"pipelined: in order, kept alive",
       "GET /n/1 HTTP/1.1\r\nHost: a\r\n\r\nGET /n/2 HTTP/1.1\r\nHost: a\r\n\r\nGET /n/3 HTTP/1.1\r\nHost: a\r\n" + kClose,
       "HTTP/1.1 200 OK\r\nDate: D\r\nContent-Length: 1\r\n\r\nx"
       "HTTP/1.1 200 OK\r\nDate: D\r\nContent-Length: 2\r\n\r\nxx"
       "HTTP/1.1 200 OK\r\nDate: D\r\nContent-Length: 3\r\nConnection: close\r\n\r\nxxx"},
      {"blank lines before a request line are passed over", "\r\n\n\r\nGET /n/1 HTTP/1.1\r\nHost: a\r\n" + kClose,
       "HTTP/1.1 200 OK\r\nDate: D\r\nContent-Length: 1\r\nConnection: close\r\n\r\nx"},
  };
  // Each case uses a connection of its own, so no case's keep-alive state carries into the next.
  for (const auto& c : cases) EXPECT_EQ(exchange(c.request), c.reply) << c.name;
}

// De-chunks a body made of chunks; "" when the framing is broken.
std::string dechunk(std::string_view body) {
  std::string out;
  for (;;) {
    auto e = body.find("\r\n");
    if (e == std::string_view::npos) return "";
    size_t size = 0;
    // Parses the hex size. A size line with no digits leaves size at 0, which only succeeds when
    // the rest is exactly "\r\n".
    std::from_chars(body.data(), body.data() + e, size, 16);
    body.remove_prefix(e + 2);
    // The zero chunk must be followed by just "\r\n": a trailer counts as broken framing here.
    if (size == 0) return body == "\r\n" ? out : "";
    // The data has to be followed by CRLF, so a size that does not match its data fails.
    if (body.size() < size + 2 || body.substr(size, 2) != "\r\n") return "";
    out.append(body.substr(0, size));
    body.remove_prefix(size + 2);
  }
}

TEST(Connection, SmallWritesAreCollectedIntoChunks) {
  std::string got = exchange("GET /pieces HTTP/1.1\r\nHost: a\r\n" + kClose);
  auto split = got.find("\r\n\r\n");
  ASSERT_NE(split, std::string::npos);
  EXPECT_EQ(got.substr(0, split + 4), "HTTP/1.1 200 OK\r\nDate: D\r\nConnection: close\r\nTransfer-Encoding: chunked\r\n\r\n");
  std::string expected;
  for (int i = 0; i < 100; ++i) expected += std::string(30, static_cast<char>('a' + i % 26));
  std::string body = got.substr(split + 4);
  EXPECT_EQ(dechunk(body), expected);
  // The body holds no newlines of its own, so each data chunk adds two and the final zero chunk
  // two more. Fewer than 10 means at most three data chunks for the 100 writes.
  EXPECT_LT(std::count(body.begin(), body.end(), '\n'), 10) << "one chunk per buffer, not per write";
}

// A vectored write goes out as one write of the parts joined would: framed alike, and the bytes
// the same once de-chunked, however many parts it has.
TEST(Connection, AVectoredWriteIsOneWriteOfItsParts) {
  // 20 parts make 2000 bytes, which fits the buffer; 21 parts make 2100 and go chunked, as 40
  // parts do.
  for (int parts : {1, 3, 20, 21, 40}) {
    std::string vectored = exchange("GET /v/" + std::to_string(parts) + " HTTP/1.1\r\nHost: a\r\n" + kClose);
    std::string joined = exchange("GET /n/" + std::to_string(parts * 100) + " HTTP/1.1\r\nHost: a\r\n" + kClose);
    auto head = [](const std::string& r) { return r.substr(0, r.find("\r\n\r\n")); };
    auto body = [](const std::string& r) { return r.substr(r.find("\r\n\r\n") + 4); };
    EXPECT_EQ(head(vectored), head(joined)) << parts;
    // Chunked bodies are compared after de-chunking, since the chunk boundaries of the two replies
    // can differ.
    if (parts * 100 <= 2048) {
      EXPECT_EQ(body(vectored), body(joined)) << parts;
    } else {
      EXPECT_EQ(dechunk(body(vectored)), std::string(parts * 100, 'x')) << parts;
    }
  }
}

// Splits total bytes into chunks of at most piece bytes, each with an extension, and ends with a
// trailer. For example, chunked(262144, 60000) gives four chunks of 60000 and one of 22144.
std::string chunked(size_t total, size_t piece) {
  std::string out;
  for (size_t left = total; left > 0;) {
    size_t n = std::min(piece, left);
    char hex[20];
    auto [end, ec] = std::to_chars(hex, hex + sizeof hex, n, 16);
    out.append(hex, end);
    out += ";ext=1\r\n" + std::string(n, 'b') + "\r\n";
    left -= n;
  }
  return out + "0\r\nTrailer: t\r\n\r\n";
}

TEST(Connection, UnreadBodiesAreDroppedUpToTheLimit) {
  const std::string next = "GET /n/1 HTTP/1.1\r\nHost: a\r\n" + kClose;
  const std::string nextReply = "HTTP/1.1 200 OK\r\nDate: D\r\nContent-Length: 1\r\nConnection: close\r\n\r\nx";
  // Answered, with close; the pipelined next request gets no reply.
  const std::string tooLong = "HTTP/1.1 200 OK\r\nDate: D\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";
  // No Connection field, so the connection stays open and the next reply follows.
  const std::string kept = "HTTP/1.1 200 OK\r\nDate: D\r\nContent-Length: 0\r\n\r\n";
  struct Case {
    const char* name;
    std::string request, reply;
  } cases[] = {
      {"a small body", "POST /n/0 HTTP/1.1\r\nHost: a\r\nContent-Length: 5\r\n\r\nhello" + next, kept + nextReply},
      {"the longest dropped by length",
       "POST /n/0 HTTP/1.1\r\nHost: a\r\nContent-Length: 262143\r\n\r\n" + std::string(262143, 'b') + next,
       kept + nextReply},
      {"too long by length", "POST /n/0 HTTP/1.1\r\nHost: a\r\nContent-Length: 262144\r\n\r\n" + next, tooLong},
      {"the longest chunked body dropped",
       "POST /n/0 HTTP/1.1\r\nHost: a\r\nTransfer-Encoding: chunked\r\n\r\n" + chunked(262144, 60000) + next,
       kept + nextReply},
      {"a chunked body one byte too long",
       "POST /n/0 HTTP/1.1\r\nHost: a\r\nTransfer-Encoding: chunked\r\n\r\n" + chunked(262145, 60000) + next, tooLong},
      {"a broken chunked body", "POST /n/0 HTTP/1.1\r\nHost: a\r\nTransfer-Encoding: chunked\r\n\r\nzz\r\n" + next,
       tooLong},
      {"too long on HTTP/1.0 still says close", "POST /n/0 HTTP/1.0\r\nContent-Length: 300000\r\n\r\n",
       "HTTP/1.0 200 OK\r\nDate: D\r\nContent-Length: 0\r\nConnection: close\r\n\r\n"},
      {"100-continue that nobody reads closes",
       "POST /n/0 HTTP/1.1\r\nHost: a\r\nExpect: 100-Continue\r\nContent-Length: 5\r\n\r\n", tooLong},
      {"100-continue without a body stays open",
       "GET /n/0 HTTP/1.1\r\nHost: a\r\nExpect: 100-continue\r\n\r\n" + next, kept + nextReply},
      {"OPTIONS * drops a short chunked body",
       "OPTIONS * HTTP/1.1\r\nHost: a\r\nTransfer-Encoding: chunked\r\n\r\n" + chunked(4096, 1000) + next,
       "HTTP/1.1 200 OK\r\nContent-Length: 0\r\nDate: D\r\n\r\n" + nextReply},
      {"OPTIONS * reads its body, so a waiting client is told to go on",
       "OPTIONS * HTTP/1.1\r\nHost: a\r\nExpect: 100-continue\r\nContent-Length: 3\r\n\r\nabc" + next,
       "HTTP/1.1 100 Continue\r\n\r\nHTTP/1.1 200 OK\r\nContent-Length: 0\r\nDate: D\r\n\r\n" + nextReply},
      {"OPTIONS * with a longer body", "OPTIONS * HTTP/1.1\r\nHost: a\r\nContent-Length: 4097\r\n\r\n" + next,
       "HTTP/1.1 200 OK\r\nConnection: close\r\nContent-Length: 0\r\nDate: D\r\n\r\n"},
      {"a length beside chunked: chunked wins and the connection closes",
       "POST /n/0 HTTP/1.1\r\nHost: a\r\nContent-Length: 42\r\nTransfer-Encoding: chunked\r\n\r\n0\r\n\r\n" + next,
       tooLong},
      {"another Expect: 417 through the reply writer",
       "POST /n/5 HTTP/1.1\r\nHost: a\r\nExpect: x, y\r\nContent-Length: 2\r\n\r\nab" + next,
       "HTTP/1.1 417 Expectation Failed\r\nConnection: close\r\nDate: D\r\nContent-Length: 0\r\n\r\n"},
      {"another Expect without a body: 417 all the same",
       "GET /n/5 HTTP/1.1\r\nHost: a\r\nExpect: something\r\n\r\n" + next,
       "HTTP/1.1 417 Expectation Failed\r\nConnection: close\r\nDate: D\r\nContent-Length: 0\r\n\r\n"},
  };
  // A body of 262143 bytes by length is dropped, while 262144 is refused. For chunked bodies the
  // data bytes count: 262144 passes, 262145 does not.
  for (const auto& c : cases) EXPECT_EQ(exchange(c.request), c.reply) << c.name;
}

// Refusing input the client may still be sending: the reply, the end of the server's sending
// side, and only after a pause the close, so that the reply is not lost to a reset.
TEST(Connection, RefusalsOfInputStillComingPauseBetweenShutdownAndClose) {
  struct Case {
    const char* name;
    std::string request, reply;
  } cases[] = {
      {"too long a body", "POST /n/0 HTTP/1.1\r\nHost: a\r\nContent-Length: 300000\r\n\r\n",
       "HTTP/1.1 200 OK\r\nDate: D\r\nContent-Length: 0\r\nConnection: close\r\n\r\n"},
      {"too long a header", "GET / HTTP/1.1\r\nHost: a\r\nX-Big: " + std::string(1100000, 'a') + "\r\n\r\n",
       "HTTP/1.1 431 Request Header Fields Too Large\r\nContent-Type: text/plain; charset=utf-8\r\n"
       "Connection: close\r\n\r\n431 Request Header Fields Too Large"},
      {"a request line that cannot be read", "GET /\r\n",
       "HTTP/1.1 400 Bad Request\r\nContent-Type: text/plain; charset=utf-8\r\nConnection: close\r\n\r\n"
       "400 Bad Request"},
  };
  for (const auto& c : cases) {
    Served s;
    // Timed from before the send, so the 500 ms floor covers the whole exchange.
    auto sent = std::chrono::steady_clock::now();
    s.send(c.request);
    EXPECT_EQ(s.readToEnd(), c.reply) << c.name;
    auto closed = s.closedAfter(sent);
    // The close must come at least 500 ms after the send, yet well inside the 10 s that
    // closedAfter waits.
    EXPECT_GE(closed, std::chrono::milliseconds(500)) << c.name;
    EXPECT_LT(closed, std::chrono::milliseconds(5000)) << c.name << ": closed at all";
  }
}

TEST(Connection, HeaderLimitIsExact) {
  // The request is exactly total bytes long: start is 50 bytes, so request(1052672) adds 1052618
  // "p" and then the closing four bytes.
  auto request = [](size_t total) {
    std::string start = "GET /n/1 HTTP/1.1\r\nHost: a\r\nConnection: close\r\nX: ";
    return start + std::string(total - start.size() - 4, 'p') + "\r\n\r\n";
  };
  EXPECT_EQ(exchange(request(1052672)),
            "HTTP/1.1 200 OK\r\nDate: D\r\nContent-Length: 1\r\nConnection: close\r\n\r\nx");
  EXPECT_EQ(exchange(request(1052673)),
            "HTTP/1.1 431 Request Header Fields Too Large\r\nContent-Type: text/plain; charset=utf-8\r\n"
            "Connection: close\r\n\r\n431 Request Header Fields Too Large");
  // 1052672 newlines and no request line still get a 431.
  EXPECT_EQ(exchange(std::string(1052672, '\n')).substr(0, 13), "HTTP/1.1 431 ")
      << "blank lines before the request line count";
}

TEST(Connection, EndsOfInput) {
  struct Case {
    const char* name;
    std::string sent, reply;
  } cases[] = {
      {"before any request", "", ""},
      {"after blank lines only", "\r\n\r\n", ""},
      {"inside a header", "GET / HTTP/1.1\r\nHost: a\r\n",
       "HTTP/1.1 400 Bad Request\r\nContent-Type: text/plain; charset=utf-8\r\nConnection: close\r\n\r\n"
       "400 Bad Request"},
      {"after a complete request", "GET /n/1 HTTP/1.1\r\nHost: a\r\n\r\n",
       "HTTP/1.1 200 OK\r\nDate: D\r\nContent-Length: 1\r\n\r\nx"},
  };
  for (const auto& c : cases) {
    Served s;
    s.send(c.sent);
    // The server sees end of input. Before any request, or after blank lines only, it closes
    // without a word, while inside a header it answers 400.
    s.shutdownSending();
    EXPECT_EQ(s.readToEnd(), c.reply) << c.name;
  }
}

// Standard error of this process, redirected into a pipe while the object lives.
class StderrCapture {
 public:
  StderrCapture() {
    EXPECT_EQ(pipe2(fds_, O_CLOEXEC), 0);
    // A non-blocking read end lets read() return once the pipe is empty instead of waiting for
    // more.
    fcntl(fds_[0], F_SETFL, O_NONBLOCK);
    saved_ = dup(2);
    dup2(fds_[1], 2);
  }
  ~StderrCapture() {
    // fd 2 is put back before the pipe closes, so later output of the process reaches the real
    // stderr again.
    dup2(saved_, 2);
    close(saved_);
    close(fds_[0]);
    close(fds_[1]);
  }
  std::string read() {
    std::string out;
    char buf[4096];
    // Stops at end of file, or at the -1 a non-blocking pipe gives once it is empty.
    for (ssize_t n; (n = ::read(fds_[0], buf, sizeof buf)) > 0;) out.append(buf, static_cast<size_t>(n));
    return out;
  }

 private:
  int fds_[2] = {-1, -1};
  int saved_ = -1;
};

TEST(Connection, HandlerFailureIsLoggedAndEndsOnlyThatConnection) {
  struct Case {
    const char* target;
    std::string reply;  // what had left the reply buffer
  } cases[] = {
      {"/throw/10", ""},
      {"/throw/3000", "HTTP/1.1 200 OK\r\nDate: D\r\nTransfer-Encoding: chunked\r\n\r\nbb8\r\n" + std::string(3000, 'y') + "\r\n"},
  };
  for (const auto& c : cases) {
    StderrCapture err;
    // The second pipelined request checks that the failure ends the connection: its reply never
    // appears. With 10 bytes everything was still buffered, so nothing went out, while 3000 bytes
    // sent the header and one chunk of "bb8" (3000) with no final chunk.
    std::string got = exchange(std::string("GET ") + c.target + " HTTP/1.1\r\nHost: a\r\n\r\nGET /n/1 HTTP/1.1\r\nHost: a\r\n\r\n");
    EXPECT_EQ(got, c.reply) << c.target;
    std::string log = err.read();
    // The "." after the first line demands that more follows the panic line.
    EXPECT_TRUE(std::regex_search(log, std::regex(R"(^\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2} http: panic serving 192\.0\.2\.7:5555: boom\n.)")))
        << log;
    EXPECT_TRUE(log.ends_with("\n"));
  }
}

// The 500 drops the X-Lost field the handler set, and its Content-Length of 60 is the length of
// its body text, trailing newline included.
TEST(Connection, SystemRefusalInAHandlerIsAnsweredNotLogged) {
  struct Case {
    const char* target;
    std::string reply;
  } cases[] = {
      {"/refused/10",
       "HTTP/1.1 500 Internal Server Error\r\nContent-Type: text/plain; charset=utf-8\r\n"
       "X-Content-Type-Options: nosniff\r\nDate: D\r\nContent-Length: 60\r\nConnection: close\r\n\r\n"
       "500 Internal Server Error: resource temporarily unavailable\n"},
      // Once the header is out the status cannot change: the reply just stops.
      {"/refused/3000", "HTTP/1.1 200 OK\r\nX-Lost: 1\r\nDate: D\r\nTransfer-Encoding: chunked\r\n\r\nbb8\r\n" +
                            std::string(3000, 'y') + "\r\n"},
  };
  for (const auto& c : cases) {
    StderrCapture err;
    EXPECT_EQ(exchange(std::string("GET ") + c.target + " HTTP/1.1\r\nHost: a\r\n\r\nGET /n/1 HTTP/1.1\r\nHost: a\r\n\r\n"),
              c.reply)
        << c.target;
    // A system error in a handler writes nothing to stderr.
    EXPECT_EQ(err.read(), "") << c.target;
  }
}

}  // namespace

#include "http/connection.h"

#include <execinfo.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <ctime>
#include <exception>
#include <thread>

#include "http/request_parser.h"
#include "log/log.h"

namespace http {
namespace {

constexpr size_t kHeaderLimit = 1048576 + 4096;
constexpr size_t kReplyBuffer = 2048;
constexpr uint64_t kMaxDiscard = 262144;
constexpr size_t kOptionsDiscard = 4096;
constexpr auto kLingerPause = std::chrono::milliseconds(500);
constexpr size_t kMaxTrace = 65536;

const char* reason(int code) {
  switch (code) {
    case 100: return "Continue";
    case 200: return "OK";
    case 204: return "No Content";
    case 301: return "Moved Permanently";
    case 304: return "Not Modified";
    case 400: return "Bad Request";
    case 404: return "Not Found";
    case 405: return "Method Not Allowed";
    case 417: return "Expectation Failed";
    case 431: return "Request Header Fields Too Large";
    case 500: return "Internal Server Error";
    case 501: return "Not Implemented";
    case 503: return "Service Unavailable";
    default: return "";
  }
}

std::string httpDate() {
  time_t now = time(nullptr);
  tm t{};
  gmtime_r(&now, &t);
  static constexpr const char* kDays[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
  static constexpr const char* kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                            "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  char buf[64];
  snprintf(buf, sizeof buf, "%s, %02d %s %04d %02d:%02d:%02d GMT", kDays[t.tm_wday], t.tm_mday,
           kMonths[t.tm_mon], t.tm_year + 1900, t.tm_hour, t.tm_min, t.tm_sec);
  return buf;
}

bool containsTokenCI(std::string_view value, std::string_view token) {
  auto lower = [](std::string_view s) {
    std::string out(s);
    for (char& c : out) {
      if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    return out;
  };
  return lower(value).find(lower(token)) != std::string::npos;
}

// The socket and what has been read from it but not yet consumed.
class Conn {
 public:
  explicit Conn(int fd) : fd_(fd) {}
  ~Conn() { ::close(fd_); }
  Conn(const Conn&) = delete;
  Conn& operator=(const Conn&) = delete;

  int fd() const { return fd_; }
  std::string& in() { return in_; }

  // Appends what the next read gets; false at end of input or on a failed read.
  bool readMore() {
    char buf[16384];
    for (;;) {
      ssize_t n = recv(fd_, buf, sizeof buf, 0);
      if (n > 0) {
        in_.append(buf, static_cast<size_t>(n));
        return true;
      }
      if (n < 0 && errno == EINTR) continue;
      return false;
    }
  }

  bool send(std::string_view data) {
    if (writeFailed_) return false;
    while (!data.empty()) {
      ssize_t n = ::send(fd_, data.data(), data.size(), MSG_NOSIGNAL);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) {
        writeFailed_ = true;
        return false;
      }
      data.remove_prefix(static_cast<size_t>(n));
    }
    return true;
  }
  bool writeFailed() const { return writeFailed_; }

  // Shuts down the sending side and gives the client time to read the reply before closing.
  void lingerClose() {
    shutdown(fd_, SHUT_WR);
    std::this_thread::sleep_for(kLingerPause);
  }

  // Reads and drops `n` bytes of body; false when the input ended first.
  bool discard(uint64_t n) {
    while (n > 0) {
      if (in_.empty() && !readMore()) return false;
      size_t take = static_cast<size_t>(std::min<uint64_t>(n, in_.size()));
      in_.erase(0, take);
      n -= take;
    }
    return true;
  }

  // Reads one line ending in LF (without it); false when the input ended first.
  bool readLine(std::string& line, size_t limit) {
    for (;;) {
      auto e = in_.find('\n');
      if (e != std::string::npos) {
        line = in_.substr(0, e);
        if (!line.empty() && line.back() == '\r') line.pop_back();
        in_.erase(0, e + 1);
        return true;
      }
      if (in_.size() > limit || !readMore()) return false;
    }
  }

 private:
  int fd_;
  std::string in_;
  bool writeFailed_ = false;
};

enum class Discard { Done, TooLong, Failed };

// Drops a chunked body of at most `limit` bytes.
Discard discardChunked(Conn& conn, uint64_t limit) {
  uint64_t total = 0;
  std::string line;
  for (;;) {
    if (!conn.readLine(line, 4096)) return Discard::Failed;
    uint64_t size = 0;
    auto semi = line.find(';');
    std::string_view digits = std::string_view(line).substr(0, semi);
    auto [p, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), size, 16);
    if (digits.empty() || ec != std::errc()) return Discard::Failed;
    if (size == 0) break;
    total += size;
    if (total > limit) return Discard::TooLong;
    if (!conn.discard(size + 2)) return Discard::Failed;
  }
  do {  // trailer fields, up to the blank line
    if (!conn.readLine(line, 4096)) return Discard::Failed;
  } while (!line.empty());
  return Discard::Done;
}

void connectionLevelReply(Conn& conn, std::string_view statusLine, std::string_view body) {
  std::string out(statusLine);
  out += "\r\nContent-Type: text/plain; charset=utf-8\r\nConnection: close\r\n\r\n";
  out += body;
  conn.send(out);
}

class ConnReply final : public ReplyWriter {
 public:
  ConnReply(Conn& conn, const ParsedHead& head) : conn_(conn), head_(head) {
    const Request& r = head.request;
    isHead_ = r.method == "HEAD";
    hasBody_ = head.chunked || (head.contentLength && *head.contentLength > 0);
    expectContinue_ = containsTokenCI(head.expect, "100-continue");
  }

  Headers& headers() override { return headers_; }

  void writeStatus(int code) override {
    if (status_ == 0) status_ = code;
  }

  base::Error write(std::string_view bytes) override {
    if (conn_.writeFailed()) return base::Error("write: connection closed");
    if (status_ == 0) status_ = 200;
    written_ += bytes.size();
    if (headerSent_) return sendBody(bytes);
    buf_.append(bytes);
    if (buf_.size() > kReplyBuffer) {
      sendHeader(false);
      std::string pending;
      pending.swap(buf_);
      return sendBody(pending);
    }
    return {};
  }

  // Ends the reply: sends the header if it has not gone yet, what is buffered, and the end of a
  // chunked body.
  void finish() {
    if (status_ == 0) status_ = 200;
    if (!headerSent_) {
      sendHeader(true);
      if (!isHead_) conn_.send(buf_);
      buf_.clear();
    } else if (chunked_) {
      conn_.send("0\r\n\r\n");
    }
  }

  bool closeAfter() const { return closeAfter_ || conn_.writeFailed(); }
  bool lingerAfter() const { return lingerAfter_; }

 private:
  base::Error sendBody(std::string_view bytes) {
    if (isHead_ || bytes.empty()) return {};
    bool ok;
    if (chunked_) {
      char size[32];
      auto [p, ec] = std::to_chars(size, size + sizeof size, bytes.size(), 16);
      std::string frame(size, p);
      frame += "\r\n";
      frame += bytes;
      frame += "\r\n";
      ok = conn_.send(frame);
    } else {
      ok = conn_.send(bytes);
    }
    return ok ? base::Error() : base::Error("write: connection closed");
  }

  std::optional<std::string_view> handlerHeader(std::string_view name) const {
    for (const auto& [n, v] : headers_) {
      if (n == name) return std::string_view(v);
    }
    return std::nullopt;
  }

  // Drops what the handler left of the request body, so the connection can carry the next one.
  void discardBody() {
    if (!hasBody_) return;
    if (expectContinue_) {  // the client waits for "100 Continue", which no handler asked for
      closeAfter_ = true;
      return;
    }
    if (head_.contentLength) {
      if (*head_.contentLength >= kMaxDiscard) {
        closeAfter_ = lingerAfter_ = true;
      } else if (!conn_.discard(*head_.contentLength)) {
        closeAfter_ = true;
      }
    } else if (head_.chunked) {
      switch (discardChunked(conn_, kMaxDiscard)) {
        case Discard::Done: break;
        case Discard::TooLong: closeAfter_ = lingerAfter_ = true; break;
        case Discard::Failed: closeAfter_ = true; break;
      }
    }
  }

  void sendHeader(bool final) {
    headerSent_ = true;
    discardBody();
    const Request& r = head_.request;
    bool v11 = r.atLeast11();
    auto handlerLength = handlerHeader("Content-Length");
    bool handlerFraming = handlerLength || handlerHeader("Transfer-Encoding");
    bool addLength = final && !handlerFraming && !(isHead_ && written_ == 0);
    bool knownLength = addLength || handlerLength.has_value();
    auto handlerConnection = handlerHeader("Connection");

    if (head_.connectionClose) closeAfter_ = true;
    if (!v11 && !(head_.connectionKeepAlive && (isHead_ || knownLength))) closeAfter_ = true;
    if (handlerConnection && containsTokenCI(*handlerConnection, "close")) closeAfter_ = true;
    if (!knownLength && !isHead_) {
      if (v11) {
        chunked_ = true;
      } else {
        closeAfter_ = true;  // the body ends with the connection
      }
    }

    std::string out = v11 ? "HTTP/1.1 " : "HTTP/1.0 ";
    out += std::to_string(status_);
    out += ' ';
    out += reason(status_);
    out += "\r\n";
    std::vector<const std::pair<std::string, std::string>*> sorted;
    for (const auto& f : headers_) sorted.push_back(&f);
    std::stable_sort(sorted.begin(), sorted.end(), [](auto* a, auto* b) { return a->first < b->first; });
    for (const auto* f : sorted) {
      std::string value = f->second;
      for (char& c : value) {
        if (c == '\r' || c == '\n') c = ' ';
      }
      auto b = value.find_first_not_of(" \t");
      auto e = value.find_last_not_of(" \t");
      value = b == std::string::npos ? "" : value.substr(b, e - b + 1);
      out += f->first + ": " + value + "\r\n";
    }
    out += "Date: " + httpDate() + "\r\n";
    if (addLength) out += "Content-Length: " + std::to_string(buf_.size()) + "\r\n";
    if (closeAfter_ && v11 && !(handlerConnection && *handlerConnection == "close")) {
      out += "Connection: close\r\n";
    }
    if (!v11 && head_.connectionKeepAlive && !closeAfter_ && !handlerConnection) {
      out += "Connection: keep-alive\r\n";
    }
    if (chunked_) out += "Transfer-Encoding: chunked\r\n";
    out += "\r\n";
    if (final && !isHead_) {
      out += buf_;
      buf_.clear();
    }
    conn_.send(out);
  }

  Conn& conn_;
  const ParsedHead& head_;
  Headers headers_;
  int status_ = 0;
  std::string buf_;
  size_t written_ = 0;
  bool headerSent_ = false;
  bool chunked_ = false;
  bool isHead_ = false;
  bool hasBody_ = false;
  bool expectContinue_ = false;
  bool closeAfter_ = false;
  bool lingerAfter_ = false;
};

std::string stackTrace() {
  void* frames[64];
  int n = backtrace(frames, 64);
  std::string out;
  char** symbols = backtrace_symbols(frames, n);
  for (int i = 0; i < n && symbols; ++i) {
    out += symbols[i];
    out += '\n';
  }
  free(symbols);  // NOLINT: backtrace_symbols hands out one malloc'd block
  if (out.size() > kMaxTrace) out.resize(kMaxTrace);
  return out;
}

// Reads one request head; nullopt when the connection ended before a request began.
enum class HeadRead { Ok, Closed, TooLarge, Truncated };

HeadRead readHead(Conn& conn, std::string& head) {
  std::string& in = conn.in();
  size_t scanned = 0;
  for (;;) {
    // Empty lines ahead of a request line are passed over.
    while (in.starts_with("\r\n") || in.starts_with("\n")) in.erase(0, in[0] == '\r' ? 2 : 1);
    auto e = in.find("\n\r\n", scanned > 2 ? scanned - 2 : 0);
    auto e2 = in.find("\n\n", scanned > 1 ? scanned - 1 : 0);
    size_t end = std::string::npos, skip = 0;
    if (e != std::string::npos && (e2 == std::string::npos || e < e2)) {
      end = e + 1;
      skip = 2;
    } else if (e2 != std::string::npos) {
      end = e2 + 1;
      skip = 1;
    }
    if (end != std::string::npos && end + skip <= kHeaderLimit) {
      head = in.substr(0, end);
      in.erase(0, end + skip);
      return HeadRead::Ok;
    }
    if (in.size() >= kHeaderLimit) return HeadRead::TooLarge;
    scanned = in.size();
    bool empty = in.empty();
    if (!conn.readMore()) return empty ? HeadRead::Closed : HeadRead::Truncated;
  }
}

}  // namespace

void serveConnection(int fd, std::string remoteAddr, const Handler& handler) {
  Conn conn(fd);
  for (;;) {
    std::string headText;
    switch (readHead(conn, headText)) {
      case HeadRead::Closed: return;
      case HeadRead::Truncated:
        connectionLevelReply(conn, "HTTP/1.1 400 Bad Request", "400 Bad Request");
        return;
      case HeadRead::TooLarge:
        connectionLevelReply(conn, "HTTP/1.1 431 Request Header Fields Too Large",
                             "431 Request Header Fields Too Large");
        conn.lingerClose();
        return;
      case HeadRead::Ok: break;
    }
    auto parsed = parseRequestHead(headText);
    if (auto* err = std::get_if<HeadError>(&parsed)) {
      switch (err->kind) {
        case HeadError::BadRequest:
          connectionLevelReply(conn, "HTTP/1.1 400 Bad Request", "400 Bad Request");
          break;
        case HeadError::BadRequestWithMessage:
          connectionLevelReply(conn, "HTTP/1.1 400 Bad Request: " + err->message,
                               "400 Bad Request: " + err->message);
          break;
        case HeadError::UnsupportedTransferEncoding:
          connectionLevelReply(conn, "HTTP/1.1 501 Not Implemented", "Unsupported transfer encoding");
          break;
      }
      return;
    }
    ParsedHead& head = std::get<ParsedHead>(parsed);
    head.request.remoteAddr = remoteAddr;
    const Request& req = head.request;
    bool preface = req.method == "PRI" && req.versionMajor == 2;

    if (!head.expect.empty() && !containsTokenCI(head.expect, "100-continue")) {
      conn.send(std::string(req.atLeast11() ? "HTTP/1.1" : "HTTP/1.0") +
                " 417 Expectation Failed\r\nConnection: close\r\nDate: " + httpDate() +
                "\r\nContent-Length: 0\r\n\r\n");
      return;
    }

    if (req.target == "*" && req.method == "OPTIONS") {
      bool tooLong = head.chunked || (head.contentLength && *head.contentLength > kOptionsDiscard);
      if (!tooLong && head.contentLength && !conn.discard(*head.contentLength)) tooLong = true;
      std::string out = std::string(req.atLeast11() ? "HTTP/1.1" : "HTTP/1.0") +
                        " 200 OK\r\nContent-Length: 0\r\nDate: " + httpDate() + "\r\n";
      if (tooLong) out += "Connection: close\r\n";
      out += "\r\n";
      conn.send(out);
      if (tooLong) {
        conn.lingerClose();
        return;
      }
      if (head.connectionClose || !req.atLeast11()) return;
      continue;
    }

    ConnReply reply(conn, head);
    try {
      handler(req, reply);
    } catch (const std::exception& e) {
      logging::write("http: panic serving " + remoteAddr + ": " + e.what() + "\n" + stackTrace());
      return;
    } catch (...) {
      logging::write("http: panic serving " + remoteAddr + ": unknown failure\n" + stackTrace());
      return;
    }
    reply.finish();
    if (reply.lingerAfter()) {
      conn.lingerClose();
      return;
    }
    if (reply.closeAfter() || preface) return;
  }
}

}  // namespace http

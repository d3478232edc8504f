#include "http/connection.h"

#include <execinfo.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/uio.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <cstdlib>
#include <ctime>
#include <exception>
#include <initializer_list>
#include <optional>
#include <span>
#include <string>
#include <system_error>
#include <vector>

#include "base/errno_text.h"
#include "base/unique_fd.h"
#include "http/request_parser.h"
#include "log/log.h"

namespace http {
namespace {

constexpr size_t kHeaderLimit = 1048576 + 4096;
constexpr size_t kReadChunk = 16384;
constexpr size_t kReplyBuffer = 2048;
constexpr uint64_t kMaxDrop = 262144;
constexpr uint64_t kOptionsDrop = 4096;
constexpr size_t kChunkLineLimit = 4096;
constexpr auto kLingerPause = std::chrono::milliseconds(500);
constexpr size_t kMaxTrace = 65536;

const char* reasonPhrase(int code) {
  switch (code) {
    case 200: return "OK";
    case 301: return "Moved Permanently";
    case 400: return "Bad Request";
    case 404: return "Not Found";
    case 417: return "Expectation Failed";
    case 500: return "Internal Server Error";
    case 503: return "Service Unavailable";
    default: return "";
  }
}

void appendDigits(std::string& out, int value, int width) {
  char digits[16];
  auto [end, ec] = std::to_chars(digits, digits + sizeof digits, value);
  for (auto n = end - digits; n < width; ++n) out += '0';
  out.append(digits, end);
}

// "Sun, 06 Nov 1994 08:49:37 GMT" (IMF-fixdate).
void appendHttpDate(std::string& out) {
  static constexpr const char* kDays[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
  static constexpr const char* kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                            "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  time_t now = time(nullptr);
  tm t{};
  gmtime_r(&now, &t);
  out += kDays[t.tm_wday];
  out += ", ";
  appendDigits(out, t.tm_mday, 2);
  out += ' ';
  out += kMonths[t.tm_mon];
  out += ' ';
  appendDigits(out, t.tm_year + 1900, 4);
  out += ' ';
  appendDigits(out, t.tm_hour, 2);
  out += ':';
  appendDigits(out, t.tm_min, 2);
  out += ':';
  appendDigits(out, t.tm_sec, 2);
  out += " GMT";
}

// The accepted socket: what has been read from it but not used yet, and its sending side, which
// stays failed after the first failed send.
class Socket {
 public:
  explicit Socket(base::UniqueFd fd) : fd_(std::move(fd)) {}

  enum class Fill { kData, kEnd, kFailed };
  // Reads once, at most `most` bytes, onto the end of pending().
  Fill fill(size_t most = kReadChunk) {
    if (pos_ > 0) {
      in_.erase(0, pos_);
      pos_ = 0;
    }
    char buf[kReadChunk];
    for (;;) {
      ssize_t n = recv(fd_.get(), buf, std::min(most, sizeof buf), 0);
      if (n > 0) {
        in_.append(buf, static_cast<size_t>(n));
        return Fill::kData;
      }
      if (n == 0) return Fill::kEnd;
      if (errno != EINTR) return Fill::kFailed;
    }
  }

  std::string_view pending() const { return std::string_view(in_).substr(pos_); }
  void consume(size_t n) {
    pos_ += n;
    if (pos_ == in_.size()) {
      in_.clear();
      pos_ = 0;
    }
  }

  // Reads and drops `n` bytes; false when the input ends or fails first.
  bool skip(uint64_t n) {
    while (n > 0) {
      if (pending().empty() && fill() != Fill::kData) return false;
      size_t take = static_cast<size_t>(std::min<uint64_t>(n, pending().size()));
      consume(take);
      n -= take;
    }
    return true;
  }

  // One line ending in LF, without its line end; nullopt when it is longer than `limit` or the
  // input ends or fails first.
  std::optional<std::string> readLine(size_t limit) {
    size_t scanned = 0;
    for (;;) {
      std::string_view in = pending();
      auto nl = in.find('\n', scanned);
      if (nl != std::string_view::npos) {
        std::string line(in.substr(0, nl));
        if (!line.empty() && line.back() == '\r') line.pop_back();
        if (line.size() > limit) return std::nullopt;
        consume(nl + 1);
        return line;
      }
      if (in.size() > limit + 1) return std::nullopt;
      scanned = in.size();
      if (fill() != Fill::kData) return std::nullopt;
    }
  }

  // Sends all of `parts` in order, as one message where the kernel allows. Never raises SIGPIPE.
  bool send(std::initializer_list<std::string_view> parts) { return send(std::span(parts.begin(), parts.size())); }
  bool send(std::span<const std::string_view> parts) {
    if (failed_) return false;
    std::array<iovec, kMaxParts> iov{};
    while (!parts.empty()) {
      size_t count = 0, used = 0;
      for (; used < parts.size() && count < iov.size(); ++used) {
        if (!parts[used].empty()) iov[count++] = {const_cast<char*>(parts[used].data()), parts[used].size()};
      }
      parts = parts.subspan(used);
      if (!sendAll(iov.data(), count)) return false;
    }
    return true;
  }
  bool failed() const { return failed_; }

  static constexpr size_t kMaxParts = 16;

  // Whether the client sent bytes that the server has not used: closing on them, or on more that
  // follow, makes the kernel reset the connection, and a reset can destroy a reply in flight.
  bool unreadInput() const {
    int queued = 0;
    return !pending().empty() || (ioctl(fd_.get(), FIONREAD, &queued) == 0 && queued > 0);
  }

  // Shuts down the sending side, so that the client sees the end of the reply at once, then drops
  // what it still sends for up to 500 ms, or until it closes, before the descriptor is closed.
  void shutdownAndPause() {
    shutdown(fd_.get(), SHUT_WR);
    auto deadline = std::chrono::steady_clock::now() + kLingerPause;
    char scrap[kReadChunk];
    for (;;) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) return;
      pollfd p{fd_.get(), POLLIN, 0};
      int ready = poll(&p, 1, static_cast<int>(left.count()));
      if (ready < 0 && errno == EINTR) continue;
      if (ready <= 0) return;
      ssize_t n = recv(fd_.get(), scrap, sizeof scrap, 0);
      if (n == 0 || (n < 0 && errno != EINTR)) return;
    }
  }

 private:
  bool sendAll(iovec* iov, size_t count) {
    size_t first = 0;
    while (first < count) {
      msghdr msg{};
      msg.msg_iov = &iov[first];
      msg.msg_iovlen = count - first;
      ssize_t n = sendmsg(fd_.get(), &msg, MSG_NOSIGNAL);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) {
        failed_ = true;
        return false;
      }
      auto left = static_cast<size_t>(n);
      while (first < count && left >= iov[first].iov_len) left -= iov[first++].iov_len;
      if (left > 0) {
        iov[first].iov_base = static_cast<char*>(iov[first].iov_base) + left;
        iov[first].iov_len -= left;
      }
    }
    return true;
  }

  base::UniqueFd fd_;
  std::string in_;
  size_t pos_ = 0;
  bool failed_ = false;
};

enum class Drop { kDone, kTooLong, kFailed };

// Drops a chunked body that holds at most `limit` data bytes.
Drop dropChunked(Socket& socket, uint64_t limit) {
  uint64_t total = 0;
  for (;;) {
    auto line = socket.readLine(kChunkLineLimit);
    if (!line) return Drop::kFailed;
    std::string_view text(*line);
    uint64_t size = 0;
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), size, 16);
    if (ec != std::errc()) return Drop::kFailed;
    std::string_view rest = text.substr(static_cast<size_t>(end - text.data()));
    while (!rest.empty() && (rest.front() == ' ' || rest.front() == '\t')) rest.remove_prefix(1);
    if (!rest.empty() && rest.front() != ';') return Drop::kFailed;
    if (size == 0) break;
    if (size > limit - total) return Drop::kTooLong;
    total += size;
    if (!socket.skip(size)) return Drop::kFailed;
    auto crlf = socket.readLine(0);
    if (!crlf || !crlf->empty()) return Drop::kFailed;
  }
  uint64_t trailer = 0;
  for (;;) {  // trailer fields, up to the empty line
    auto line = socket.readLine(kChunkLineLimit);
    if (!line) return Drop::kFailed;
    if (line->empty()) return Drop::kDone;
    trailer += line->size();
    if (trailer > limit) return Drop::kTooLong;
  }
}

// Reads and drops a request body: one of `maxLength` bytes or fewer by its "Content-Length", or
// a chunked one of at most `maxChunked` bytes; a longer one is left unread.
Drop dropBody(Socket& socket, const ParsedHead& head, uint64_t maxLength, uint64_t maxChunked) {
  if (head.chunked) return dropChunked(socket, maxChunked);
  if (!head.contentLength || *head.contentLength == 0) return Drop::kDone;
  if (*head.contentLength > maxLength) return Drop::kTooLong;
  return socket.skip(*head.contentLength) ? Drop::kDone : Drop::kFailed;
}

// A reply written straight to the connection, which then closes.
void connectionLevelReply(Socket& socket, std::string_view status, std::string_view body) {
  socket.send({"HTTP/1.1 ", status, "\r\nContent-Type: text/plain; charset=utf-8\r\nConnection: close\r\n\r\n",
               body});
}

void appendHex(std::string& out, size_t n) {
  char digits[24];
  auto [end, ec] = std::to_chars(digits, digits + sizeof digits, n, 16);
  out.append(digits, end);
}

// The reply writer of one request: holds up to 2048 body bytes before the header goes out, then
// streams the body, chunked when its length is not known.
class ReplyStream final : public ReplyWriter {
 public:
  ReplyStream(Socket& socket, const ParsedHead& head)
      : socket_(socket),
        head_(head),
        isHead_(head.request.method == "HEAD"),
        v11_(head.request.atLeast11()),
        awaitsContinue_(v11_ && hasToken(head.expect, "100-continue")) {}

  Headers& headers() override { return fields_; }

  void writeStatus(int code) override {
    if (status_ == 0) status_ = code;
  }

  base::Error write(std::string_view bytes) override { return writev(std::span(&bytes, 1)); }

  // As one write of the parts' concatenation would: into the reply buffer while it has room,
  // otherwise straight from the parts to the socket, with the buffer's bytes in front.
  base::Error writev(std::span<const std::string_view> parts) override {
    if (socket_.failed()) return writeError();
    if (status_ == 0) status_ = 200;
    // Room for the header, the chunk's size line, the buffer and its end around the parts.
    constexpr size_t kPartsPerSend = Socket::kMaxParts - 4;
    while (parts.size() > kPartsPerSend) {
      if (auto err = writev(parts.first(kPartsPerSend)); err.failed()) return err;
      parts = parts.subspan(kPartsPerSend);
    }
    size_t size = 0;
    for (auto p : parts) size += p.size();
    written_ += size;
    if (buf_.size() + size <= kReplyBuffer) {
      for (auto p : parts) buf_.append(p);
      return {};
    }
    std::string header;
    if (!headerSent_) header = composeHeader(false);
    sendBody(header, parts, size, false);
    buf_.clear();
    return socket_.failed() ? writeError() : base::Error();
  }

  // After the handler returns: the status 200 if none was written, what the buffer holds, and
  // the end of a chunked body.
  void finish() {
    if (status_ == 0) status_ = 200;
    std::string header;
    if (!headerSent_) header = composeHeader(true);
    sendBody(header, {}, 0, true);
    buf_.clear();
  }

  // The server's own answers read the body themselves; this records how that went.
  void bodyDropped(Drop result) {
    bodyHandled_ = true;
    if (result == Drop::kTooLong) tooLong_ = true;
    if (result != Drop::kDone) close_ = true;
  }

  // Replaces a reply of which nothing has been sent by a 500 with `reason`, after which the
  // connection closes; false when the header has already gone out.
  bool replaceWithFailure(std::string_view reason) {
    if (headerSent_) return false;
    fields_.clear();
    buf_.clear();
    written_ = 0;
    status_ = 0;
    close_ = true;
    setHeader("Content-Type", "text/plain; charset=utf-8");
    setHeader("X-Content-Type-Options", "nosniff");
    writeStatus(500);
    (void)write("500 Internal Server Error: " + std::string(reason) + "\n");
    return true;
  }

  bool closeAfter() const { return close_ || socket_.failed(); }
  bool pauseBeforeClose() const { return tooLong_; }

 private:
  static base::Error writeError() { return base::Error("write: connection closed by peer"); }

  // Sends `header` (may be empty), then the buffered bytes and `more` (`moreSize` bytes in all)
  // as body, and the body's end when `last`.
  void sendBody(std::string_view header, std::span<const std::string_view> more, size_t moreSize, bool last) {
    if (isHead_ || (!chunked_ && buf_.empty() && moreSize == 0)) {
      socket_.send({header});
      return;
    }
    std::array<std::string_view, Socket::kMaxParts> out;
    size_t n = 0;
    out[n++] = header;
    std::string sizeLine;
    size_t size = buf_.size() + moreSize;
    if (chunked_ && size > 0) {
      appendHex(sizeLine, size);
      sizeLine += "\r\n";
    }
    out[n++] = sizeLine;
    out[n++] = buf_;
    for (auto p : more) out[n++] = p;
    if (chunked_) out[n++] = size > 0 ? (last ? "\r\n0\r\n\r\n" : "\r\n") : (last ? "0\r\n\r\n" : "");
    socket_.send(std::span(out.data(), n));
  }

  std::optional<std::string_view> field(std::string_view name) const {
    for (const auto& [n, v] : fields_) {
      if (n == name) return std::string_view(v);
    }
    return std::nullopt;
  }

  // What the handler left of the request body is read and dropped now, so that the connection
  // can carry the next request.
  void dropUnreadBody() {
    if (bodyHandled_ || !head_.hasBody()) return;
    bodyHandled_ = true;
    if (awaitsContinue_) {  // the client waits for "100 Continue", which no one asked for
      close_ = true;
      return;
    }
    bodyDropped(dropBody(socket_, head_, kMaxDrop - 1, kMaxDrop));
  }

  std::string composeHeader(bool final) {
    headerSent_ = true;
    dropUnreadBody();

    auto handlerLength = field("Content-Length");
    auto handlerEncoding = field("Transfer-Encoding");
    auto handlerConnection = field("Connection");
    bool handlerCloses = handlerConnection && hasToken(*handlerConnection, "close");
    bool addLength = final && !handlerLength && !handlerEncoding && !(isHead_ && written_ == 0);
    bool knownLength = addLength || handlerLength;
    chunked_ = v11_ && !isHead_ && !knownLength && !handlerEncoding;

    // A "*" target is refused by the router for every method but OPTIONS, and that refusal ends
    // the connection whatever the version.
    bool starRefused = head_.request.target == "*" && head_.request.method != "OPTIONS";
    if (head_.connectionClose || head_.preface || head_.framingConflict || handlerCloses || starRefused) {
      close_ = true;
    }
    // HTTP/1.0 stays open only when asked to and the end of the reply is known without a close.
    if (!v11_ && !(head_.connectionKeepAlive && (isHead_ || knownLength))) close_ = true;

    std::string out;
    out.reserve(256);
    out += v11_ ? "HTTP/1.1 " : "HTTP/1.0 ";
    appendDigits(out, status_, 3);
    out += ' ';
    out += reasonPhrase(status_);
    out += "\r\n";

    std::vector<const std::pair<std::string, std::string>*> sorted;
    sorted.reserve(fields_.size());
    for (const auto& f : fields_) sorted.push_back(&f);
    std::stable_sort(sorted.begin(), sorted.end(), [](auto* a, auto* b) { return a->first < b->first; });
    for (const auto* f : sorted) {
      std::string_view value = f->second;
      auto b = value.find_first_not_of(" \t\r\n");
      auto e = value.find_last_not_of(" \t\r\n");
      value = b == std::string_view::npos ? std::string_view() : value.substr(b, e - b + 1);
      out += f->first;
      out += ": ";
      for (char c : value) out += (c == '\r' || c == '\n') ? ' ' : c;
      out += "\r\n";
    }

    out += "Date: ";
    appendHttpDate(out);
    out += "\r\n";
    if (addLength) {
      out += "Content-Length: ";
      appendDigits(out, static_cast<int>(buf_.size()), 1);
      out += "\r\n";
    }
    if (close_ && !handlerCloses && (v11_ || tooLong_)) {
      out += "Connection: close\r\n";
    } else if (!v11_ && head_.connectionKeepAlive && !close_ && !handlerConnection) {
      out += "Connection: keep-alive\r\n";
    }
    if (chunked_) out += "Transfer-Encoding: chunked\r\n";
    out += "\r\n";
    return out;
  }

  Socket& socket_;
  const ParsedHead& head_;
  const bool isHead_;
  const bool v11_;
  const bool awaitsContinue_;
  Headers fields_;
  int status_ = 0;
  std::string buf_;
  size_t written_ = 0;
  bool headerSent_ = false;
  bool chunked_ = false;
  bool bodyHandled_ = false;
  bool close_ = false;
  bool tooLong_ = false;
};

// "OPTIONS *": answered by the server itself, which reads the body and so lets a client that
// waits for it go on.
void answerOptions(Socket& socket, const ParsedHead& head, ReplyStream& reply) {
  reply.setHeader("Content-Length", "0");
  if (head.hasBody() && head.request.atLeast11() && hasToken(head.expect, "100-continue")) {
    socket.send({"HTTP/1.1 100 Continue\r\n\r\n"});
  }
  Drop dropped = dropBody(socket, head, kOptionsDrop, kOptionsDrop);
  if (dropped == Drop::kTooLong) reply.setHeader("Connection", "close");
  reply.bodyDropped(dropped);
}

std::string stackTrace() {
  std::array<void*, 64> frames{};
  int n = backtrace(frames.data(), static_cast<int>(frames.size()));
  std::string out;
  char** symbols = backtrace_symbols(frames.data(), n);
  for (int i = 0; symbols && i < n && out.size() < kMaxTrace; ++i) {
    out += symbols[i];
    out += '\n';
  }
  free(symbols);  // NOLINT: backtrace_symbols hands out one malloc'd block
  if (out.size() > kMaxTrace) out.resize(kMaxTrace);
  return out;
}

// Runs the handler; false when it failed and the connection ends without finishing the reply.
bool runHandler(const Handler& handler, const Request& req, ReplyStream& reply) {
  std::string description;
  try {
    handler(req, reply);
    return true;
  } catch (const std::system_error& e) {
    // The system refused the handler something, most likely a thread: no fault of the code, so no
    // failure line; the client is told while its reply is still unsent.
    const auto& category = e.code().category();
    bool errnoCode = category == std::system_category() || category == std::generic_category();
    return reply.replaceWithFailure(errnoCode ? base::errnoText(e.code().value()) : e.code().message());
  } catch (const std::exception& e) {
    description = e.what();
  } catch (...) {
    description = "unknown exception";
  }
  logging::write("http: panic serving " + req.remoteAddr + ": " + description + "\n" + stackTrace());
  return false;
}

struct HeadRead {
  enum class Kind { kOk, kClosed, kTooLarge, kTruncated, kBadRequestLine } kind;
  std::string_view head;  // request line and field lines, into the socket's pending bytes
  size_t length = 0;      // bytes to consume, blank lines before and after included
};

// Reads up to the empty line that ends a request head. Every byte of it, the blank lines in
// front of the request line included, counts against the header limit. A request line that
// cannot be read ends the reading as soon as it is complete: no field line can mend it.
HeadRead readHead(Socket& socket) {
  size_t start = 0, lineStart = 0;
  for (;;) {
    std::string_view in = socket.pending();
    if (lineStart == start) {
      while (start < in.size()) {
        if (in[start] == '\n') {
          start += 1;
        } else if (in.substr(start).starts_with("\r\n")) {
          start += 2;
        } else {
          break;
        }
      }
      lineStart = start;
    }
    std::string_view window = in.substr(0, kHeaderLimit);
    for (;;) {
      auto nl = window.find('\n', lineStart);
      if (nl == std::string_view::npos) break;
      std::string_view line = window.substr(lineStart, nl - lineStart);
      if (lineStart == start) {
        if (line.ends_with('\r')) line.remove_suffix(1);
        if (Request probe; !parseRequestLine(line, probe)) return {HeadRead::Kind::kBadRequestLine, {}, 0};
      } else if (line.empty() || line == "\r") {
        return {HeadRead::Kind::kOk, in.substr(start, lineStart - start), nl + 1};
      }
      lineStart = nl + 1;
    }
    if (in.size() >= kHeaderLimit) return {HeadRead::Kind::kTooLarge, {}, 0};
    bool begun = start < in.size() && in.substr(start) != "\r";
    switch (socket.fill(std::min(kReadChunk, kHeaderLimit - in.size()))) {
      case Socket::Fill::kData: break;
      case Socket::Fill::kEnd: return {begun ? HeadRead::Kind::kTruncated : HeadRead::Kind::kClosed, {}, 0};
      case Socket::Fill::kFailed: return {HeadRead::Kind::kClosed, {}, 0};
    }
  }
}

// How a connection ends: silently when the client went, else after a reply, with the pause of
// shutdownAndPause when the client may still be sending.
enum class Ending { kQuiet, kClose, kPause };

Ending serveRequests(Socket& socket, const std::string& remoteAddr, const Handler& handler) {
  for (;;) {
    HeadRead read = readHead(socket);
    switch (read.kind) {
      case HeadRead::Kind::kClosed: return Ending::kQuiet;
      case HeadRead::Kind::kTruncated:
        connectionLevelReply(socket, "400 Bad Request", "400 Bad Request");
        return Ending::kClose;
      case HeadRead::Kind::kBadRequestLine:  // the rest of its header may be on its way
        connectionLevelReply(socket, "400 Bad Request", "400 Bad Request");
        return Ending::kPause;
      case HeadRead::Kind::kTooLarge:
        connectionLevelReply(socket, "431 Request Header Fields Too Large", "431 Request Header Fields Too Large");
        return Ending::kPause;
      case HeadRead::Kind::kOk: break;
    }
    auto parsed = parseRequestHead(read.head);
    socket.consume(read.length);
    if (auto* err = std::get_if<HeadError>(&parsed)) {
      switch (err->kind) {
        case HeadError::Kind::kBadRequest:
          connectionLevelReply(socket, "400 Bad Request", "400 Bad Request");
          break;
        case HeadError::Kind::kBadRequestWithMessage: {
          std::string text = "400 Bad Request: " + err->message;
          connectionLevelReply(socket, text, text);
          break;
        }
        case HeadError::Kind::kUnsupportedTransferEncoding:
          connectionLevelReply(socket, "501 Not Implemented", "Unsupported transfer encoding");
          break;
      }
      return Ending::kClose;
    }
    ParsedHead& head = std::get<ParsedHead>(parsed);
    head.request.remoteAddr = remoteAddr;
    const Request& req = head.request;

    ReplyStream reply(socket, head);
    if (!head.expect.empty() && !hasToken(head.expect, "100-continue")) {
      reply.setHeader("Connection", "close");
      reply.writeStatus(417);
    } else if (req.target == "*" && req.method == "OPTIONS") {
      answerOptions(socket, head, reply);
    } else if (!runHandler(handler, req, reply)) {
      return Ending::kClose;  // what already left the buffer stays sent; the rest is dropped
    }
    reply.finish();
    if (reply.pauseBeforeClose()) return Ending::kPause;
    if (reply.closeAfter()) return Ending::kClose;
  }
}

}  // namespace

void serveConnection(base::UniqueFd fd, std::string remoteAddr, const Handler& handler) {
  Socket socket(std::move(fd));
  Ending ending = serveRequests(socket, remoteAddr, handler);
  if (ending == Ending::kPause || (ending == Ending::kClose && socket.unreadInput())) socket.shutdownAndPause();
}

}  // namespace http

#include "http/connection.h"

#include <execinfo.h>

#include <algorithm>
#include <array>
#include <charconv>
#include <cstdlib>
#include <exception>
#include <optional>
#include <span>
#include <string>
#include <system_error>
#include <vector>

#include "base/errno_text.h"
#include "base/unique_fd.h"
#include "http/internal/body.h"
#include "http/internal/framing.h"
#include "http/internal/request_parser.h"
#include "http/internal/socket.h"
#include "http/internal/status_text.h"
#include "log/log.h"

namespace http {
namespace {

using internal::appendDigits;
using internal::appendHttpDate;
using internal::reasonPhrase;
using internal::Drop;
using internal::HeadError;
using internal::hasToken;
using internal::ParsedHead;
using internal::parseRequestHead;
using internal::parseRequestLine;
using internal::Socket;

constexpr size_t kHeaderLimit = 1048576 + 4096;
constexpr size_t kReadChunk = Socket::kReadChunk;
constexpr size_t kReplyBuffer = 2048;
constexpr uint64_t kMaxDrop = 262144;
constexpr uint64_t kOptionsDrop = 4096;
constexpr size_t kMaxTrace = 65536;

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

    const internal::Framing framing = internal::decideFraming(
        head_, {.complete = final,
                .wroteBody = written_ > 0,
                .hasLength = field("Content-Length").has_value(),
                .hasEncoding = field("Transfer-Encoding").has_value(),
                .connection = field("Connection"),
                .closing = close_,
                .bodyTooLong = tooLong_});
    chunked_ = framing.chunked;
    close_ = framing.close;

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
    if (framing.addLength) {
      out += "Content-Length: ";
      appendDigits(out, static_cast<int>(buf_.size()), 1);
      out += "\r\n";
    }
    switch (framing.connectionField) {
      case internal::Framing::ConnectionField::kNone: break;
      case internal::Framing::ConnectionField::kClose: out += "Connection: close\r\n"; break;
      case internal::Framing::ConnectionField::kKeepAlive: out += "Connection: keep-alive\r\n"; break;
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

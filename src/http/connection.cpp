#include "http/connection.h"

#include <execinfo.h>

#include <algorithm>
#include <array>
#include <cstdlib>
#include <exception>
#include <string>
#include <system_error>

#include "base/errno_text.h"
#include "base/unique_fd.h"
#include "http/internal/body.h"
#include "http/internal/reply_stream.h"
#include "http/internal/request_parser.h"
#include "http/internal/socket.h"
#include "log/log.h"

namespace http {
namespace {

using internal::Drop;
using internal::hasToken;
using internal::HeadError;
using internal::ParsedHead;
using internal::parseRequestHead;
using internal::parseRequestLine;
using internal::ReplyStream;
using internal::Socket;

constexpr size_t kHeaderLimit = 1048576 + 4096;
constexpr size_t kReadChunk = Socket::kReadChunk;
constexpr uint64_t kOptionsDrop = 4096;
constexpr size_t kMaxTrace = 65536;

// A reply written straight to the connection, which then closes.
void connectionLevelReply(Socket& socket, std::string_view status, std::string_view body) {
  socket.send({"HTTP/1.1 ", status, "\r\nContent-Type: text/plain; charset=utf-8\r\nConnection: close\r\n\r\n", body});
}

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
        case HeadError::Kind::kBadRequest: connectionLevelReply(socket, "400 Bad Request", "400 Bad Request"); break;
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

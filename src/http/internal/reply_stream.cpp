#include "http/internal/reply_stream.h"

#include <algorithm>
#include <array>
#include <charconv>
#include <cstdint>
#include <utility>
#include <vector>

#include "http/internal/framing.h"
#include "http/internal/status_text.h"

namespace http::internal {
namespace {

constexpr size_t kReplyBuffer = 2048;
constexpr uint64_t kMaxDrop = 262144;

void appendHex(std::string& out, size_t n) {
  char digits[24];
  auto [end, ec] = std::to_chars(digits, digits + sizeof digits, n, 16);
  out.append(digits, end);
}

}  // namespace

ReplyStream::ReplyStream(Socket& socket, const ParsedHead& head)
    : socket_(socket),
      head_(head),
      isHead_(head.request.method == "HEAD"),
      v11_(head.request.atLeast11()),
      awaitsContinue_(v11_ && hasToken(head.expect, "100-continue")) {}

base::Error ReplyStream::writev(std::span<const std::string_view> parts) {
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

void ReplyStream::finish() {
  if (status_ == 0) status_ = 200;
  std::string header;
  if (!headerSent_) header = composeHeader(true);
  sendBody(header, {}, 0, true);
  buf_.clear();
}

void ReplyStream::bodyDropped(Drop result) {
  bodyHandled_ = true;
  if (result == Drop::kTooLong) tooLong_ = true;
  if (result != Drop::kDone) close_ = true;
}

bool ReplyStream::replaceWithFailure(std::string_view reason) {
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

void ReplyStream::sendBody(std::string_view header, std::span<const std::string_view> more, size_t moreSize,
                           bool last) {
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

std::optional<std::string_view> ReplyStream::field(std::string_view name) const {
  for (const auto& [n, v] : fields_) {
    if (n == name) return std::string_view(v);
  }
  return std::nullopt;
}

void ReplyStream::dropUnreadBody() {
  if (bodyHandled_ || !head_.hasBody()) return;
  bodyHandled_ = true;
  if (awaitsContinue_) {  // the client waits for "100 Continue", which no one asked for
    close_ = true;
    return;
  }
  bodyDropped(dropBody(socket_, head_, kMaxDrop - 1, kMaxDrop));
}

std::string ReplyStream::composeHeader(bool final) {
  headerSent_ = true;
  dropUnreadBody();

  const Framing framing = decideFraming(head_, {.complete = final,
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
    case Framing::ConnectionField::kNone: break;
    case Framing::ConnectionField::kClose: out += "Connection: close\r\n"; break;
    case Framing::ConnectionField::kKeepAlive: out += "Connection: keep-alive\r\n"; break;
  }
  if (chunked_) out += "Transfer-Encoding: chunked\r\n";
  out += "\r\n";
  return out;
}

}  // namespace http::internal

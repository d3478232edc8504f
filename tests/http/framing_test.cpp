#include "http/internal/framing.h"

#include <gtest/gtest.h>

#include <string>
#include <variant>

#include "http/internal/request_parser.h"

namespace {

using http::internal::decideFraming;
using http::internal::Framing;
using http::internal::ReplyFacts;
using Field = Framing::ConnectionField;

constexpr ReplyFacts kBuffered{.complete = true, .wroteBody = true};
constexpr ReplyFacts kOverflowed{.complete = false, .wroteBody = true};

ReplyFacts withConnection(ReplyFacts facts, std::string_view value) {
  facts.connection = value;
  return facts;
}

// A request head as received, what the reply told before its header went out, and the framing.
struct FramingCase {
  const char* head;
  ReplyFacts reply;
  Framing want;
};

TEST(Framing, FollowsTheRequestHeadAndTheReply) {
  const FramingCase cases[] = {
      // The 2048-byte buffer: a body that fits gets its length, one that overflows goes chunked.
      {"GET / HTTP/1.1\r\nHost: a\r\n", kBuffered, {.addLength = true}},
      {"GET / HTTP/1.1\r\nHost: a\r\n", kOverflowed, {.chunked = true}},
      {"GET / HTTP/1.1\r\nHost: a\r\n", {.complete = true}, {.addLength = true}},
      {"GET / HTTP/1.1\r\nHost: a\r\n", {.wroteBody = true, .hasLength = true}, {}},
      {"GET / HTTP/1.1\r\nHost: a\r\n", {.complete = true, .wroteBody = true, .hasEncoding = true}, {}},
      {"GET / HTTP/1.1\r\nHost: a\r\n", {.wroteBody = true, .hasEncoding = true}, {}},
      // Connection tokens in the request and in the handler's reply.
      {"GET / HTTP/1.1\r\nHost: a\r\nConnection: close\r\n", kBuffered,
       {.close = true, .addLength = true, .connectionField = Field::kClose}},
      {"GET / HTTP/1.1\r\nHost: a\r\nConnection: keep-alive\r\n", kOverflowed, {.chunked = true}},
      {"GET / HTTP/1.1\r\nHost: a\r\n", withConnection(kBuffered, "close"), {.close = true, .addLength = true}},
      {"GET / HTTP/1.1\r\nHost: a\r\n", withConnection(kBuffered, "Upgrade, CLOSE"),
       {.close = true, .addLength = true}},
      {"GET / HTTP/1.1\r\nHost: a\r\n", withConnection(kBuffered, "keep-alive"), {.addLength = true}},
      // HTTP/1.0 stays open only when asked to and the reply's end is known without a close.
      {"GET / HTTP/1.0\r\n", kBuffered, {.close = true, .addLength = true}},
      {"GET / HTTP/1.0\r\nConnection: keep-alive\r\n", kBuffered,
       {.addLength = true, .connectionField = Field::kKeepAlive}},
      {"GET / HTTP/1.0\r\nConnection: keep-alive\r\n", kOverflowed, {.close = true}},
      {"GET / HTTP/1.0\r\nConnection: keep-alive\r\n", {.wroteBody = true, .hasLength = true},
       {.connectionField = Field::kKeepAlive}},
      {"GET / HTTP/1.0\r\nConnection: keep-alive\r\n", withConnection(kBuffered, "keep-alive"),
       {.addLength = true}},
      {"GET / HTTP/1.0\r\nConnection: keep-alive\r\n", withConnection(kBuffered, "close"),
       {.close = true, .addLength = true}},
      {"GET / HTTP/1.0\r\nConnection: close, keep-alive\r\n", kBuffered, {.close = true, .addLength = true}},
      // HEAD: no length for a body never written, never chunked, and its end is always known.
      {"HEAD / HTTP/1.1\r\nHost: a\r\n", {.complete = true}, {}},
      {"HEAD / HTTP/1.1\r\nHost: a\r\n", kBuffered, {.addLength = true}},
      {"HEAD / HTTP/1.1\r\nHost: a\r\n", kOverflowed, {}},
      {"HEAD / HTTP/1.0\r\nConnection: keep-alive\r\n", kOverflowed, {.connectionField = Field::kKeepAlive}},
      {"HEAD / HTTP/1.0\r\n", {.complete = true}, {.close = true}},
      // A request that cannot be trusted to end where it says closes after its reply.
      {"POST / HTTP/1.1\r\nHost: a\r\nContent-Length: 3\r\nTransfer-Encoding: chunked\r\n", kBuffered,
       {.close = true, .addLength = true, .connectionField = Field::kClose}},
      {"PRI * HTTP/2.0\r\n", kBuffered, {.close = true, .addLength = true, .connectionField = Field::kClose}},
      {"GET * HTTP/1.1\r\nHost: a\r\n", kBuffered,
       {.close = true, .addLength = true, .connectionField = Field::kClose}},
      {"OPTIONS * HTTP/1.1\r\nHost: a\r\n", kBuffered, {.addLength = true}},
      // A request body that could not be dropped: told with "Connection: close" on HTTP/1.0 only
      // when it was too long.
      {"POST / HTTP/1.1\r\nHost: a\r\nContent-Length: 9\r\n", {.complete = true, .closing = true},
       {.close = true, .addLength = true, .connectionField = Field::kClose}},
      {"POST / HTTP/1.0\r\nConnection: keep-alive\r\nContent-Length: 9\r\n", {.complete = true, .closing = true},
       {.close = true, .addLength = true}},
      {"POST / HTTP/1.0\r\nConnection: keep-alive\r\nContent-Length: 9\r\n",
       {.complete = true, .closing = true, .bodyTooLong = true},
       {.close = true, .addLength = true, .connectionField = Field::kClose}},
      {"POST / HTTP/1.1\r\nHost: a\r\nContent-Length: 9\r\n",
       withConnection({.complete = true, .closing = true, .bodyTooLong = true}, "close"),
       {.close = true, .addLength = true}},
  };
  for (const auto& c : cases) {
    auto parsed = http::internal::parseRequestHead(c.head);
    ASSERT_TRUE(std::holds_alternative<http::internal::ParsedHead>(parsed)) << c.head;
    Framing got = decideFraming(std::get<http::internal::ParsedHead>(parsed), c.reply);
    std::string where = std::string(c.head) + " / connection " + std::string(c.reply.connection.value_or("-"));
    EXPECT_EQ(got.close, c.want.close) << where;
    EXPECT_EQ(got.addLength, c.want.addLength) << where;
    EXPECT_EQ(got.chunked, c.want.chunked) << where;
    EXPECT_EQ(got.connectionField, c.want.connectionField) << where;
  }
}

}  // namespace

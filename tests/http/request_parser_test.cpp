#include <gtest/gtest.h>

#include "http/request_parser.h"

namespace {

using http::HeadError;
using http::ParsedHead;

TEST(RequestParser, ParsesRequestLineTargetAndFields) {
  auto r = http::parseRequestHead(
      "GET /a%20b/metrics?x=1&y=%41 HTTP/1.1\r\nHost: h:1\r\naccept-ENCODING:  gzip \r\n"
      "Accept: text/plain\r\nAccept: other\r\n");
  ASSERT_TRUE(std::holds_alternative<ParsedHead>(r));
  const auto& req = std::get<ParsedHead>(r).request;
  EXPECT_EQ(req.method, "GET");
  EXPECT_EQ(req.path, "/a b/metrics");
  EXPECT_EQ(req.rawQuery, "x=1&y=%41");
  EXPECT_EQ(req.host, "h:1");
  EXPECT_EQ(req.header("Accept-Encoding"), "gzip");
  EXPECT_EQ(req.header("Accept"), "text/plain") << "the first of two fields";
  EXPECT_FALSE(req.header("Host")) << "Host is taken out of the fields";
}

TEST(RequestParser, MinorVersionAboveOneCountsAsOneOne) {
  auto r = http::parseRequestHead("GET / HTTP/1.7\r\nHost: x\r\n");
  ASSERT_TRUE(std::holds_alternative<ParsedHead>(r));
  EXPECT_TRUE(std::get<ParsedHead>(r).request.atLeast11());
}

TEST(RequestParser, RefusesWithTheRightReply) {
  struct Case {
    const char* head;
    HeadError::Kind kind;
    const char* message;
  } cases[] = {
      {"GET / HTTP/1.1\r\n", HeadError::BadRequestWithMessage, "missing required Host header"},
      {"GET / HTTP/1.1\r\nHost: a\r\nHost: b\r\n", HeadError::BadRequestWithMessage, "too many Host headers"},
      {"GET / HTTP/1.1\r\nHost: a b\r\n", HeadError::BadRequestWithMessage, "malformed Host header"},
      {"GET / HTTP/1.1\r\nHost: a/b\r\n", HeadError::BadRequestWithMessage, "malformed Host header"},
      {"GET / HTTP/1.1\r\nHost: a\r\nBad\x01Name: v\r\n", HeadError::BadRequestWithMessage, "invalid header name"},
      {"GET / HTTP/1.1\r\nHost: a\r\nX: a\x01z\r\n", HeadError::BadRequestWithMessage, "invalid header value"},
      {"GET / HTTP/3.0\r\nHost: a\r\n", HeadError::BadRequestWithMessage, "unsupported protocol version"},
      {"GET / HTTP/1.1\r\nHost: a\r\nTransfer-Encoding: gzip\r\n", HeadError::UnsupportedTransferEncoding, ""},
      {"GET / HTTP/1.1\r\nHost: a\r\nTransfer-Encoding: chunked, chunked\r\n", HeadError::BadRequest, ""},
      {"GET / HTTP/1.1\r\nHost: a\r\nContent-Length: 1\r\nContent-Length: 2\r\n", HeadError::BadRequest, ""},
      {"GET / HTTP/1.1\r\nHost: a\r\nContent-Length: x\r\n", HeadError::BadRequest, ""},
      {"HEAD / HTTP/1.1\r\nHost: a\r\nContent-Length: 5\r\n", HeadError::BadRequest, ""},
      {"GET /%zz HTTP/1.1\r\nHost: a\r\n", HeadError::BadRequest, ""},
      {"GET /a\x7f HTTP/1.1\r\nHost: a\r\n", HeadError::BadRequest, ""},
      {"GET relative HTTP/1.1\r\nHost: a\r\n", HeadError::BadRequest, ""},
      {"G(T / HTTP/1.1\r\nHost: a\r\n", HeadError::BadRequest, ""},
      {"GET / HTTX/1.1\r\nHost: a\r\n", HeadError::BadRequest, ""},
      {"GET /\r\nHost: a\r\n", HeadError::BadRequest, ""},
      {"GET / HTTP/1.1\r\nHost: a\r\n folded\r\n", HeadError::BadRequest, ""},
      {"GET / HTTP/1.1\r\nHost: a\r\nNoColon\r\n", HeadError::BadRequest, ""},
  };
  for (const auto& c : cases) {
    auto r = http::parseRequestHead(c.head);
    ASSERT_TRUE(std::holds_alternative<HeadError>(r)) << c.head;
    EXPECT_EQ(std::get<HeadError>(r).kind, c.kind) << c.head;
    EXPECT_EQ(std::get<HeadError>(r).message, c.message) << c.head;
  }
}

TEST(RequestParser, AcceptsWhatOldAndOddClientsSend) {
  for (const char* head : {
           "GET / HTTP/1.0\r\n",                             // no Host needed before 1.1
           "CONNECT host:443 HTTP/1.1\r\n",                  // no Host needed for CONNECT
           "PRI * HTTP/2.0\r\n",                             // the HTTP/2 preface reaches the router
           "OPTIONS * HTTP/1.1\r\nHost: a\r\n",
           "GET http://example.com/metrics?q HTTP/1.1\r\nHost: a\r\n",
           "GET / HTTP/1.1\r\nHost: a\r\nTransfer-Encoding: identity, gzip\r\n",
           "HEAD / HTTP/1.1\r\nHost: a\r\nContent-Length: 0\r\n",
       }) {
    EXPECT_TRUE(std::holds_alternative<ParsedHead>(http::parseRequestHead(head))) << head;
  }
  auto abs = std::get<ParsedHead>(http::parseRequestHead("GET http://e.com//m?q HTTP/1.1\r\nHost: a\r\n"));
  EXPECT_TRUE(abs.request.absoluteUrl);
  EXPECT_EQ(abs.request.urlPrefix, "http://e.com");
  EXPECT_EQ(abs.request.path, "//m");
  EXPECT_EQ(abs.request.rawQuery, "q");
}

TEST(RequestParser, CanonicalHeaderNames) {
  EXPECT_EQ(http::canonicalHeaderName("accept-encoding"), "Accept-Encoding");
  EXPECT_EQ(http::canonicalHeaderName("X-FORWARDED-FOR"), "X-Forwarded-For");
  EXPECT_EQ(http::canonicalHeaderName("a b"), "a b");
}

}  // namespace

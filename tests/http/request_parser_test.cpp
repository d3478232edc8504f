/*
 * Checks parseRequestHead, which turns a request head (the request line and field lines, without
 * the blank line that ends them) into a std::variant holding either a ParsedHead or a HeadError,
 * together with the helpers hasToken and canonicalHeaderName. Each test first asks which
 * alternative came back and only then reads it, since std::get on the other alternative throws.
 * Accepted heads are checked for the decoded target, version, Host, field lookup, body framing and
 * connection tokens. Refused heads are checked for the error kind and message. The refusal table
 * also fixes which error wins when one head has several faults.
 */
#include <gtest/gtest.h>

#include <optional>

#include "http/internal/request_parser.h"

namespace {

using http::internal::HeadError;
using http::internal::ParsedHead;

// The path is percent-decoded while rawQuery keeps its escapes. Field lookup ignores case and
// trims the white space around a value, so "accept-ENCODING:  gzip " is found as Accept-Encoding
// with the value "gzip".
TEST(RequestParser, ParsesRequestLineTargetAndFields) {
  auto r = http::internal::parseRequestHead(
      "GET /a%20b/metrics?x=1&y=%41 HTTP/1.1\r\nHost: h:1\r\naccept-ENCODING:  gzip \r\n"
      "Accept: text/plain\r\nAccept: other\r\n");
  // ASSERT rather than EXPECT, so the test stops before std::get could throw on a HeadError.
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

// A minor version above 1 is still accepted, and atLeast11 reports true for "HTTP/1.7" just as for
// 1.1.
TEST(RequestParser, MinorVersionAboveOneCountsAsOneOne) {
  auto r = http::internal::parseRequestHead("GET / HTTP/1.7\r\nHost: x\r\n");
  ASSERT_TRUE(std::holds_alternative<ParsedHead>(r));
  EXPECT_TRUE(std::get<ParsedHead>(r).request.atLeast11());
}

// The table pins down precedence as well as each refusal. Heads that cannot be read at all fail
// first, even with no Host: a bad request line, a version not of the form digit-dot-digit, folded
// or colon-less lines, conflicting Content-Length, or a faulty or repeated Transfer-Encoding. Then
// the checks run in a fixed order: protocol version, Host presence, Host count, Host form, field
// names and values. For example, "Host : a" has a bad field name. Under HTTP/1.1 the missing-Host
// check runs first and wins, while under HTTP/1.0, where Host is not required, the name check
// refuses it.
TEST(RequestParser, RefusesWithTheRightReply) {
  // One refusal: the head to parse, the kind of reply it must yield, and the message, which is
  // empty for the kinds that carry none.
  struct Case {
    const char* head;
    HeadError::Kind kind;
    const char* message;
  } cases[] = {
      {"GET / HTTP/1.1\r\n", HeadError::Kind::kBadRequestWithMessage, "missing required Host header"},
      {"GET / HTTP/1.1\r\nHost: a\r\nHost: b\r\n", HeadError::Kind::kBadRequestWithMessage, "too many Host headers"},
      {"GET / HTTP/1.1\r\nHost: a b\r\n", HeadError::Kind::kBadRequestWithMessage, "malformed Host header"},
      {"GET / HTTP/1.1\r\nHost: a/b\r\n", HeadError::Kind::kBadRequestWithMessage, "malformed Host header"},
      {"GET / HTTP/1.1\r\nHost: a\r\nBad\x01Name: v\r\n", HeadError::Kind::kBadRequestWithMessage, "invalid header name"},
      {"GET / HTTP/1.1\r\nHost: a\r\nX: a\x01z\r\n", HeadError::Kind::kBadRequestWithMessage, "invalid header value"},
      {"GET / HTTP/3.0\r\nHost: a\r\n", HeadError::Kind::kBadRequestWithMessage, "unsupported protocol version"},
      {"GET / HTTP/1.1\r\nHost: a\r\nTransfer-Encoding: gzip\r\n", HeadError::Kind::kUnsupportedTransferEncoding, ""},
      {"GET / HTTP/1.1\r\nHost: a\r\nTransfer-Encoding: chunked, chunked\r\n", HeadError::Kind::kBadRequest, ""},
      {"GET / HTTP/1.1\r\nHost: a\r\nContent-Length: 1\r\nContent-Length: 2\r\n", HeadError::Kind::kBadRequest, ""},
      {"GET / HTTP/1.1\r\nHost: a\r\nContent-Length: x\r\n", HeadError::Kind::kBadRequest, ""},
      {"HEAD / HTTP/1.1\r\nHost: a\r\nContent-Length: 5\r\n", HeadError::Kind::kBadRequest, ""},
      {"GET /%zz HTTP/1.1\r\nHost: a\r\n", HeadError::Kind::kBadRequest, ""},
      {"GET /a\x7f HTTP/1.1\r\nHost: a\r\n", HeadError::Kind::kBadRequest, ""},
      {"GET relative HTTP/1.1\r\nHost: a\r\n", HeadError::Kind::kBadRequest, ""},
      {"G(T / HTTP/1.1\r\nHost: a\r\n", HeadError::Kind::kBadRequest, ""},
      {"GET / HTTX/1.1\r\nHost: a\r\n", HeadError::Kind::kBadRequest, ""},
      {"GET /\r\nHost: a\r\n", HeadError::Kind::kBadRequest, ""},
      {"GET / HTTP/1.1\r\nHost: a\r\n folded\r\n", HeadError::Kind::kBadRequest, ""},
      {"GET / HTTP/1.1\r\nHost: a\r\nNoColon\r\n", HeadError::Kind::kBadRequest, ""},
      {"GET / HTTP/1.1\r\nHost: a\r\n: v\r\n", HeadError::Kind::kBadRequestWithMessage, "invalid header name"},
      {"GET / HTTP/1\r\nHost: a\r\n", HeadError::Kind::kBadRequest, ""},
      {"GET / HTTP/0.9\r\nHost: a\r\n", HeadError::Kind::kBadRequestWithMessage, "unsupported protocol version"},
      {"GET * HTTP/2.0\r\n", HeadError::Kind::kBadRequestWithMessage, "unsupported protocol version"},
      {"GET /m?x=%4 HTTP/1.1\r\nHost: a\r\n", HeadError::Kind::kBadRequest, ""},
      {"GET 1http://e.com/ HTTP/1.1\r\nHost: a\r\n", HeadError::Kind::kBadRequest, ""},
      {"GET host:80 HTTP/1.1\r\nHost: a\r\n", HeadError::Kind::kBadRequest, ""},
      {"GET / HTTP/1.1\r\nHost: h\xc3\xa9\r\n", HeadError::Kind::kBadRequestWithMessage, "malformed Host header"},
      {"GET / HTTP/1.1\r\nHost: a\r\nX: a\x7fz\r\n", HeadError::Kind::kBadRequestWithMessage, "invalid header value"},
      {"GET / HTTP/1.1\r\nHost: a\r\nContent-Length: -1\r\n", HeadError::Kind::kBadRequest, ""},
      {"GET / HTTP/1.1\r\nHost: a\r\nContent-Length: 99999999999999999999\r\n", HeadError::Kind::kBadRequest, ""},
      {"HEAD / HTTP/1.1\r\nHost: a\r\nContent-Length: 0\r\nContent-Length: 0\r\n", HeadError::Kind::kBadRequest, ""},
      // The first faulty coding before any "identity" decides; later fields are not looked at.
      {"POST / HTTP/1.1\r\nHost: a\r\nTransfer-Encoding: chunked, gzip\r\n",
       HeadError::Kind::kUnsupportedTransferEncoding, ""},
      {"POST / HTTP/1.1\r\nHost: a\r\nTransfer-Encoding: gzip, chunked, chunked\r\n",
       HeadError::Kind::kUnsupportedTransferEncoding, ""},
      {"POST / HTTP/1.1\r\nHost: a\r\nTransfer-Encoding: CHUNKED, Chunked\r\n", HeadError::Kind::kBadRequest, ""},
      // More than one "Transfer-Encoding" line is refused whatever the lines say.
      {"POST / HTTP/1.1\r\nHost: a\r\nTransfer-Encoding: chunked\r\nTransfer-Encoding: chunked, chunked\r\n",
       HeadError::Kind::kBadRequest, ""},
      {"POST / HTTP/1.1\r\nHost: a\r\nTransfer-Encoding: chunked\r\nTransfer-Encoding: x\r\n", HeadError::Kind::kBadRequest, ""},
      {"POST / HTTP/1.1\r\nHost: a\r\nTransfer-Encoding: identity\r\nTransfer-Encoding: chunked\r\n",
       HeadError::Kind::kBadRequest, ""},
      {"POST / HTTP/1.1\r\nHost: a\r\nTransfer-Encoding: gzip\r\ntransfer-encoding: chunked\r\n", HeadError::Kind::kBadRequest, ""},
      {"POST / HTTP/1.1\r\nHost: a\r\nTransfer-Encoding: chunked\r\nTransfer-Encoding: gzip\r\nX: \x01\r\n",
       HeadError::Kind::kBadRequest, ""},
      // The version is "HTTP/", one digit, ".", one digit; any other form cannot be read.
      {"GET / HTTP/1.10\r\nHost: a\r\n", HeadError::Kind::kBadRequest, ""},
      {"GET / HTTP/01.1\r\nHost: a\r\n", HeadError::Kind::kBadRequest, ""},
      {"GET / HTTP/1.01\r\nHost: a\r\n", HeadError::Kind::kBadRequest, ""},
      {"GET / HTTP/10.1\r\nHost: a\r\n", HeadError::Kind::kBadRequest, ""},
      {"GET / HTTP/000001.000000\r\nHost: a\r\n", HeadError::Kind::kBadRequest, ""},
      {"GET / HTTP/1.1 \r\nHost: a\r\n", HeadError::Kind::kBadRequest, ""},
      {"PRI * HTTP/02.0\r\n", HeadError::Kind::kBadRequest, ""},
      // White space before a colon is part of the name, which is then no token, nor the field it
      // looks like.
      {"GET / HTTP/1.1\r\nHost: a\r\nX : y\r\n", HeadError::Kind::kBadRequestWithMessage, "invalid header name"},
      {"GET / HTTP/1.1\r\nHost: a\r\nX\t: y\r\n", HeadError::Kind::kBadRequestWithMessage, "invalid header name"},
      {"GET / HTTP/1.0\r\nHost : a\r\n", HeadError::Kind::kBadRequestWithMessage, "invalid header name"},
      {"GET / HTTP/1.1\r\nHost : a\r\n", HeadError::Kind::kBadRequestWithMessage, "missing required Host header"},
      {"GET / HTTP/1.1\r\nHost: a\r\nHost : b\r\n", HeadError::Kind::kBadRequestWithMessage, "invalid header name"},
      {"POST / HTTP/1.1\r\nHost: a\r\nContent-Length : x\r\n", HeadError::Kind::kBadRequestWithMessage, "invalid header name"},
      {"POST / HTTP/1.1\r\nHost: a\r\nTransfer-Encoding : gzip\r\n", HeadError::Kind::kBadRequestWithMessage,
       "invalid header name"},
      // A head that cannot be read is refused before any of the checks.
      {"GET / HTTP/1.1\r\nContent-Length: x\r\n", HeadError::Kind::kBadRequest, ""},
      {"POST / HTTP/1.1\r\nTransfer-Encoding: gzip\r\n", HeadError::Kind::kUnsupportedTransferEncoding, ""},
      {"GET / HTTP/3.0\r\nContent-Length: 1\r\nContent-Length: 2\r\n", HeadError::Kind::kBadRequest, ""},
      {"GET / HTTP/1.1\r\nHost: a\r\nHost: b\r\n folded\r\n", HeadError::Kind::kBadRequest, ""},
      {"GET / HTTP/1.10\r\nX : y\r\n", HeadError::Kind::kBadRequest, ""},
      {"GET / HTTP/10.1\r\nHost: a\r\nHost: b\r\n", HeadError::Kind::kBadRequest, ""},
      {"POST / HTTP/1.1\r\nTransfer-Encoding: chunked\r\nTransfer-Encoding: chunked\r\n", HeadError::Kind::kBadRequest, ""},
      // Then the checks in their order.
      {"GET / HTTP/3.0\r\nBad Name: v\r\n", HeadError::Kind::kBadRequestWithMessage, "unsupported protocol version"},
      {"GET / HTTP/1.1\r\nBad Name: v\r\n", HeadError::Kind::kBadRequestWithMessage, "missing required Host header"},
      {"GET / HTTP/1.1\r\nHost: a b\r\nHost: c\r\n", HeadError::Kind::kBadRequestWithMessage, "too many Host headers"},
      {"GET / HTTP/1.1\r\nHost: a b\r\nBad Name: v\r\n", HeadError::Kind::kBadRequestWithMessage, "malformed Host header"},
      {"GET / HTTP/2.0\r\nHost: a\r\nX : y\r\n", HeadError::Kind::kBadRequestWithMessage, "unsupported protocol version"},
      {"GET / HTTP/1.1\r\nX : y\r\n", HeadError::Kind::kBadRequestWithMessage, "missing required Host header"},
      {"GET / HTTP/1.1\r\nHost: a\r\nHost: b\r\nX\t: y\r\n", HeadError::Kind::kBadRequestWithMessage, "too many Host headers"},
      {"GET / HTTP/1.1\r\nHost: a b\r\nX : y\r\n", HeadError::Kind::kBadRequestWithMessage, "malformed Host header"},
  };
  // Each head is parsed on its own. A head that parses successfully ends the test at the ASSERT,
  // naming the head, before std::get<HeadError> could throw.
  for (const auto& c : cases) {
    auto r = http::internal::parseRequestHead(c.head);
    ASSERT_TRUE(std::holds_alternative<HeadError>(r)) << c.head;
    // Kind and message are checked separately, so a right kind with a wrong message is still
    // reported.
    EXPECT_EQ(std::get<HeadError>(r).kind, c.kind) << c.head;
    EXPECT_EQ(std::get<HeadError>(r).message, c.message) << c.head;
  }
}

// These heads must parse even though they look odd: no Host under HTTP/1.0 or for CONNECT, a "*"
// target, an absolute URL, a Transfer-Encoding list that starts with identity, Transfer-Encoding
// under HTTP/1.0, repeated but equal Content-Length values, an IPv6 literal or empty Host, a tab
// inside a value, raw bytes above 0x7F in the target, and lines ended by a bare line feed.
TEST(RequestParser, AcceptsWhatOldAndOddClientsSend) {
  for (const char* head : {
           "GET / HTTP/1.0\r\n",                             // no Host needed before 1.1
           "CONNECT host:443 HTTP/1.1\r\n",                  // no Host needed for CONNECT
           "PRI * HTTP/2.0\r\n",                             // the HTTP/2 preface reaches the router
           "OPTIONS * HTTP/1.1\r\nHost: a\r\n",
           "GET http://example.com/metrics?q HTTP/1.1\r\nHost: a\r\n",
           "GET / HTTP/1.1\r\nHost: a\r\nTransfer-Encoding: identity, gzip\r\n",
           "HEAD / HTTP/1.1\r\nHost: a\r\nContent-Length: 0\r\n",
           "GET / HTTP/1.0\r\nTransfer-Encoding: gzip\r\n",          // ignored before 1.1
           "GET / HTTP/1.0\r\nTransfer-Encoding: chunked\r\nTransfer-Encoding: gzip\r\n",
           "GET / HTTP/1.9\r\nHost: a\r\n",
           "GET / HTTP/1.1\r\nHost: a\r\nContent-Length: 3\r\nContent-Length: 3\r\n",  // equal values
           "GET / HTTP/1.1\r\nHost: [::1]:80\r\n",
           "GET / HTTP/1.1\r\nHost:\r\n",                             // empty, but present
           "GET / HTTP/1.1\r\nHost: a\r\nX: tab\there\r\n",
           "GET /caf\xc3\xa9?q=\xff HTTP/1.1\r\nHost: a\r\n",
           "GET / HTTP/1.1\nHost: a\n",                                  // bare line feeds
       }) {
    EXPECT_TRUE(std::holds_alternative<ParsedHead>(http::internal::parseRequestHead(head))) << head;
  }
  // For an absolute-form target, scheme and authority go to urlPrefix and the rest is split at "?"
  // into path and rawQuery. The doubled slash in "//m" stays, because the parser does not clean
  // paths. std::get is used unguarded here, so a refusal throws and fails the test.
  auto abs = std::get<ParsedHead>(http::internal::parseRequestHead("GET http://e.com//m?q HTTP/1.1\r\nHost: a\r\n"));
  EXPECT_TRUE(abs.request.absoluteUrl);
  EXPECT_EQ(abs.request.urlPrefix, "http://e.com");
  EXPECT_EQ(abs.request.path, "//m");
  EXPECT_EQ(abs.request.rawQuery, "q");
}

// When Transfer-Encoding lists chunked, as in "chunked" or "chunked, identity", contentLength is
// nullopt. framingConflict is set if a Content-Length was also sent, even "0". With "identity,
// gzip" the body is not chunked and Content-Length is kept. Connection tokens match whole and
// without case across several fields, so "x-close" and "keep-alive-ish" set nothing while
// "upgrade,close " sets close. expect holds the first Expect field.
TEST(RequestParser, BodyFramingAndConnectionTokens) {
  // One set of extra fields and everything ParsedHead must derive from them; length is nullopt
  // where no body length should be taken from Content-Length.
  struct Case {
    const char* fields;
    std::optional<uint64_t> length;
    bool chunked, conflict, close, keepAlive;
    const char* expect;
  } cases[] = {
      {"Content-Length: 12\r\n", 12, false, false, false, false, ""},
      {"Transfer-Encoding: chunked\r\nContent-Length: 12\r\n", std::nullopt, true, true, false, false, ""},
      {"Content-Length: 0\r\nTransfer-Encoding: chunked, identity\r\n", std::nullopt, true, true, false, false, ""},
      {"Transfer-Encoding: identity, gzip\r\nContent-Length: 3\r\n", 3, false, false, false, false, ""},
      {"Transfer-Encoding: chunked, identity\r\n", std::nullopt, true, false, false, false, ""},
      {"Connection: Keep-Alive, CLOSE\r\n", std::nullopt, false, false, true, true, ""},
      {"Connection: x-close\r\nConnection: upgrade,close \r\n", std::nullopt, false, false, true, false, ""},
      {"Connection: keep-alive-ish\r\n", std::nullopt, false, false, false, false, ""},
      {"Expect: 100-continue\r\nExpect: other\r\n", std::nullopt, false, false, false, false, "100-continue"},
  };
  for (const auto& c : cases) {
    // Method, version and Host are fixed, so only the listed fields decide the outcome.
    std::string head = std::string("POST / HTTP/1.1\r\nHost: a\r\n") + c.fields;
    auto r = http::internal::parseRequestHead(head);
    // Stops before std::get throws if the head was refused.
    ASSERT_TRUE(std::holds_alternative<ParsedHead>(r)) << c.fields;
    const auto& h = std::get<ParsedHead>(r);
    EXPECT_EQ(h.contentLength, c.length) << c.fields;
    EXPECT_EQ(h.chunked, c.chunked) << c.fields;
    EXPECT_EQ(h.framingConflict, c.conflict) << c.fields;
    EXPECT_EQ(h.connectionClose, c.close) << c.fields;
    EXPECT_EQ(h.connectionKeepAlive, c.keepAlive) << c.fields;
    EXPECT_EQ(h.expect, c.expect) << c.fields;
  }
  // preface is set for the HTTP/2 connection preface "PRI * HTTP/2.0" but not for another request
  // with a "*" target.
  EXPECT_TRUE(std::get<ParsedHead>(http::internal::parseRequestHead("PRI * HTTP/2.0\r\n")).preface);
  EXPECT_FALSE(std::get<ParsedHead>(http::internal::parseRequestHead("OPTIONS * HTTP/1.1\r\nHost: a\r\n")).preface);
}

// hasToken splits a comma list, trims white space around each item and compares whole items
// without regard to case. So " 100-Continue " matches, "x100-continue" does not, and an empty list
// holds no token.
TEST(RequestParser, HasToken) {
  EXPECT_TRUE(http::internal::hasToken("a, 100-Continue ,b", "100-continue"));
  EXPECT_FALSE(http::internal::hasToken("x100-continue", "100-continue"));
  EXPECT_FALSE(http::internal::hasToken("", "close"));
}

// canonicalHeaderName upper-cases the first letter and each letter after a hyphen, and lower-cases
// the rest. A name containing a space comes back exactly as given.
TEST(RequestParser, CanonicalHeaderNames) {
  EXPECT_EQ(http::canonicalHeaderName("accept-encoding"), "Accept-Encoding");
  EXPECT_EQ(http::canonicalHeaderName("X-FORWARDED-FOR"), "X-Forwarded-For");
  EXPECT_EQ(http::canonicalHeaderName("a b"), "a b");
}

}  // namespace

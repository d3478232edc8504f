// What clients see on a connection to the real binary: the server's own replies, framing and
// keep-alive, routing and /debug/vars.

#include <gtest/gtest.h>

#include <regex>

#include "harness.h"

namespace {

using e2e::Process;

class HttpE2E : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    dir_ = new e2e::TempDir;  // NOLINT: lives for the suite
    port_ = e2e::freePort();
    e2e::StartOptions opts;
    opts.args = {"-listen-addr", "127.0.0.1:" + std::to_string(port_), "extra<&>arg"};
    opts.env["PATH"] = dir_->path();
    proc_ = new Process(Process::start(e2e::binaryPath(), opts));  // NOLINT
    ASSERT_TRUE(e2e::waitForPort(port_));
  }
  static void TearDownTestSuite() {
    delete proc_;
    delete dir_;
  }
  static std::string raw(std::string_view request) { return e2e::rawExchange(port_, request, std::chrono::seconds(5)); }

  static inline e2e::TempDir* dir_ = nullptr;
  static inline Process* proc_ = nullptr;
  static inline int port_ = 0;
};

TEST_F(HttpE2E, ConnectionLevelRepliesAreExact) {
  struct Case {
    std::string request;
    std::string reply;
  } cases[] = {
      {"GET /metrics HTTP/1.1\r\n\r\n",
       "HTTP/1.1 400 Bad Request: missing required Host header\r\nContent-Type: text/plain; charset=utf-8\r\n"
       "Connection: close\r\n\r\n400 Bad Request: missing required Host header"},
      {"GET / HTTP/1.1\r\nHost: a\r\nHost: b\r\n\r\n",
       "HTTP/1.1 400 Bad Request: too many Host headers\r\nContent-Type: text/plain; charset=utf-8\r\n"
       "Connection: close\r\n\r\n400 Bad Request: too many Host headers"},
      {"POST / HTTP/1.1\r\nHost: a\r\nTransfer-Encoding: gzip\r\n\r\n",
       "HTTP/1.1 501 Not Implemented\r\nContent-Type: text/plain; charset=utf-8\r\nConnection: close\r\n\r\n"
       "Unsupported transfer encoding"},
      {"GARBAGE\r\n\r\n",
       "HTTP/1.1 400 Bad Request\r\nContent-Type: text/plain; charset=utf-8\r\nConnection: close\r\n\r\n"
       "400 Bad Request"},
      {"PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n", ""},  // checked below by status line only
  };
  for (const auto& c : cases) {
    std::string got = raw(c.request);
    if (c.reply.empty()) {
      EXPECT_TRUE(got.starts_with("HTTP/1.1 400 Bad Request\r\n")) << got;
      EXPECT_NE(got.find("Connection: close\r\n"), std::string::npos) << got;
    } else {
      EXPECT_EQ(got, c.reply);
    }
  }
}

TEST_F(HttpE2E, OptionsStarAndOtherStarRequests) {
  std::string opts = raw("OPTIONS * HTTP/1.1\r\nHost: a\r\n\r\nGET /nope HTTP/1.1\r\nHost: a\r\nConnection: close\r\n\r\n");
  EXPECT_TRUE(opts.starts_with("HTTP/1.1 200 OK\r\nContent-Length: 0\r\nDate: ")) << opts;
  EXPECT_NE(opts.find("HTTP/1.1 404 Not Found"), std::string::npos) << "the connection stayed open";
  std::string star = raw("GET * HTTP/1.1\r\nHost: a\r\n\r\nGET /nope HTTP/1.1\r\nHost: a\r\n\r\n");
  EXPECT_TRUE(star.starts_with("HTTP/1.1 400 Bad Request\r\n")) << star;
  EXPECT_NE(star.find("Connection: close\r\n"), std::string::npos);
  EXPECT_EQ(star.find("404"), std::string::npos) << "the connection closed after the 400";
}

TEST_F(HttpE2E, PipelinedRequestsAreAnsweredInOrderAndKeptAlive) {
  std::string both = raw(
      "GET /a HTTP/1.1\r\nHost: x\r\n\r\n"
      "GET //metrics HTTP/1.1\r\nHost: x\r\n\r\n"
      "HEAD /debug/vars HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
  size_t used = 0;
  auto first = e2e::parseResponse(both, false, &used);
  ASSERT_TRUE(first);
  EXPECT_EQ(first->status, 404);
  EXPECT_EQ(first->body, "404 page not found\n");
  std::string rest = both.substr(used);
  auto second = e2e::parseResponse(rest, false, &used);
  ASSERT_TRUE(second);
  EXPECT_EQ(second->status, 301);
  EXPECT_EQ(second->header("Location"), "/metrics");
  EXPECT_EQ(second->body, "<a href=\"/metrics\">Moved Permanently</a>.\n\n");
  rest = rest.substr(used);
  auto third = e2e::parseResponse(rest, true, &used);
  ASSERT_TRUE(third);
  EXPECT_EQ(third->status, 200);
  EXPECT_EQ(third->header("Connection"), "close");
  EXPECT_EQ(rest.size(), used) << "HEAD carries no body";
}

TEST_F(HttpE2E, Http10IsServedAndClosedUnlessKeptAlive) {
  std::string plain = raw("GET /nope HTTP/1.0\r\n\r\n");
  EXPECT_TRUE(plain.starts_with("HTTP/1.0 404 Not Found\r\n")) << plain;
  EXPECT_EQ(plain.find("Connection:"), std::string::npos) << plain;
  std::string kept = raw("GET /nope HTTP/1.0\r\nConnection: keep-alive\r\n\r\nGET /nope HTTP/1.0\r\n\r\n");
  EXPECT_NE(kept.find("Connection: keep-alive\r\n"), std::string::npos) << kept;
  size_t first = kept.find("HTTP/1.0 404");
  EXPECT_NE(kept.find("HTTP/1.0 404", first + 1), std::string::npos) << "second request answered";
}

TEST_F(HttpE2E, DebugVarsIsJsonWithCmdlineFirst) {
  auto r = e2e::get(port_, "/debug/vars");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 200);
  EXPECT_EQ(r->header("Content-Type"), "application/json; charset=utf-8");
  EXPECT_TRUE(r->body.starts_with("{\n\"cmdline\": [")) << r->body;
  EXPECT_NE(r->body.find("\"extra\\u003c\\u0026\\u003earg\"]"), std::string::npos) << r->body;
  EXPECT_NE(r->body.find(",\n\"memstats\": {"), std::string::npos) << r->body;
  EXPECT_TRUE(r->body.ends_with("}\n}\n")) << r->body;
  auto slash = e2e::get(port_, "/debug/vars/");
  ASSERT_TRUE(slash);
  EXPECT_EQ(slash->status, 404);
}

TEST_F(HttpE2E, ExpectOtherThanContinueGets417) {
  std::string got = raw("GET /metrics HTTP/1.1\r\nHost: a\r\nExpect: something\r\n\r\n");
  EXPECT_TRUE(got.starts_with("HTTP/1.1 417 Expectation Failed\r\n")) << got;
  EXPECT_NE(got.find("Connection: close\r\n"), std::string::npos);
  EXPECT_NE(got.find("Content-Length: 0\r\n"), std::string::npos);
}

TEST_F(HttpE2E, OversizedHeaderGets431) {
  std::string req = "GET / HTTP/1.1\r\nHost: a\r\nX-Big: " + std::string(1100000, 'a') + "\r\n\r\n";
  std::string got = raw(req);
  EXPECT_EQ(got,
            "HTTP/1.1 431 Request Header Fields Too Large\r\nContent-Type: text/plain; charset=utf-8\r\n"
            "Connection: close\r\n\r\n431 Request Header Fields Too Large");
}

TEST_F(HttpE2E, MetricsAnswersAnyMethodAndGzipWhenAsked) {
  auto post = e2e::exchange(port_, "POST /metrics HTTP/1.1\r\nHost: a\r\nContent-Length: 3\r\nConnection: close\r\n\r\nabc");
  ASSERT_TRUE(post);
  EXPECT_EQ(post->status, 200);
  EXPECT_EQ(post->header("Content-Type"), "text/plain; version=0.0.4; charset=utf-8");
  auto gz = e2e::get(port_, "/metrics", {"Accept-Encoding: gzip"});
  ASSERT_TRUE(gz);
  EXPECT_EQ(gz->header("Content-Encoding"), "gzip");
  EXPECT_TRUE(gz->body.starts_with(std::string("\x1f\x8b\x08\0\0\0\0\0\0\xff", 10)));
}

}  // namespace

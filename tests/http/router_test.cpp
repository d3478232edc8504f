#include <gtest/gtest.h>

#include "recorded_reply.h"

#include "http/router.h"

namespace {

TEST(CleanPath, Table) {
  struct Case {
    const char* in;
    const char* out;
  } cases[] = {
      {"", "/"},           {"/", "/"},                 {"metrics", "/metrics"},
      {"//metrics", "/metrics"}, {"/./metrics", "/metrics"}, {"/metrics/.", "/metrics"},
      {"/x/../metrics", "/metrics"}, {"/../../metrics", "/metrics"}, {"/metrics/", "/metrics/"},
      {"/a/b/../../c/", "/c/"}, {"/a//b///c", "/a/b/c"}, {"/..", "/"},
  };
  for (const auto& c : cases) EXPECT_EQ(http::cleanPath(c.in), c.out) << c.in;
}

// A reply writer that keeps what the handler did.
using Recorded = testing_support::RecordedReply;

http::Request request(std::string method, std::string target, std::string path, std::string query = "") {
  http::Request r;
  r.method = std::move(method);
  r.target = std::move(target);
  r.path = std::move(path);
  r.rawQuery = std::move(query);
  return r;
}

TEST(Router, RedirectsUncleanPathsKeepingTheQuery) {
  http::Router router;
  router.mount("/metrics", [](const http::Request&, http::ReplyWriter& w) { (void)w.write("m"); });
  Recorded get;
  router.serve(request("GET", "/a/../metrics?x=1", "/a/../metrics", "x=1"), get);
  EXPECT_EQ(get.status, 301);
  EXPECT_EQ(get.header("Location"), "/metrics?x=1");
  EXPECT_EQ(get.header("Content-Type"), "text/html; charset=utf-8");
  EXPECT_EQ(get.body, "<a href=\"/metrics?x=1\">Moved Permanently</a>.\n\n");

  Recorded head;
  router.serve(request("HEAD", "//metrics", "//metrics"), head);
  EXPECT_EQ(head.status, 301);
  EXPECT_EQ(head.header("Content-Type"), "text/html; charset=utf-8");
  EXPECT_EQ(head.body, "");

  Recorded post;
  router.serve(request("POST", "//metrics", "//metrics"), post);
  EXPECT_EQ(post.status, 301);
  EXPECT_EQ(post.header("Content-Type"), "<none>");
  EXPECT_EQ(post.body, "");

  Recorded amp;
  router.serve(request("GET", "//m?a=<&b='", "//m", "a=<&b='\xc3\xa9"), amp);
  EXPECT_EQ(amp.header("Location"), "/m?a=<&b='%c3%a9");
  EXPECT_EQ(amp.body, "<a href=\"/m?a=&lt;&amp;b=&#39;%c3%a9\">Moved Permanently</a>.\n\n");
}

TEST(Router, ExactRoutesNotFoundAndConnect) {
  http::Router router;
  router.mount("/metrics", [](const http::Request&, http::ReplyWriter& w) { (void)w.write("m"); });
  for (const char* path : {"/metrics/", "/METRICS", "/metric"}) {
    Recorded r;
    router.serve(request("GET", path, path), r);
    EXPECT_EQ(r.status, 404) << path;
    EXPECT_EQ(r.body, "404 page not found\n");
    EXPECT_EQ(r.header("Content-Type"), "text/plain; charset=utf-8");
    EXPECT_EQ(r.header("X-Content-Type-Options"), "nosniff");
  }
  Recorded ok;
  router.serve(request("DELETE", "/metrics", "/metrics"), ok);
  EXPECT_EQ(ok.body, "m") << "the router does not look at the method";
  Recorded connect;
  router.serve(request("CONNECT", "//metrics", "//metrics"), connect);
  EXPECT_EQ(connect.status, 404) << "CONNECT paths are not cleaned";
  Recorded star;
  router.serve(request("GET", "*", "*"), star);
  EXPECT_EQ(star.status, 400);
  EXPECT_EQ(star.header("Connection"), "close");
}

}  // namespace

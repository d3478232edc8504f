/*
 * Checks base::cleanRequestPath and http::Router::serve, recording each reply in a RecordedReply.
 * Requests are built either by hand, with path and query set directly, or through parseRequestHead
 * as a connection would hand them over. serve answers any path that cleaning would change with a
 * 301 to the cleaned path plus the query, before any route is looked up. Otherwise it matches
 * mounted paths exactly, answers 404 when none matches, and answers 400 for a "*" target.
 */
#include <gtest/gtest.h>

#include "recorded_reply.h"

#include "base/path.h"
#include "http/internal/request_parser.h"
#include "http/router.h"

namespace {

// The rule the router redirects by.
TEST(CleanRequestPath, Table) {
  struct Case {
    const char* in;
    const char* out;
  } cases[] = {
      {"", "/"},           {"/", "/"},                 {"metrics", "/metrics"},
      {"//metrics", "/metrics"}, {"/./metrics", "/metrics"}, {"/metrics/.", "/metrics"},
      {"/x/../metrics", "/metrics"}, {"/../../metrics", "/metrics"}, {"/metrics/", "/metrics/"},
      {"/a/b/../../c/", "/c/"}, {"/a//b///c", "/a/b/c"}, {"/..", "/"},
  };
  // Cleaning adds a leading slash, drops "." and empty segments, resolves ".." without going above
  // the root, and keeps a trailing slash: "/a/b/../../c/" becomes "/c/" and "" becomes "/".
  for (const auto& c : cases) EXPECT_EQ(base::cleanRequestPath(c.in), c.out) << c.in;
}

// A reply writer that keeps what the handler did.
using Recorded = testing_support::RecordedReply;

// Builds a Request by hand, bypassing the parser, so path and query are used exactly as given and
// no Host is set.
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
  // The query "x=1" is appended after "?" to the cleaned path "/metrics".
  router.serve(request("GET", "/a/../metrics?x=1", "/a/../metrics", "x=1"), get);
  EXPECT_EQ(get.status, 301);
  EXPECT_EQ(get.header("Location"), "/metrics?x=1");
  EXPECT_EQ(get.header("Content-Type"), "text/html; charset=utf-8");
  EXPECT_EQ(get.body, "<a href=\"/metrics?x=1\">Moved Permanently</a>.\n\n");

  Recorded head;
  // HEAD keeps the redirect page's Content-Type but gets no body.
  router.serve(request("HEAD", "//metrics", "//metrics"), head);
  EXPECT_EQ(head.status, 301);
  EXPECT_EQ(head.header("Content-Type"), "text/html; charset=utf-8");
  EXPECT_EQ(head.body, "");

  Recorded post;
  // A POST gets the 301 with neither a Content-Type nor a body.
  router.serve(request("POST", "//metrics", "//metrics"), post);
  EXPECT_EQ(post.status, 301);
  EXPECT_EQ(post.header("Content-Type"), "<none>");
  EXPECT_EQ(post.body, "");

  Recorded amp;
  // Location escapes the query byte above 0x7F as lower-case %xx but leaves "<" and "'" as they
  // are. The body then HTML-escapes that URL, so "<", "&" and "'" become "&lt;", "&amp;" and
  // "&#39;".
  router.serve(request("GET", "//m?a=<&b='", "//m", "a=<&b='\xc3\xa9"), amp);
  EXPECT_EQ(amp.header("Location"), "/m?a=<&b='%c3%a9");
  EXPECT_EQ(amp.body, "<a href=\"/m?a=&lt;&amp;b=&#39;%c3%a9\">Moved Permanently</a>.\n\n");
}

// The request as the connection hands it over.
http::Request parsed(const std::string& method, const std::string& target, const char* version = "HTTP/1.1") {
  // Going through the parser percent-decodes the path and splits absolute URLs, as a connection
  // would. If the head is refused, the EXPECT reports the target and an empty Request is returned.
  auto r = http::internal::parseRequestHead(method + " " + target + " " + version + "\r\nHost: h\r\n");
  EXPECT_TRUE(std::holds_alternative<http::internal::ParsedHead>(r)) << target;
  return std::holds_alternative<http::internal::ParsedHead>(r) ? std::get<http::internal::ParsedHead>(r).request : http::Request{};
}

TEST(Router, RedirectLocationIsAUrl) {
  struct Case {
    const char* target;
    const char* location;
  } cases[] = {
      {"/a%20b//c", "/a%20b/c"},                         // escaped where a URL needs it
      {"//%C3%A9/", "/%C3%A9/"},                         // the trailing slash is kept
      {"/x/..//q%3Fx%25", "/q%3Fx%25"},                  // "?" and "%" in the path stay escaped
      {"/a/../metrics?x=1", "/metrics?x=1"},
      {"//m?", "/m"},                                    // an empty query adds nothing
      {"//m?a=\xc3\xa9&b=%41", "/m?a=%c3%a9&b=%41"},   // the query as received, bytes above 0x7F escaped
      {"http://e.com//m?q", "http://e.com/m?q"},         // an absolute URL keeps its scheme and host
      {"http://e.com", "http://e.com/"},
  };
  // No route is mounted, so every 301 here comes from the cleaning step alone.
  http::Router router;
  for (const auto& c : cases) {
    Recorded r;
    router.serve(parsed("GET", c.target), r);
    EXPECT_EQ(r.status, 301) << c.target;
    EXPECT_EQ(r.header("Location"), c.location) << c.target;
  }
  Recorded quote;
  router.serve(parsed("GET", "//m?a=\"'>"), quote);
  EXPECT_EQ(quote.body, "<a href=\"/m?a=&#34;&#39;&gt;\">Moved Permanently</a>.\n\n");
}

TEST(Router, ExactRoutesNotFoundAndConnect) {
  http::Router router;
  router.mount("/metrics", [](const http::Request&, http::ReplyWriter& w) { (void)w.write("m"); });
  // Matching is exact and case-sensitive: a trailing slash, different case or a shorter name each
  // fall to 404.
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
  Recorded hostPort;
  router.serve(parsed("CONNECT", "metrics:443"), hostPort);
  EXPECT_EQ(hostPort.status, 404) << "host:port has no path";
  Recorded connectRoute;
  router.serve(parsed("CONNECT", "/metrics"), connectRoute);
  EXPECT_EQ(connectRoute.body, "m");
  Recorded escaped;
  router.serve(parsed("GET", "/%6detrics?q"), escaped);
  EXPECT_EQ(escaped.body, "m") << "paths are compared after percent-decoding";
  // A "*" target gets 400 with an empty body for every method tried. Under HTTP/1.1 the reply also
  // asks to close the connection, while the HTTP/1.0 case below gets no Connection header.
  for (const char* method : {"GET", "PRI", "HEAD", "DELETE"}) {
    Recorded star;
    router.serve(parsed(method, "*"), star);
    EXPECT_EQ(star.status, 400) << method;
    EXPECT_EQ(star.header("Connection"), "close") << method;
    EXPECT_EQ(star.body, "") << method;
  }
  Recorded star10;
  router.serve(parsed("GET", "*", "HTTP/1.0"), star10);
  EXPECT_EQ(star10.status, 400);
  EXPECT_EQ(star10.header("Connection"), "<none>");
}

}  // namespace

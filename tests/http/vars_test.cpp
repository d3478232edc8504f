/*
 * Checks http::jsonQuote, and the handler that http::installVars mounts at /debug/vars on the
 * shared http::router().
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "recorded_reply.h"

#include "http/router.h"
#include "http/vars.h"

namespace {

TEST(JsonQuote, Table) {
  struct Case {
    std::string in, out;
  } cases[] = {
      {"plain", "\"plain\""},
      {"a\"b\\c", "\"a\\\"b\\\\c\""},
      {"\n\r\t", "\"\\n\\r\\t\""},
      {std::string("\x01\x1f", 2), "\"\\u0001\\u001f\""},
      {"<a&b>", "\"\\u003ca\\u0026b\\u003e\""},
      {"\xe2\x80\xa8\xe2\x80\xa9", "\"\\u2028\\u2029\""},
      {"caf\xc3\xa9 \xf0\x9f\x98\x80", "\"caf\xc3\xa9 \xf0\x9f\x98\x80\""},
      {"\xff\xc3", "\"\\ufffd\\ufffd\""},
      {"\xed\xa0\x80", "\"\\ufffd\\ufffd\\ufffd\""},  // an encoded surrogate is three bad bytes
      {"\x7f", "\"\x7f\""},
  };
  for (const auto& c : cases) EXPECT_EQ(http::jsonQuote(c.in), c.out) << c.in;
}

}  // namespace

namespace {

// The memstats callback is called once per request and its text is embedded as is, which the
// counter proves. cmdline elements go through jsonQuote, and neither the query nor the method
// changes the reply.
TEST(Vars, HandlerWritesEveryVariableInNameOrderForAnyMethod) {
  std::vector<std::string> args = {"/opt/prog<1>", "-listen-addr", "a&b", "\"q\""};
  int reads = 0;
  http::installVars(args, [&reads] { return "{\"Alloc\":" + std::to_string(++reads) + "}"; });
  for (const char* method : {"GET", "POST", "DELETE"}) {
    testing_support::RecordedReply reply;
    http::Request req;
    req.method = method;
    req.target = req.path = "/debug/vars";
    req.rawQuery = "ignored=1";
    http::router().serve(req, reply);
    EXPECT_EQ(reply.status, 200) << method;
    EXPECT_EQ(reply.header("Content-Type"), "application/json; charset=utf-8");
    EXPECT_EQ(reply.body, "{\n\"cmdline\": [\"/opt/prog\\u003c1\\u003e\",\"-listen-addr\",\"a\\u0026b\",\"\\\"q\\\"\"],\n"
                          "\"memstats\": {\"Alloc\":" + std::to_string(reads) + "}\n}\n")
        << method;
  }
  EXPECT_EQ(reads, 3) << "memstats is read afresh for each request";
}

}  // namespace

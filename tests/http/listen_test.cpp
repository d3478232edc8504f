#include <gtest/gtest.h>

#include "http/server.h"

namespace {

TEST(SplitHostPort, Table) {
  struct Case {
    const char* in;
    const char* host;  // nullptr: error
    const char* portOrError;
  } cases[] = {
      {"localhost:9191", "localhost", "9191"},
      {":9191", "", "9191"},
      {"localhost:", "localhost", ""},
      {"[::1]:9191", "::1", "9191"},
      {"[fe80::1%eth0]:80", "fe80::1%eth0", "80"},
      {"localhost", nullptr, "missing port in address"},
      {"::1:9191", nullptr, "too many colons in address"},
      {"[::1]9191", nullptr, "missing port in address"},
      {"[::1:9191", nullptr, "missing ']' in address"},
      {"[::1]", nullptr, "missing port in address"},
      {"[::1]:a:9191", nullptr, "too many colons in address"},
      {"a[b:1", nullptr, "unexpected '[' in address"},
      {"a]b:1", nullptr, "unexpected ']' in address"},
      {"[a[b]:1", nullptr, "unexpected '[' in address"},
  };
  for (const auto& c : cases) {
    auto r = http::splitHostPort(c.in);
    if (c.host) {
      ASSERT_TRUE(r.ok()) << c.in << ": " << r.error().text();
      EXPECT_EQ(r.value().host, c.host) << c.in;
      EXPECT_EQ(r.value().port, c.portOrError) << c.in;
    } else {
      ASSERT_FALSE(r.ok()) << c.in;
      EXPECT_EQ(r.error().text(), c.portOrError) << c.in;
    }
  }
}

TEST(ResolvePort, Table) {
  struct Case {
    const char* in;
    int port;  // -1: error
    const char* error;
  } cases[] = {
      {"", 0, ""},         {"9191", 9191, ""},      {"+9191", 9191, ""},
      {"+", 0, ""},        {"-", 0, ""},            {"0", 0, ""},
      {"65535", 65535, ""}, {"http", 80, ""},       {"HTTPS", 443, ""},
      {"-1", -1, "address -1: invalid port"},
      {"65536", -1, "address 65536: invalid port"},
      {"99999999999999999999999", -1, "address 99999999999999999999999: invalid port"},
      {"no-such-service", -1, "address tcp/no-such-service: unknown port"},
  };
  for (const auto& c : cases) {
    auto r = http::resolvePort(c.in);
    if (c.port >= 0) {
      ASSERT_TRUE(r.ok()) << c.in << ": " << r.error().text();
      EXPECT_EQ(r.value(), c.port) << c.in;
    } else {
      ASSERT_FALSE(r.ok()) << c.in;
      EXPECT_EQ(r.error().text(), c.error) << c.in;
    }
  }
}

TEST(Listen, FailuresCarryTheirExactTexts) {
  struct Case {
    const char* addr;
    const char* error;
  } cases[] = {
      {"localhost", "listen tcp: address localhost: missing port in address"},
      {"localhost:65536", "listen tcp: address 65536: invalid port"},
      {"localhost:-1", "listen tcp: address -1: invalid port"},
      {"::1:9191", "listen tcp: address ::1:9191: too many colons in address"},
      {"192.0.2.1:9191", "listen tcp 192.0.2.1:9191: bind: cannot assign requested address"},
      {"host.invalid:1", "listen tcp: lookup host.invalid: no such host"},
  };
  for (const auto& c : cases) {
    auto err = http::listenAndServe(c.addr, nullptr);
    EXPECT_EQ(err.text(), c.error) << c.addr;
  }
}

}  // namespace

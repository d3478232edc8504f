/*
 * Tests base::cleanPath and base::cleanRequestPath on a table and for idempotence. The table shows
 * the plain cleaner giving "." for empty input and keeping leading ".." on relative paths. The
 * request cleaner roots every path, drops ".." above the root, and keeps a trailing slash unless
 * the path ends in "." ("/metrics/." gives "/metrics").
 */
#include "base/path.h"

#include <gtest/gtest.h>

#include <string>

namespace {

// Each input through both cleaners: the plain one keeps a relative path relative; the request
// one roots everything and keeps a final slash.
TEST(CleanPath, Table) {
  struct Case {
    const char* in;
    const char* plain;
    const char* request;
  } cases[] = {
      {"", ".", "/"}, {"/", "/", "/"},
      {"//", "/", "/"}, {".", ".", "/"},
      {"./", ".", "/"}, {"..", "..", "/"},
      {"/..", "/", "/"}, {"/../", "/", "/"},
      {"/../../x", "/x", "/x"}, {"knife", "knife", "/knife"},
      {"./knife", "knife", "/knife"}, {"././knife", "knife", "/knife"},
      {"metrics/", "metrics", "/metrics/"}, {"/metrics/", "/metrics", "/metrics/"},
      {"/metrics/.", "/metrics", "/metrics"}, {"/metrics/./", "/metrics", "/metrics/"},
      {"/./metrics", "/metrics", "/metrics"}, {"//metrics", "/metrics", "/metrics"},
      {"/x/../metrics", "/metrics", "/metrics"}, {"/a/b/../../c/", "/c", "/c/"},
      {"/a/..", "/", "/"}, {"/a/../", "/", "/"},
      {"/usr//bin///knife", "/usr/bin/knife", "/usr/bin/knife"}, {"/usr/lib/../../bin", "/bin", "/bin"},
      {"../knife", "../knife", "/knife"}, {"../../a/../knife", "../../knife", "/knife"},
      {"a/..", ".", "/"}, {"a/../..", "..", "/"},
      {"a/b/../../..", "..", "/"}, {"a/../../b/", "../b", "/b/"},
      {"../a/..", "..", "/"}, {"../a/../..", "../..", "/"},
      {"a/./b/../c/", "a/c", "/a/c/"}, {"...", "...", "/..."},
      {"a/.../b", "a/.../b", "/a/.../b"}, {"..a/b", "..a/b", "/..a/b"},
      {"a..", "a..", "/a.."}, {".a/.b/..", ".a", "/.a"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(base::cleanPath(c.in), c.plain) << '"' << c.in << '"';
    EXPECT_EQ(base::cleanRequestPath(c.in), c.request) << '"' << c.in << '"';
  }
}

// Cleaning is idempotent: a clean path comes back as it is.
TEST(CleanPath, CleanPathsStay) {
  // Only '/', '.' and 'a' are used, so short strings over them cover runs of slashes, single and
  // double dots, and names.
  const char* alphabet = "/.a";
  for (int len = 0; len <= 7; ++len) {
    int total = 1;
    // There are 3^len strings of that length, 2187 at len 7.
    for (int i = 0; i < len; ++i) total *= 3;
    for (int k = 0; k < total; ++k) {
      std::string in;
      // k is read as base-3 digits, lowest first: k = 5 at len 2 gives 'a' then '.', so "a.".
      for (int i = 0, x = k; i < len; ++i, x /= 3) in += alphabet[x % 3];
      const std::string plain = base::cleanPath(in), request = base::cleanRequestPath(in);
      EXPECT_EQ(base::cleanPath(plain), plain) << '"' << in << '"';
      EXPECT_EQ(base::cleanRequestPath(request), request) << '"' << in << '"';
    }
  }
}

}  // namespace

/*
 * Checks scrape::GzipWriter, which compresses bytes written to it into one gzip stream on the
 * base::Writer given to reset. One test reuses a single writer for an empty, a short and a large
 * body, checking the fixed header, a trailer made of zlib's crc32 and the length, and the round
 * trip. The other shows a sink failure sticking to later writes and to close until the next reset.
 */
#include <gtest/gtest.h>

#include "gunzip.h"
#include <zlib.h>

#include "scrape/gzip_writer.h"

namespace {

using testing_support::gunzip;

// Fails every write after the first `left` of them; Failing(0) fails from the start.
struct Failing : base::Writer {
  int left;
  explicit Failing(int n) : left(n) {}
  base::Error write(std::string_view) override {
    return left-- > 0 ? base::Error() : base::Error("broken pipe");
  }
};

TEST(GzipWriter, StreamsHaveTheFixedHeaderTrailerAndRoundTrip) {
  scrape::GzipWriter gz;
  std::string big;
  for (int i = 0; i < 200000; ++i) big += "chef_last_successful_run{client=\"n" + std::to_string(i) + "\"} 1\n";
  for (const std::string& body : {std::string(), std::string("hello"), big}) {
    base::StringWriter out;
    gz.reset(out);  // the same compressor serves one stream after the other
    ASSERT_FALSE(gz.write(body).failed());
    ASSERT_FALSE(gz.close().failed());
    const std::string& s = out.str();
    ASSERT_GE(s.size(), 18u);
    EXPECT_EQ(s.substr(0, 10), std::string("\x1f\x8b\x08\0\0\0\0\0\0\xff", 10));
    uint32_t crc = static_cast<uint32_t>(crc32(0, reinterpret_cast<const Bytef*>(body.data()),
                                               static_cast<uInt>(body.size())));
    std::string trailer;
    // Both trailer fields are little-endian, so a 5-byte body gives the length bytes 05 00 00 00.
    for (int i = 0; i < 4; ++i) trailer += static_cast<char>(crc >> (8 * i));
    for (int i = 0; i < 4; ++i) trailer += static_cast<char>(body.size() >> (8 * i));
    EXPECT_EQ(s.substr(s.size() - 8), trailer);
    EXPECT_EQ(gunzip(s), body);
  }
}

TEST(GzipWriter, AFailedWriteStopsTheStream) {
  scrape::GzipWriter gz;
  Failing out(0);
  gz.reset(out);
  std::string big(1 << 20, 'x');
  for (auto& c : big) c = static_cast<char>(rand());
  EXPECT_TRUE(gz.write(big).failed());
  EXPECT_TRUE(gz.write("more").failed());
  EXPECT_TRUE(gz.close().failed());
  base::StringWriter ok;
  gz.reset(ok);  // and the compressor is usable again afterwards
  ASSERT_FALSE(gz.write("abc").failed());
  ASSERT_FALSE(gz.close().failed());
  EXPECT_EQ(gunzip(ok.str()), "abc");
}

}  // namespace

#pragma once
// A reply writer that keeps only the size of the body, as a scraper that reads at memory speed
// would: what a scrape costs is then the server's own work.

#include <benchmark/benchmark.h>

#include <cstddef>
#include <string_view>

#include "http/reply.h"

struct NullReply final : http::ReplyWriter {
  http::Headers fields;
  size_t bytes = 0;
  http::Headers& headers() override { return fields; }
  void writeStatus(int) override {}
  base::Error write(std::string_view b) override {
    benchmark::DoNotOptimize(b.data());
    bytes += b.size();
    return {};
  }
};

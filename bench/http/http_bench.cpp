// The cost the server adds to a scrape: reading a scraper's request head, and one request and
// reply on a kept-alive connection (short replies go out with a length, long ones in chunks).

#include <sys/socket.h>
#include <unistd.h>

#include <benchmark/benchmark.h>

#include <string>
#include <thread>

#include "http/connection.h"
#include "http/internal/request_parser.h"

namespace {

constexpr std::string_view kScrapeHead =
    "GET /metrics HTTP/1.1\r\nHost: 10.1.2.3:9191\r\nUser-Agent: Prometheus/2.48.0\r\n"
    "Accept: application/vnd.google.protobuf;proto=io.prometheus.client.MetricFamily;encoding=delimited;q=0.7,"
    "text/plain;version=0.0.4;q=0.3,*/*;q=0.1\r\nAccept-Encoding: gzip\r\n"
    "X-Prometheus-Scrape-Timeout-Seconds: 10\r\n";

void BM_ParseScrapeHead(benchmark::State& state) {
  for (auto _ : state) {
    auto parsed = http::internal::parseRequestHead(kScrapeHead);
    benchmark::DoNotOptimize(parsed);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kScrapeHead.size()));
}
BENCHMARK(BM_ParseScrapeHead);

// Replies with range(0) bytes, the last one "!", written 512 bytes at a time.
void BM_KeepAliveExchange(benchmark::State& state) {
  const auto size = static_cast<size_t>(state.range(0));
  int sv[2];
  if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv) != 0) {
    state.SkipWithError("socketpair");
    return;
  }
  std::thread server([fd = sv[1], size] {
    http::serveConnection(base::UniqueFd(fd), "127.0.0.1:1", [size](const http::Request&, http::ReplyWriter& reply) {
      std::string body(size - 1, 'x');
      body += '!';
      for (size_t at = 0; at < body.size(); at += 512) (void)reply.write(std::string_view(body).substr(at, 512));
    });
  });
  const std::string request = std::string(kScrapeHead) + "\r\n";
  const std::string_view end = size <= 2048 ? "!" : "!\r\n0\r\n\r\n";
  std::string in;
  char buf[65536];
  for (auto _ : state) {
    (void)!send(sv[0], request.data(), request.size(), MSG_NOSIGNAL);
    in.clear();
    while (!in.ends_with(end)) {
      ssize_t n = recv(sv[0], buf, sizeof buf, 0);
      if (n <= 0) break;
      in.append(buf, static_cast<size_t>(n));
    }
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * size));
  close(sv[0]);
  server.join();
}
BENCHMARK(BM_KeepAliveExchange)->Arg(19)->Arg(2048)->Arg(65536)->Arg(1 << 20)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();

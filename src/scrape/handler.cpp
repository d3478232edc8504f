#include "scrape/handler.h"

#include <cstdlib>
#include <memory>
#include <mutex>
#include <vector>

#include "exposition/encoder.h"
#include "metrics/gauge.h"
#include "scrape/gzip_writer.h"
#include "scrape/negotiate.h"

namespace scrape {
namespace {

// Reusable compressors: a scrape takes one (or makes one) and gives it back after its reply.
class GzipPool {
 public:
  std::unique_ptr<GzipWriter> take() {
    std::lock_guard lock(mu_);
    if (free_.empty()) return std::make_unique<GzipWriter>();
    auto w = std::move(free_.back());
    free_.pop_back();
    return w;
  }
  void give(std::unique_ptr<GzipWriter> w) {
    std::lock_guard lock(mu_);
    free_.push_back(std::move(w));
  }

 private:
  std::mutex mu_;
  std::vector<std::unique_ptr<GzipWriter>> free_;
};

// Passes everything through and notes the status the reply went out with.
class StatusRecorder final : public http::ReplyWriter {
 public:
  explicit StatusRecorder(http::ReplyWriter& inner) : inner_(inner) {}
  http::Headers& headers() override { return inner_.headers(); }
  void writeStatus(int code) override {
    if (status_ == 0) status_ = code;
    inner_.writeStatus(code);
  }
  base::Error write(std::string_view bytes) override {
    if (status_ == 0) status_ = 200;
    return inner_.write(bytes);
  }
  int status() const { return status_; }

 private:
  http::ReplyWriter& inner_;
  int status_ = 0;
};

struct HandlerState {
  metrics::Registry* registry;
  std::shared_ptr<metrics::SeriesFamily> requests;
  std::shared_ptr<metrics::Gauge> inFlight;
  GzipPool pool;
};

void errorReply(http::ReplyWriter& reply, const std::string& text) {
  reply.deleteHeader("Content-Encoding");
  reply.setHeader("Content-Type", "text/plain; charset=utf-8");
  reply.setHeader("X-Content-Type-Options", "nosniff");
  reply.writeStatus(500);
  (void)reply.write("An error has occurred while serving metrics:\n\n" + text + "\n");
}

void serveCore(HandlerState& state, const http::Request& req, http::ReplyWriter& reply) {
  auto gathered = state.registry->gather([](const metrics::pb::Metric& m) { return exposition::compactText(m); });
  if (gathered.error) {
    errorReply(reply, gathered.error.text());
    return;
  }
  auto format = negotiate(req.header("Accept").value_or(""));
  reply.setHeader("Content-Type", exposition::contentType(format));

  std::unique_ptr<GzipWriter> gz;
  base::Writer* out = &reply;
  if (acceptsGzip(req.header("Accept-Encoding").value_or(""))) {
    reply.setHeader("Content-Encoding", "gzip");
    gz = state.pool.take();
    gz->reset(reply);
    out = gz.get();
  }
  exposition::Encoder encoder(*out, format);
  bool failed = false;
  for (const auto& family : gathered.families) {
    if (encoder.encode(family)) {
      failed = true;
      break;
    }
  }
  if (!failed) failed = static_cast<bool>(encoder.close());
  if (gz) {
    if (!failed) (void)gz->close();
    state.pool.give(std::move(gz));
  }
}

}  // namespace

http::Handler makeMetricsHandler(metrics::Registry& registry) {
  auto state = std::make_shared<HandlerState>();
  state->registry = &registry;
  state->requests = std::make_shared<metrics::SeriesFamily>(
      metrics::MetricType::COUNTER, "dravo_exporter_scrapes_total",
      "Total number of scrapes by HTTP status code.", std::vector<std::string>{"code"});
  for (const char* code : {"200", "500", "503"}) {
    if (!state->requests->getOrCreate({{"code", code}}).ok()) std::abort();
  }
  state->inFlight = std::make_shared<metrics::Gauge>("dravo_exporter_scrapes_in_flight",
                                                     "Current number of scrapes being served.");
  if (registry.registerCollector(state->requests) || registry.registerCollector(state->inFlight)) {
    std::abort();
  }
  return [state](const http::Request& req, http::ReplyWriter& reply) {
    StatusRecorder recorder(reply);
    {
      state->inFlight->add(1);
      // Lowered again even when serving is cut short by a failure.
      struct Lower {
        metrics::Gauge& g;
        ~Lower() { g.add(-1); }
      } lower{*state->inFlight};
      serveCore(*state, req, recorder);
    }
    int status = recorder.status() == 0 ? 200 : recorder.status();
    auto series = state->requests->getOrCreate({{"code", std::to_string(status)}});
    if (series.ok()) series.value()->add(1);
  };
}

}  // namespace scrape

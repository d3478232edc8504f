#include "scrape/handler.h"

#include <array>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "base/error.h"
#include "exposition/encoder.h"
#include "exposition/proto_text.h"
#include "exposition/rendering.h"
#include "metrics/gauge.h"
#include "metrics/memo.h"
#include "scrape/gzip_writer.h"
#include "scrape/negotiate.h"

namespace scrape {
namespace {

// Reusable compressors: a scrape takes one (or makes one) and gives it back after its reply.
// Beyond a few idle ones, returned compressors are let go, so a burst of concurrent scrapes does
// not pin their deflate state for the life of the process.
class GzipPool {
 public:
  std::unique_ptr<GzipWriter> take() {
    {
      std::lock_guard lock(mu_);
      if (!idle_.empty()) {
        auto w = std::move(idle_.back());
        idle_.pop_back();
        return w;
      }
    }
    return std::make_unique<GzipWriter>();
  }
  void give(std::unique_ptr<GzipWriter> w) {
    std::lock_guard lock(mu_);
    if (idle_.size() < kMaxIdle) idle_.push_back(std::move(w));
  }

 private:
  static constexpr size_t kMaxIdle = 8;
  std::mutex mu_;
  std::vector<std::unique_ptr<GzipWriter>> idle_;
};

// Passes everything through and notes the status of the reply: that of an explicit status write,
// or 200 once body bytes go out first; 0 while nothing has been written.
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
  base::Error writev(std::span<const std::string_view> parts) override {
    if (status_ == 0) status_ = 200;
    return inner_.writev(parts);
  }
  int status() const { return status_; }

 private:
  http::ReplyWriter& inner_;
  int status_ = 0;
};

void errorReply(http::ReplyWriter& reply, const std::string& text) {
  reply.deleteHeader("Content-Encoding");
  reply.setHeader("Content-Type", "text/plain; charset=utf-8");
  reply.setHeader("X-Content-Type-Options", "nosniff");
  reply.writeStatus(500);
  (void)reply.write("An error has occurred while serving metrics:\n\n" + text + "\n");
}

constexpr std::array<metrics::MemoKey<DeflatedPiece>, exposition::kFormatCount> kDeflated{};

// The deflate data of a published family's rendering, made once and kept with its snapshot.
const DeflatedPiece& deflated(const metrics::FamilySnapshot& snapshot, exposition::Format format) {
  return snapshot.derived(kDeflated[static_cast<size_t>(format)],
                          [&] { return deflatePiece(exposition::rendering(snapshot, format).bytes); });
}

// Gathers, negotiates, compresses when asked and writes the families; a failed write ends the
// body there, with nothing more said. A published family is written from what its snapshot
// keeps (its rendering, or that rendering's deflate data); the others are rendered, and
// compressed, afresh.
class ServingCore {
 public:
  explicit ServingCore(metrics::Registry& registry) : registry_(registry) {}

  void serve(const http::Request& req, http::ReplyWriter& reply) {
    auto gathered = registry_.gatherShared([](const metrics::Metric& m) { return exposition::compactText(m); });
    if (gathered.error.failed()) {
      errorReply(reply, gathered.error.text());
      return;
    }
    auto format = negotiate(req.header("Accept").value_or(""));
    reply.setHeader("Content-Type", exposition::contentType(format));

    std::unique_ptr<GzipWriter> gz;
    base::Writer* out = &reply;
    if (acceptsGzip(req.header("Accept-Encoding").value_or(""))) {
      reply.setHeader("Content-Encoding", "gzip");
      gz = pool_.take();
      gz->reset(reply);
      out = gz.get();
    }
    exposition::Encoder encoder(*out, format);
    bool failed = false;
    for (const auto& family : gathered.families) {
      if (family.published) {
        const auto& rendered = exposition::rendering(*family.published, format);
        base::Error err = gz ? gz->writeDeflated(deflated(*family.published, format)) : out->write(rendered.bytes);
        failed = err.failed() || rendered.error.failed();
      } else {
        failed = encoder.encode(family.own).failed();
      }
      if (failed) break;
    }
    if (gz) {
      (void)gz->close();  // writes nothing once a write to the reply has failed
      pool_.give(std::move(gz));
    }
  }

 private:
  metrics::Registry& registry_;
  GzipPool pool_;
};

// Every scrape sees itself in the gauge; it is lowered again even when serving is cut short.
http::Handler inFlightLayer(std::shared_ptr<metrics::Gauge> inFlight, http::Handler next) {
  return [inFlight = std::move(inFlight), next = std::move(next)](const http::Request& req, http::ReplyWriter& reply) {
    inFlight->add(1);
    struct Lower {
      metrics::Gauge& gauge;
      ~Lower() { gauge.add(-1); }
    } lower{*inFlight};
    next(req, reply);
  };
}

// Counts each completed scrape under its status, 200 when nothing was written; a scrape cut
// short by a failure is not counted.
http::Handler countingLayer(std::shared_ptr<metrics::SeriesFamily> requests, http::Handler next) {
  return [requests = std::move(requests), next = std::move(next)](const http::Request& req, http::ReplyWriter& reply) {
    StatusRecorder recorder(reply);
    next(req, recorder);
    int status = recorder.status() == 0 ? 200 : recorder.status();
    auto series = requests->getOrCreate({{"code", std::to_string(status)}});
    if (series.ok()) series.value()->add(1);
  };
}

}  // namespace

http::Handler makeMetricsHandler(metrics::Registry& registry) {
  auto core = std::make_shared<ServingCore>(registry);

  auto requests = std::make_shared<metrics::SeriesFamily>(metrics::MetricType::COUNTER, "dravo_exporter_scrapes_total",
                                                          "Total number of scrapes by HTTP status code.",
                                                          std::vector<std::string>{"code"});
  for (const char* code : {"200", "500", "503"}) {  // read 0 from the first scrape on
    (void)requests->getOrCreate({{"code", code}}).value();
  }
  base::checkOk(registry.registerCollector(requests));

  auto inFlight =
      std::make_shared<metrics::Gauge>("dravo_exporter_scrapes_in_flight", "Current number of scrapes being served.");
  base::checkOk(registry.registerCollector(inFlight));

  http::Handler serving = [core](const http::Request& req, http::ReplyWriter& reply) { core->serve(req, reply); };
  return countingLayer(std::move(requests), inFlightLayer(std::move(inFlight), std::move(serving)));
}

}  // namespace scrape

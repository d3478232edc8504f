#pragma once
// Figures of one process read afresh from a /proc tree on every gather. A source that cannot be
// read or parsed leaves out only its own families; the collector never reports an error.

#include <sys/types.h>

#include <cstdint>
#include <string>

#include "metrics/collector.h"

namespace collectors {

// The memory page size as the kernel tells it.
uint64_t kernelPageSize();

class ProcessCollector final : public metrics::Collector {
 public:
  // Whether `root` is a usable directory is settled here, once.
  explicit ProcessCollector(pid_t pid, std::string root = "/proc", uint64_t pageSize = kernelPageSize());

  void describe(const metrics::DescSink& out) const override;
  void collect(const metrics::SampleSink& out) const override;

 private:
  std::string pidDir_;
  std::string statPath_;
  std::string procStatPath_;
  std::string fdPath_;
  std::string limitsPath_;
  bool usable_;
  uint64_t pageSize_;
  metrics::Desc cpu_;
  metrics::Desc openFds_;
  metrics::Desc maxFds_;
  metrics::Desc vsize_;
  metrics::Desc maxVsize_;
  metrics::Desc rss_;
  metrics::Desc startTime_;
};

}  // namespace collectors

/*
 * Reports the CPU time, memory, start time, open descriptors and descriptor limits of one process,
 * reading its entries under a /proc-like root afresh on each collect. The constructor builds every
 * path once; collect reads each source into one reused buffer, and a source that fails to read or
 * parse only leaves out its own samples. Start time needs both the process's stat and the root's
 * stat, whose btime anchors it.
 */
#include "collectors/process_collector.h"

#include <sys/stat.h>
#include <unistd.h>

#include "collectors/proc_files.h"

namespace collectors {
namespace {

// The kernel's stat files count in USER_HZ, which is 100 on every Linux that user space sees.
constexpr double kTicksPerSecond = 100;
// Caps each stat read so the buffer never grows past 512 KiB.
constexpr size_t kMaxStatFile = 512 * 1024;

bool isDir(const std::string& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

bool exists(const std::string& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0;
}

}  // namespace

// Falls back to 4096 when sysconf reports no usable size.
uint64_t kernelPageSize() {
  long size = ::sysconf(_SC_PAGESIZE);
  return size > 0 ? static_cast<uint64_t>(size) : 4096;
}

// Example: pid 42 under "/proc" gives "/proc/42/stat", "/proc/stat", "/proc/42/fd" and
// "/proc/42/limits".
ProcessCollector::ProcessCollector(pid_t pid, std::string root, uint64_t pageSize)
    : pidDir_(root + "/" + std::to_string(pid)),
      statPath_(pidDir_ + "/stat"),
      procStatPath_(root + "/stat"),
      fdPath_(pidDir_ + "/fd"),
      limitsPath_(pidDir_ + "/limits"),
      usable_(isDir(root)),
      pageSize_(pageSize),
      cpu_("process_cpu_seconds_total", "Total user and system CPU time spent in seconds."),
      openFds_("process_open_fds", "Number of open file descriptors."),
      maxFds_("process_max_fds", "Maximum number of open file descriptors."),
      vsize_("process_virtual_memory_bytes", "Virtual memory size in bytes."),
      maxVsize_("process_virtual_memory_max_bytes", "Maximum amount of virtual memory available in bytes."),
      rss_("process_resident_memory_bytes", "Resident memory size in bytes."),
      startTime_("process_start_time_seconds", "Start time of the process since unix epoch in seconds.") {}

void ProcessCollector::describe(const metrics::DescSink& out) const {
  for (const metrics::Desc* d : {&cpu_, &openFds_, &maxFds_, &vsize_, &maxVsize_, &rss_, &startTime_}) out(*d);
}

void ProcessCollector::collect(const metrics::SampleSink& out) const {
  // PID can only be found under the root while the root is a directory, so one lookup checks both.
  if (!usable_ || !exists(pidDir_)) return;

  std::string buf;
  buf.reserve(4096);
  std::optional<ProcStat> st;
  if (readFile(statPath_, kMaxStatFile, buf)) st = parseProcStat(buf);
  if (st) {
    // Example: utime 150 plus stime 50 ticks gives 2.0 seconds.
    out(metrics::counterSample(cpu_, static_cast<double>(st->utime + st->stime) / kTicksPerSecond));
    out(metrics::gaugeSample(vsize_, static_cast<double>(st->vsize)));
    // Wraps like the kernel's own unsigned arithmetic instead of overflowing a signed product.
    auto rssBytes = static_cast<int64_t>(static_cast<uint64_t>(st->rss) * pageSize_);
    // Example: rss 1000 pages at a 4096-byte page gives 4,096,000 bytes.
    out(metrics::gaugeSample(rss_, static_cast<double>(rssBytes)));
    std::optional<uint64_t> btime;
    // Reuses the buffer of the process's stat; readFile replaces its content.
    if (readFile(procStatPath_, kMaxStatFile, buf)) btime = parseBootTime(buf);
    if (btime) {
      // Example: btime 1000 and starttime 250 ticks give 1002.5 seconds.
      out(metrics::gaugeSample(startTime_,
                               static_cast<double>(*btime) + static_cast<double>(st->starttime) / kTicksPerSecond));
    }
  }

  if (auto fds = countDirEntries(fdPath_)) {
    out(metrics::gaugeSample(openFds_, static_cast<double>(*fds)));
  }

  std::optional<SoftLimits> limits;
  if (readFile(limitsPath_, SIZE_MAX, buf)) limits = parseLimits(buf);
  if (limits) {
    // An "unlimited" limit arrives as -1 and is reported as -1; a limit the file does not list is
    // reported as 0.
    out(metrics::gaugeSample(maxFds_, static_cast<double>(limits->openFiles)));
    out(metrics::gaugeSample(maxVsize_, static_cast<double>(limits->addressSpace)));
  }
}

}  // namespace collectors

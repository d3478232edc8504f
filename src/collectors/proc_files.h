#pragma once
// Readers of the Linux /proc files that describe one process. Parsers take the file's text and
// return nullopt when it does not have the shape the kernel writes; file access is separate so
// that any directory tree can stand in for /proc.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace collectors {

// Fields of /proc/PID/stat that the collectors use (utime and stime in clock ticks, starttime in
// clock ticks since boot, vsize in bytes, rss in pages).
struct ProcStat {
  uint64_t utime = 0;
  uint64_t stime = 0;
  int64_t numThreads = 0;
  uint64_t starttime = 0;
  uint64_t vsize = 0;
  int64_t rss = 0;
};

std::optional<ProcStat> parseProcStat(std::string_view text);

// The "btime" value of /proc/stat (seconds since the Unix epoch), 0 when the file has none.
std::optional<uint64_t> parseBootTime(std::string_view text);

// Soft limits of /proc/PID/limits: -1 for "unlimited", 0 for a limit the file does not list.
struct SoftLimits {
  int64_t openFiles = 0;
  int64_t addressSpace = 0;
};

std::optional<SoftLimits> parseLimits(std::string_view text);

// Replaces `out` with at most `limit` bytes of the file. False when it cannot be opened or read.
bool readFile(const std::string& path, size_t limit, std::string& out);

// Number of entries of a directory, "." and ".." not counted.
std::optional<size_t> countDirEntries(const std::string& path);

}  // namespace collectors

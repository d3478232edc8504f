#include "log/log.h"

#include <unistd.h>

#include <ctime>
#include <mutex>
#include <string>

namespace logging {

void write(std::string_view message) {
  static std::mutex mu;
  time_t now = time(nullptr);
  tm local{};
  localtime_r(&now, &local);
  char prefix[32];
  size_t n = strftime(prefix, sizeof prefix, "%Y/%m/%d %H:%M:%S ", &local);
  std::string line(prefix, n);
  line += message;
  if (line.empty() || line.back() != '\n') line += '\n';
  std::lock_guard lock(mu);
  (void)!::write(2, line.data(), line.size());
}

}  // namespace logging

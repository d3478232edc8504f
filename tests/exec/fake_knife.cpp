// Stands in for knife in the tests: FAKE_KNIFE_MODE picks what it reports about how it was
// started, on its standard output.
#include <dirent.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <string>
#include <string_view>

extern char** environ;

namespace {

void put(std::string_view s) {
  while (!s.empty()) {
    ssize_t n = ::write(1, s.data(), s.size());
    if (n <= 0) std::exit(100);
    s.remove_prefix(static_cast<size_t>(n));
  }
}

}  // namespace

int main(int argc, char** argv) {
  const char* m = std::getenv("FAKE_KNIFE_MODE");
  std::string_view mode = m ? m : "";
  if (mode == "argv") {
    for (int i = 0; i < argc; ++i) put(std::string(argv[i]) + "\n");
  } else if (mode == "env") {
    for (char** e = environ; *e; ++e) put(std::string(*e) + "\n");
  } else if (mode == "fds") {
    DIR* d = ::opendir("/proc/self/fd");
    if (!d) return 101;
    const int own = ::dirfd(d);
    while (dirent* e = ::readdir(d)) {
      std::string_view name = e->d_name;
      if (name == "." || name == ".." || name == std::to_string(own)) continue;
      put(std::string(name) + "\n");
    }
    ::closedir(d);
  } else if (mode == "signals") {
    std::ifstream status("/proc/self/status");
    for (std::string line; std::getline(status, line);) {
      if (line.starts_with("SigBlk:") || line.starts_with("SigIgn:")) put(line + "\n");
    }
  } else if (mode == "binary") {
    // Every byte value, in writes of uneven sizes.
    const long size = std::atol(std::getenv("FAKE_KNIFE_SIZE"));
    std::string chunk;
    for (long i = 0, step = 1; i < size; i += step, step = step * 7 % 65521 + 1) {
      chunk.clear();
      for (long j = i; j < size && j < i + step; ++j) chunk.push_back(static_cast<char>(j * 31 % 256));
      put(chunk);
    }
  } else {
    return 102;
  }
  return 0;
}

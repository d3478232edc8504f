#pragma once
// Stand-ins for knife in the benchmarks that run it or read its output: a private knife on PATH,
// and a generated fleet of the same shape as the one scripts/load.sh feeds the exporter
// (100,000 nodes make about 57 MB).

#include <stdlib.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <string>

namespace bench {

// A private search path holding one program named knife, in place for one benchmark. `body`
// is the shell script after its first line.
class KnifeOnPath {
 public:
  explicit KnifeOnPath(const std::string& body) {
    std::string templ = (std::filesystem::temp_directory_path() / "dravo_bench.XXXXXX").string();
    dir_ = ::mkdtemp(templ.data());
    const std::string path = dir_ + "/knife";
    std::ofstream(path) << "#!/bin/sh\n" << body;
    ::chmod(path.c_str(), 0755);
    if (const char* old = std::getenv("PATH")) oldPath_ = old;
    ::setenv("PATH", (dir_ + ":/usr/bin:/bin").c_str(), 1);
  }
  ~KnifeOnPath() {
    ::setenv("PATH", oldPath_.c_str(), 1);
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
  }
  KnifeOnPath(const KnifeOnPath&) = delete;
  KnifeOnPath& operator=(const KnifeOnPath&) = delete;

  const std::string& dir() const { return dir_; }

 private:
  std::string dir_, oldPath_;
};

// The shape `knife status --format json` prints: pretty, one object per node, with members the
// exporter ignores next to those it reads.
inline std::string knifeOutput(int nodes) {
  std::string out = "[\n";
  for (int i = 0; i < nodes; ++i) {
    std::string n = std::to_string(100000 + i).substr(1);
    std::string name = "node-" + n + ".dc" + std::to_string(i % 4) + ".example.com";
    out += "  {\n";
    out += "    \"name\": \"" + name + "\",\n";
    out += "    \"chef_environment\": \"" + std::string(i % 3 ? "production" : "staging") + "\",\n";
    out += "    \"ip\": \"10." + std::to_string(i / 65536) + "." + std::to_string(i / 256 % 256) + "." +
           std::to_string(i % 256) + "\",\n";
    out += "    \"ohai_time\": 17000" + std::to_string(10000 + i) + "." + std::to_string(123456 + i * 7) + ",\n";
    out += "    \"platform\": \"ubuntu\",\n";
    out += "    \"platform_version\": \"22.04\",\n";
    out += "    \"fqdn\": \"" + name + "\",\n";
    out += "    \"uptime\": \"" + std::to_string(i % 90) + " days 03 hours 44 minutes 10 seconds\",\n";
    out += "    \"uptime_seconds\": " + std::to_string(i % 90 * 86400 + 13450) + ",\n";
    out += "    \"kernel_release\": \"5.15.0-91-generic\",\n";
    out += "    \"roles\": [\"base\", \"webserver\"],\n";
    out += "    \"run_list\": [\n";
    out += "      \"role[base]\",\n";
    out += "      \"role[webserver]\",\n";
    out += "      \"recipe[nginx::default]\",\n";
    out += "      \"recipe[monitoring::agent]\",\n";
    out += "      \"recipe[security::hardening]\"\n";
    out += "    ]\n";
    out += i + 1 < nodes ? "  },\n" : "  }\n";
  }
  out += "]\n";
  return out;
}

}  // namespace bench

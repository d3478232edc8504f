/*
 * Turns the text of a process's stat file, the system-wide stat file and a limits file into the
 * few figures the collectors use, and reads files and counts directory entries through raw system
 * calls. The parsers walk text with the Words tokenizer or forEachLine and give up on the whole
 * text at the first field that lacks the expected form, so a caller gets every figure or nullopt.
 * readFile grows the caller's string and so reuses a buffer across reads.
 */
#include "collectors/proc_files.h"

#include "base/unique_fd.h"

#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <charconv>
#include <cstring>

namespace collectors {
namespace {

// A longer line makes forEachLine fail, so one runaway line rejects the whole text.
constexpr size_t kMaxLine = 64 * 1024;

// Space, tab, newline, vertical tab, form feed and carriage return.
bool isSpace(char c) { return c == ' ' || (c >= '\t' && c <= '\r'); }

// Yields the white-space-separated words of a text one by one.
class Words {
 public:
  explicit Words(std::string_view text) : rest_(text) {}
  // Skips leading white space and takes the run up to the next white space; rest_ keeps the
  // separator after the word. Example: "cpu  1 2" yields "cpu" and leaves "  1 2".
  std::optional<std::string_view> next() {
    size_t i = 0;
    while (i < rest_.size() && isSpace(rest_[i])) ++i;
    if (i == rest_.size()) return std::nullopt;
    size_t j = i;
    while (j < rest_.size() && !isSpace(rest_[j])) ++j;
    std::string_view word = rest_.substr(i, j - i);
    rest_.remove_prefix(j);
    return word;
  }
  std::string_view rest() const { return rest_; }

 private:
  std::string_view rest_;
};

template <class T>
std::optional<T> parseInt(std::string_view s) {
  T v{};
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  // Trailing characters, a sign the type does not accept or an out-of-range value all give
  // nullopt: "12x" stops at 'x' and fails the end check, and "-1" fails for uint64_t.
  if (ec != std::errc() || end != s.data() + s.size() || s.empty()) return std::nullopt;
  return v;
}

bool isDigit(char c) { return c >= '0' && c <= '9'; }

// Whether a run of decimal digits fits in 64 unsigned bits.
bool fitsUint64(std::string_view digits) {
  // Leading zeros go first, so a long run such as "0000000000000000000001" passes. Equal-length
  // digit strings order like their numbers, so 20 digits can be compared as text.
  size_t zeros = digits.find_first_not_of('0');
  digits.remove_prefix(zeros == std::string_view::npos ? digits.size() : zeros);
  return digits.size() < 20 || (digits.size() == 20 && digits <= "18446744073709551615");
}

// Whether every white-space-separated word of `s` is an unsigned 64-bit decimal. A /proc/stat
// line can hold thousands of them, so this checks in one pass without converting.
bool allUnsigned(std::string_view s) {
  size_t i = 0;
  const size_t n = s.size();
  while (i < n) {
    if (isSpace(s[i])) {
      ++i;
      continue;
    }
    size_t start = i;
    while (i < n && isDigit(s[i])) ++i;
    // A word must be all digits and end at white space or at the end; "12a" and "-3" fail here.
    // Only runs of 20 or more digits need the exact check, since 19 digits always fit.
    if (i == start || (i < n && !isSpace(s[i]))) return false;
    if (i - start >= 20 && !fitsUint64(s.substr(start, i - start))) return false;
  }
  return true;
}

// Calls `line` for each line (without its newline) until it returns false. False when a line is
// longer than 64 KiB or a call returned false.
template <class F>
bool forEachLine(std::string_view text, F&& line) {
  // A final line without a newline is passed whole (substr to npos); a trailing newline leaves
  // empty text, so no empty last line is passed.
  while (!text.empty()) {
    size_t nl = text.find('\n');
    std::string_view l = text.substr(0, nl);
    if (l.size() > kMaxLine || !line(l)) return false;
    if (nl == std::string_view::npos) break;
    text.remove_prefix(nl + 1);
  }
  return true;
}

}  // namespace

// Fields are numbered as in the stat layout: the words after ")" start at field 3, the loop stops
// after field 24 and ignores the rest. Signed fields go through int64_t, so negative values are
// accepted there and rejected elsewhere.
std::optional<ProcStat> parseProcStat(std::string_view text) {
  // The command name may itself hold spaces and parentheses; only the last ")" ends it.
  size_t open = text.find('(');
  size_t close = text.rfind(')');
  // Requiring a character after ")" keeps close + 2 within the text. Example: in "1 (a) S 0",
  // close is 4 and the words start at index 6.
  if (open == std::string_view::npos || close == std::string_view::npos || open >= close || close + 1 >= text.size()) {
    return std::nullopt;
  }
  Words words(text.substr(close + 2));
  ProcStat st;
  for (int field = 3; field <= 24; ++field) {
    auto w = words.next();
    if (!w) return std::nullopt;
    if (field == 3) continue;  // state: any word
    bool isSigned = field <= 8 || (field >= 18 && field <= 21) || field == 24;
    if (isSigned) {
      auto v = parseInt<int64_t>(*w);
      if (!v) return std::nullopt;
      if (field == 20) st.numThreads = *v;
      if (field == 24) st.rss = *v;
    } else {
      auto v = parseInt<uint64_t>(*w);
      if (!v) return std::nullopt;
      if (field == 14) st.utime = *v;
      if (field == 15) st.stime = *v;
      if (field == 22) st.starttime = *v;
      if (field == 23) st.vsize = *v;
    }
  }
  return st;
}

std::optional<uint64_t> parseBootTime(std::string_view text) {
  uint64_t btime = 0;
  // Every known line is checked even though only btime is kept, so text that strays from the
  // kernel's layout is rejected as a whole; unknown keys, blank lines and a key without values
  // pass.
  bool ok = forEachLine(text, [&](std::string_view line) {
    Words words(line);
    auto key = words.next();
    if (!key) return true;
    // Taken before the first value is consumed, so allUnsigned also checks that first number.
    std::string_view values = words.rest();
    auto first = words.next();
    if (!first) return true;
    if (*key == "btime") {
      auto v = parseInt<uint64_t>(*first);
      if (!v) return false;
      btime = *v;
      return true;
    }
    if (*key == "ctxt" || *key == "processes" || *key == "procs_running" || *key == "procs_blocked") {
      return parseInt<uint64_t>(*first).has_value();
    }
    if (*key == "intr" || *key == "softirq") return allUnsigned(values);
    if (key->starts_with("cpu")) {
      std::string_view id = key->substr(3);
      // The bare "cpu" total line has an empty id and passes; "cpu0" needs "0" to parse, "cpuX"
      // fails.
      if (!id.empty() && !parseInt<uint64_t>(id)) return false;
      return allUnsigned(values);
    }
    return true;
  });
  if (!ok) return std::nullopt;
  return btime;
}

std::optional<SoftLimits> parseLimits(std::string_view text) {
  SoftLimits limits;
  // Example: "Max open files      1024      4096      files" splits into "Max open files", "1024"
  // and "4096      files". A line with no double space gives one field and fails the text.
  bool ok = forEachLine(text, [&](std::string_view line) {
    // Columns are padded with runs of spaces, while names hold single spaces; the last field
    // keeps the hard limit and the unit together.
    std::array<std::string_view, 3> fields;
    size_t n = 0;
    size_t start = 0;
    while (n < 2) {
      size_t run = line.find("  ", start);
      if (run == std::string_view::npos) break;
      fields[n++] = line.substr(start, run - start);
      // Skips the whole padding run so the next field starts at its first character.
      start = line.find_first_not_of(' ', run);
      if (start == std::string_view::npos) start = line.size();
    }
    fields[n++] = line.substr(start);
    if (n != 3) return false;

    static constexpr std::array<std::string_view, 16> kNames = {
        "Max cpu time",       "Max file size",     "Max data size",         "Max stack size",
        "Max core file size", "Max resident set",  "Max processes",         "Max open files",
        "Max locked memory",  "Max address space", "Max file locks",        "Max pending signals",
        "Max msgqueue size",  "Max nice priority", "Max realtime priority", "Max realtime timeout"};
    // Names outside the list, such as the header line, are skipped rather than rejected.
    if (std::find(kNames.begin(), kNames.end(), fields[0]) == kNames.end()) return true;
    int64_t soft = -1;
    if (fields[1] != "unlimited") {
      auto v = parseInt<int64_t>(fields[1]);
      if (!v) return false;
      soft = *v;
    }
    if (fields[0] == "Max open files") limits.openFiles = soft;
    if (fields[0] == "Max address space") limits.addressSpace = soft;
    return true;
  });
  if (!ok) return std::nullopt;
  return limits;
}

// Starts at max(capacity, 4096) capped at `limit` and doubles whenever full, reading until end of
// file or until `limit` bytes are held. After a read error `out` keeps its resized, partly filled
// content.
bool readFile(const std::string& path, size_t limit, std::string& out) {
  base::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (fd.get() < 0) return false;
  size_t len = 0;
  out.resize(std::min<size_t>(limit, std::max<size_t>(out.capacity(), 4096)));
  for (;;) {
    if (len == out.size()) {
      if (len >= limit) break;
      out.resize(std::min(limit, out.size() * 2));
    }
    ssize_t n = ::read(fd.get(), out.data() + len, out.size() - len);
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    if (n == 0) break;
    len += static_cast<size_t>(n);
  }
  out.resize(len);
  return true;
}

// getdents64 fills the buffer with variable-length records; each d_reclen steps to the next, and a
// return of 0 means the directory is exhausted.
std::optional<size_t> countDirEntries(const std::string& path) {
  base::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (fd.get() < 0) return std::nullopt;
  alignas(dirent64) char buf[4096];
  size_t count = 0;
  for (;;) {
    ssize_t n = ::getdents64(fd.get(), buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::nullopt;
    }
    if (n == 0) return count;
    for (ssize_t off = 0; off < n;) {
      const auto* d = reinterpret_cast<const dirent64*>(buf + off);
      if (std::strcmp(d->d_name, ".") != 0 && std::strcmp(d->d_name, "..") != 0) ++count;
      off += d->d_reclen;
    }
  }
}

}  // namespace collectors

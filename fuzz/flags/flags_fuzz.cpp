// Command lines from the fuzzer (arguments separated by NUL bytes) through an option set like the
// exporter's: whatever the arguments, the output is exactly one of the three forms, and every
// quoted literal is clean UTF-8 with nothing below 0x20 and no DEL.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "flags/flags.h"
#include "flags/quote.h"

namespace {

// Aborting turns a broken property into a crash that the fuzzer records.
void check(bool ok) {
  if (!ok) std::abort();
}

bool startsWith(std::string_view s, std::string_view prefix) { return s.substr(0, prefix.size()) == prefix; }

// The quoted form must open and close with '"', and every byte must be at least 0x20 and not DEL.
// The lead byte sets the sequence length (below 0x80 is 1, below 0xE0 is 2, below 0xF0 is 3,
// otherwise 4). Leads 0x80–0xC1 and 0xF5 and up are rejected, and each continuation byte must
// match 10xxxxxx. For example, C3 A9 is read as one sequence of two bytes.
void checkQuoted(std::string_view q) {
  check(q.size() >= 2 && q.front() == '"' && q.back() == '"');
  for (size_t i = 0; i < q.size();) {
    auto b = static_cast<unsigned char>(q[i]);
    check(b >= 0x20 && b != 0x7f);
    size_t n = b < 0x80 ? 1 : b < 0xE0 ? 2 : b < 0xF0 ? 3 : 4;
    check(b < 0x80 || (b >= 0xC2 && b < 0xF5));
    check(i + n <= q.size());
    for (size_t k = 1; k < n; ++k) check((static_cast<unsigned char>(q[i + k]) & 0xC0) == 0x80);
    i += n;
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view input(reinterpret_cast<const char*>(data), size);
  std::vector<std::string_view> args;
  // Splitting on NUL: "a\0b" gives {"a", "b"}, a trailing NUL adds a final empty argument, and
  // empty input gives one empty argument.
  for (size_t at = 0;;) {
    size_t nul = input.find('\0', at);
    args.push_back(input.substr(at, nul == std::string_view::npos ? nul : nul - at));
    if (nul == std::string_view::npos) break;
    at = nul + 1;
  }

  const std::string usage =
      "Usage of prog:\n  -listen-addr string\n    \tListen address (default \"localhost:9191\")\n";
  std::string written;
  // With kReturn, parse reports through its result, and everything the set prints goes into
  // `written`.
  flags::FlagSet set("prog", flags::OnError::kReturn, [&](std::string_view b) { written += b; });
  std::string& cell = set.declareString("listen-addr", "localhost:9191", "Listen address");
  flags::ParseResult result = set.parse(args);

  switch (result.outcome) {
    case flags::ParseResult::Outcome::kAccepted:
      check(written.empty());
      // On acceptance nothing is printed, and the cell keeps its default unless the flag was
      // given.
      check(cell == "localhost:9191" || set.given("listen-addr"));
      break;
    case flags::ParseResult::Outcome::kHelp: check(written == usage); break;
    case flags::ParseResult::Outcome::kFailed:
      // A failure prints its message, a newline, then the same usage as -help.
      check(written == result.message + "\n" + usage);
      check(startsWith(result.message, "bad flag syntax: ") ||
            startsWith(result.message, "flag provided but not defined: -") ||
            result.message == "flag needs an argument: -listen-addr");
      break;
  }

  // Quoting is checked for every argument, whatever the parse outcome.
  for (std::string_view a : args) checkQuoted(flags::quote(a));
  return 0;
}

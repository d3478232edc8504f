#pragma once
// A set of named text options parsed from a command line, with the usage summary that a user
// sees after a mistake or on asking for help.

#include <functional>
#include <map>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace flags {

// What a parse error or a help request does after the output has been written.
enum class OnError {
  kReturn,  // hand the outcome back to the caller
  kExit,    // end the process at once with exit status 2
};

struct ParseResult {
  enum class Outcome { kAccepted, kHelp, kFailed };
  Outcome outcome = Outcome::kAccepted;
  std::string message;  // the option error line without its newline, when kFailed
};

// Not safe for concurrent use; the cells it hands out are plain strings its owner reads.
class FlagSet {
 public:
  using Output = std::function<void(std::string_view)>;

  // `name` heads the usage summary; everything the set writes goes to `output`.
  FlagSet(std::string name, OnError policy, Output output);

  FlagSet(const FlagSet&) = delete;
  FlagSet& operator=(const FlagSet&) = delete;

  // Declares a text option and returns its cell, which holds `defaultText` until a parse sets
  // it and stays valid as long as the set. Names are matched exactly; declaring a name twice is
  // a programming error and ends the process.
  std::string& declareString(std::string name, std::string defaultText, std::string usage);

  // Parses options off the front of `args` (the program path not included) up to "--", the first
  // argument that is not an option, or the end. A mistake writes its option error line and the
  // usage summary; "-h"/"-help" (one or two dashes, any "=value") writes the summary alone.
  ParseResult parse(std::span<const std::string_view> args);

  // Writes "Usage of <name>:" and one entry per option, in byte-wise order of the names.
  void writeUsage() const;

  // The arguments the last parse left unparsed.
  const std::vector<std::string>& remaining() const { return remaining_; }
  // Whether the last parse set the option.
  bool given(std::string_view name) const { return given_.contains(std::string(name)); }

 private:
  struct Option {
    std::string usage;
    std::string defaultText;
    std::string value;
  };

  ParseResult fail(std::string message);
  ParseResult help();

  std::string name_;
  OnError policy_;
  Output output_;
  std::map<std::string, Option, std::less<>> options_;
  std::set<std::string> given_;
  std::vector<std::string> remaining_;
};

// One option entry of the usage summary, newline included: "  -name type", the usage text on
// the next line after four spaces and a tab (on the same line after a tab when the first part
// is at most 4 bytes), and " (default \"...\")" unless the default is empty.
std::string usageEntry(std::string_view name, std::string_view usage, std::string_view defaultText);

}  // namespace flags

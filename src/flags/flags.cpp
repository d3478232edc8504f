/*
 * Declaring an option adds a cell to a map ordered by name, and parse writes argument values into
 * those cells, recording which names were set and which arguments were left over. Every mistake
 * and every help request goes through fail or help, which write the usage summary built from
 * usageEntry and then either end the process with status 2 or return the outcome.
 */
#include "flags/flags.h"

#include <cstdlib>
#include <utility>

#include "base/check.h"
#include "flags/quote.h"

namespace flags {
namespace {

// A type word between the first two back quotes of the usage text names the value in the
// summary ("-addr `host:port`"); the back quotes themselves are dropped.
void splitTypeWord(std::string_view usage, std::string& typeWord, std::string& text) {
  // With no opening back quote, close is npos as well, and a lone back quote counts as none. For
  // example, "bind `host:port` here" gives the type word "host:port" and the text "bind host:port
  // here".
  size_t open = usage.find('`');
  size_t close = open == std::string_view::npos ? open : usage.find('`', open + 1);
  if (close == std::string_view::npos) {
    typeWord = "string";
    text = usage;
    return;
  }
  typeWord = usage.substr(open + 1, close - open - 1);
  text = usage.substr(0, open);
  text += typeWord;
  text += usage.substr(close + 1);
}

}  // namespace

std::string usageEntry(std::string_view name, std::string_view usage, std::string_view defaultText) {
  std::string typeWord, text;
  splitTypeWord(usage, typeWord, text);
  std::string entry = "  -";
  entry += name;
  if (!typeWord.empty()) {
    entry += ' ';
    entry += typeWord;
  }
  // Only a name of one byte with an empty type word (usage "``") fits in 4 bytes, as in "  -v".
  entry += entry.size() <= 4 ? "\t" : "\n    \t";
  for (char c : text) {
    if (c == '\n') {
      entry += "\n    \t";
    } else {
      entry += c;
    }
  }
  if (!defaultText.empty()) {
    entry += " (default ";
    entry += quote(defaultText);
    entry += ')';
  }
  entry += '\n';
  return entry;
}

FlagSet::FlagSet(std::string name, OnError policy, Output output)
    : name_(std::move(name)), policy_(policy), output_(std::move(output)) {}

std::string& FlagSet::declareString(std::string name, std::string defaultText, std::string usage) {
  auto [it, inserted] = options_.try_emplace(std::move(name));
  // The message goes to the set's own output before base::fatal ends the process.
  if (!inserted) {
    output_("flag redefined: " + it->first + "\n");
    base::fatal("flag redefined: " + it->first);
  }
  it->second.usage = std::move(usage);
  // The default is copied into the cell before it is moved into defaultText.
  it->second.value = defaultText;
  it->second.defaultText = std::move(defaultText);
  return it->second.value;
}

void FlagSet::writeUsage() const {
  std::string summary = "Usage of " + name_ + ":\n";
  for (const auto& [name, option] : options_) summary += usageEntry(name, option.usage, option.defaultText);
  output_(summary);
}

ParseResult FlagSet::fail(std::string message) {
  output_(message + "\n");
  writeUsage();
  // std::_Exit ends the process without running destructors or atexit handlers.
  if (policy_ == OnError::kExit) std::_Exit(2);
  return {ParseResult::Outcome::kFailed, std::move(message)};
}

ParseResult FlagSet::help() {
  writeUsage();
  if (policy_ == OnError::kExit) std::_Exit(2);
  return {ParseResult::Outcome::kHelp, {}};
}

ParseResult FlagSet::parse(std::span<const std::string_view> args) {
  given_.clear();
  remaining_.clear();
  size_t i = 0;
  auto keepRest = [&](size_t from) { remaining_.assign(args.begin() + from, args.end()); };
  while (i < args.size()) {
    std::string_view arg = args[i];
    // A lone "-" or any argument without a leading dash ends the options and is kept in remaining.
    if (arg.size() < 2 || arg[0] != '-') break;
    if (arg == "--") {
      ++i;
      break;
    }
    std::string_view namePart = arg.substr(arg[1] == '-' ? 2 : 1);
    // Never empty: a lone "-" and "--" have ended the parse above.
    if (namePart[0] == '-' || namePart[0] == '=') {
      // Here i has not been advanced, so the malformed argument stays in remaining; for an unknown
      // name it has been advanced, so that name is dropped.
      keepRest(i);
      return fail("bad flag syntax: " + std::string(arg));
    }
    ++i;
    std::string_view name = namePart;
    std::string_view value;
    bool hasValue = false;
    // "-addr=:80" sets addr to ":80", and "-addr=" sets it to empty.
    if (size_t eq = namePart.find('=', 1); eq != std::string_view::npos) {
      name = namePart.substr(0, eq);
      value = namePart.substr(eq + 1);
      hasValue = true;
    }
    auto option = options_.find(name);
    if (option == options_.end()) {
      keepRest(i);
      if (name == "help" || name == "h") return help();
      return fail("flag provided but not defined: -" + std::string(name));
    }
    if (!hasValue) {
      // The parse ends without keepRest being called, so remaining stays empty.
      if (i == args.size()) return fail("flag needs an argument: -" + std::string(name));
      // The next argument is taken as the value even when it begins with a dash.
      value = args[i++];
    }
    option->second.value = value;
    given_.insert(option->first);
  }
  keepRest(i);
  return {};
}

}  // namespace flags

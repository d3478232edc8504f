#include "flags/command_line.h"

#include <errno.h>

#include <string>
#include <vector>

#include "log/log.h"

namespace flags {

FlagSet& commandLine() {
  // The C library has argv[0] as invoked before any static initialiser runs; it is null only
  // for a process started with no arguments at all, which then gets an empty name.
  static FlagSet set(program_invocation_name ? program_invocation_name : "", OnError::kExit, logging::writeStderr);
  return set;
}

void parseCommandLine(int argc, char** argv) {
  std::vector<std::string_view> args;
  for (int i = 1; i < argc; ++i) args.emplace_back(argv[i]);
  commandLine().parse(args);
}

}  // namespace flags

#pragma once
// Running a program found through PATH to completion, with an empty standard input, its
// standard output captured (whole, unless the caller uses it up as it arrives) and its standard
// error drained and dropped.

#include <cstddef>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "exec/capture.h"

namespace exec {

// A program looked up through PATH when the command is built; a lookup failure is kept here and
// returned when the command is run.
struct Command {
  std::string name;               // as written: the child's argv[0]
  std::vector<std::string> args;  // after argv[0]
  std::string path;               // what the lookup found
  base::Error lookupError;
};

// Builds the command, looking `name` up in the PATH of this process's environment. Never fails.
Command makeCommand(std::string_view name, std::vector<std::string> args);

// Called with the standard output captured so far, each time more has come, on the thread that
// called output, between its reads of the pipes. Returns how many bytes at its front the caller
// is done with: they are let go, and later calls, and the capture output returns, hold only what
// follows them. An exception it throws leaves output with it, once the rest of the child's output
// has been read and dropped and the child reaped: nothing is left open or unreaped.
using OutputObserver = std::function<std::size_t(std::string_view outputSoFar)>;

// Runs the command to completion. Succeeds with the captured standard output exactly when the
// child started, exited with status 0 and both of its output pipes reached end of input, and the
// output could be held; output that could not be is read to its end and dropped, and the error
// says so.
base::Result<Capture> output(const Command& command, const OutputObserver& onOutput = {});

}  // namespace exec

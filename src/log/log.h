#pragma once
// The process-wide line logger: "YYYY/MM/DD HH:MM:SS " in local time, the message, and a newline
// unless the message ends with one, written to standard error in one write under one lock.
//
// Standard error is never written around this lock. A write that fails because standard error is a
// pipe without a reader ends the process by SIGPIPE, whatever SIGPIPE's disposition or mask; any
// other failed write drops what was to be written. Both calls are safe from any thread at once.

#include <string_view>

// Not `log`: that would clash with ::log from <cmath> wherever both are in scope.
namespace logging {

// One log line, dated when the call is made.
void write(std::string_view message);

// Bytes as they are, with no date and no added newline, under the same lock and failure rule.
void writeStderr(std::string_view bytes);

}  // namespace logging

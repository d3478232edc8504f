#pragma once
// The process-wide line logger: "YYYY/MM/DD HH:MM:SS " in local time, the message, and a newline
// unless the message ends with one, written to standard error in one write under one lock.

#include <string_view>

namespace logging {

void write(std::string_view message);

// Raw bytes to standard error in one write: no prefix, no newline added. When standard error is a
// pipe whose reader has gone, the process ends by SIGPIPE whatever its disposition.
void writeStderr(std::string_view bytes);

}  // namespace logging

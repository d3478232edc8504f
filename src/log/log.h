#pragma once
// The process-wide line logger: "YYYY/MM/DD HH:MM:SS " in local time, the message, and a newline
// unless the message ends with one, written to standard error in one write under one lock.

#include <string_view>

namespace logging {

void write(std::string_view message);

}  // namespace logging

#pragma once
// The process-wide option set: named after the program path as invoked, writing to standard
// error, and ending the process with exit status 2 on a mistake or a help request.

#include <span>
#include <string_view>

#include "flags/flags.h"

namespace flags {

// Created on first use, which may come before main (options are declared by static
// initialisers). Like any FlagSet it takes no lock: declare and parse before other threads start,
// and only read the cells afterwards.
FlagSet& commandLine();

// Parses the process's arguments after the program path; returns only when they are accepted.
void parseCommandLine(int argc, char** argv);

}  // namespace flags

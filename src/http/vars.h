#pragma once
// Published variables served as one JSON object at "/debug/vars".

#include <functional>
#include <span>
#include <string>
#include <string_view>

namespace http {

// Produces one compact JSON value, afresh for each request.
using VarProducer = std::function<std::string()>;

// Adds a variable; a name published twice is a programming error and ends the process.
void publish(std::string name, VarProducer producer);

// Publishes "cmdline" (the arguments, program path first) and "memstats" (from `memstats`), and
// mounts the variables handler at "/debug/vars" on the process-wide router.
void installVars(std::span<const std::string> args, VarProducer memstats);

// `s` as a JSON string literal: quotes, \n \r \t, \u00XX for other control bytes, \u003c \u003e
// \u0026 for < > &, \u2028 \u2029, and \ufffd for each byte that is not valid UTF-8.
std::string jsonQuote(std::string_view s);

}  // namespace http

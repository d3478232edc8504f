#include "exec/exec.h"

namespace exec {

Command makeCommand(std::string_view name, std::vector<std::string> args) {
  return Command{std::string(name), std::move(args), {}, base::Error("exec not built yet")};
}

base::Result<std::string> output(const Command& command) { return command.lookupError; }

}  // namespace exec

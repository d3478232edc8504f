#include "exporter/node_status.h"

#include "exec/exec.h"
#include "exporter/node_decoder.h"
#include "json/syntax.h"

namespace exporter {

base::Result<std::vector<ChefNodeStatus>> getMetrics() {
  // The grammar is checked while knife is still writing, so that only the read is left once it
  // has finished.
  json::SyntaxChecker syntax;
  auto out = exec::output(exec::makeCommand("knife", {"status", "--format", "json"}),
                          [&syntax](std::string_view soFar) { syntax.advance(soFar); });
  if (!out.ok()) return out.error();
  std::string_view text = out.value().view();
  std::vector<ChefNodeStatus> list;
  if (auto err = decodeNodeList(text, syntax.finish(text), list); err.failed()) return err;
  return list;
}

}  // namespace exporter

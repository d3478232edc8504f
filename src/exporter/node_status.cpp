#include "exporter/node_status.h"

#include "exec/exec.h"
#include "exporter/node_decoder.h"

namespace exporter {

base::Result<std::vector<ChefNodeStatus>> getMetrics() {
  auto out = exec::output(exec::makeCommand("knife", {"status", "--format", "json"}));
  if (!out.ok()) return out.error();
  std::vector<ChefNodeStatus> list;
  if (auto err = decodeNodeList(out.value().view(), list); err.failed()) return err;
  return list;
}

}  // namespace exporter

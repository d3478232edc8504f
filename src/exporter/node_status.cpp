#include "exporter/node_status.h"

#include "exec/exec.h"
#include "exporter/node_decoder.h"
#include "exporter/node_metrics.h"

namespace exporter {

base::Result<std::vector<ChefNodeStatus>> getMetrics() {
  // The output is checked and read while knife is still writing it: each node is decoded as soon
  // as its text has passed the grammar check, and that text is let go, so the whole output is
  // never held and little is left to do once knife has finished.
  // A fleet changes little between refreshes: room for as many nodes as were published last time
  // spares the list growing, and the fresh memory each growth costs, while the output arrives.
  std::vector<ChefNodeStatus> list;
  NodeListDecoder decoder(list, nodeStatus ? nodeStatus->size() : 0);
  auto out = exec::output(exec::makeCommand("knife", {"status", "--format", "json"}),
                          [&decoder](std::string_view soFar) { return decoder.feed(soFar); });
  if (!out.ok()) return out.error();
  if (auto err = decoder.finish(out.value().view()); err.failed()) return err;
  return list;
}

}  // namespace exporter

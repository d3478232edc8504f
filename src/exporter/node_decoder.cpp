#include "exporter/node_decoder.h"

namespace exporter {

base::Error decodeNodeList(std::string_view, std::vector<ChefNodeStatus>&) {
  return base::Error("node list decoder not built yet");
}

}  // namespace exporter

#pragma once
// knife's JSON output -> node list.

#include <string_view>
#include <vector>

#include "base/error.h"
#include "exporter/node_status.h"
#include "json/syntax.h"

namespace exporter {

// Decodes the whole output into `list` (present and empty on entry): one record per element of
// the top-level array; a top-level null leaves it empty. On an error the caller drops the list.
base::Error decodeNodeList(std::string_view output, std::vector<ChefNodeStatus>& list);
// The same, with the output's grammar already checked (its SyntaxCheck, moved in).
base::Error decodeNodeList(std::string_view output, json::SyntaxCheck syntax, std::vector<ChefNodeStatus>& list);

}  // namespace exporter

#pragma once
// knife's JSON output -> node list.

#include <cstddef>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "exporter/node_status.h"
#include "json/reader.h"
#include "json/syntax.h"

namespace exporter {

class Mismatches;

// Decodes knife's output, whole or while it is still arriving. Fed in pieces, each element of the
// top-level array is read as soon as the grammar check has passed it, and its text can be let go
// before the rest comes. However it is fed, finish leaves in the list, and returns, what the
// whole output gives: a grammar fault anywhere wins over a type mismatch before it.
class NodeListDecoder {
 public:
  // `list` is present and empty. Fed in pieces, the decoder makes room for `expected` records at
  // the first element, since the number of elements is known only at the end.
  explicit NodeListDecoder(std::vector<ChefNodeStatus>& list, std::size_t expected = 0);
  ~NodeListDecoder();
  NodeListDecoder(const NodeListDecoder&) = delete;
  NodeListDecoder& operator=(const NodeListDecoder&) = delete;

  // `soFar` is the output that has arrived, less the bytes earlier calls used up. Checks and
  // reads what it can; returns how many bytes at the front of `soFar` are now used up.
  std::size_t feed(std::string_view soFar);
  // `rest` is the output after all that was used up. One record per element of the top-level
  // array; a top-level null leaves the list empty. On an error the caller drops the list.
  base::Error finish(std::string_view rest);

 private:
  void readElement(json::Reader& in);

  std::vector<ChefNodeStatus>& list_;
  json::SyntaxChecker syntax_;
  std::unique_ptr<Mismatches> mismatches_;
  std::string scratch_;   // a key that had to be decoded
  std::size_t expected_;
  bool started_ = false;  // past the top-level array's opening bracket
};

// The whole output at once.
base::Error decodeNodeList(std::string_view output, std::vector<ChefNodeStatus>& list);

}  // namespace exporter

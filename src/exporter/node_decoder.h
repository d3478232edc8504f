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
// Once the output can only fail, nothing is kept that the verdict does not need, however long
// knife goes on writing: after a grammar fault every byte fed is used up, and after a type
// mismatch, or a top-level value other than an array, only the grammar is checked on, each byte
// used up once checked, and the list is let go.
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
  // array; a top-level null leaves the list empty. On an error the list is left empty, with no
  // room kept.
  base::Error finish(std::string_view rest);

 private:
  enum class Stage {
    kTop,        // the top-level value has not been entered
    kElements,   // past the top-level array's opening bracket, reading its elements
    kCheckOnly,  // nothing more is read: the list is let go, or stays empty for a top-level null
  };

  void noteTopLevel(json::Kind kind);
  // False once a type mismatch has been noted: nothing more is read then.
  bool readElement(json::Reader& in);
  void readRecord(json::Reader& in);
  void stopReading();

  std::vector<ChefNodeStatus>& list_;
  json::SyntaxChecker syntax_;
  std::unique_ptr<Mismatches> mismatches_;
  std::string scratch_;  // a key that had to be decoded
  std::size_t expected_;
  Stage stage_ = Stage::kTop;
};

// The whole output at once.
base::Error decodeNodeList(std::string_view output, std::vector<ChefNodeStatus>& list);

}  // namespace exporter

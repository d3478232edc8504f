#include "exporter/node_decoder.h"

#include <memory>
#include <string>

#include "json/fold.h"
#include "json/reader.h"
#include "json/syntax.h"

namespace exporter {
namespace {

// One field of ChefNodeStatus as the decoder sees it: the key name it answers to, and where a
// value goes (exactly one of the two members is set).
struct Field {
  std::string_view key;
  std::string ChefNodeStatus::*text = nullptr;
  double ChefNodeStatus::*number = nullptr;
};

// In declared order: a key that matches no name exactly takes the first that it folds to.
constexpr Field kFields[] = {
    {"Name", &ChefNodeStatus::Name},
    {"chef_environment", &ChefNodeStatus::ChefEnvironment},
    {"IP", &ChefNodeStatus::IP},
    {"ohai_time", nullptr, &ChefNodeStatus::OhaiTime},
    {"Platform", &ChefNodeStatus::Platform},
    {"platform_version", &ChefNodeStatus::PlatformVersion},
};

const Field* selectField(std::string_view key) {
  for (const Field& f : kFields) {
    if (key == f.key) return &f;
  }
  for (const Field& f : kFields) {
    if (json::foldedEqual(key, f.key)) return &f;
  }
  return nullptr;
}

}  // namespace

// Keeps the text of the first type mismatch; later ones are passed over.
class Mismatches {
 public:
  void note(std::string_view kind, std::string_view target) {
    if (first_.failed()) return;
    std::string text = "json: cannot unmarshal ";
    text += kind;
    text += " into ";
    text += target;
    first_ = base::Error(std::move(text));
  }
  void noteField(std::string_view kind, const Field& field) {
    if (first_.failed()) return;
    std::string target = "field ChefNodeStatus.";
    target += field.key;
    target += field.text ? " of type std::string" : " of type double";
    note(kind, target);
  }
  bool noted() const { return first_.failed(); }
  base::Error result() { return std::move(first_); }

 private:
  base::Error first_;
};

namespace {

void storeMember(json::Reader& in, const Field& field, ChefNodeStatus& record, Mismatches& mismatches) {
  json::Kind kind = in.peek();
  if (kind == json::Kind::kNull) {
    in.skip();
  } else if (field.text && kind == json::Kind::kString) {
    in.readString(record.*field.text);
  } else if (field.number && kind == json::Kind::kNumber) {
    std::string_view number = in.readNumber();
    if (!json::toDouble(number, record.*field.number)) {
      mismatches.noteField(std::string("number ").append(number), field);
    }
  } else {
    mismatches.noteField(json::kindName(kind), field);
    in.skip();
  }
}

}  // namespace

std::size_t NodeListDecoder::feed(std::string_view soFar) {
  syntax_.advance(soFar);
  if (syntax_.failed()) {
    // The verdict is in, and no later byte can change it: the rest of the output is only drained.
    stopReading();
    return soFar.size();
  }
  if (stage_ == Stage::kTop) {
    const std::size_t first = soFar.find_first_not_of(" \t\n\r");
    if (first == std::string_view::npos) {
      // Nothing but white space so far, which the check has passed for good.
      const std::size_t used = syntax_.passed();
      syntax_.dropPrefix(used);
      return used;
    }
    noteTopLevel(json::Reader(soFar.substr(first)).peek());
  }
  std::size_t used = 0;
  if (stage_ != Stage::kCheckOnly && syntax_.elementsEnd() > 0) {
    used = syntax_.elementsEnd();
    json::Reader in(soFar.substr(0, used));
    if (stage_ == Stage::kTop) {
      in.enter();  // the top-level array's bracket: the check has passed an element of it
      stage_ = Stage::kElements;
      list_.reserve(expected_);
    } else {
      (void)in.more();  // the comma before the next element
    }
    while (readElement(in) && !in.atEnd()) (void)in.more();
  }
  if (stage_ == Stage::kCheckOnly) used = syntax_.passed();
  syntax_.dropPrefix(used);
  return used;
}

// The kind of the top-level value, known from its first byte: anything but an array leaves
// nothing to read (a grammar fault later in the output still wins over the mismatch).
void NodeListDecoder::noteTopLevel(json::Kind kind) {
  if (kind == json::Kind::kArray) return;
  if (kind != json::Kind::kNull) mismatches_->note(json::kindName(kind), "value of type std::vector<ChefNodeStatus>");
  stopReading();
}

bool NodeListDecoder::readElement(json::Reader& in) {
  readRecord(in);
  if (!mismatches_->noted()) return true;
  // The output can only fail now: neither the records nor the room made for them are needed.
  stopReading();
  return false;
}

void NodeListDecoder::stopReading() {
  stage_ = Stage::kCheckOnly;
  std::vector<ChefNodeStatus>().swap(list_);
}

void NodeListDecoder::readRecord(json::Reader& in) {
  ChefNodeStatus& record = list_.emplace_back();
  json::Kind kind = in.peek();
  if (kind != json::Kind::kObject) {
    if (kind != json::Kind::kNull) mismatches_->note(json::kindName(kind), "value of type ChefNodeStatus");
    in.skip();
    return;
  }
  in.enter();
  while (in.more()) {
    const Field* field = selectField(in.key(scratch_));
    if (field) {
      storeMember(in, *field, record, *mismatches_);
    } else {
      in.skip();
    }
  }
}

base::Error NodeListDecoder::finish(std::string_view rest) {
  json::SyntaxCheck syntax = syntax_.finish(rest);
  if (syntax.error.failed()) {
    stopReading();
    return std::move(syntax.error);
  }
  json::Reader in(rest);
  if (stage_ == Stage::kTop) {
    noteTopLevel(in.peek());
    if (stage_ == Stage::kTop) {
      list_.reserve(list_.size() + syntax.topLevelLength);
      in.enter();
      stage_ = Stage::kElements;
    }
  }
  if (stage_ == Stage::kElements) {
    while (in.more() && readElement(in)) {
    }
  }
  return mismatches_->result();
}

NodeListDecoder::NodeListDecoder(std::vector<ChefNodeStatus>& list, std::size_t expected)
    : list_(list), mismatches_(std::make_unique<Mismatches>()), expected_(expected) {}
NodeListDecoder::~NodeListDecoder() = default;

base::Error decodeNodeList(std::string_view output, std::vector<ChefNodeStatus>& list) {
  return NodeListDecoder(list).finish(output);
}

}  // namespace exporter

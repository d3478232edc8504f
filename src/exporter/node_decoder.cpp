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
  const std::size_t checked = syntax_.elementsEnd();
  if (checked == 0) return 0;
  json::Reader in(soFar.substr(0, checked));
  if (!started_) {
    in.enter();  // the top-level array's bracket: the check has passed an element of it
    started_ = true;
    list_.reserve(expected_);
  } else {
    (void)in.more();  // the comma before the next element
  }
  for (;;) {
    readElement(in);
    if (in.atEnd()) break;
    (void)in.more();
  }
  syntax_.dropPrefix(checked);
  return checked;
}

void NodeListDecoder::readElement(json::Reader& in) {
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
  if (syntax.error.failed()) return std::move(syntax.error);
  json::Reader in(rest);
  if (!started_) {
    json::Kind top = in.peek();
    if (top == json::Kind::kNull) {
      list_.clear();
      return {};
    }
    if (top != json::Kind::kArray) {
      mismatches_->note(json::kindName(top), "value of type std::vector<ChefNodeStatus>");
      return mismatches_->result();
    }
    list_.reserve(list_.size() + syntax.topLevelLength);
    in.enter();
    started_ = true;
  }
  while (in.more()) readElement(in);
  return mismatches_->result();
}

NodeListDecoder::NodeListDecoder(std::vector<ChefNodeStatus>& list, std::size_t expected)
    : list_(list), mismatches_(std::make_unique<Mismatches>()), expected_(expected) {}
NodeListDecoder::~NodeListDecoder() = default;

base::Error decodeNodeList(std::string_view output, std::vector<ChefNodeStatus>& list) {
  return NodeListDecoder(list).finish(output);
}

}  // namespace exporter

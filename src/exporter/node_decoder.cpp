#include "exporter/node_decoder.h"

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

base::Error decodeNodeList(std::string_view output, std::vector<ChefNodeStatus>& list) {
  return decodeNodeList(output, json::checkSyntax(output), list);
}

base::Error decodeNodeList(std::string_view output, json::SyntaxCheck syntax, std::vector<ChefNodeStatus>& list) {
  if (syntax.error.failed()) return std::move(syntax.error);

  json::Reader in(output);
  json::Kind top = in.peek();
  if (top == json::Kind::kNull) {
    list.clear();
    return {};
  }
  Mismatches mismatches;
  if (top != json::Kind::kArray) {
    mismatches.note(json::kindName(top), "value of type std::vector<ChefNodeStatus>");
    return mismatches.result();
  }

  list.reserve(list.size() + syntax.topLevelLength);
  std::string scratch;  // a key that had to be decoded
  in.enter();
  while (in.more()) {
    ChefNodeStatus& record = list.emplace_back();
    json::Kind kind = in.peek();
    if (kind != json::Kind::kObject) {
      if (kind != json::Kind::kNull) mismatches.note(json::kindName(kind), "value of type ChefNodeStatus");
      in.skip();
      continue;
    }
    in.enter();
    while (in.more()) {
      const Field* field = selectField(in.key(scratch));
      if (field) {
        storeMember(in, *field, record, mismatches);
      } else {
        in.skip();
      }
    }
  }
  return mismatches.result();
}

}  // namespace exporter

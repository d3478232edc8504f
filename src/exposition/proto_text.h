#pragma once
// The protocol-buffer text forms of the metrics schema: multi-line and compact.

#include <string>

#include "metrics/family_view.h"
#include "metrics/model.h"

namespace exposition {

// The family as multi-line text: one field per line, nested messages in "<" ">" indented by two
// spaces, then an empty line.
void appendProtoText(std::string& out, const metrics::FamilyView& family);

// The family on one line, each field followed by a space, then a line feed.
void appendCompactTextLine(std::string& out, const metrics::FamilyView& family);

// The compact form of one message without the line feed, as error texts quote it; non-empty
// output ends with a space.
std::string compactText(const metrics::pb::Metric& metric);
std::string compactText(const metrics::FamilyView& family);

}  // namespace exposition

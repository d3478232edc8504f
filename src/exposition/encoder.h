#pragma once
// One encoder per reply: it puts gathered families, one at a time, onto the reply stream in the
// negotiated format.

#include <cstddef>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/writer.h"
#include "exposition/buffer.h"
#include "exposition/number.h"
#include "exposition/proto_text.h"
#include "metrics/family_view.h"

namespace exposition {

enum class Format { kText, kProtoDelimited, kProtoText, kProtoCompactText };
inline constexpr size_t kFormatCount = 4;

// The Content-Type value that selects `format`.
std::string_view contentType(Format format);

// Not for concurrent use: its scratch buffers serve one family at a time.
class Encoder {
 public:
  Encoder(base::Writer& out, Format format) : out_(&out), format_(format) {}

  // Writes the whole family, or stops at the first failed write or refusal and returns it;
  // what was written before stays written.
  base::Error encode(const metrics::FamilyView& family);

 private:
  base::Writer* out_;
  Format format_;
  Buffer text_;          // the text format
  std::string scratch_;  // the protobuf forms
};

}  // namespace exposition

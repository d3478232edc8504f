/*
 * Maps each format to its Content-Type and writes one family to the reply writer in that format.
 * The text form goes through a reusable Buffer; each protobuf form is built whole in scratch_ and
 * then written.
 */
#include "exposition/encoder.h"

#include "exposition/proto_wire.h"
#include "exposition/text_format.h"

namespace exposition {

std::string_view contentType(Format format) {
  switch (format) {
    case Format::kText: return "text/plain; version=0.0.4; charset=utf-8";
    case Format::kProtoDelimited:
      return "application/vnd.google.protobuf; proto=io.prometheus.client.MetricFamily; encoding=delimited";
    case Format::kProtoText:
      return "application/vnd.google.protobuf; proto=io.prometheus.client.MetricFamily; encoding=text";
    case Format::kProtoCompactText:
      return "application/vnd.google.protobuf; proto=io.prometheus.client.MetricFamily; encoding=compact-text";
  }
  return {};
}

base::Error Encoder::encode(const metrics::FamilyView& family) {
  scratch_.clear();
  switch (format_) {
    case Format::kText: return writeText(*out_, family, text_).error;
    case Format::kProtoDelimited: {
      appendWire(scratch_, family);
      // In the delimited form the message's varint length goes first, so the message must be fully
      // built before anything is written. A failed length write returns before the body.
      std::string length;  // at most five bytes: stays in the small-string buffer
      appendVarint(length, scratch_.size());
      if (base::Error e = out_->write(length); e.failed()) return e;
      return out_->write(scratch_);
    }
    case Format::kProtoText: appendProtoText(scratch_, family); return out_->write(scratch_);
    case Format::kProtoCompactText: appendCompactTextLine(scratch_, family); return out_->write(scratch_);
  }
  return {};
}

}  // namespace exposition

#pragma once
// A reply writer that keeps what a handler did to it, for handler tests.

#include <string>

#include "http/reply.h"

namespace testing_support {

struct RecordedReply : http::ReplyWriter {
  http::Headers fields;
  int status = 0;
  std::string body;

  http::Headers& headers() override { return fields; }
  void writeStatus(int code) override {
    if (!status) status = code;
  }
  base::Error write(std::string_view bytes) override {
    if (!status) status = 200;
    body += bytes;
    return {};
  }
  // The field's first value, or "<none>".
  std::string header(const std::string& name) const {
    for (const auto& [n, v] : fields) {
      if (n == name) return v;
    }
    return "<none>";
  }
};

}  // namespace testing_support

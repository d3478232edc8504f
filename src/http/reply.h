#pragma once
// What a handler writes its reply through: header fields until the status is sent, one status
// write, then body writes that report failure.

#include <string>
#include <string_view>

#include "base/writer.h"
#include "http/request.h"

namespace http {

class ReplyWriter : public base::Writer {
 public:
  // Fields of the reply; changes after the header was sent have no effect.
  virtual Headers& headers() = 0;
  // Sets one field, replacing any values it had.
  void setHeader(std::string_view name, std::string_view value);
  void deleteHeader(std::string_view name);
  // Sends the status with the header (once; later calls are ignored).
  virtual void writeStatus(int code) = 0;
};

}  // namespace http

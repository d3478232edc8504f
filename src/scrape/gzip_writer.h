#pragma once
// A gzip stream (level 6, no name, mtime 0, OS byte 255) onto another writer; reset and reused
// across replies.

#include <memory>
#include <string>

#include "base/writer.h"

namespace scrape {

class GzipWriter final : public base::Writer {
 public:
  GzipWriter();
  ~GzipWriter() override;
  GzipWriter(const GzipWriter&) = delete;
  GzipWriter& operator=(const GzipWriter&) = delete;

  // Starts a new stream onto `out`.
  void reset(base::Writer& out);
  base::Error write(std::string_view bytes) override;
  // Writes the rest of the deflate data and the trailer, unless a write has failed.
  base::Error close();

 private:
  struct State;
  std::unique_ptr<State> s_;
};

}  // namespace scrape

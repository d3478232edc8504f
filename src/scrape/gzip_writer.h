#pragma once
// A gzip stream (level 6, no name, mtime 0, OS byte 255) onto another writer; reset and reused
// across replies.

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "base/writer.h"

namespace scrape {

// Deflate data of one piece of a body, at level 6, ended with a full flush: it refers to nothing
// before it, so pieces deflated apart follow one another in one stream.
struct DeflatedPiece {
  std::string data;
  uint32_t crc = 0;     // CRC-32 of the piece's bytes
  uint64_t length = 0;  // the piece's length in bytes
};

DeflatedPiece deflatePiece(std::string_view bytes);

class GzipWriter final : public base::Writer {
 public:
  GzipWriter();
  ~GzipWriter() override;
  GzipWriter(const GzipWriter&) = delete;
  GzipWriter& operator=(const GzipWriter&) = delete;

  // Starts a new stream onto `out`.
  void reset(base::Writer& out);
  base::Error write(std::string_view bytes) override;
  // Ends what was written before with a full flush, then puts `piece` into the stream as it is.
  base::Error writeDeflated(const DeflatedPiece& piece);
  // Writes the rest of the deflate data and the trailer, unless a write has failed.
  base::Error close();

 private:
  struct State;
  std::unique_ptr<State> s_;
};

}  // namespace scrape

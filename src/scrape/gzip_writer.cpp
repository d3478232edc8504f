/*
 * Produces gzip streams with zlib's raw deflate, writing the header and trailer by hand.
 * deflatePiece compresses a piece once and ends it with a full flush, so the result can later be
 * spliced into any stream. GzipWriter keeps a running CRC and length over both plain writes and
 * spliced pieces. reset must come before any write and close must come last. The first failed
 * write sticks in the state, and every later call returns that failure.
 */
#include "scrape/gzip_writer.h"

#include <zlib.h>

#include <algorithm>

#include "base/check.h"

namespace scrape {
namespace {

constexpr size_t kChunk = 32768;
constexpr unsigned char kHeader[10] = {0x1f, 0x8b, 0x08, 0, 0, 0, 0, 0, 0, 0xff};

// Raw deflate: the gzip header and trailer are written by the stream, to the byte.
int initDeflate(z_stream& z) { return deflateInit2(&z, 6, Z_DEFLATED, -15, 8, Z_DEFAULT_STRATEGY); }

}  // namespace

DeflatedPiece deflatePiece(std::string_view bytes) {
  DeflatedPiece piece;
  // The CRC and length describe the uncompressed bytes, so a writer can merge them into its own
  // trailer without reading the piece again.
  piece.crc = static_cast<uint32_t>(crc32_z(0, reinterpret_cast<const Bytef*>(bytes.data()), bytes.size()));
  piece.length = bytes.size();
  z_stream z{};
  base::check(initDeflate(z) == Z_OK, "deflate refused its settings");
  std::string buf(kChunk, '\0');
  // A completely filled output buffer may mean deflate has more to give, so the loop continues
  // until some room is left over.
  auto run = [&](int flush) {
    do {
      z.next_out = reinterpret_cast<Bytef*>(buf.data());
      z.avail_out = static_cast<uInt>(buf.size());
      base::check(deflate(&z, flush) != Z_STREAM_ERROR, "deflate refused its own stream");
      piece.data.append(buf.data(), buf.size() - z.avail_out);
    } while (z.avail_out == 0);
  };
  while (!bytes.empty()) {
    // Input is fed in slices of at most 2^30 bytes so that each slice fits zlib's uInt avail_in.
    size_t take = std::min<size_t>(bytes.size(), 1u << 30);
    z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(bytes.data()));
    z.avail_in = static_cast<uInt>(take);
    run(Z_NO_FLUSH);
    bytes.remove_prefix(take);
  }
  // The full flush ends the data on a byte boundary and drops the dictionary. It marks no final
  // block, so more data can follow in the same stream.
  run(Z_FULL_FLUSH);
  deflateEnd(&z);
  // The piece may be kept for a long time, so any spare buffer capacity is released.
  piece.data.shrink_to_fit();
  return piece;
}

struct GzipWriter::State {
  z_stream z{};
  base::Writer* out = nullptr;
  uLong crc = 0;
  uLong size = 0;
  bool headerDone = false;
  bool unflushed = false;  // input since the last full flush
  base::Error failed;
  std::string buf = std::string(kChunk, '\0');

  base::Error emit(std::string_view bytes) {
    if (failed.failed()) return failed;
    // The header goes out together with the first output in a single writev. If nothing was
    // written before close, it goes out with the final block there.
    if (!headerDone) {
      headerDone = true;
      const std::string_view parts[] = {{reinterpret_cast<const char*>(kHeader), sizeof kHeader}, bytes};
      failed = out->writev(parts);
    } else if (!bytes.empty()) {
      failed = out->write(bytes);
    }
    return failed;
  }

  // Runs deflate over the pending input with `flush`, passing its output on. Without Z_FINISH
  // it returns once deflate has taken all the input and has output room to spare.
  base::Error pump(int flush) {
    for (;;) {
      z.next_out = reinterpret_cast<Bytef*>(buf.data());
      z.avail_out = static_cast<uInt>(buf.size());
      int rc = deflate(&z, flush);
      // Without Z_FINISH, Z_BUF_ERROR only means no progress was possible, and the exit check
      // below handles that case.
      if (rc == Z_STREAM_ERROR || (flush == Z_FINISH && rc == Z_BUF_ERROR)) {
        return failed = base::Error("gzip: deflate failed");
      }
      size_t produced = buf.size() - z.avail_out;
      if (produced > 0) {
        if (auto err = emit(std::string_view(buf.data(), produced)); err.failed()) return err;
      }
      // When finishing, the loop runs until deflate reports the end of the stream. Otherwise it
      // stops once a round leaves output room unused.
      if (flush == Z_FINISH ? rc == Z_STREAM_END : z.avail_out != 0) return {};
    }
  }
};

GzipWriter::GzipWriter() : s_(std::make_unique<State>()) {
  base::check(initDeflate(s_->z) == Z_OK, "deflate refused its settings");
}

GzipWriter::~GzipWriter() { deflateEnd(&s_->z); }

void GzipWriter::reset(base::Writer& out) {
  // Reuses the existing deflate state instead of allocating a new one, which is what makes pooling
  // writers worthwhile.
  deflateReset(&s_->z);
  s_->out = &out;
  s_->crc = crc32(0, nullptr, 0);
  s_->size = 0;
  s_->headerDone = false;
  s_->unflushed = false;
  s_->failed = {};
}

base::Error GzipWriter::write(std::string_view bytes) {
  if (s_->failed.failed()) return s_->failed;
  s_->crc = crc32_z(s_->crc, reinterpret_cast<const Bytef*>(bytes.data()), bytes.size());
  s_->size += static_cast<uLong>(bytes.size());
  s_->unflushed = s_->unflushed || !bytes.empty();
  while (!bytes.empty()) {
    size_t take = std::min<size_t>(bytes.size(), 1u << 30);
    s_->z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(bytes.data()));
    s_->z.avail_in = static_cast<uInt>(take);
    if (auto err = s_->pump(Z_NO_FLUSH); err.failed()) return err;
    bytes.remove_prefix(take);
  }
  return {};
}

base::Error GzipWriter::writeDeflated(const DeflatedPiece& piece) {
  if (s_->failed.failed()) return s_->failed;
  // Pending input and bits are flushed to a byte boundary first, so the piece's bytes follow
  // complete deflate data.
  if (s_->unflushed) {
    s_->z.next_in = nullptr;
    s_->z.avail_in = 0;
    if (auto err = s_->pump(Z_FULL_FLUSH); err.failed()) return err;
    s_->unflushed = false;
  }
  // crc32_combine merges the piece's CRC into the running one using only the piece's length.
  s_->crc = crc32_combine(s_->crc, piece.crc, static_cast<z_off_t>(piece.length));
  s_->size += static_cast<uLong>(piece.length);
  return s_->emit(piece.data);
}

base::Error GzipWriter::close() {
  if (s_->failed.failed()) return s_->failed;
  s_->z.next_in = nullptr;
  s_->z.avail_in = 0;
  if (auto err = s_->pump(Z_FINISH); err.failed()) return err;
  unsigned char trailer[8];
  uLong crc = s_->crc, size = s_->size;
  // The trailer is written little-endian: four bytes of CRC, then the low 32 bits of the total
  // length.
  for (int i = 0; i < 4; ++i) {
    trailer[i] = static_cast<unsigned char>(crc >> (8 * i));
    trailer[4 + i] = static_cast<unsigned char>(size >> (8 * i));
  }
  return s_->emit(std::string_view(reinterpret_cast<const char*>(trailer), sizeof trailer));
}

}  // namespace scrape

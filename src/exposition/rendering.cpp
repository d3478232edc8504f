/*
 * Gets a family's rendering in one format through snapshot.derived, with one key per format. It
 * encodes into a string writer and keeps both the bytes and any refusal.
 */
#include "exposition/rendering.h"

#include <array>

#include "metrics/memo.h"

namespace exposition {
namespace {

constexpr std::array<metrics::MemoKey<Rendering>, kFormatCount> kRenderings{};

}  // namespace

const Rendering& rendering(const metrics::FamilySnapshot& snapshot, Format format) {
  return snapshot.derived(kRenderings[static_cast<size_t>(format)], [&] {
    base::StringWriter out;
    Encoder encoder(out, format);
    Rendering r;
    r.error = encoder.encode(snapshot.view());
    r.bytes = std::move(out.str());
    // Trimmed because the rendering is kept with the snapshot.
    r.bytes.shrink_to_fit();
    return r;
  });
}

}  // namespace exposition

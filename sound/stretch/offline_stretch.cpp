#include "sound/stretch/offline_stretch.h"

#include <rubberband/RubberBandStretcher.h>

#include <algorithm>
#include <cassert>
#include <thread>
#include <vector>

#include "sound/stretch/rubber_band_options.h"

namespace lumetta::sound {

using RubberBand::RubberBandStretcher;

// ---------------------------------------------------------------- offline

ErrorOr<void> stretch_offline(OfflineInput& input, OfflineSink& sink, TempoKey tempo_key, int sample_rate_hz,
                              StretchEngine engine, const std::atomic<bool>* cancel) {
  // Large enough that Rubber Band's per-call overhead vanishes, small enough to stay in cache.
  constexpr int64_t kBlock = 4096;
  std::vector<float> interleaved(size_t(kBlock) * 2);
  auto cancelled = [&] { return cancel && cancel->load(std::memory_order_relaxed); };
  assert(tempo_key.in_range());  // kept there where a person's input enters

  if (tempo_key.is_identity()) {
    for (;;) {
      if (cancelled()) return Error::of("cancelled");
      const int64_t got = TRY(input.read(interleaved.data(), kBlock));
      if (got > 0) TRY(sink.write(interleaved.data(), got));
      if (got < kBlock) return {};
    }
  }

  RubberBandStretcher rb(size_t(sample_rate_hz), 2, RubberBandStretcher::OptionProcessOffline | stretcher_options(engine),
                         tempo_key.time_ratio(), tempo_key.pitch_scale());
  rb.setMaxProcessSize(size_t(kBlock));
  std::vector<float> planar_store[2] = {std::vector<float>(size_t(kBlock)), std::vector<float>(size_t(kBlock))};
  float* planar[2] = {planar_store[0].data(), planar_store[1].data()};
  auto deinterleave = [&](int64_t frames) {
    for (int64_t i = 0; i < frames; ++i) {
      planar[0][i] = interleaved[size_t(i) * 2];
      planar[1][i] = interleaved[size_t(i) * 2 + 1];
    }
  };
  auto drain = [&]() -> ErrorOr<void> {
    for (int available; (available = rb.available()) > 0;) {
      const int64_t got = int64_t(rb.retrieve(planar, size_t(std::min<int64_t>(available, kBlock))));
      for (int64_t i = 0; i < got; ++i) {
        interleaved[size_t(i) * 2] = planar[0][i];
        interleaved[size_t(i) * 2 + 1] = planar[1][i];
      }
      TRY(sink.write(interleaved.data(), got));
    }
    return {};
  };

  for (int pass = 0; pass < 2; ++pass) {
    TRY(input.rewind());
    for (bool last = false; !last;) {
      if (cancelled()) return Error::of("cancelled");
      const int64_t got = TRY(input.read(interleaved.data(), kBlock));
      last = got < kBlock;
      deinterleave(got);
      if (pass == 0) {
        rb.study(planar, size_t(got), last);
      } else {
        rb.process(planar, size_t(got), last);
        TRY(drain());
      }
    }
  }
  // The last hops come out after the final block.
  while (rb.available() >= 0) {
    if (cancelled()) return Error::of("cancelled");
    if (rb.available() == 0) {
      std::this_thread::yield();
      continue;
    }
    TRY(drain());
  }
  return {};
}

}  // namespace lumetta::sound

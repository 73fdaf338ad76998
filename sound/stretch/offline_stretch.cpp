/*
 * Time-stretches and pitch-shifts a whole input with Rubber Band's offline mode, reading the input
 * twice from a rewind: a study pass, then a process pass whose output goes straight to the sink.
 * Input is read in interleaved blocks of 4096 frames and split into one planar buffer per channel
 * for the library, and the output is interleaved again before each write. When both ratios are
 * exactly 1, the input is copied to the sink in a single pass. The cancel flag is checked once per
 * block and in the final wait.
 */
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
  assert(tempo_key.in_range());  // kept there where a person's input enters
  return stretch_offline_by(input, sink, StretchRatios{tempo_key.time_ratio(), tempo_key.pitch_scale(), 2}, sample_rate_hz,
                         engine, cancel);
}

ErrorOr<void> stretch_offline_by(OfflineInput& input, OfflineSink& sink, StretchRatios ratios, int sample_rate_hz,
                                 StretchEngine engine, const std::atomic<bool>* cancel) {
  // Large enough that Rubber Band's per-call overhead vanishes, small enough to stay in cache.
  constexpr int64_t kBlock = 4096;
  const int channels = ratios.channels;
  assert(channels >= 1 && ratios.time_ratio > 0.0 && ratios.pitch_scale > 0.0);
  std::vector<float> interleaved(size_t(kBlock) * size_t(channels));
  auto cancelled = [&] { return cancel && cancel->load(std::memory_order_relaxed); };

  // Exactly 1 from TempoKey at 100 % and key 0: the stretcher stays out of the path.
  if (ratios.time_ratio == 1.0 && ratios.pitch_scale == 1.0) {
    // Identity copy: each read goes straight to the sink.
    for (;;) {
      if (cancelled()) return Error::of("cancelled");
      const int64_t got = TRY(input.read(interleaved.data(), kBlock));
      if (got > 0) TRY(sink.write(interleaved.data(), got));
      // A short read marks the end, so an input whose length is a whole number of blocks ends with
      // a read of zero frames.
      if (got < kBlock) return {};
    }
  }

  RubberBandStretcher rb(size_t(sample_rate_hz), size_t(channels),
                         RubberBandStretcher::OptionProcessOffline | stretcher_options(engine), ratios.time_ratio,
                         ratios.pitch_scale);
  // This matches the process size to the block size, so no call to process() exceeds what the
  // stretcher was prepared for.
  rb.setMaxProcessSize(size_t(kBlock));
  std::vector<std::vector<float>> planar_store(static_cast<size_t>(channels),
                                               std::vector<float>(static_cast<size_t>(kBlock)));
  std::vector<float*> planar_ptrs(static_cast<size_t>(channels));
  for (int c = 0; c < channels; ++c) planar_ptrs[size_t(c)] = planar_store[size_t(c)].data();
  float* const* planar = planar_ptrs.data();
  auto deinterleave = [&](int64_t frames) {
    for (int64_t i = 0; i < frames; ++i)
      for (int c = 0; c < channels; ++c) planar[c][i] = interleaved[size_t(i * channels + c)];
  };
  // Each retrieve takes at most kBlock frames, because that is all the planar buffers hold.
  auto drain = [&]() -> ErrorOr<void> {
    for (int available; (available = rb.available()) > 0;) {
      const int64_t got = int64_t(rb.retrieve(planar, size_t(std::min<int64_t>(available, kBlock))));
      for (int64_t i = 0; i < got; ++i)
        for (int c = 0; c < channels; ++c) interleaved[size_t(i * channels + c)] = planar[c][i];
      TRY(sink.write(interleaved.data(), got));
    }
    return {};
  };

  // Both passes start with a rewind, and `last` tells Rubber Band which block is the final one,
  // which its offline mode needs in each pass.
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

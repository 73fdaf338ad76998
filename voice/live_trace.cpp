#include "voice/live_trace.h"

#include <cmath>

#include "voice/take_recorder.h"

namespace lumetta::voice {
namespace {

// Read in blocks of about 46 ms at 44.1 kHz: the trace's thread drains the
// ring in one or two of them.
constexpr size_t kBlockFrames = 2048;

}  // namespace

LiveTrace::LiveTrace(Reader read, int sample_rate_hz)
    : read_(std::move(read)), tracker_(sample_rate_hz), block_(kBlockFrames) {}

const std::vector<PitchFrame>& LiveTrace::poll() {
  smoothed_.clear();
  while (true) {
    const size_t n = read_(block_.data(), block_.size());
    if (n == 0) break;
    const std::span<const float> got(block_.data(), n);
    if (take_) {
      if (auto written = take_->append(got); !written) {
        take_error_ = written.error();
        take_ = nullptr;
      }
    }
    raw_.clear();
    tracker_.push(got, raw_);
    for (const PitchFrame& f : raw_) {
      PitchFrame out;
      if (smoother_.push(f, out)) smoothed_.push_back(out);
    }
    if (n < block_.size()) break;
  }
  return smoothed_;
}

std::optional<float> cents_off_part(const PitchFrame& sung, const Melody& part, double song_seconds) {
  if (!sung.voiced) return std::nullopt;
  const auto index = static_cast<int64_t>(std::llround(song_seconds / kFrameSeconds));
  if (index < 0 || index >= static_cast<int64_t>(part.frames.size())) return std::nullopt;
  const PitchFrame& target = part.frames[static_cast<size_t>(index)];
  if (!target.voiced) return std::nullopt;
  float off = 100.0f * (sung.midi - target.midi);
  // Into -600 .. +600: the nearest octave of the part.
  off = off - 1200.0f * std::round(off / 1200.0f);
  return off;
}

}  // namespace lumetta::voice

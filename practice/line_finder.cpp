#include "practice/line_finder.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <deque>
#include <limits>

namespace lumetta::practice {
namespace {

constexpr float kInt16FullScale = 32768.0f;
// Digital silence has no level; this stands in for it, well below any threshold.
constexpr double kSilentHopDbfs = -150.0;
// The sung level is the middle of the hops within this much of the loudest:
// one shout or click then moves it by little, and a track that sings only a
// syllable still has one.
constexpr double kSungSpanDb = 20.0;
// The floor is the quietest stretch this long: about the shortest pause
// between lines, so a pause holding only the floor is found.
constexpr double kFloorStretchMs = 200.0;
// Hysteresis is kept at least this wide, or a level hovering at the gate
// would open and close it hop by hop.
constexpr double kLeastHysteresisDb = 3.0;

int64_t hop_frames_of(const TrackView& track, const LineFinderOptions& options) {
  return std::max<int64_t>(1, std::llround(track.sample_rate_hz * options.hop_ms / 1000.0));
}

// Mean square per hop over all channels, in dBFS.
template <class Sample>
std::vector<double> hop_levels(const Sample* samples, const TrackView& track, int64_t hop_frames, float scale) {
  const int channels = std::max(1, track.channels);
  const int64_t hops = (track.frames + hop_frames - 1) / hop_frames;
  std::vector<double> levels(static_cast<size_t>(hops));
  const double to_unit = 1.0 / scale;
  for (int64_t h = 0; h < hops; ++h) {
    const int64_t first = h * hop_frames;
    const int64_t count = std::min(hop_frames, track.frames - first) * channels;
    const Sample* p = samples + first * channels;
    // Lanes of partial sums, so the loop vectorises without reordering a
    // single float sum (which the compiler may not do by itself).
    constexpr int64_t kLanes = 8;
    std::array<float, kLanes> lanes{};
    int64_t i = 0;
    for (; i + kLanes <= count; i += kLanes) {
      for (int64_t k = 0; k < kLanes; ++k) {
        const float x = static_cast<float>(p[i + k]);
        lanes[static_cast<size_t>(k)] += x * x;
      }
    }
    float sum = 0.0f;
    for (; i < count; ++i) sum += static_cast<float>(p[i]) * static_cast<float>(p[i]);
    for (float lane : lanes) sum += lane;
    const double mean_square = static_cast<double>(sum) * to_unit * to_unit / static_cast<double>(count);
    levels[static_cast<size_t>(h)] = mean_square > 0.0 ? 10.0 * std::log10(mean_square) : kSilentHopDbfs;
  }
  return levels;
}

std::vector<double> hop_levels(const TrackView& track, int64_t hop_frames) {
  if (track.frames <= 0) return {};
  if (track.int16_samples) return hop_levels(track.int16_samples, track, hop_frames, kInt16FullScale);
  if (track.float_samples) return hop_levels(track.float_samples, track, hop_frames, 1.0f);
  return {};
}

TrackLevels levels_of(std::vector<double> hops, const LineFinderOptions& options) {
  TrackLevels levels;
  if (hops.empty()) {
    levels.sung_dbfs = levels.floor_dbfs = kSilentHopDbfs;
    levels.open_dbfs = levels.close_dbfs = std::numeric_limits<double>::infinity();
    return levels;
  }
  // The floor is the quietest stretch of kFloorStretchMs: noise and bleed are
  // steady, a voice is not, so only a real pause (or a track never silent) sets it.
  const size_t stretch = std::min(hops.size(), static_cast<size_t>(std::max(1.0, kFloorStretchMs / options.hop_ms)));
  // Mean dB over the stretch (not mean power): cheaper, and for a steady noise
  // the same. Digital silence (a muted intro, an edit) is no floor: the noise
  // around the voice is, so stretches run between silent hops only.
  double window = 0.0, quietest = std::numeric_limits<double>::infinity();
  size_t run = 0;
  for (size_t h = 0; h < hops.size(); ++h) {
    if (hops[h] <= kSilentHopDbfs) {
      window = 0.0;
      run = 0;
      continue;
    }
    window += hops[h];
    if (++run > stretch) window -= hops[h - stretch];
    if (run >= stretch) quietest = std::min(quietest, window / static_cast<double>(stretch));
  }
  levels.floor_dbfs = std::isfinite(quietest) ? quietest : kSilentHopDbfs;
  const double loudest = *std::max_element(hops.begin(), hops.end());
  auto loud_end = std::partition(hops.begin(), hops.end(), [&](double l) { return l >= loudest - kSungSpanDb; });
  auto middle = hops.begin() + (loud_end - hops.begin()) / 2;
  std::nth_element(hops.begin(), middle, loud_end);
  levels.sung_dbfs = *middle;

  // A floor close under the sung level is no floor: the track is sung from
  // end to end (a held pad), or holds nothing but noise. Then the absolute
  // least level alone tells the two apart.
  const bool has_floor = levels.sung_dbfs - levels.floor_dbfs >= options.open_above_floor_db;
  const double floor_dbfs = has_floor ? levels.floor_dbfs : kSilentHopDbfs;
  levels.open_dbfs = std::max({levels.sung_dbfs - options.open_below_sung_db,
                               floor_dbfs + options.open_above_floor_db, options.least_open_dbfs});
  levels.close_dbfs = std::max({levels.sung_dbfs - options.close_below_sung_db,
                                floor_dbfs + options.close_above_floor_db, options.least_close_dbfs});
  levels.close_dbfs = std::min(levels.close_dbfs, levels.open_dbfs - kLeastHysteresisDb);
  return levels;
}

}  // namespace

TrackLevels measure_levels(const TrackView& track, const LineFinderOptions& options) {
  return levels_of(hop_levels(track, hop_frames_of(track, options)), options);
}

std::vector<SungLine> find_lines(const TrackView& track, const LineFinderOptions& options) {
  const int64_t hop_frames = hop_frames_of(track, options);
  const std::vector<double> hops = hop_levels(track, hop_frames);
  const TrackLevels levels = levels_of(hops, options);
  const auto frame_of_hop = [&](size_t h) { return std::min(track.frames, static_cast<int64_t>(h) * hop_frames); };

  // A hop is sung while it is above the closing level and has not yet fallen
  // note_fall_db below the loudest of the moments before it: a line ends where
  // its last note has died away, judged against that note and not against the
  // loudest line of the song.
  const size_t memory_hops = static_cast<size_t>(std::max(1.0, options.note_memory_ms / options.hop_ms));
  std::vector<bool> sung(hops.size());
  std::deque<size_t> loudest;  // hops of the memory, their levels falling
  for (size_t h = 0; h < hops.size(); ++h) {
    while (!loudest.empty() && loudest.front() + memory_hops < h) loudest.pop_front();
    while (!loudest.empty() && hops[loudest.back()] <= hops[h]) loudest.pop_back();
    loudest.push_back(h);
    sung[h] = hops[h] >= levels.close_dbfs && hops[h] >= hops[loudest.front()] - options.note_fall_db;
  }
  // Runs of sung hops that reach the opening level somewhere.
  std::vector<SungLine> lines;
  for (size_t h = 0; h < hops.size();) {
    if (!sung[h]) {
      ++h;
      continue;
    }
    const size_t start = h;
    bool opened = false;
    for (; h < hops.size() && sung[h]; ++h) opened = opened || hops[h] >= levels.open_dbfs;
    if (opened) lines.push_back({frame_of_hop(start), frame_of_hop(h)});
  }

  const auto frames_of_ms = [&](double ms) { return std::llround(track.sample_rate_hz * ms / 1000.0); };
  const int64_t bridge_frames = frames_of_ms(options.bridge_ms);
  std::vector<SungLine> bridged;
  for (const SungLine& line : lines) {
    if (!bridged.empty() && line.start_frame - bridged.back().end_frame < bridge_frames) {
      bridged.back().end_frame = line.end_frame;
    } else {
      bridged.push_back(line);
    }
  }
  const int64_t shortest_frames = frames_of_ms(options.shortest_line_ms);
  std::erase_if(bridged, [&](const SungLine& l) { return l.end_frame - l.start_frame < shortest_frames; });
  return bridged;
}

}  // namespace lumetta::practice

/*
 * Finds a song's sung lines and accompaniment outline in a one-thread pool, each run holding a
 * cancel flag of its own. start() cancels the previous run and copies the snapshot's track
 * pointers into the job. The job finds lines per singer, then the peaks of both accompaniment
 * tracks, posting each result to the window thread. There a guarded pointer and the flag drop
 * results of a deleted worker or a cancelled run.
 */
#include "windows/line_worker.h"

#include <QMetaObject>
#include <QPointer>
#include <algorithm>
#include <cmath>

namespace lumetta {
namespace {

// The decoded frames are at the mix rate, whatever the file's own rate was.
practice::TrackView view_of(const sound::SampleData& data, int rate) {
  return data.type == sound::SampleType::Int16
             ? practice::TrackView::of_int16(data.int16_samples.get(), data.channels, data.frames, rate)
             : practice::TrackView::of_float(data.float_samples.get(), data.channels, data.frames, rate);
}

float sample_at(const sound::SampleData& data, int64_t index) {
  // Dividing by 32768 maps -32768 to exactly -1.0 and 32767 to just under 1.
  return data.type == sound::SampleType::Int16 ? data.int16_samples[static_cast<size_t>(index)] / 32768.0f
                                               : data.float_samples[static_cast<size_t>(index)];
}

QVector<float> outline_of(const std::array<std::shared_ptr<const sound::SampleData>, 2>& tracks, int64_t end_frames,
                          const std::atomic<bool>& cancelled) {
  QVector<float> peaks(LineWorker::kOutlinePoints, 0.0f);
  if (end_frames <= 0) return peaks;
  for (const auto& track : tracks) {
    if (!track) continue;
    const int64_t samples = std::min(track->frames, end_frames) * track->channels;
    for (int p = 0; p < LineWorker::kOutlinePoints && !cancelled; ++p) {
      // Stretch p covers frames end*p/N to end*(p+1)/N, times channels for interleaved samples:
      // with 4096 frames, N 2048 and stereo, stretch 1 is samples 4 to 8.
      const int64_t from = end_frames * p / LineWorker::kOutlinePoints * track->channels;
      const int64_t to = std::min(samples, end_frames * (p + 1) / LineWorker::kOutlinePoints * track->channels);
      // Starting from the stored value merges both tracks, so each point is the louder of the two.
      float peak = peaks[p];
      for (int64_t i = from; i < to; ++i) peak = std::max(peak, std::fabs(sample_at(*track, i)));
      // Float samples can exceed 1, so the peak is capped there.
      peaks[p] = std::min(1.0f, peak);
    }
  }
  return peaks;
}

}  // namespace

std::vector<practice::SungLine> lines_of(const sound::SampleData& data, int mix_rate_hz) {
  return practice::find_lines(view_of(data, mix_rate_hz));
}

LineWorker::LineWorker(QObject* parent) : QObject(parent) {
  // One job at a time: the lines of one song are wanted, and the other core
  // is playback's.
  pool_.setMaxThreadCount(1);
}

LineWorker::~LineWorker() {
  cancel();
  pool_.waitForDone();
}

void LineWorker::cancel() {
  // The running job keeps its own share of the flag and still sees it set after this object lets
  // go.
  if (cancelled_) *cancelled_ = true;
  cancelled_.reset();
}

void LineWorker::wait() { pool_.waitForDone(); }

void LineWorker::start(const SongMixSnapshot& snapshot, int song) {
  cancel();
  auto cancelled = std::make_shared<std::atomic<bool>>(false);
  cancelled_ = cancelled;
  const QPointer<LineWorker> self(this);
  pool_.start([self, cancelled, song, tracks = snapshot.tracks, end_frames = snapshot.end_frames,
               rate = snapshot.sample_rate_hz] {
    // Posted to the window thread; the check there drops a cancelled run's
    // results (the worker outlives every job: its destructor waits).
    auto post = [&](auto deliver) {
      QMetaObject::invokeMethod(self.data(), [self, cancelled, deliver] {
        if (self && !*cancelled) deliver(*self);
      }, Qt::QueuedConnection);
    };
    for (int singer = 0; singer < kSingerCount && !*cancelled; ++singer) {
      const auto& track = tracks[static_cast<size_t>(singer)];
      std::vector<practice::SungLine> lines = track ? lines_of(*track, rate) : std::vector<practice::SungLine>{};
      post([song, singer, lines = std::move(lines)](LineWorker& w) { emit w.lines_found(song, singer, lines); });
    }
    // A run cancelled during the lines never computes the outline.
    if (*cancelled) return;
    QVector<float> peaks =
        outline_of({tracks[kAccompanimentLeft], tracks[kAccompanimentRight]}, end_frames, *cancelled);
    post([song, peaks = std::move(peaks)](LineWorker& w) { emit w.outline_found(song, peaks); });
  });
}

}  // namespace lumetta

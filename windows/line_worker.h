// Finds the singers' lines and the accompaniment's outline of a loaded song
// on a thread of its own, and hands each result to the window thread as it
// is ready (lines_found per singer, in track order, then the outline): the
// window never waits for it.
//
// The tracks come as the shared, immutable data the mixer plays from, so the
// song may go on playing (or be replaced) meanwhile; a newer start() or the
// worker's end cancels what runs, and nothing of a cancelled run arrives.
#pragma once

#include <QObject>
#include <QThreadPool>
#include <QVector>
#include <array>
#include <atomic>
#include <memory>
#include <vector>

#include "mixer/song_export.h"
#include "practice/line_finder.h"

namespace lumetta {

class LineWorker : public QObject {
  Q_OBJECT

 public:
  // Stretches of the song the outline is cut into: finer than any panel is wide.
  static constexpr int kOutlinePoints = 2048;

  explicit LineWorker(QObject* parent = nullptr);
  ~LineWorker() override;

  // Starts on the tracks of `snapshot` (null tracks are skipped); `song` is
  // handed back with each result, so a late one is known for what it is.
  void start(const SongMixSnapshot& snapshot, int song);
  void cancel();
  // Waits for the running job to end (tests and the benchmark).
  void wait();

 signals:
  void lines_found(int song, int singer, const std::vector<lumetta::practice::SungLine>& lines);
  // Peak levels (0 to 1) of both accompaniment tracks over kOutlinePoints equal stretches.
  void outline_found(int song, const QVector<float>& peaks);

 private:
  QThreadPool pool_;
  std::shared_ptr<std::atomic<bool>> cancelled_;
};

// The lines of one decoded track, its frames at `mix_rate_hz`.
std::vector<practice::SungLine> lines_of(const sound::SampleData& data, int mix_rate_hz);

}  // namespace lumetta

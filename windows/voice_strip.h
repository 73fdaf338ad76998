// The chosen singer's melody in the practice panel: taken from its track file
// on a worker (voice/melody.h), kept between runs in the user's cache
// (voice/melody_cache.h), and drawn over the singers' lanes as a line with
// the name of each note where it starts. The lanes are only 14 px each, too
// little for a semitone to show, so the line uses the height of all ten; the
// chosen singer's lane stays marked by the panel beneath it.
//
// A melody arrives when it is ready and is drawn then: the window never
// waits for it. Each singer's melody is taken once per song, when the singer
// is first chosen; a new song cancels what runs, and nothing of a cancelled
// run arrives.
#pragma once

#include <QObject>
#include <QString>
#include <QThreadPool>
#include <QWidget>
#include <array>
#include <functional>
#include <atomic>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "catalogue/song_catalogue.h"
#include "voice/melody.h"
#include "voice/part_notes.h"

namespace lumetta {

class PracticePanel;

// Takes melodies of track files, one at a time, on a thread of its own.
class MelodyWorker : public QObject {
  Q_OBJECT

 public:
  // `cache_folder`: where melodies are kept between runs ("" keeps none).
  explicit MelodyWorker(QString cache_folder, QObject* parent = nullptr);
  ~MelodyWorker() override;

  // `song` and `singer` are handed back with the result.
  void start(const QString& track_path, int song, int singer);
  // Drops every job queued or running; none of them reports.
  void cancel();
  void wait();  // tests

 signals:
  void melody_found(int song, int singer, std::shared_ptr<const lumetta::voice::Melody> melody);
  void melody_failed(int song, int singer, const QString& why);

 private:
  QString cache_folder_;
  QThreadPool pool_;
  std::shared_ptr<std::atomic<bool>> cancelled_;
};

// The default folder for kept melodies: under QStandardPaths::CacheLocation.
QString melody_cache_folder();

// What the strip draws for one singer: its melody and the notes cut from it.
struct SingerMelody {
  std::shared_ptr<const voice::Melody> melody;
  std::vector<voice::PartNote> notes;
};

// The drawing, a child of the panel as large as it, letting every click
// through to the panel beneath.
class VoiceStrip : public QWidget {
  Q_OBJECT

 public:
  explicit VoiceStrip(PracticePanel& panel, QString cache_folder = melody_cache_folder());

  // A new song, its frames at `mix_rate_hz` as the panel places them:
  // `track_path(singer)` names each singer's file. No song: song 0.
  void set_song(int song, int mix_rate_hz, std::function<QString(int singer)> track_path);
  // The panel's chosen singer, read on the window's tick: a singer chosen
  // for the first time in the song has its melody taken.
  void follow();

  const SingerMelody* melody(TrackIndex singer) const;

  // Your own pitch at a moment of the song (midi 0: not voiced there), drawn
  // over the melody as it comes; the last kSungSecondsKept are kept.
  static constexpr double kSungSecondsKept = 30.0;
  void add_sung(double song_seconds, float midi);
  void clear_sung();
  struct SungPoint {
    double song_seconds = 0.0;
    float midi = 0.0f;
  };
  const std::vector<SungPoint>& sung() const { return sung_; }
  static QColor sung_colour();
  MelodyWorker* worker() const { return worker_; }
  // The note names drawn last, with their x in the panel (tests).
  struct DrawnLabel {
    QString name;
    int x = 0;
  };
  const std::vector<DrawnLabel>& drawn_labels() const { return drawn_labels_; }
  // The melody line's colour, one the panel itself never uses.
  static QColor line_colour();
  // Where the melody is drawn in the panel, and the y of a pitch there.
  QRect melody_rect() const;
  std::optional<int> y_of_midi(float midi) const;

 protected:
  void paintEvent(QPaintEvent* event) override;
  bool eventFilter(QObject* watched, QEvent* event) override;

 private:
  void take(TrackIndex singer);

  PracticePanel& panel_;
  MelodyWorker* worker_ = nullptr;
  int song_ = 0;
  int mix_rate_hz_ = 0;
  std::function<QString(int)> track_path_;
  std::array<std::optional<SingerMelody>, kSingerCount> melodies_;
  std::array<bool, kSingerCount> asked_{};
  TrackIndex shown_singer_ = -1;
  // The pitch range of the shown melody, whole semitones, padded a little.
  float low_midi_ = 0.0f, high_midi_ = 0.0f;
  std::vector<DrawnLabel> drawn_labels_;
  std::vector<SungPoint> sung_;
};

}  // namespace lumetta

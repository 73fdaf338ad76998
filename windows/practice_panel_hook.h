// Hangs the practice panel under a player window and keeps it in step with
// the mixer, so the window itself needs no more than a few lines for it:
//   - a small checkable button in the window's free area and the key F2 (the
//     action "TogglePracticePanel") show and hide it; shown, the window grows
//     downward by the panel, and nothing above moves or changes;
//   - hidden at the first start, afterwards as it was left (QSettings key
//     "practice/panel_shown");
//   - while shown, a short timer brings the panel the position, the loop,
//     the singers switched on and their levels; a newly loaded song starts
//     the line finder (LineWorker), whose lines are drawn as they arrive, and
//     loads the song's markers (PracticeStore), written back on a pool
//     thread whenever one is added or removed;
//   - the panel's level and focus keys set the mixer's levels; a loop it
//     asks for starts the pre-roll (R: 0 to 5 s) earlier, so Play and every
//     pass run up to the line;
//   - B taps the song's tempo (kept with its markers);
//   - Ctrl+L keeps the loop set and Ctrl+U the singers as they stand (who
//     sings, where, how loud, the tempo and the key) under a name, kept with
//     the markers; Enter in their lists brings one back, and each is told;
//   - the count-in (C, or its box): with it on, a loop asked for in the panel
//     while playing, a named loop recalled then, and Play with a loop set
//     start with four clicks at the count-in tempo, the song coming in on
//     the beat from the loop's start (practice/count_in.h, played by the
//     mixer on one planned output frame); its tempo is the one typed in its
//     box (kept with the song) or else the tapped one, both the song's own
//     at 100 %, so the clicks follow the tempo set as the song does;
//   - the speed trainer (T, with a loop set) starts the loop at 70 % and
//     raises the tempo 5 % every two passes up to 100 %, through the
//     window's tempo box, so it is shown and heard;
//   - the panel's seeks and loops go through the window's own `seek` and
//     `loop`, so its seek bar and loop marks follow them.
#pragma once

#include <QElapsedTimer>
#include <QObject>
#include <QRect>
#include <QThreadPool>
#include <functional>
#include <memory>
#include <optional>
#include <vector>

#include "practice/speed_trainer.h"
#include "windows/practice_store.h"
#include "windows/session.h"

class QAction;
class QTimer;
class QToolButton;
class QWidget;

namespace lumetta {

class LineWorker;
class PracticePanel;
class VoiceStrip;  // voice: the chosen singer's melody over the lanes
class LiveVoice;   // voice: your own pitch against it
class TakeList;    // voice: takes of it, kept per song
class RoundTripKeeper;  // voice: the round trip that places both

class PracticePanelHook : public QObject {
  Q_OBJECT

 public:
  struct WindowSide {
    std::function<void(int64_t frame)> seek;
    std::function<bool(int64_t a_frame, int64_t b_frame)> loop;
    // The song loaded last (-1 before the first).
    std::function<SongIndex()> song_index;
    // The singers' names as the window shows them.
    std::function<QString(int singer)> singer_name;
    // Tells the user something (a store file set aside, a save that failed).
    std::function<void(const QString&)> tell;
    // Sets the tempo as the window's tempo box does.
    std::function<void(int percent)> set_tempo;
    // Who sings and where, the tempo and the key, as the window shows them
    // (levels are the mixer's); and the same set through the window's own
    // controls, so it is shown and heard as a click there would be.
    std::function<Setup()> current_setup;
    std::function<void(const Setup&)> apply_setup;
  };
  // `toggle_px`: where the small button goes, in the window's pixels.
  PracticePanelHook(QWidget& window, Session& session, QRect toggle_px, WindowSide side);
  ~PracticePanelHook() override;

  PracticePanel* panel() const { return panel_; }
  QToolButton* toggle_button() const { return toggle_button_; }
  QAction* toggle_action() const { return toggle_action_; }
  LineWorker* line_worker() const { return worker_; }
  VoiceStrip* voice_strip() const { return voice_; }  // voice
  LiveVoice* live_voice() const { return live_; }     // voice
  TakeList* take_list() const { return takes_; }      // voice
  RoundTripKeeper* round_trip_keeper() const { return round_trips_; }  // voice
  // The speed trainer on the loop, while it runs (T in the panel).
  const std::optional<practice::SpeedTrainer>& speed_trainer() const { return trainer_; }
  // Seconds a loop asked for in the panel starts before its line (or drag):
  // a run-up to sing into it. 0 to kLongestPreRollSeconds.
  static constexpr int kLongestPreRollSeconds = 5;
  int pre_roll_seconds() const { return pre_roll_seconds_; }
  // The song's tapped tempo, kept with its markers; none until tapped.
  std::optional<double> tapped_bpm() const { return practice_.tapped_bpm; }
  // One tap at `at_ms` (a steady clock); taps further apart than a slow
  // beat start a new count. Kept as the song's own tempo: taps heard at 80 %
  // count a beat 1.25 times as fast. A tap takes the place of a typed
  // count-in tempo.
  void tap(qint64 at_ms);
  // ---- The count-in ----
  static constexpr int kCountInClicks = 4;
  // With nothing tapped or typed: a common tempo, to be tapped or typed over.
  static constexpr double kDefaultCountInBpm = 120.0;
  bool count_in_on() const { return count_in_on_; }
  void set_count_in(bool on);
  // The tempo the count-in clicks at (of the song at 100 %): typed, else
  // tapped, else the default.
  double count_in_bpm() const;
  void type_count_in_bpm(double bpm);
  // The window's Play: with the count-in on and a loop set, counts in to the
  // loop's start and returns true; else false, and the window plays as ever.
  bool play_with_count_in();
  bool shown() const;
  void set_shown(bool shown);
  // Brings the panel up to date at once (the timer's tick).
  void follow();

 private:
  QWidget& window_;
  Session& session_;
  WindowSide side_;
  QSize base_size_;
  PracticePanel* panel_ = nullptr;
  QToolButton* toggle_button_ = nullptr;
  QAction* toggle_action_ = nullptr;
  QTimer* follow_timer_ = nullptr;
  LineWorker* worker_ = nullptr;
  VoiceStrip* voice_ = nullptr;  // voice
  LiveVoice* live_ = nullptr;    // voice
  TakeList* takes_ = nullptr;    // voice
  RoundTripKeeper* round_trips_ = nullptr;  // voice
  std::unique_ptr<PracticeStore> store_;
  // Shows the markers and writes the song's file (on savers_).
  void keep();
  void tell(const QString& text);
  void toggle_speed_trainer();
  void save_loop();
  void save_setup();
  void recall_loop(int index);
  void recall_setup(int index);
  // Counts a pass when the song has wrapped from B back to A since the last tick.
  void follow_speed_trainer();

  // What is kept for the song shown, and whether its file may be written.
  SongPractice practice_;
  SongIndex song_index_ = -1;
  QString song_stem_;
  bool store_usable_ = false;
  QThreadPool savers_;
  // The song the panel shows: its track 11's data, which a new load replaces.
  // Watched, not held: once the song is gone it reads as none, and a new
  // song's data made where the old one's stood is still told apart (a load
  // quicker than a tick of the timer did make it there, and the new song
  // kept the old one's markers, lines and file).
  std::weak_ptr<const sound::SampleData> song_data_;
  // Clicks the song in at `frame` (the mixer plays it); false, told, when
  // the count-in cannot be made.
  bool count_in_to(int64_t frame);
  bool song_playing() const;
  bool count_in_on_ = false;
  // The clicks rendered last, and for what tempo and rate.
  std::vector<float> clicks_;
  double clicks_bpm_ = 0.0;
  int clicks_rate_hz_ = 0;
  std::optional<practice::SpeedTrainer> trainer_;
  int64_t trainer_last_frame_ = 0;
  int pre_roll_seconds_ = 0;
  std::vector<qint64> taps_ms_;
  QElapsedTimer tap_clock_;
  int song_serial_ = 0;
};

}  // namespace lumetta

// Your own pitch in the practice panel: with the microphone on (V, or the
// small "マイク" button in the panel's voice row), what it hears is traced
// (voice/live_trace.h) on a thread of its own, drawn over the chosen singer's
// melody, and how far it is from that melody is shown in cents. The figure
// is also the value of the indicator "音程のずれ", changed at most twice a
// second so a screen reader can follow it without being flooded.
//
// Which device: the chooser beside the button (マイクの機器) offers the
// system's default capture device first, then the devices SDL names, listed
// on a thread of their own when the panel is shown, the microphone turned
// on or the chooser reached, so the window never waits for the sound
// server. A device chosen is kept for this machine (QSettings key
// "voice/microphone_device"), told through the announcer, and the
// microphone, if on, is opened again on it at once (a take under way is
// completed first). A kept device that is not there now stays in the list,
// marked so: the microphone says it has none and finds it when it comes.
//
// No capture device: one word ("マイクなし") beside the button, the reason
// in its tooltip, and everything else works; the device is retried by the
// microphone itself and the word goes once one opens.
//
// The voice row is a strip of the panel's own, added under its lists. The
// microphone is let go when the panel is hidden.
//
// Each sung frame is placed on the song's time the microphone's round trip
// earlier (measured in the panel, round_trip_keeper.h): it was sung to what
// the output had been handed that long before it came back. A microphone
// not measured yet counts 0.
//
// What the microphone gives is read, written into a take being recorded and
// turned into pitch on a thread of the trace's own (TraceWorker), which hands
// each batch of frames back to the window by a queued call: neither the
// analysis nor the disk ever holds up the window, and the window never waits
// for them (only its destruction waits for the thread to end).
#pragma once

#include <QElapsedTimer>
#include <QObject>
#include <QString>
#include <QThread>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "sound/stretch/tempo_key.h"
#include "voice/live_trace.h"
#include "voice/microphone.h"
#include "windows/owned_thread.h"

class QAction;
class QComboBox;
class QLabel;
class QProgressBar;
class QTimer;
class QToolButton;

namespace lumetta {

class PracticePanel;
class VoiceStrip;
namespace voice {
class TakeRecorder;
}

// Where the voice comes from: the default capture device, or a test's feed.
class VoiceInput {
 public:
  virtual ~VoiceInput() = default;
  virtual voice::MicrophoneState state() const = 0;
  virtual std::string why_not() const { return {}; }  // the last failure, for a tooltip
  virtual int sample_rate_hz() const = 0;
  virtual size_t read(float* out, size_t max) = 0;
  // Which frame (counted as read() hands them over) reached the program at
  // `steady_ns`, on the device's own pace; nothing while that is not known
  // (a feed of a test, a device just opened). Called on the reader's thread,
  // as tend_clock() is between reads.
  virtual std::optional<uint64_t> frame_arriving_at(int64_t /*steady_ns*/) { return std::nullopt; }
  virtual void tend_clock() {}
};
std::unique_ptr<VoiceInput> open_default_microphone();
// `device_name` empty: the system's default.
std::unique_ptr<VoiceInput> open_microphone(const std::string& device_name);

// The trace's thread: every few milliseconds it drains the input into the
// live trace (and the take, if one is recorded) and posts what it found to
// the window. Everything here runs on that thread, called by queued calls.
class TraceWorker : public QObject {
  Q_OBJECT

 public:
  // What one drain found: pitch frames, and how many samples had been read
  // by then, at what time of the steady clock (ms) it was.
  struct Batch {
    quint64 session = 0;
    std::vector<voice::PitchFrame> frames;
    uint64_t frames_read = 0;
    qint64 drained_at_ms = 0;
  };
  // `deliver`, `take_failed` and `take_ended` are called on the worker's
  // thread; they post to the window.
  struct Reports {
    std::function<void(Batch)> deliver;
    std::function<void(QString why)> take_failed;
    std::function<void(QString path, QString error)> take_ended;  // error empty: complete and in place
  };
  explicit TraceWorker(Reports reports);
  ~TraceWorker() override;

  void start(quint64 session, std::shared_ptr<VoiceInput> input);
  // Ends a take under way (kept) and lets the input go.
  void stop();
  // The take begins with the frame that reached the program at `start_ns`
  // (steady clock), or with what is read from now on when that is not
  // known; what came before goes to the trace only.
  void record(std::shared_ptr<voice::TakeRecorder> take, QString path, int64_t start_ns);
  // What was captured up to now goes into the take, which is completed.
  void end_take();
  void drain();

 private:
  Reports reports_;
  QTimer* timer_ = nullptr;
  quint64 session_ = 0;
  std::shared_ptr<VoiceInput> input_;
  std::unique_ptr<voice::LiveTrace> trace_;
  std::shared_ptr<voice::TakeRecorder> take_;
  QString take_path_;
  uint64_t frames_read_ = 0;
  // The last second read, so a take asked for a moment ago starts on its
  // frame though the trace has read past it: a ring indexed by frame,
  // frames_read_ the frame after its newest.
  std::vector<float> history_;
};

class LiveVoice : public QObject {
  Q_OBJECT

 public:
  // The row's height, added to the panel's.
  static constexpr int kRowPx = 26;
  // The indicator's value changes no more often than this.
  static constexpr int kIndicatorIntervalMs = 500;
  // Beyond this the figure is shown as this: far off is far off.
  static constexpr int kWidestCents = 100;

  LiveVoice(PracticePanel& panel, VoiceStrip& strip);
  ~LiveVoice() override;

  // Tests hand in a feed; the window opens the default microphone.
  void set_input_opener(std::function<std::unique_ptr<VoiceInput>()> opener) { opener_ = std::move(opener); }
  // A steady clock in milliseconds (tests step their own).
  void set_clock(std::function<qint64()> clock) { clock_ = std::move(clock); }
  // Names the capture devices there are; called on a thread of its own
  // (tests hand in a list of their own).
  void set_device_lister(std::function<std::vector<std::string>()> lister) { lister_ = std::move(lister); }
  // Where the song stands now, for placing what the microphone gave as soon
  // as it comes; without it, what came is placed at the next follow().
  struct SongClock {
    int64_t position_frames = 0;
    int mix_rate_hz = 0;
    sound::TempoKey tempo_key;
  };
  void set_song_clock(std::function<SongClock()> clock) { song_clock_ = std::move(clock); }
  // Where a chosen device is told.
  void set_tell(std::function<void(const QString&)> tell) { tell_ = std::move(tell); }
  // The round trip measured for a microphone by its device name, if any.
  void set_round_trip_lookup(std::function<std::optional<double>(const std::string&)> lookup) {
    round_trip_lookup_ = std::move(lookup);
  }
  // The chosen microphone's round trip in milliseconds: 0 while it has none.
  double round_trip_ms() const;

  // A device as the chooser names it ("" is the system's default).
  static QString device_text(const std::string& device_name);

  // The device chosen ("" for the system's default), kept for this machine.
  const std::string& device_name() const { return device_name_; }
  // Chooses it as the chooser does: kept, told, and opened if on.
  void choose_device(const std::string& device_name);
  // Lists the devices again in the background (none while a listing runs).
  void list_devices();
  // Tests: true once no listing runs and what the last found is shown.
  bool devices_listed() const;
  QComboBox* device_chooser() const { return chooser_; }

  bool on() const { return input_ != nullptr; }
  // Records what the microphone gives into `take` (on the trace's thread),
  // from now on; take_ended() follows end_take(), take_failed() a refusal of
  // the disk. Only while on().
  void record_take(std::unique_ptr<voice::TakeRecorder> take, const QString& path, int64_t start_ns);
  void end_take();
  // Tests: waits until the trace's thread has read all it has been given,
  // and takes in what it found (or the end of a take), as the window's
  // events would a moment later.
  void wait_for_trace();
  // On, and a device is giving samples.
  bool hearing() const { return input_ && input_->state() == voice::MicrophoneState::Recording; }
  void set_on(bool on);
  // One tick: reads what was sung since the last, at the song position
  // heard now (frames at `mix_rate_hz`), the song played at `tempo_key`. A
  // singer sings along with the key heard: what is sung is taken back by
  // the key before it is drawn over the part's melody and compared with it,
  // and placed on the song's time at its tempo.
  void follow(int64_t position_frames, int mix_rate_hz, sound::TempoKey tempo_key = {});
  // The same where the song clock says the song stands (nothing without one).
  void follow();

  // The figure shown (nothing while nothing is compared).
  std::optional<int> cents_shown() const { return cents_shown_; }
  QToolButton* microphone_button() const { return button_; }
  QLabel* state_label() const { return state_; }
  QProgressBar* cents_indicator() const { return indicator_; }
  QAction* microphone_action() const { return action_; }
  // The rate of what the microphone gives (0 while off).
  int sample_rate_hz() const;
  // Where the row stands in the panel, and the first x it leaves free.
  int row_top() const;
  int row_free_x() const;


 signals:
  // A take given to record_take() is complete and in place (error empty), or not.
  void take_ended(const QString& path, const QString& error);
  // The disk refused the take under way: it is let go, the trace goes on.
  void take_failed(const QString& why);

 private:
  bool eventFilter(QObject* watched, QEvent* event) override;
  void show_state();
  void show_cents();
  void take_in(TraceWorker::Batch batch);
  // What arrived, placed on the song as it stands (see follow()).
  void place_arrived(int64_t position_frames, int mix_rate_hz, sound::TempoKey tempo_key);
  // The chooser's rows: the default, then `listed`, then the chosen device
  // if it is not among them.
  void show_devices(const std::vector<std::string>& listed);

  PracticePanel& panel_;
  VoiceStrip& strip_;
  std::function<std::unique_ptr<VoiceInput>()> opener_;
  std::function<qint64()> clock_;
  std::function<SongClock()> song_clock_;
  QElapsedTimer steady_;
  std::shared_ptr<VoiceInput> input_;
  int input_rate_hz_ = 0;
  QThread thread_;
  TraceWorker* worker_ = nullptr;  // lives on thread_
  quint64 session_ = 0;
  // Batches taken in since the last tick, placed on the song at the next.
  std::vector<TraceWorker::Batch> arrived_;
  // The figures since the indicator last changed, summed for their mean.
  double cents_sum_ = 0.0;
  int cents_count_ = 0;
  qint64 shown_at_ms_ = -1;
  std::optional<int> cents_shown_;

  QToolButton* button_ = nullptr;
  QLabel* state_ = nullptr;
  QProgressBar* indicator_ = nullptr;
  QAction* action_ = nullptr;
  // The chooser of devices.
  OwnedThread listing_{this};
  std::function<std::vector<std::string>()> lister_;
  std::function<void(const QString&)> tell_;
  std::function<std::optional<double>(const std::string&)> round_trip_lookup_;
  std::string device_name_;
  std::vector<std::string> listed_;
  bool listing_pending_ = false;
  bool ever_listed_ = false;
  QComboBox* chooser_ = nullptr;
};

}  // namespace lumetta

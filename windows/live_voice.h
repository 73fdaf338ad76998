// Your own pitch in the practice panel: with the microphone on (V, or the
// small "マイク" button in the panel's voice row), what it hears is traced
// (voice/live_trace.h) on the window's tick, drawn over the chosen singer's
// melody, and how far it is from that melody is shown in cents. The figure
// is also the value of the indicator "音程のずれ", changed at most twice a
// second so a screen reader can follow it without being flooded.
//
// No capture device: one word ("マイクなし") beside the button, the reason
// in its tooltip, and everything else works; the device is retried by the
// microphone itself and the word goes once one opens.
//
// The voice row is a strip of the panel's own, added under its lists. The
// microphone is let go when the panel is hidden.
#pragma once

#include <QElapsedTimer>
#include <QObject>
#include <QString>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "voice/live_trace.h"
#include "voice/microphone.h"

class QAction;
class QLabel;
class QProgressBar;
class QToolButton;

namespace lumetta {

class PracticePanel;
class VoiceStrip;

// Where the voice comes from: the default capture device, or a test's feed.
class VoiceInput {
 public:
  virtual ~VoiceInput() = default;
  virtual voice::MicrophoneState state() const = 0;
  virtual std::string why_not() const { return {}; }  // the last failure, for a tooltip
  virtual int sample_rate_hz() const = 0;
  virtual size_t read(float* out, size_t max) = 0;
};
std::unique_ptr<VoiceInput> open_default_microphone();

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

  bool on() const { return input_ != nullptr; }
  // On, and a device is giving samples.
  bool hearing() const { return input_ && input_->state() == voice::MicrophoneState::Recording; }
  void set_on(bool on);
  // One tick: reads what was sung since the last, at the song position
  // heard now (frames at `mix_rate_hz`).
  void follow(int64_t position_frames, int mix_rate_hz);

  // The figure shown (nothing while nothing is compared).
  std::optional<int> cents_shown() const { return cents_shown_; }
  QToolButton* microphone_button() const { return button_; }
  QLabel* state_label() const { return state_; }
  QProgressBar* cents_indicator() const { return indicator_; }
  QAction* microphone_action() const { return action_; }
  voice::LiveTrace* trace() const { return trace_.get(); }
  // The rate of what the microphone gives (0 while off).
  int sample_rate_hz() const;
  // Where the row stands in the panel, and the first x it leaves free.
  int row_top() const;
  int row_free_x() const;

 private:
  bool eventFilter(QObject* watched, QEvent* event) override;
  void show_state();
  void show_cents();

  PracticePanel& panel_;
  VoiceStrip& strip_;
  std::function<std::unique_ptr<VoiceInput>()> opener_;
  std::function<qint64()> clock_;
  QElapsedTimer steady_;
  std::unique_ptr<VoiceInput> input_;
  std::unique_ptr<voice::LiveTrace> trace_;
  uint64_t frames_read_ = 0;
  // The figures since the indicator last changed, summed for their mean.
  double cents_sum_ = 0.0;
  int cents_count_ = 0;
  qint64 shown_at_ms_ = -1;
  std::optional<int> cents_shown_;

  QToolButton* button_ = nullptr;
  QLabel* state_ = nullptr;
  QProgressBar* indicator_ = nullptr;
  QAction* action_ = nullptr;
};

}  // namespace lumetta

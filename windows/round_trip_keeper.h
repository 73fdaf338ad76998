// The round trip measured in the practice panel: Shift+M (or 遅延を測定 on
// the context menu of the voice row's chooser of microphones) plays a
// train of clicks on an output stream of its own beside the player's, with
// the player's own output settings (so the sound server's buffer in front
// of the mix is part of the measure), and hears them back through the
// microphone chosen in the row (voice/calibration.h). Takes and the live
// trace are then placed on the song by it (take_list.h, live_voice.h).
//
// It takes a few seconds and waits on the devices: a thread of its own runs
// it, one at a time, and the window never waits for it (its end waits a
// moment at most, then leaves the thread to finish by itself, as a listing
// of devices is left). While the song plays it is refused and told why: the
// microphone would hear the song over the clicks. So too while a take is
// recorded. A measure that comes back while the song plays (Play pressed
// meanwhile) is told and not kept.
//
// Its start, its result (the round trip in ms, and for which microphone) and
// a failure with the calibration's reason are told through the announcer.
//
// Kept per pair of devices in QStandardPaths::AppDataLocation/round-trips.txt
// (voice/round_trip_store.h): the output is "" (the player plays on the
// system's default output), the microphone its device name. Read when the
// panel is made; a file that cannot be read is told once and never written
// over: measures made then are used for this run only, and the result says so.
#pragma once

#include <QObject>
#include <QString>
#include <QThreadPool>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "base/error_or.h"
#include "sound/output/audio_output.h"
#include "voice/calibration.h"
#include "voice/microphone.h"
#include "voice/round_trip_store.h"
#include "windows/owned_thread.h"

class QAction;

namespace lumetta {

class LiveVoice;
class PracticePanel;

class RoundTripKeeper : public QObject {
  Q_OBJECT

 public:
  // Measures the round trip of an output and a microphone (the real one
  // plays and records; tests hand in one of their own). Runs on the
  // keeper's thread.
  using Calibrator =
      std::function<ErrorOr<voice::Calibration>(const sound::OutputSettings&, const voice::MicrophoneSettings&)>;
  struct Sides {
    // The player's output, as its sound device opens it.
    std::function<sound::OutputSettings()> output_settings;
    std::function<bool()> song_playing;
    std::function<bool()> recording_take;
  };

  RoundTripKeeper(PracticePanel& panel, LiveVoice& live, Sides sides, std::function<void(const QString&)> tell);
  ~RoundTripKeeper() override;

  // Where the round trips are kept.
  static QString store_file();

  void set_calibrator(Calibrator calibrator) { calibrator_ = std::move(calibrator); }
  // Starts a measure with the microphone chosen now; false (told why) while
  // the song plays, a take is recorded or a measure runs.
  bool calibrate();
  bool running() const { return running_; }
  // Tests: waits until no measure runs and takes in its result, as the
  // window's events would a moment later (and the store's save).
  void wait_for_calibration();

  // The round trip measured for a microphone by its device name ("" for
  // the system's default), this run or kept from before.
  std::optional<double> round_trip_ms(const std::string& microphone) const;

  QAction* action() const { return action_; }

 private:
  void take_in(const std::string& microphone, const ErrorOr<voice::Calibration>& measured);

  LiveVoice& live_;
  Sides sides_;
  std::function<void(const QString&)> tell_;
  Calibrator calibrator_;
  voice::RoundTripStore store_;
  // A file that could not be read is never written over.
  bool store_usable_ = true;
  // From the press until its result is taken in.
  bool running_ = false;
  OwnedThread run_{this};
  // The store is written here: a slow disk never holds up the window.
  QThreadPool saver_;
  QAction* action_ = nullptr;
};

}  // namespace lumetta

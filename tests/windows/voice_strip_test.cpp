// Singing with the group in the practice panel: the chosen singer's melody
// taken on a worker and drawn over the lanes with its note names, and kept
// in the user's cache for the next run; your own voice against it from a
// made voice fed to the live trace, and no microphone at all; takes
// recorded from it, listed, renamed and deleted; the round trip measured
// (by a calibrator of the test's own), told, kept, and placing both.
#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QImage>
#include <QListWidget>
#include <QLabel>
#include <QProgressBar>
#include <QComboBox>
#include <QSpinBox>
#include <QToolButton>
#include <QSettings>
#include <QStandardPaths>
#include <QtTest/QTest>
#include <sndfile.h>

#include <atomic>
#include <cmath>
#include <condition_variable>
#include <mutex>
#include <numbers>
#include <thread>

#include "mixer/song_export.h"
#include "mixer/song_take.h"
#include "parts/part_decoder.h"
#include "tests/windows/player_window_fixture.h"
#include "windows/practice_panel.h"
#include "windows/practice_panel_hook.h"
#include "voice/synthetic_voice.h"
#include "windows/accessibility.h"
#include "windows/line_worker.h"
#include "windows/live_voice.h"
#include "windows/round_trip_keeper.h"
#include "windows/take_list.h"
#include "windows/voice_strip.h"

namespace lumetta {
namespace {

constexpr int kRate = 44100;
int64_t frames(double seconds) { return std::llround(seconds * kRate); }

// A demo-like song of 4 s: singer 0 sings A3 (220 Hz) over 0.5-1.5 s and E4
// (329.6 Hz) over 2.2-3.2 s, singer 1 C4 (261.6 Hz) over 1.0-3.0 s; the
// others are silent, the accompaniment a quiet low hum.
struct SungNote {
  int singer;
  double from_s, to_s;
  int midi;
};
constexpr SungNote kSung[] = {{0, 0.5, 1.5, 57}, {0, 2.2, 3.2, 64}, {1, 1.0, 3.0, 60}};

float sung_sample(int track, int64_t i) {
  const double s = double(i) / kRate;
  if (track >= kSingerCount) return 0.03f * float(std::sin(2 * std::numbers::pi * 55 * s));
  for (const SungNote& note : kSung) {
    if (note.singer == track && s >= note.from_s && s < note.to_s) {
      const double hz = 440.0 * std::pow(2.0, (note.midi - 69) / 12.0);
      return 0.2f * float(std::sin(2 * std::numbers::pi * hz * s));
    }
  }
  return 0.0f;
}

// A line's colour as drawn, smoothed at its edges.
bool close_to(const QColor& seen, const QColor& drawn) {
  return std::abs(seen.red() - drawn.red()) + std::abs(seen.green() - drawn.green()) +
             std::abs(seen.blue() - drawn.blue()) < 60;
}

// A microphone in a given state whose samples a test releases tick by tick.
struct FedInput : VoiceInput {
  voice::MicrophoneState state_now = voice::MicrophoneState::Recording;
  std::vector<float> samples;
  // Set by the test, read on the trace's thread.
  std::atomic<size_t> released = 0;
  size_t taken = 0;
  voice::MicrophoneState state() const override { return state_now; }
  std::string why_not() const override { return "no capture device"; }
  int sample_rate_hz() const override { return kRate; }
  size_t read(float* out, size_t max) override {
    const size_t n = std::min(max, std::min(released.load(), samples.size()) - taken);
    std::copy_n(samples.begin() + static_cast<std::ptrdiff_t>(taken), n, out);
    taken += n;
    return n;
  }
  // The frame that "reached the program" at any moment asked (-1: not known).
  std::atomic<int64_t> arriving = -1;
  std::optional<uint64_t> frame_arriving_at(int64_t) override {
    const int64_t frame = arriving.load();
    return frame < 0 ? std::nullopt : std::optional<uint64_t>(uint64_t(frame));
  }
};

class VoiceStripInWindow : public testing::PlayerWindowTest {
 protected:
  void SetUp() override {
    // Settings and folders of this test's own: the panel's other tests, run
    // at the same time, show and hide the panel through the same key, and
    // these clear the melody cache.
    QCoreApplication::setApplicationName(QString("lumetta-voice-") +
                                         ::testing::UnitTest::GetInstance()->current_test_info()->name());
    QStandardPaths::setTestModeEnabled(true);
    QDir(melody_cache_folder()).removeRecursively();
    QFile::remove(RoundTripKeeper::store_file());
    QSettings().remove("practice/panel_shown");
    QSettings().remove("voice/microphone_device");
    PlayerWindowTest::SetUp();
    ASSERT_TRUE(lumetta::testing::write_song_tracks(data_.path(), "song_ame", [](int t) {
      return lumetta::testing::make_signal(frames(4.0), [t](int64_t i) { return sung_sample(t, i); });
    }));
  }
  void TearDown() override {
    PlayerWindowTest::TearDown();
    QSettings().remove("practice/panel_shown");
    QSettings().remove("voice/microphone_device");
    QDir(melody_cache_folder()).removeRecursively();
    QFile::remove(RoundTripKeeper::store_file());
  }
  PracticePanelHook& hook() { return *window_->practice_panel_hook(); }
  // The microphone as a feed of `samples`, released by the test; the pointer
  // returned is set once the microphone is turned on.
  FedInput*& feed_microphone(LiveVoice& live, std::vector<float> samples) {
    feed_ = nullptr;
    live.set_input_opener([this, samples = std::move(samples)] {
      auto input = std::make_unique<FedInput>();
      input->samples = samples;
      feed_ = input.get();
      return input;
    });
    return feed_;
  }
  FedInput* feed_ = nullptr;
  // `samples` sung into a fed microphone, 40 ms more at each of 15 ticks,
  // while the song moves on from 0.5 s at `tempo_key`; the microphone is
  // left on. The indicator's last figure, if any.
  std::optional<int> sing_along(LiveVoice& live, const std::vector<float>& samples, sound::TempoKey tempo_key) {
    FedInput*& feed = feed_microphone(live, samples);
    clock_ms_ = 0;
    auto position = [this, tempo_key] { return frames(0.5 + tempo_key.tempo() * clock_ms_ / 1000.0); };
    live.set_clock([this] { return clock_ms_; });
    live.set_song_clock([position, tempo_key] { return LiveVoice::SongClock{position(), kRate, tempo_key}; });
    live.set_on(true);
    if (!feed) {
      ADD_FAILURE() << "the microphone was not opened";
      return std::nullopt;
    }
    std::optional<int> shown;
    for (int tick = 0; tick <= 14; ++tick) {
      clock_ms_ = tick * 40;
      feed->released = size_t(frames(clock_ms_ / 1000.0));
      live.wait_for_trace();
      live.follow(position(), kRate, tempo_key);
      if (live.cents_shown()) shown = live.cents_shown();
    }
    return shown;
  }
  qint64 clock_ms_ = 0;
  VoiceStrip& strip() { return *hook().voice_strip(); }
  RoundTripKeeper& keeper() { return *hook().round_trip_keeper(); }
  // The round trip of the microphone chosen taken as `ms`, as a measure
  // would find it.
  void measure(double ms) {
    keeper().set_calibrator([ms](const sound::OutputSettings&, const voice::MicrophoneSettings&) {
      return ErrorOr<voice::Calibration>(voice::Calibration{{ms, 0, 1.0}, ms});
    });
    ASSERT_TRUE(keeper().calibrate());
    keeper().wait_for_calibration();
    ASSERT_EQ(keeper().round_trip_ms(hook().live_voice()->device_name()), ms);
  }
  // The song shown with its first singer chosen and melody found, and no
  // take of it kept from before.
  void open_song_without_takes() {
    QDir(takes_folder("song_ame")).removeRecursively();
    show_window();
    choose(0);
    ASSERT_NE(melody_of(0), nullptr);
  }
  // Shows the panel on the song, chooses `singer` and waits for its melody.
  const SingerMelody* melody_of(int singer) {
    if (!hook().shown()) QTest::keyClick(window_.get(), Qt::Key_F2);
    hook().panel()->choose_singer(singer);
    hook().follow();
    strip().worker()->wait();
    const bool arrived = lumetta::testing::run_events_until([&] { return strip().melody(singer) != nullptr; });
    return arrived ? strip().melody(singer) : nullptr;
  }
};

TEST_F(VoiceStripInWindow, TheChosenSingersMelodyArrivesAndIsDrawnWithItsNoteNames) {
  show_window();
  choose(0);
  const SingerMelody* sung = melody_of(0);
  ASSERT_NE(sung, nullptr);
  ASSERT_EQ(sung->notes.size(), 2u);
  for (size_t n = 0; n < 2; ++n) {
    EXPECT_EQ(sung->notes[n].midi, kSung[n].midi);
    EXPECT_NEAR(sung->notes[n].start_seconds, kSung[n].from_s, 0.05);
    EXPECT_NEAR(sung->notes[n].end_seconds, kSung[n].to_s, 0.05);
  }

  PracticePanel* panel = hook().panel();
  const QImage drawn = panel->grab().toImage();
  const auto& labels = strip().drawn_labels();
  ASSERT_EQ(labels.size(), 2u);
  EXPECT_EQ(labels[0].name, "A3");
  EXPECT_EQ(labels[1].name, "E4");
  EXPECT_NEAR(labels[1].x, panel->x_of(frames(2.2)), 3);

  // The line itself, at each note's height in the middle of the note, and
  // nothing of it where the singer is silent.
  auto line_near = [&](double seconds, float midi) {
    const int x = panel->x_of(frames(seconds));
    const int y = *strip().y_of_midi(midi);
    for (int dy = -2; dy <= 2; ++dy) {
      if (close_to(drawn.pixelColor(x, y + dy), VoiceStrip::line_colour())) return true;
    }
    return false;
  };
  EXPECT_TRUE(line_near(1.0, 57.0f));
  EXPECT_TRUE(line_near(2.7, 64.0f));
  EXPECT_FALSE(line_near(1.9, 57.0f));
  EXPECT_FALSE(line_near(1.9, 64.0f));
}

TEST_F(VoiceStripInWindow, AnotherSingerChosenHasItsOwnMelodyAndANewSongDropsTheOld) {
  show_window();
  choose(0);
  ASSERT_NE(melody_of(0), nullptr);
  const SingerMelody* second = melody_of(1);
  ASSERT_NE(second, nullptr);
  ASSERT_EQ(second->notes.size(), 1u);
  EXPECT_EQ(second->notes[0].midi, 60);
  hook().panel()->grab();
  ASSERT_EQ(strip().drawn_labels().size(), 1u);
  EXPECT_EQ(strip().drawn_labels()[0].name, "C4");

  // A silent singer has a melody with nothing to draw.
  const SingerMelody* silent = melody_of(5);
  ASSERT_NE(silent, nullptr);
  EXPECT_TRUE(silent->notes.empty());
  hook().panel()->grab();
  EXPECT_TRUE(strip().drawn_labels().empty());

  write_song("song_bls", song1_level);
  choose(1);
  hook().follow();
  EXPECT_EQ(strip().melody(0), nullptr) << "the old song's melodies are dropped";
}

TEST_F(VoiceStripInWindow, AMelodyIsKeptInTheUsersCacheAndFoundThereNextTime) {
  show_window();
  choose(0);
  ASSERT_NE(melody_of(0), nullptr);
  const QDir cache(melody_cache_folder());
  ASSERT_EQ(cache.entryList(QDir::Files).size(), 1) << cache.path().toStdString();
  EXPECT_FALSE(QDir(QString::fromStdString(data_.str())).entryList(QDir::Files).join(" ").contains("mel"))
      << "nothing is written into the song folder";

  window_.reset();
  show_window();
  choose(0);
  const SingerMelody* again = melody_of(0);
  ASSERT_NE(again, nullptr);
  EXPECT_EQ(again->notes.size(), 2u);
  EXPECT_EQ(cache.entryList(QDir::Files).size(), 1);
}


TEST_F(VoiceStripInWindow, WithNoMicrophoneOneWordSaysSoAndTheRestWorks) {
  struct Case {
    voice::MicrophoneState state;
    QString word;
  };
  const Case cases[] = {{voice::MicrophoneState::Absent, "マイクなし"},
                        {voice::MicrophoneState::Lost, "マイク切断"},
                        {voice::MicrophoneState::Recording, ""}};
  show_window();
  choose(0);
  ASSERT_NE(melody_of(0), nullptr);
  hook().line_worker()->wait();
  ASSERT_TRUE(lumetta::testing::run_events_until([&] { return hook().panel()->lines(0).size() == 2; }));
  LiveVoice& live = *hook().live_voice();
  for (const Case& c : cases) {
    SCOPED_TRACE(voice::to_string(c.state));
    live.set_input_opener([&] {
      auto input = std::make_unique<FedInput>();
      input->state_now = c.state;
      return input;
    });
    live.microphone_button()->click();
    ASSERT_TRUE(live.on());
    hook().follow();
    EXPECT_EQ(live.state_label()->text(), c.word);
    EXPECT_FALSE(live.cents_shown());
    // The rest of the panel still answers: a line key seeks.
    QTest::keyClick(window_.get(), Qt::Key_N);
    EXPECT_TRUE(lumetta::testing::run_events_until(
        [&] { return std::llabs(session_.mixer.position_frames() - frames(0.5)) < frames(0.05); }));
    session_.mixer.seek_to_frame(0);
    QTest::keyClick(window_.get(), Qt::Key_V);
    EXPECT_FALSE(live.on());
    EXPECT_EQ(live.state_label()->text(), "");
  }

  // The default device on SDL's dummy driver (a silent capture, or none):
  // on and off without a wait, nothing sung.
  live.set_input_opener(open_default_microphone);
  live.set_on(true);
  for (int tick = 0; tick < 10; ++tick) hook().follow();
  EXPECT_FALSE(live.cents_shown());
  live.set_on(false);
}

TEST_F(VoiceStripInWindow, YourPitchIsDrawnOverTheMelodyAndItsCentsOffReadTwiceASecondAtMost) {
  show_window();
  choose(0);
  ASSERT_NE(melody_of(0), nullptr);
  LiveVoice& live = *hook().live_voice();
  EXPECT_EQ(live.cents_indicator()->accessibleName(), "音程のずれ");

  // Sung from the singer's A3 at 0.5 s of the song: 30 cents sharp for half
  // a second, then 40 flat.
  using voice::synthetic::Segment;
  const voice::synthetic::Voice sung = voice::synthetic::make_voice(
      "you", {Segment{0.5, true, 57.3f, 57.3f}, Segment{0.5, true, 56.6f, 56.6f}}, kRate);
  FedInput*& feed = feed_microphone(live, sung.samples);
  qint64 clock_ms = 0;
  live.set_clock([&] { return clock_ms; });
  // What the microphone gives is placed as it comes, where the song stands then.
  live.set_song_clock([&] { return LiveVoice::SongClock{frames(0.5 + clock_ms / 1000.0), kRate, {}}; });
  live.set_on(true);
  ASSERT_NE(feed, nullptr);

  // Each 40 ms tick brings 40 ms of voice while the song moves on as much.
  constexpr int kTickMs = 40;
  struct Shown {
    qint64 at_ms;
    int cents;
    QString text;
  };
  std::vector<Shown> changes;
  std::optional<int> last;
  for (int tick = 0; tick <= 27; ++tick) {
    clock_ms = tick * kTickMs;
    feed->released = size_t(frames(clock_ms / 1000.0));
    const size_t drawn_before = strip().sung().size();
    live.wait_for_trace();
    if (tick == 10) EXPECT_GT(strip().sung().size(), drawn_before) << "drawn as it comes, not at the next tick";
    live.follow(frames(0.5 + clock_ms / 1000.0), kRate);
    if (live.cents_shown() != last && live.cents_shown()) {
      changes.push_back({clock_ms, *live.cents_shown(), live.cents_indicator()->format()});
    }
    last = live.cents_shown();
  }
  ASSERT_GE(changes.size(), 2u);
  EXPECT_NEAR(changes.front().cents, 30, 8);
  EXPECT_EQ(changes.front().text, QString("+%1 セント").arg(changes.front().cents));
  EXPECT_NEAR(changes.back().cents, -40, 10);
  EXPECT_EQ(live.cents_indicator()->value(), changes.back().cents) << "the value a screen reader reads";
  for (size_t i = 1; i < changes.size(); ++i) {
    EXPECT_GE(changes[i].at_ms - changes[i - 1].at_ms, LiveVoice::kIndicatorIntervalMs);
  }

  // The sung pitch is there to draw, on the song's time.
  const auto& points = hook().voice_strip()->sung();
  const auto at_one_s = std::find_if(points.begin(), points.end(),
                                     [](const auto& p) { return p.song_seconds >= 0.75 && p.midi > 0; });
  ASSERT_NE(at_one_s, points.end());
  EXPECT_NEAR(at_one_s->song_seconds, 0.75, 0.02);
  EXPECT_NEAR(at_one_s->midi, 57.3f, 0.1f);
  const QImage drawn = hook().panel()->grab().toImage();
  const int x = hook().panel()->x_of(frames(0.75));
  const int y = *hook().voice_strip()->y_of_midi(57.3f);
  bool seen = false;
  for (int dy = -2; dy <= 2; ++dy) seen = seen || close_to(drawn.pixelColor(x, y + dy), VoiceStrip::sung_colour());
  EXPECT_TRUE(seen);

  live.set_on(false);
  EXPECT_TRUE(hook().voice_strip()->sung().empty());
  EXPECT_EQ(live.cents_indicator()->format(), "—");
}

TEST_F(VoiceStripInWindow, ATakeIsRecordedIntoTheUsersFolderToldAndListedRenamedAndDeleted) {
  ASSERT_NO_FATAL_FAILURE(open_song_without_takes());
  LiveVoice& live = *hook().live_voice();
  TakeList& takes = *hook().take_list();
  EXPECT_EQ(takes.list()->accessibleName(), "テイク");

  // With no microphone there is nothing to record, and it says so.
  live.set_input_opener([] {
    auto input = std::make_unique<FedInput>();
    input->state_now = voice::MicrophoneState::Absent;
    return input;
  });
  QTest::keyClick(window_.get(), Qt::Key_V, Qt::ShiftModifier);
  EXPECT_FALSE(takes.recording());
  window_->announcer()->flush();
  EXPECT_EQ(window_->announcer()->last(), "マイクがないため録音できません");
  live.set_on(false);

  // A second of A3 sung into a fed microphone, recorded while it plays.
  using voice::synthetic::Segment;
  const voice::synthetic::Voice sung = voice::synthetic::make_voice("you", {Segment{1.0, true, 57.0f, 57.0f}}, kRate);
  FedInput*& feed = feed_microphone(live, sung.samples);
  QTest::keyClick(window_.get(), Qt::Key_V, Qt::ShiftModifier);
  ASSERT_TRUE(takes.recording());
  live.wait_for_trace();  // the take is in place on the trace's thread: what comes now is its
  EXPECT_TRUE(live.on()) << "recording turns the microphone on";
  EXPECT_TRUE(takes.record_button()->isChecked());
  window_->announcer()->flush();
  EXPECT_EQ(window_->announcer()->last(), "録音開始");
  for (int tick = 1; tick <= 25; ++tick) {
    feed->released = size_t(frames(tick * 0.04));
    hook().follow();
  }
  QTest::keyClick(window_.get(), Qt::Key_V, Qt::ShiftModifier);
  ASSERT_FALSE(takes.recording());
  // Completed on the trace's thread, and told when it is.
  live.wait_for_trace();
  window_->announcer()->flush();
  EXPECT_TRUE(window_->announcer()->last().startsWith("録音終了: ")) << window_->announcer()->last().toStdString();

  const QDir folder(takes_folder("song_ame"));
  const QStringList files = folder.entryList(QDir::Files);
  ASSERT_EQ(files.size(), 1) << "no temporary file left: " << files.join(" ").toStdString();
  EXPECT_TRUE(files[0].endsWith(".flac"));
  EXPECT_FALSE(folder.absolutePath().startsWith(QString::fromStdString(data_.str()))) << "never the song folder";
  const ErrorOr<voice::Melody> heard = voice::melody_of_file(folder.filePath(files[0]).toStdString());
  ASSERT_TRUE(heard.ok());
  EXPECT_NEAR(double(heard.value().source_frames) / kRate, 1.0, 0.05);
  const voice::PitchFrame& middle = heard.value().frames[heard.value().frames.size() / 2];
  EXPECT_TRUE(middle.voiced);
  EXPECT_NEAR(middle.midi, 57.0f, 0.1f);
  ASSERT_EQ(takes.list()->count(), 1);
  EXPECT_EQ(takes.list()->item(0)->text(), QFileInfo(files[0]).completeBaseName());

  // Renamed in the list; a name that is no file name is refused and the list keeps the old one.
  struct Rename {
    QString typed;
    QString file;  // what the folder holds afterwards
  };
  const Rename renames[] = {{"サビの練習", "サビの練習.flac"}, {"a/b", "サビの練習.flac"}, {"  ", "サビの練習.flac"},
                            {"二回目.flac", "二回目.flac"}};
  for (const Rename& r : renames) {
    SCOPED_TRACE(r.typed.toStdString());
    takes.list()->item(0)->setText(r.typed);
    EXPECT_EQ(folder.entryList(QDir::Files), QStringList{r.file});
    ASSERT_EQ(takes.list()->count(), 1);
    EXPECT_EQ(takes.list()->item(0)->text(), QFileInfo(r.file).completeBaseName());
  }

  // Kept for the song: a new window lists it again; Delete moves it to the trash.
  window_.reset();
  show_window();
  choose(0);
  hook().follow();
  ASSERT_EQ(hook().take_list()->list()->count(), 1);
  QListWidget* list = hook().take_list()->list();
  list->setCurrentRow(0);
  list->setFocus();
  QTest::keyClick(list, Qt::Key_Delete);
  EXPECT_EQ(list->count(), 0);
  EXPECT_TRUE(folder.entryList(QDir::Files).isEmpty());
  window_->announcer()->flush();
  EXPECT_EQ(window_->announcer()->last(), "テイクをゴミ箱へ移動: 二回目");
}

// A take begins on the frame the microphone gave when it was asked for,
// whether the trace has read past it already (it comes from what was kept)
// or it is still to come (what comes before it is the trace's alone).
TEST_F(VoiceStripInWindow, ATakeBeginsOnTheFrameTheMicrophoneGaveWhenItWasAskedFor) {
  ASSERT_NO_FATAL_FAILURE(open_song_without_takes());
  LiveVoice& live = *hook().live_voice();
  // Each frame says which it is: a ramp that steps clear of FLAC's 16 bits.
  constexpr int64_t kRampFrames = 20000;
  std::vector<float> ramp(static_cast<size_t>(kRate));
  for (size_t i = 0; i < ramp.size(); ++i) ramp[i] = float(int64_t(i) % kRampFrames) / kRampFrames - 0.5f;
  auto frame_of = [&](float sample) { return std::lround((double(sample) + 0.5) * kRampFrames); };
  constexpr size_t kReadBefore = 1000;
  struct Case {
    const char* what;
    int64_t arriving;  // -1: not known
    long first_frame;
  };
  const Case cases[] = {
      {"read already", 400, 400},
      {"still to come", 1600, 1600},
      {"not known: what comes next", -1, long(kReadBefore)},
      {"further back than is kept: what comes next", 0, long(kReadBefore)},
  };
  const QDir folder(takes_folder("song_ame"));
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::vector<float> samples = ramp;
    // Far back: the frame asked for lies before the second kept.
    if (c.arriving == 0) samples.insert(samples.begin(), size_t(2 * kRate), 0.0f);
    const size_t read_before = c.arriving == 0 ? kReadBefore + 2 * kRate : kReadBefore;
    FedInput*& feed = feed_microphone(live, samples);
    live.set_on(true);
    ASSERT_NE(feed, nullptr);
    feed->released = read_before;
    live.wait_for_trace();
    feed->arriving = c.arriving;
    QTest::keyClick(window_.get(), Qt::Key_V, Qt::ShiftModifier);
    live.wait_for_trace();
    feed->released = read_before + 3000;
    live.wait_for_trace();
    QTest::keyClick(window_.get(), Qt::Key_V, Qt::ShiftModifier);
    live.wait_for_trace();
    live.set_on(false);
    const QStringList files = folder.entryList(QDir::Files);
    ASSERT_EQ(files.size(), 1);
    const auto back = lumetta::testing::read_sound_file(folder.filePath(files[0]).toStdString());
    ASSERT_TRUE(back);
    ASSERT_FALSE(back->floats.empty());
    EXPECT_EQ(frame_of(back->floats.front()), c.first_frame);
    EXPECT_EQ(frame_of(back->floats.back()), long(kReadBefore + 3000 - 1)) << "and ends with what was read last";
    QDir(folder).removeRecursively();
  }
}

// A take sung at 1 s into the song lands there, is heard with the group from
// the takes list by the keyboard, is placed and made softer as a singer is,
// goes into the saved mix, and a damaged take beside it is refused by name
// with nothing else lost.
TEST_F(VoiceStripInWindow, ATakeIsHeardWithTheGroupWhereItWasSung) {
  ASSERT_NO_FATAL_FAILURE(open_song_without_takes());
  LiveVoice& live = *hook().live_voice();
  TakeList& takes = *hook().take_list();
  for (QWidget* control : {static_cast<QWidget*>(takes.hear_button()), static_cast<QWidget*>(takes.stage_box()),
                           static_cast<QWidget*>(takes.level_box())})
    EXPECT_FALSE(control->accessibleName().isEmpty()) << control->objectName().toStdString();

  // Half a second of A3, begun with the song standing at 1 s.
  ASSERT_EQ(session_.mixer.seek_to_frame(frames(1.0)), frames(1.0));
  using voice::synthetic::Segment;
  const voice::synthetic::Voice sung = voice::synthetic::make_voice("you", {Segment{0.5, true, 57.0f, 57.0f}}, kRate);
  FedInput*& feed = feed_microphone(live, sung.samples);
  takes.start_take();
  ASSERT_TRUE(takes.recording());
  live.wait_for_trace();  // the take is in place on the trace's thread: what comes now is its
  feed->released = sung.samples.size();
  hook().follow();
  takes.end_take();
  live.wait_for_trace();
  ASSERT_EQ(takes.list()->count(), 1);
  const QString name = takes.list()->item(0)->text();

  // Enter in the list: read on a worker, then in the mix where it was sung.
  QListWidget* list = takes.list();
  list->setFocus();
  list->setCurrentRow(0);
  QTest::keyClick(list, Qt::Key_Return);
  takes.wait_for_mix();
  ASSERT_TRUE(lumetta::testing::run_events_until([&] { return session_.mixer.has_take(); }));
  EXPECT_EQ(takes.heard_take(), name);
  EXPECT_TRUE(takes.hear_button()->isChecked());
  window_->announcer()->flush();
  EXPECT_EQ(window_->announcer()->last(), "テイクを重ねます: " + name);
  const sound::SampleData& heard = session_.mixer.take_buffer()->data();
  ASSERT_GE(heard.frames, frames(1.4));
  EXPECT_EQ(heard.float_samples[size_t(frames(1.0)) - 1], 0.0f) << "silent before where it was begun";
  float loudest = 0.0f;
  for (int64_t i = frames(1.1); i < frames(1.4); ++i) loudest = std::max(loudest, std::abs(heard.float_samples[size_t(i)]));
  EXPECT_GT(loudest, 0.1f) << "sung from 1 s on";

  // Its place and level, by the keyboard, each told.
  takes.stage_box()->setFocus();
  QTest::keyClick(takes.stage_box(), Qt::Key_Down);
  EXPECT_EQ(session_.mixer.take_position(), StagePosition::Right);
  window_->announcer()->flush();
  EXPECT_EQ(window_->announcer()->last(), "テイク 右");
  takes.level_box()->setFocus();
  for (int i = 0; i < 6; ++i) QTest::keyClick(takes.level_box(), Qt::Key_Down);
  EXPECT_EQ(session_.mixer.take_level(), SingerLevel::at_db(-6));
  window_->announcer()->flush();
  EXPECT_EQ(window_->announcer()->last(), "テイク -6 dB");
  // Ctrl+S saves what the mixer holds: the take at its level and place.
  const SongMixSnapshot snapshot = snapshot_of(session_.mixer);
  EXPECT_EQ(snapshot.take.data.get(), &heard);
  EXPECT_EQ(snapshot.take.volume, -600);
  EXPECT_EQ(snapshot.take.pan, sound::kPanRight);

  // A damaged take is refused by name; the one heard stays.
  {
    QFile junk(takes_folder("song_ame") + "/壊れた.flac");
    ASSERT_TRUE(junk.open(QIODevice::WriteOnly));
    junk.write("not a take");
  }
  takes.set_song("song_ame");
  const int damaged = takes.takes().indexOf("壊れた.flac");
  ASSERT_GE(damaged, 0);
  takes.hear_take(damaged);
  takes.wait_for_mix();
  window_->announcer()->flush();
  EXPECT_TRUE(lumetta::testing::run_events_until([&] {
    window_->announcer()->flush();
    return window_->announcer()->last().startsWith("テイクを読み込めません: 壊れた.flac: ");
  })) << window_->announcer()->last().toStdString();
  EXPECT_TRUE(session_.mixer.has_take());
  EXPECT_EQ(takes.heard_take(), name);

  // The song loaded again drops it, and the button shows so.
  choose(0);
  hook().follow();
  EXPECT_FALSE(session_.mixer.has_take());
  EXPECT_FALSE(takes.hear_button()->isChecked());
  EXPECT_TRUE(takes.heard_take().isEmpty());
  takes.hear_take(0);
  takes.wait_for_mix();
  ASSERT_TRUE(lumetta::testing::run_events_until([&] { return session_.mixer.has_take(); }));

  // 重ねる again takes it out.
  takes.hear_button()->click();
  EXPECT_FALSE(session_.mixer.has_take());
  EXPECT_TRUE(takes.heard_take().isEmpty());
  window_->announcer()->flush();
  EXPECT_EQ(window_->announcer()->last(), "テイクを外しました");
  QDir(takes_folder("song_ame")).removeRecursively();
}

// Sung while the song plays at 80 % and two semitones up: the take says so
// in its tag, and is heard turned back to the song's own tempo, covering
// 0.8 of the song frames its own length would.
TEST_F(VoiceStripInWindow, ATakeSungAtAnotherTempoAndKeySaysSoAndIsHeardAtTheSongs) {
  ASSERT_NO_FATAL_FAILURE(open_song_without_takes());
  LiveVoice& live = *hook().live_voice();
  TakeList& takes = *hook().take_list();
  const sound::TempoKey heard_at{80, 2};
  session_.mixer.set_tempo_key(heard_at);
  ASSERT_EQ(session_.mixer.seek_to_frame(frames(1.0)), frames(1.0));
  using voice::synthetic::Segment;
  const voice::synthetic::Voice sung = voice::synthetic::make_voice("you", {Segment{0.5, true, 59.0f, 59.0f}}, kRate);
  FedInput*& feed = feed_microphone(live, sung.samples);
  takes.start_take();
  ASSERT_TRUE(takes.recording());
  live.wait_for_trace();  // the take is in place on the trace's thread: what comes now is its
  feed->released = sung.samples.size();
  hook().follow();
  takes.end_take();
  live.wait_for_trace();
  ASSERT_EQ(takes.list()->count(), 1);

  const QDir folder(takes_folder("song_ame"));
  const QStringList files = folder.entryList(QDir::Files);
  ASSERT_EQ(files.size(), 1);
  parts::DecodeRequest request;
  request.output_rate_hz = session_.mixer.sample_rate_hz();
  const auto recorded = parts::decode_part(folder.filePath(files[0]).toStdString(), request);
  ASSERT_TRUE(recorded.ok()) << recorded.error().text();
  const auto place = take_place_of(recorded.value().comment);
  ASSERT_TRUE(place) << recorded.value().comment;
  EXPECT_EQ(place->sung_at, heard_at);
  EXPECT_EQ(place->rate_hz, session_.mixer.sample_rate_hz());

  takes.hear_take(0);
  takes.wait_for_mix();
  ASSERT_TRUE(lumetta::testing::run_events_until([&] { return session_.mixer.has_take(); }));
  const sound::SampleData& heard = session_.mixer.take_buffer()->data();
  EXPECT_EQ(heard.frames, place->song_frame + std::llround(double(recorded.value().frames) * heard_at.tempo()));
  QDir(takes_folder("song_ame")).removeRecursively();
}

// A singer sings along with what is heard: at another key their voice is
// taken back by it before it is compared with the part and drawn over it,
// and at another tempo a second sung is less or more of the song.
TEST_F(VoiceStripInWindow, YourPitchFollowsTheKeyAndTheTempoTheSongIsPlayedAt) {
  show_window();
  choose(0);
  ASSERT_NE(melody_of(0), nullptr);
  LiveVoice& live = *hook().live_voice();
  struct Case {
    int tempo_percent;
    int key_semitones;
  };
  const Case cases[] = {{100, 0}, {90, -1}, {110, 2}};
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.tempo_percent << " % key " << c.key_semitones);
    const sound::TempoKey tempo_key{c.tempo_percent, c.key_semitones};
    // The singer's A3, 30 cents sharp, in the key heard, from 0.5 s of the song.
    using voice::synthetic::Segment;
    const float sung_midi = 57.3f + float(c.key_semitones);
    const voice::synthetic::Voice sung =
        voice::synthetic::make_voice("you", {Segment{0.45, true, sung_midi, sung_midi}}, kRate);
    const std::optional<int> shown = sing_along(live, sung.samples, tempo_key);
    ASSERT_TRUE(shown);
    EXPECT_NEAR(*shown, 30, 8);
    // 0.25 s of voice is 0.25 s of the song at 100 %, less at 90 %, more at 110 %.
    const double at_s = 0.5 + tempo_key.tempo() * 0.25;
    const auto& points = hook().voice_strip()->sung();
    const auto at = std::find_if(points.begin(), points.end(),
                                 [&](const auto& p) { return p.song_seconds >= at_s && p.midi > 0; });
    ASSERT_NE(at, points.end());
    EXPECT_NEAR(at->song_seconds, at_s, 0.02);
    EXPECT_NEAR(at->midi, 57.3f, 0.1f);
    live.set_on(false);
  }
}

// The capture devices as a list of the test's own, and the device each
// opening of the microphone asked for.
struct ListedDevices {
  std::vector<std::string> names;
  std::vector<std::string> opened;
  // What each device gives, released by the test.
  std::vector<float> sung;
  FedInput* last = nullptr;
  void hand_to(LiveVoice& live) {
    live.set_device_lister([names = names] { return names; });
    live.set_input_opener([this, &live] {
      opened.push_back(live.device_name());
      auto input = std::make_unique<FedInput>();
      input->samples = sung;
      last = input.get();
      return input;
    });
  }
};

QStringList rows_of(const QComboBox& chooser) {
  QStringList rows;
  for (int i = 0; i < chooser.count(); ++i) rows << chooser.itemText(i);
  return rows;
}

TEST_F(VoiceStripInWindow, TheMicrophoneIsChosenFromTheKeyboardReopenedToldAndKeptForTheMachine) {
  show_window();
  choose(0);
  LiveVoice& live = *hook().live_voice();
  ListedDevices devices;
  devices.names = {"Built-in Microphone", "USB Headset"};
  devices.hand_to(live);
  QComboBox& chooser = *live.device_chooser();
  EXPECT_EQ(chooser.accessibleName(), "マイクの機器");
  EXPECT_NE(chooser.focusPolicy() & Qt::TabFocus, 0);

  // Shown, the panel asks for the devices; the default comes first.
  QTest::keyClick(window_.get(), Qt::Key_F2);
  ASSERT_TRUE(lumetta::testing::run_events_until([&] { return live.devices_listed() && chooser.count() == 3; }));
  EXPECT_EQ(rows_of(chooser), QStringList({"既定のマイク", "Built-in Microphone", "USB Headset"}));
  EXPECT_EQ(chooser.currentIndex(), 0);

  live.set_on(true);
  struct Step {
    Qt::Key key;
    std::string device;
    QString told;
  };
  const Step steps[] = {{Qt::Key_Down, "Built-in Microphone", "マイク: Built-in Microphone"},
                        {Qt::Key_Down, "USB Headset", "マイク: USB Headset"},
                        {Qt::Key_Home, "", "マイク: 既定のマイク"}};
  chooser.setFocus();
  for (const Step& step : steps) {
    SCOPED_TRACE(step.device);
    QTest::keyClick(&chooser, step.key);
    EXPECT_EQ(live.device_name(), step.device);
    EXPECT_EQ(QSettings().value("voice/microphone_device").toString().toStdString(), step.device);
    window_->announcer()->flush();
    EXPECT_EQ(window_->announcer()->last(), step.told);
    // On, it is opened again at once on the device chosen.
    EXPECT_TRUE(live.on());
    ASSERT_FALSE(devices.opened.empty());
    EXPECT_EQ(devices.opened.back(), step.device);
  }
  EXPECT_EQ(devices.opened, std::vector<std::string>({"", "Built-in Microphone", "USB Headset", ""}));

  // Off, a choice is only kept: the next opening uses it.
  live.set_on(false);
  live.choose_device("USB Headset");
  EXPECT_EQ(devices.opened.size(), 4u);
  live.set_on(true);
  EXPECT_EQ(devices.opened.back(), "USB Headset");
  live.set_on(false);
}

TEST_F(VoiceStripInWindow, AKeptMicrophoneThatIsGoneStaysChosenMarkedAndIsAskedForUntilItComes) {
  QSettings().setValue("voice/microphone_device", "USB Headset");
  show_window();
  choose(0);
  LiveVoice& live = *hook().live_voice();
  EXPECT_EQ(live.device_name(), "USB Headset");
  ListedDevices devices;
  devices.names = {"Built-in Microphone"};
  devices.hand_to(live);
  QComboBox& chooser = *live.device_chooser();
  QTest::keyClick(window_.get(), Qt::Key_F2);
  ASSERT_TRUE(lumetta::testing::run_events_until([&] { return live.devices_listed() && chooser.count() == 3; }));
  EXPECT_EQ(rows_of(chooser), QStringList({"既定のマイク", "Built-in Microphone", "USB Headset (見つかりません)"}));
  EXPECT_EQ(chooser.currentIndex(), 2);
  live.set_on(true);
  EXPECT_EQ(devices.opened, std::vector<std::string>({"USB Headset"}));

  // Plugged in again: listed when the chooser is reached, no longer marked.
  live.set_on(false);
  ASSERT_TRUE(lumetta::testing::run_events_until([&] { return live.devices_listed(); }));
  devices.names.push_back("USB Headset");
  devices.hand_to(live);
  live.list_devices();
  ASSERT_TRUE(lumetta::testing::run_events_until([&] { return live.devices_listed() && chooser.count() == 3; }));
  EXPECT_EQ(rows_of(chooser), QStringList({"既定のマイク", "Built-in Microphone", "USB Headset"}));
  EXPECT_EQ(chooser.currentIndex(), 2);
}

TEST_F(VoiceStripInWindow, ATakeUnderWayWhenAnotherMicrophoneIsChosenIsCompletedAndKept) {
  ASSERT_NO_FATAL_FAILURE(open_song_without_takes());
  LiveVoice& live = *hook().live_voice();
  TakeList& takes = *hook().take_list();
  ListedDevices devices;
  devices.names = {"USB Headset"};
  devices.sung = lumetta::testing::make_signal(frames(1.0), [](int64_t i) {
    return 0.3f * float(std::sin(2.0 * std::numbers::pi * 220.0 * double(i) / kRate));
  });
  devices.hand_to(live);
  QTest::keyClick(window_.get(), Qt::Key_V, Qt::ShiftModifier);
  ASSERT_TRUE(takes.recording());
  // Sung into the take, then another device chosen.
  live.wait_for_trace();
  devices.last->released = devices.sung.size();
  live.wait_for_trace();
  live.choose_device("USB Headset");
  EXPECT_TRUE(live.on());
  ASSERT_TRUE(lumetta::testing::run_events_until([&] { return !takes.recording() && takes.takes().size() == 1; }));
  EXPECT_FALSE(takes.record_button()->isChecked());
  window_->announcer()->flush();
  EXPECT_TRUE(window_->announcer()->last().startsWith("録音終了: ")) << window_->announcer()->last().toStdString();
  EXPECT_EQ(devices.opened, std::vector<std::string>({"", "USB Headset"}));
  live.set_on(false);
}

// ---- The round trip ----

// A calibrator of the test's own: holds its answer until released, and notes
// on which thread and with what it ran.
struct HeldCalibration {
  std::mutex mutex;
  std::condition_variable changed;
  bool released = false;
  std::thread::id ran_on;
  std::vector<sound::OutputSettings> outputs;
  std::vector<std::string> microphones;
  std::function<ErrorOr<voice::Calibration>()> answer;
  RoundTripKeeper::Calibrator calibrator() {
    return [this](const sound::OutputSettings& output, const voice::MicrophoneSettings& microphone) {
      std::unique_lock lock(mutex);
      ran_on = std::this_thread::get_id();
      outputs.push_back(output);
      microphones.push_back(microphone.device_name);
      changed.wait(lock, [this] { return released; });
      return answer();
    };
  }
  void release() {
    std::lock_guard lock(mutex);
    released = true;
    changed.notify_all();
  }
};

QString told(PlayerWindow& window) {
  window.announcer()->flush();
  return window.announcer()->last();
}

// Shift+M measures off the window's thread with the player's own output
// settings and the microphone chosen, tells its start and result, refuses a
// second one meanwhile and one while the song plays (and keeps none the song
// began to play over); a failure is told with its reason and keeps nothing;
// the measure is found again by a new panel.
TEST_F(VoiceStripInWindow, TheRoundTripIsMeasuredOffTheWindowToldAndKeptForTheNextRun) {
  show_window();
  choose(0);
  QTest::keyClick(window_.get(), Qt::Key_F2);
  ASSERT_TRUE(hook().shown());
  RoundTripKeeper& round_trips = keeper();
  // Also on the context menu of the chooser of microphones, by its name and key.
  QComboBox& chooser = *hook().live_voice()->device_chooser();
  EXPECT_EQ(chooser.contextMenuPolicy(), Qt::ActionsContextMenu);
  ASSERT_TRUE(chooser.actions().contains(round_trips.action()));
  EXPECT_EQ(round_trips.action()->text(), "遅延を測定 (Shift+M)");
  EXPECT_FALSE(round_trips.round_trip_ms("").has_value());

  HeldCalibration held;
  held.answer = [] { return ErrorOr<voice::Calibration>(voice::Calibration{{123.4, 5442, 0.9}, 130.0}); };
  round_trips.set_calibrator(held.calibrator());
  QTest::keyClick(window_.get(), Qt::Key_M, Qt::ShiftModifier);
  ASSERT_TRUE(round_trips.running());
  EXPECT_EQ(told(*window_), "遅延を測定します: 既定のマイク (数秒、静かに)");
  // The window answers while the measure waits: a second one is refused.
  round_trips.action()->trigger();
  EXPECT_EQ(told(*window_), "遅延を測定中です");
  held.release();
  round_trips.wait_for_calibration();
  EXPECT_FALSE(round_trips.running());
  EXPECT_NE(held.ran_on, std::this_thread::get_id()) << "never on the window's thread";
  ASSERT_EQ(held.outputs.size(), 1u) << "one measure at a time";
  const sound::OutputSettings player = session_.mixer.device()->output_settings();
  EXPECT_EQ(held.outputs[0].mix_rate_hz, player.mix_rate_hz);
  EXPECT_EQ(held.outputs[0].buffer_ms, player.buffer_ms) << "behind the same server buffer as the player";
  EXPECT_EQ(held.microphones, std::vector<std::string>{""});
  EXPECT_EQ(told(*window_), "遅延 123.4 ms: 既定のマイク");
  EXPECT_EQ(round_trips.round_trip_ms(""), 123.4);
  EXPECT_EQ(hook().live_voice()->round_trip_ms(), 123.4);

  // Another microphone: a measure that fails is told with its reason, and
  // neither it nor the default's measure is lost or taken for it.
  hook().live_voice()->choose_device("USB Headset");
  round_trips.set_calibrator([](const sound::OutputSettings&, const voice::MicrophoneSettings&) {
    return ErrorOr<voice::Calibration>(Error::of("the clicks were not heard"));
  });
  ASSERT_TRUE(round_trips.calibrate());
  EXPECT_EQ(told(*window_), "遅延を測定します: USB Headset (数秒、静かに)");
  round_trips.wait_for_calibration();
  EXPECT_EQ(told(*window_), "遅延を測定できません: the clicks were not heard");
  EXPECT_FALSE(round_trips.round_trip_ms("USB Headset").has_value());
  EXPECT_EQ(hook().live_voice()->round_trip_ms(), 0.0) << "a microphone not measured counts 0";

  // While the song plays the microphone would hear it over the clicks.
  bool ran = false;
  round_trips.set_calibrator([&ran](const sound::OutputSettings&, const voice::MicrophoneSettings&) {
    ran = true;
    return ErrorOr<voice::Calibration>(voice::Calibration{});
  });
  session_.mixer.play_all();
  ASSERT_TRUE(lumetta::testing::run_events_until([&] { return session_.mixer.buffer(kAccompanimentRight)->is_playing(); }));
  EXPECT_FALSE(round_trips.calibrate());
  EXPECT_EQ(told(*window_), "再生中は遅延を測定できません: 止めてから測ってください");
  session_.mixer.stop_all();
  EXPECT_FALSE(ran);
  // Play pressed while it measures: what it found is not kept.
  HeldCalibration played;
  played.answer = [] { return ErrorOr<voice::Calibration>(voice::Calibration{{40.0, 1764, 0.9}, 45.0}); };
  round_trips.set_calibrator(played.calibrator());
  ASSERT_TRUE(round_trips.calibrate());
  session_.mixer.play_all();
  ASSERT_TRUE(lumetta::testing::run_events_until([&] { return session_.mixer.buffer(kAccompanimentRight)->is_playing(); }));
  played.release();
  round_trips.wait_for_calibration();
  EXPECT_EQ(told(*window_), "測定中に再生されたため、遅延は使いません: 止めて測り直してください");
  EXPECT_FALSE(round_trips.round_trip_ms("USB Headset").has_value());
  session_.mixer.stop_all();

  // Kept in the user's data folder, and found again by the next window.
  EXPECT_TRUE(QFileInfo(RoundTripKeeper::store_file()).path().startsWith(
      QStandardPaths::writableLocation(QStandardPaths::AppDataLocation)));
  EXPECT_TRUE(QFile::exists(RoundTripKeeper::store_file()));
  window_.reset();
  show_window();
  EXPECT_EQ(keeper().round_trip_ms(""), 123.4);
  EXPECT_EQ(hook().live_voice()->round_trip_ms(), 0.0) << "the chosen microphone (USB Headset) is kept too";
  hook().live_voice()->choose_device("");
  EXPECT_EQ(hook().live_voice()->round_trip_ms(), 123.4);
}

// A kept file that cannot be read is told once when the panel is made and
// is never written over; a measure is still used for this run.
TEST_F(VoiceStripInWindow, ADamagedFileOfRoundTripsIsToldAndNotWrittenOver) {
  const QByteArray damaged = "lumetta round trips 1\nnot a number\tx\ty\n";
  ASSERT_TRUE(QDir().mkpath(QFileInfo(RoundTripKeeper::store_file()).path()));
  {
    QFile file(RoundTripKeeper::store_file());
    ASSERT_TRUE(file.open(QIODevice::WriteOnly));
    file.write(damaged);
  }
  show_window();
  window_->announcer()->flush();
  EXPECT_TRUE(window_->announcer()->spoken().contains("遅延の記録を読めません (書き換えません): ") &&
              window_->announcer()->spoken().contains("line 2"))
      << window_->announcer()->spoken().toStdString();
  choose(0);
  ASSERT_NO_FATAL_FAILURE(measure(80.0));
  EXPECT_EQ(told(*window_), "遅延 80.0 ms: 既定のマイク (記録ファイルが読めないため、この起動中のみ使います)");
  EXPECT_EQ(hook().live_voice()->round_trip_ms(), 80.0);
  QFile file(RoundTripKeeper::store_file());
  ASSERT_TRUE(file.open(QIODevice::ReadOnly));
  EXPECT_EQ(file.readAll(), damaged);
}

// The comment a take carries: where it lies on the song.
std::optional<TakePlace> place_of_take(const QString& path) {
  SF_INFO info{};
  SNDFILE* file = sf_open(path.toStdString().c_str(), SFM_READ, &info);
  if (!file) return std::nullopt;
  const char* comment = sf_get_string(file, SF_STR_COMMENT);
  std::optional<TakePlace> place = comment ? take_place_of(comment) : std::nullopt;
  sf_close(file);
  return place;
}

// A take lands the round trip earlier on the song than where it was begun:
// wall-clock time, so at 80 % it is 0.8 of it in song frames; begun closer to
// the start than that, what came before the start is dropped from the take.
TEST_F(VoiceStripInWindow, ATakeIsPlacedOnTheSongByTheMicrophonesRoundTrip) {
  ASSERT_NO_FATAL_FAILURE(open_song_without_takes());
  LiveVoice& live = *hook().live_voice();
  TakeList& takes = *hook().take_list();
  struct Case {
    int tempo_percent;
    double round_trip_ms;
    double begun_s;
    int64_t song_frame;      // where the take lies
    int64_t dropped_frames;  // of the take's start
  };
  const Case cases[] = {
      {100, 0.0, 1.0, frames(1.0), 0},
      {100, 120.0, 1.0, frames(1.0) - frames(0.120), 0},
      {80, 0.0, 1.0, frames(1.0), 0},
      {80, 120.0, 1.0, frames(1.0) - frames(0.096), 0},
      // 0.05 s in: 0.07 s of the round trip lies before the start; at 80 %,
      // 0.096 - 0.05 = 0.046 s of the song, which is 0.0575 s sung.
      {100, 120.0, 0.05, 0, frames(0.070)},
      {80, 120.0, 0.05, 0, frames(0.0575)},
  };
  using voice::synthetic::Segment;
  const voice::synthetic::Voice sung = voice::synthetic::make_voice("you", {Segment{0.5, true, 57.0f, 57.0f}}, kRate);
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.tempo_percent << " %, " << c.round_trip_ms << " ms, from " << c.begun_s << " s");
    QDir(takes_folder("song_ame")).removeRecursively();
    takes.set_song("song_ame");
    ASSERT_NO_FATAL_FAILURE(measure(c.round_trip_ms));
    session_.mixer.set_tempo_key({c.tempo_percent, 0});
    ASSERT_EQ(session_.mixer.seek_to_frame(frames(c.begun_s)), frames(c.begun_s));
    ASSERT_EQ(session_.mixer.position_frames(), frames(c.begun_s));
    FedInput*& feed = feed_microphone(live, sung.samples);
    takes.start_take();
    ASSERT_TRUE(takes.recording());
    live.wait_for_trace();
    feed->released = sung.samples.size();
    hook().follow();
    takes.end_take();
    live.wait_for_trace();
    ASSERT_EQ(takes.takes().size(), 1);
    const QString path = takes_folder("song_ame") + "/" + takes.takes()[0];
    const std::optional<TakePlace> place = place_of_take(path);
    ASSERT_TRUE(place);
    EXPECT_EQ(place->rate_hz, kRate);
    EXPECT_NEAR(place->song_frame, c.song_frame, 1);
    const auto back = lumetta::testing::read_sound_file(path.toStdString());
    ASSERT_TRUE(back);
    EXPECT_NEAR(int64_t(back->floats.size()), int64_t(sung.samples.size()) - c.dropped_frames, 1);
    live.set_on(false);
  }
  session_.mixer.set_tempo_key({});
  QDir(takes_folder("song_ame")).removeRecursively();
}

// The live trace puts each sung frame the round trip earlier on the song
// (the round trip is heard time: at 80 % it is 0.8 of it in the song).
TEST_F(VoiceStripInWindow, YourPitchIsDrawnTheRoundTripEarlier) {
  show_window();
  choose(0);
  ASSERT_NE(melody_of(0), nullptr);
  LiveVoice& live = *hook().live_voice();
  struct Case {
    int tempo_percent;
    double round_trip_ms;
  };
  const Case cases[] = {{100, 0.0}, {100, 120.0}, {80, 0.0}, {80, 120.0}};
  using voice::synthetic::Segment;
  const voice::synthetic::Voice sung = voice::synthetic::make_voice("you", {Segment{0.45, true, 57.3f, 57.3f}}, kRate);
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.tempo_percent << " %, " << c.round_trip_ms << " ms");
    ASSERT_NO_FATAL_FAILURE(measure(c.round_trip_ms));
    const sound::TempoKey tempo_key{c.tempo_percent, 0};
    ASSERT_NO_FATAL_FAILURE(sing_along(live, sung.samples, tempo_key));
    // 0.25 s into the voice, less the round trip, both at the tempo heard.
    const double at_s = 0.5 + tempo_key.tempo() * (0.25 - c.round_trip_ms / 1000.0);
    const auto& points = hook().voice_strip()->sung();
    const auto at = std::find_if(points.begin(), points.end(),
                                 [&](const auto& p) { return p.song_seconds >= at_s && p.midi > 0; });
    ASSERT_NE(at, points.end());
    EXPECT_NEAR(at->song_seconds, at_s, 0.02);
    EXPECT_NEAR(at->midi, 57.3f, 0.1f);
    const auto first = std::find_if(points.begin(), points.end(), [](const auto& p) { return p.midi > 0; });
    ASSERT_NE(first, points.end());
    EXPECT_NEAR(first->song_seconds, 0.5 - tempo_key.tempo() * c.round_trip_ms / 1000.0, 0.03)
        << "the voice's first frame, sung to the song at 0.5 s";
    live.set_on(false);
  }
}

}  // namespace
}  // namespace lumetta

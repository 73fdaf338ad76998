// The round trip measured from the practice panel on a real sound server: a
// private PulseAudio whose null sink "out" the player plays into, and whose
// null sink "mic" is the virtual microphone (its monitor the default
// source), with a loopback from out's monitor into mic standing for the
// room. Shift+M measures through the player's own output settings and the
// default microphone, off the window's thread, and the round trip found
// (never shorter than the room; the server's buffers add to it) is told and
// kept. The exact measure is voice/'s (pulse_calibration_test.cpp).
#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QFile>
#include <QSettings>
#include <QStandardPaths>
#include <QtTest/QTest>
#include <memory>
#include <string>

#include "tests/support/private_pulse.h"
#include "tests/windows/player_window_fixture.h"
#include "windows/accessibility.h"
#include "windows/live_voice.h"
#include "windows/practice_panel_hook.h"
#include "windows/round_trip_keeper.h"

// SDL's pulseaudio driver and libpulse keep a few small blocks in their own
// threads when a server comes and goes.
extern "C" const char* __lsan_default_suppressions() { return "leak:libpulse.so\nleak:libSDL2-2.0.so\n"; }

namespace lumetta {
namespace {

// Longer than any buffer of the server's, so a measure that missed the room
// cannot pass for it.
constexpr int kRoomMs = 150;
// What the player's server buffer, the capture's and the loopback's own
// blocks may add on a busy machine.
constexpr double kMostAddedMs = 400.0;

class RoundTripOnPulse : public testing::PlayerWindowTest {
 protected:
  void SetUp() override {
    if (!lumetta::testing::PrivatePulse::installed(/*with_pacat=*/false)) GTEST_SKIP() << "pulseaudio is not installed";
    QCoreApplication::setApplicationName("lumetta-pulse-round-trip");
    QStandardPaths::setTestModeEnabled(true);
    QFile::remove(RoundTripKeeper::store_file());
    QSettings().remove("voice/microphone_device");
    server_ = std::make_unique<lumetta::testing::PrivatePulse>(
        dir_.path(), "--load='module-null-sink sink_name=out' --load='module-null-sink sink_name=mic'");
    ASSERT_TRUE(server_->start());
    ASSERT_TRUE(server_->client("pactl set-default-sink out"));
    ASSERT_TRUE(server_->client("pactl set-default-source mic.monitor"));
    ASSERT_FALSE(
        server_->load_module("module-loopback source=out.monitor sink=mic latency_msec=" + std::to_string(kRoomMs))
            .empty());
    PlayerWindowTest::SetUp();
  }
  void TearDown() override {
    PlayerWindowTest::TearDown();
    session_.mixer.release();
    QFile::remove(RoundTripKeeper::store_file());
  }
  lumetta::testing::TempDir dir_;
  std::unique_ptr<lumetta::testing::PrivatePulse> server_;
};

TEST_F(RoundTripOnPulse, ThePanelMeasuresTheRoomThroughThePlayersOutputAndKeepsIt) {
  show_window(/*offline=*/false);
  PracticePanelHook& hook = *window_->practice_panel_hook();
  hook.set_shown(true);
  RoundTripKeeper& keeper = *hook.round_trip_keeper();
  QTest::keyClick(window_.get(), Qt::Key_M, Qt::ShiftModifier);
  ASSERT_TRUE(keeper.running());
  keeper.wait_for_calibration();
  window_->announcer()->flush();
  const QString told = window_->announcer()->last();
  const std::optional<double> ms = keeper.round_trip_ms("");
  ASSERT_TRUE(ms) << told.toStdString();
  RecordProperty("round_trip_ms", std::to_string(*ms));
  EXPECT_GE(*ms, kRoomMs - 2.0);
  EXPECT_LT(*ms, kRoomMs + kMostAddedMs);
  EXPECT_EQ(told, QString("遅延 %1 ms: 既定のマイク").arg(*ms, 0, 'f', 1));
  EXPECT_EQ(hook.live_voice()->round_trip_ms(), *ms) << "takes and the trace are placed by it";
  EXPECT_TRUE(QFile::exists(RoundTripKeeper::store_file()));
}

}  // namespace
}  // namespace lumetta

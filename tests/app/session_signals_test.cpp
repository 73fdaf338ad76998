// The session's signals reach the event loop as a Qt signal, once each, and
// the handlers go away with the object.
#include <gtest/gtest.h>

#include <QSignalSpy>
#include <QtTest/QTest>
#include <csignal>

#include "app/session_signals.h"

namespace lumetta {
namespace {

TEST(SessionSignals, EachSessionSignalArrivesOnTheEventLoopOnce) {
  SessionSignals signals_;
  QSignalSpy spy(&signals_, &SessionSignals::received);
  for (int signal_number : {SIGTERM, SIGINT, SIGHUP}) {
    spy.clear();
    // Delivered to this thread at once; the handler only writes to the pipe,
    // so nothing is emitted until the loop runs.
    ASSERT_EQ(raise(signal_number), 0);
    EXPECT_EQ(spy.count(), 0);
    ASSERT_TRUE(spy.wait(5000)) << "signal " << signal_number;
    EXPECT_EQ(spy.count(), 1);
    EXPECT_EQ(spy.takeFirst().at(0).toInt(), signal_number);
  }
}

TEST(SessionSignals, ABurstOfSignalsIsNotLost) {
  SessionSignals signals_;
  QSignalSpy spy(&signals_, &SessionSignals::received);
  for (int i = 0; i < 3; ++i) ASSERT_EQ(raise(SIGTERM), 0);
  EXPECT_TRUE(QTest::qWaitFor([&] { return spy.count() == 3; }, 5000)) << spy.count();
}

TEST(SessionSignals, GoneObjectLeavesTheDefaultHandlers) {
  { SessionSignals signals_; }
  struct sigaction current {};
  ASSERT_EQ(sigaction(SIGTERM, nullptr, &current), 0);
  EXPECT_EQ(current.sa_handler, SIG_DFL);
}

}  // namespace
}  // namespace lumetta

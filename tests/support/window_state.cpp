/*
 * Turns the player window's widgets into a comparable WindowState and prints it for test messages.
 * It also drives the Qt event loop until a condition holds; choose_song uses both to pick a song
 * and wait until its load is over.
 */
#include "tests/support/window_state.h"

#include <QComboBox>
#include <QEventLoop>
#include <QPushButton>
#include <QTimer>
#include <gtest/gtest.h>

namespace lumetta::testing {

std::ostream& operator<<(std::ostream& out, const WindowState& s) {
  return out << "{song list " << s.song_list << ", Play " << s.play_button << ", Stop " << s.stop_button
             << ", position timer " << s.position_timer << "}";
}

WindowState window_state(const PlayerWindow& window) {
  return {window.song_list()->isEnabled(), window.play_button()->isEnabled(), window.stop_button()->isEnabled(),
          window.position_timer()->isActive()};
}

bool run_events_until(const std::function<bool()>& done, int timeout_ms) {
  // If the condition already holds, no loop is run at all.
  if (done()) return true;
  QEventLoop loop;
  // Checked often, but not as a zero-time timer: that would keep the loop
  // from ever sleeping while a load's workers decode.
  QTimer check;
  check.setInterval(1);
  QObject::connect(&check, &QTimer::timeout, &loop, [&] {
    if (done()) loop.quit();
  });
  QTimer limit;
  limit.setSingleShot(true);
  QObject::connect(&limit, &QTimer::timeout, &loop, &QEventLoop::quit);
  check.start();
  limit.start(timeout_ms);
  loop.exec();
  // The condition is asked once more, so one met at the moment the limit fired still counts.
  return done();
}

void choose_song(PlayerWindow& window, int s) {
  window.song_list()->setCurrentIndex(s);
  // setCurrentIndex does not send activated, which Qt sends only for a user's choice, so the
  // signal is sent here by hand.
  emit window.song_list()->activated(s);
  EXPECT_TRUE(run_events_until([&window] { return !window.loading(); })) << "the load of song " << s << " never ended";
}

}  // namespace lumetta::testing

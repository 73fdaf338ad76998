#include "tests/support/window_state.h"

#include <QComboBox>
#include <QEventLoop>
#include <QPushButton>
#include <QTimer>
#include <gtest/gtest.h>

namespace lumetta::testing {

std::ostream& operator<<(std::ostream& out, const WindowState& s) {
  return out << "{Combo1 " << s.combo1 << ", Command1 " << s.command1 << ", Command2 " << s.command2 << ", Timer1 "
             << s.timer1 << "}";
}

WindowState window_state(const Form1& form) {
  return {form.Combo1()->isEnabled(), form.Command1()->isEnabled(), form.Command2()->isEnabled(),
          form.Timer1()->isActive()};
}

bool run_events_until(const std::function<bool()>& done, int timeout_ms) {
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
  return done();
}

void choose_song(Form1& form, int s) {
  form.Combo1()->setCurrentIndex(s);
  emit form.Combo1()->activated(s);
  EXPECT_TRUE(run_events_until([&form] { return !form.loading(); })) << "the load of song " << s << " never ended";
}

}  // namespace lumetta::testing

// What assistive software (a screen reader, voice control) reads and drives
// beyond what Qt gives each widget: actions a window offers with no button
// on screen, and words a window tells when something happens out of sight.
//
// Qt 6.4 has no announcement event on Linux: an Announcer speaks through a
// label of the notification role, which Orca speaks when it is shown.
#pragma once

#include <QList>
#include <QObject>
#include <QString>

class QAction;
class QTimer;
class QWidget;

namespace lumetta {

class AnnouncementLabel;

// Lets the program's own top-level windows (classes built straight on
// QWidget) answer as windows, with the actions offered below, and makes
// Return and Enter press the focused push button, as Space does (Qt does
// that only inside a dialog, yet a keyboard user expects it of every
// button). Qt keeps the first answer for a widget's life: call it first
// thing in a window's constructor. Calling it again does nothing.
void install_window_accessibility();

// Offers `action` as an accessible action of the top-level `window`: its
// text (without the '&') is the action's name, its tool tip the action's
// description, its shortcut the key a screen reader tells. A screen reader
// or voice control does it with no button on screen. The action is
// triggered from the event loop once the request has been answered, so a
// dialog it opens does not keep the assistive software waiting.
// The window also takes the role of a window (a frame), so a screen reader
// hears its title when it is activated.
void offer_accessible_action(QWidget* window, QAction* action);

// The name an offered action has on the accessibility bus.
QString accessible_action_name(const QAction* action);

// Tells a screen reader what just happened, in a few words. A Qt 6.4 program
// has no announcement call, and Orca 43 speaks neither a changed
// description nor a changed name of a control, nor a value change off the
// focus; it does speak an object of the notification role the moment it is
// shown ("notification <text>"), every time it is shown again. So every
// announcement of a window goes one way: a label of that role (object name
// "Announcement"), hidden while its text is set, shown again to be spoken.
// It sits in the window as a one-pixel live region, as web pages hide
// theirs: what it says is shown to everyone elsewhere in the window.
//
// Announcements are coalesced: they are spoken once the window has been
// quiet for kQuietMs, so four presses of a key say the outcome once. Of the
// texts told meanwhile, a later one about the same subject replaces the
// earlier one (the subject is the `subject` given, or else the text's first
// word: "テンポ 90 %" replaces "テンポ 95 %"); texts about other subjects are
// spoken together, in order, so nothing told is lost.
//
// The window's accessible description also takes the last text at once: it
// is the status a screen reader reads with the window.
class Announcer : public QObject {
  Q_OBJECT

 public:
  // Long enough to take in a key's autorepeat (30 ms) and a quick typist's
  // presses, short enough to follow the key at once (Orca's own key echo
  // comes first anyway).
  static constexpr int kQuietMs = 250;

  explicit Announcer(QWidget* window);
  ~Announcer() override;

  void announce(const QString& text, const QString& subject = {});

  // The last text told; empty before the first.
  QString last() const { return last_; }
  // What the label says (or will say once the window is quiet).
  QString spoken() const;
  // The label a screen reader hears; hidden until the first announcement.
  QWidget* label() const;
  // Speaks what is pending now instead of after the quiet time (tests, and
  // a window about to close).
  void flush();

 private:
  struct Pending {
    QString subject;
    QString text;
  };
  void speak();

  QWidget* window_;
  QString last_;
  QList<Pending> pending_;
  AnnouncementLabel* label_ = nullptr;
  QTimer* quiet_ = nullptr;
};

}  // namespace lumetta

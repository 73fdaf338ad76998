// What assistive software (a screen reader, voice control) reads and drives
// beyond what Qt gives each widget: actions a window offers with no button
// on screen, and words a window tells when something happens out of sight.
//
// Qt 6.4 has no announcement event on Linux. A listener hears a change of
// the accessible description of the control that has the focus (Orca speaks
// it), and reads a window's description with the window; an Announcer uses
// both.
#pragma once

#include <QObject>
#include <QPointer>
#include <QString>

class QAction;
class QWidget;

namespace lumetta {

// Lets the program's own top-level windows (classes built straight on
// QWidget) answer as windows, with the actions offered below. Qt keeps the
// first answer for a widget's life: call it first thing in a window's
// constructor. Calling it again does nothing.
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

class Announcer : public QObject {
  Q_OBJECT

 public:
  explicit Announcer(QWidget* window);
  ~Announcer() override;

  // Tells `text`: it becomes the window's accessible description (the
  // status read with the window) and, until the focus moves on, the
  // description of the window's control that has the focus, which a screen
  // reader speaks when it changes. The control's own description comes back
  // when it loses the focus or at the next announcement.
  void announce(const QString& text);

  // The last text told; empty before the first.
  QString last() const { return last_; }

 protected:
  bool eventFilter(QObject* watched, QEvent* event) override;

 private:
  void give_back();

  QWidget* window_;
  QString last_;
  // The control whose description is lent to the announcement, and its own.
  QPointer<QWidget> lent_;
  QString lent_description_;
};

}  // namespace lumetta

#include "windows/accessibility.h"

#include <QAccessible>
#include <QAccessibleWidget>
#include <QAction>
#include <QApplication>
#include <QEvent>
#include <QKeyEvent>
#include <QLabel>
#include <QPushButton>
#include <QTimer>
#include <QMetaObject>
#include <QWidget>
#include <algorithm>
#include <mutex>

namespace lumetta {

namespace {

// Marks a QAction of a window as one offered on the accessibility bus.
constexpr const char* kOfferedProperty = "lumetta_accessible_action";

QList<QAction*> offered_actions(const QWidget* window) {
  QList<QAction*> offered;
  for (QAction* action : window->actions())
    if (action->property(kOfferedProperty).toBool()) offered << action;
  return offered;
}

// A top-level window of the program: Qt's own interface for a plain widget,
// with the role of a window and the actions the window offers.
class WindowAccessible : public QAccessibleWidget {
 public:
  explicit WindowAccessible(QWidget* window) : QAccessibleWidget(window, QAccessible::Window) {}

  QStringList actionNames() const override {
    QStringList names = QAccessibleWidget::actionNames();
    for (const QAction* action : offered_actions(widget()))
      if (action->isEnabled()) names << accessible_action_name(action);
    return names;
  }

  void doAction(const QString& name) override {
    if (QAction* action = find(name)) {
      if (!action->isEnabled()) return;
      // Answered first: the action may open a modal dialog.
      QMetaObject::invokeMethod(action, &QAction::trigger, Qt::QueuedConnection);
      return;
    }
    QAccessibleWidget::doAction(name);
  }

  QStringList keyBindingsForAction(const QString& name) const override {
    if (const QAction* action = find(name)) {
      if (action->shortcut().isEmpty()) return {};
      return {action->shortcut().toString(QKeySequence::NativeText)};
    }
    return QAccessibleWidget::keyBindingsForAction(name);
  }

  QString localizedActionName(const QString& name) const override {
    return find(name) ? name : QAccessibleWidget::localizedActionName(name);
  }

  QString localizedActionDescription(const QString& name) const override {
    if (const QAction* action = find(name)) return action->toolTip();
    return QAccessibleWidget::localizedActionDescription(name);
  }

 private:
  QAction* find(const QString& name) const {
    for (QAction* action : offered_actions(widget()))
      if (accessible_action_name(action) == name) return action;
    return nullptr;
  }
};

// Qt asks for each class of an object, the most derived first. The answer is
// cached for the object's life, so it cannot wait for the first action
// offered: every top-level window class of the program built straight on
// QWidget gets the window interface.
QAccessibleInterface* window_factory(const QString& class_name, QObject* object) {
  auto* widget = qobject_cast<QWidget*>(object);
  if (!widget || !widget->isWindow()) return nullptr;
  const QMetaObject* meta = object->metaObject();
  if (class_name != QLatin1String(meta->className()) || !class_name.startsWith(QLatin1String("lumetta::")) ||
      meta->superClass() != &QWidget::staticMetaObject)
    return nullptr;
  return new WindowAccessible(widget);
}

// An announcement's label: a notification, named by its text.
class AnnouncementAccessible : public QAccessibleWidget {
 public:
  explicit AnnouncementAccessible(QWidget* label) : QAccessibleWidget(label, QAccessible::Notification) {}

  QString text(QAccessible::Text t) const override {
    if (t == QAccessible::Name) return static_cast<const QLabel*>(widget())->text();
    return QAccessibleWidget::text(t);
  }
};

QAccessibleInterface* announcement_factory(const QString& class_name, QObject* object) {
  if (class_name != QLatin1String("lumetta::AnnouncementLabel")) return nullptr;
  return new AnnouncementAccessible(static_cast<QWidget*>(object));
}

// Return and Enter on a focused push button press it, as Space does. Only a
// bare key, and only when the button itself has the keyboard: a spin box or
// a list keeps its own Return.
class ReturnPressesButtons : public QObject {
 public:
  using QObject::QObject;

 protected:
  bool eventFilter(QObject* watched, QEvent* event) override {
    if (event->type() != QEvent::KeyPress) return false;
    auto* key = static_cast<QKeyEvent*>(event);
    if (key->key() != Qt::Key_Return && key->key() != Qt::Key_Enter) return false;
    if ((key->modifiers() & ~Qt::KeypadModifier) != Qt::NoModifier) return false;
    auto* button = qobject_cast<QPushButton*>(watched);
    if (!button || !button->hasFocus() || !button->isEnabled() || !button->isVisible()) return false;
    // Inside a dialog Qt presses it already (autoDefault): leave that alone.
    if (button->autoDefault() && button->window()->inherits("QDialog")) return false;
    if (key->isAutoRepeat()) return true;
    button->animateClick();
    return true;
  }
};

}  // namespace

void install_window_accessibility() {
  static std::once_flag installed;
  std::call_once(installed, [] {
    QAccessible::installFactory(window_factory);
    QAccessible::installFactory(announcement_factory);
    if (QCoreApplication* app = QCoreApplication::instance())
      app->installEventFilter(new ReturnPressesButtons(app));
  });
}

QString accessible_action_name(const QAction* action) {
  QString name = action->text();
  // "&Save" reads "Save"; "&&" is a written '&'.
  name.replace(QLatin1String("&&"), QStringLiteral("\x01"));
  name.remove(u'&');
  name.replace(QStringLiteral("\x01"), QStringLiteral("&"));
  return name;
}

void offer_accessible_action(QWidget* window, QAction* action) {
  install_window_accessibility();
  action->setProperty(kOfferedProperty, true);
  if (!window->actions().contains(action)) window->addAction(action);
}

// The label an Announcer speaks through: a class of its own so the factory
// below can give it the notification role.
class AnnouncementLabel : public QLabel {
  Q_OBJECT

 public:
  explicit AnnouncementLabel(QWidget* parent) : QLabel(parent) {}
};

Announcer::Announcer(QWidget* window) : QObject(window), window_(window) {
  install_window_accessibility();
  label_ = new AnnouncementLabel(window);
  label_->setObjectName(QStringLiteral("Announcement"));
  // A one-pixel live region in the corner: present for the screen reader,
  // no stroke on screen (its words are shown where they belong).
  label_->setGeometry(0, 0, 1, 1);
  label_->setAttribute(Qt::WA_TransparentForMouseEvents);
  label_->setFocusPolicy(Qt::NoFocus);
  label_->hide();
  // With a screen reader listening, Qt already made the label an interface
  // while the QLabel part was being built, as a plain label, and keeps it:
  // drop that one, so that the next question gets the notification.
  if (QAccessibleInterface* made = QAccessible::queryAccessibleInterface(label_);
      made && made->role() != QAccessible::Notification)
    QAccessible::deleteAccessibleInterface(QAccessible::uniqueId(made));
  quiet_ = new QTimer(this);
  quiet_->setSingleShot(true);
  quiet_->setInterval(kQuietMs);
  connect(quiet_, &QTimer::timeout, this, &Announcer::speak);
}

Announcer::~Announcer() = default;

QWidget* Announcer::label() const { return label_; }

void Announcer::announce(const QString& text, const QString& subject) {
  if (text.isEmpty()) return;
  last_ = text;
  window_->setAccessibleDescription(text);
  const QString about = subject.isEmpty() ? text.section(u' ', 0, 0) : subject;
  pending_.erase(std::remove_if(pending_.begin(), pending_.end(),
                                [&](const Pending& p) { return p.subject == about; }),
                 pending_.end());
  pending_.append({about, text});
  // Hidden at once, so the show that speaks is always a new one (a text
  // changed while shown is not spoken, nor is the show right after it).
  label_->hide();
  quiet_->start();
}

QString Announcer::spoken() const {
  if (pending_.isEmpty()) return label_->text();
  QStringList texts;
  for (const Pending& p : pending_) texts << p.text;
  // A full stop between two texts: the speech engine pauses there.
  return texts.join(QStringLiteral("。"));
}

void Announcer::flush() {
  if (pending_.isEmpty()) return;
  quiet_->stop();
  speak();
}

void Announcer::speak() {
  const QString text = spoken();
  pending_.clear();
  label_->hide();
  label_->setText(text);
  // Showing it sends the show event a screen reader speaks the label for.
  label_->show();
}

}  // namespace lumetta

#include "accessibility.moc"

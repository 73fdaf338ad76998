#include "windows/accessibility.h"

#include <QAccessible>
#include <QAccessibleWidget>
#include <QAction>
#include <QApplication>
#include <QEvent>
#include <QMetaObject>
#include <QWidget>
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

}  // namespace

void install_window_accessibility() {
  static std::once_flag installed;
  std::call_once(installed, [] { QAccessible::installFactory(window_factory); });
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

Announcer::Announcer(QWidget* window) : QObject(window), window_(window) {}

Announcer::~Announcer() { give_back(); }

void Announcer::announce(const QString& text) {
  give_back();
  last_ = text;
  window_->setAccessibleDescription(text);
  QWidget* focus = QApplication::focusWidget();
  if (!focus || focus == window_ || focus->window() != window_) return;
  lent_ = focus;
  lent_description_ = focus->accessibleDescription();
  focus->installEventFilter(this);
  // Sends the description change a screen reader speaks for the focused control.
  focus->setAccessibleDescription(text);
}

void Announcer::give_back() {
  if (!lent_) return;
  QWidget* control = lent_;
  lent_ = nullptr;
  control->removeEventFilter(this);
  control->setAccessibleDescription(lent_description_);
}

bool Announcer::eventFilter(QObject* watched, QEvent* event) {
  if (watched == lent_ && (event->type() == QEvent::FocusOut || event->type() == QEvent::Hide)) give_back();
  return QObject::eventFilter(watched, event);
}

}  // namespace lumetta

/*
 * Records dialog requests instead of showing them: each folder request logs its title and start
 * folder and returns the preset answer, and each message or notice is kept with its top-level
 * window's object name.
 */
#include "tests/support/fake_dialogs.h"

#include <QWidget>

namespace lumetta::testing {

std::optional<QString> FakeDialogs::choose_folder(QWidget*, const QString& title, const QString& start_folder) {
  titles.push_back(title);
  start_folders.push_back(start_folder);
  return answer;
}

void FakeDialogs::message(QWidget* parent, const QString& text) {
  // A null parent is stored under an empty window name, so only the unfiltered listing returns it.
  shown_.push_back({parent ? parent->window()->objectName() : QString(), text});
}

void FakeDialogs::notice(QWidget* parent, const QString& text) {
  message(parent, text);
  notice_shown_ = true;
}

std::vector<QString> FakeDialogs::messages(const QString& window) const {
  std::vector<QString> texts;
  for (const Shown& shown : shown_)
    if (window.isEmpty() || shown.window == window) texts.push_back(shown.text);
  return texts;
}

}  // namespace lumetta::testing

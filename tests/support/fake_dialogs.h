// Stands in for the modal dialogs while it lives: folder dialogs answer what
// the test set, message boxes are remembered and return at once.
#pragma once

#include <QString>
#include <optional>
#include <vector>

#include "windows/dialogs.h"

namespace lumetta::testing {

class FakeDialogs : public Dialogs {
 public:
  FakeDialogs() { set_dialogs(this); }
  ~FakeDialogs() override { set_dialogs(nullptr); }
  FakeDialogs(const FakeDialogs&) = delete;
  FakeDialogs& operator=(const FakeDialogs&) = delete;

  std::optional<QString> choose_folder(QWidget* parent, const QString& title, const QString& start_folder) override;
  void message(QWidget* parent, const QString& text) override;
  // Notices are shown as messages are (and listed with them); the one still
  // shown is notice_shown().
  void notice(QWidget* parent, const QString& text) override;
  void clear_notice() override { notice_shown_ = false; }
  bool notice_shown() const { return notice_shown_; }

  // The texts of the message boxes shown so far: of every window, or only
  // of the one with this object name ("Form1", "Form2").
  std::vector<QString> messages(const QString& window = {}) const;
  void clear_messages() { shown_.clear(); }

  std::optional<QString> answer;  // what the next folder dialog returns; nothing is a cancel
  std::vector<QString> titles;
  std::vector<QString> start_folders;

 private:
  struct Shown {
    QString window;
    QString text;
  };
  std::vector<Shown> shown_;
  bool notice_shown_ = false;
};

}  // namespace lumetta::testing

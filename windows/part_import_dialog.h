// "Check this import": a short dialog over the player window showing what a
// part song was loaded as, one row per part: its file, name, role (voice,
// accompaniment, full mix), channel (both, left, right, sum), offset in ms
// (with the offset found against the reference offered by a button), and
// level in dB. Save writes lumetta-song.json through parts/song_manifest.h
// (in the song's folder, or the user's data folder when that is read-only),
// over the manifest read, so fields it does not know are kept. Nothing in
// it is required: the song plays with the guesses whether or not it is
// ever opened.
//
// Opened with Ctrl+I or the button 取り込み確認 (a part song only); shown
// with open(), never exec(): the window's loop runs on. Every control is
// named for screen readers after its part ("Soprano 役割"); Tab goes row by
// row, Esc closes, and what Save did is told through the window's
// Announcer and shown in the dialog.
#pragma once

#include <QDialog>
#include <functional>
#include <vector>

#include "windows/part_song_flow.h"

class QComboBox;
class QDoubleSpinBox;
class QLabel;
class QLineEdit;
class QPushButton;

namespace lumetta {

class PartImportDialog : public QDialog {
  Q_OBJECT

 public:
  // `tell` says what happened (the window's Announcer).
  PartImportDialog(const PartSongInfo& song, std::function<void(const QString&)> tell, QWidget* parent);

  // The manifest the rows make now, over the one read (unknown fields kept).
  parts::SongManifest manifest() const;
  // Writes it; true when written (the place told and shown).
  bool save();

  struct Row {
    QLineEdit* name = nullptr;
    QComboBox* role = nullptr;
    QComboBox* channel = nullptr;
    QDoubleSpinBox* offset_ms = nullptr;
    QPushButton* found_offset = nullptr;  // null when no offset was found
    QDoubleSpinBox* level_db = nullptr;
  };
  const std::vector<Row>& rows() const { return rows_; }
  QPushButton* save_button() const { return save_button_; }
  QLabel* result_label() const { return result_; }

 signals:
  // The manifest was written: the song may be loaded again to hear it.
  void saved();

 private:
  PartSongInfo song_;
  std::function<void(const QString&)> tell_;
  std::vector<Row> rows_;
  QPushButton* save_button_ = nullptr;
  QLabel* result_ = nullptr;
};

}  // namespace lumetta

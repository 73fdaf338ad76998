// What a singer keeps per song between sessions: markers, named loops, the
// tapped tempo, the count-in's typed tempo and named setups. One small JSON file per song under the
// user's data folder (QStandardPaths::AppDataLocation), never in the song
// folder, which may be read-only or shared with others.
//
//   PracticeStore store;                                   // or PracticeStore(folder) in tests
//   auto loaded = store.load(data_folder, "song_ame");
//   if (!loaded) { show(loaded.error().text()); ... }      // unreadable and cannot be set aside
//   if (!loaded.value().notice.isEmpty()) show(loaded.value().notice);
//   SongPractice practice = loaded.value().practice;
//   practice.markers.push_back({"サビ", 61'500});
//   if (auto saved = store.save(data_folder, "song_ame", practice); !saved) show(saved.error().text());
//
// A file is written whole under another name and renamed into place, so a
// crash leaves the old file or the new one, never half of one; two windows
// (or two programs) never write the same file at once (a lock file beside
// it). A damaged file is renamed aside (".damaged-<time>") with a notice and
// the song starts afresh; entries that make no sense are dropped after the
// file is copied aside, the rest kept. Fields a newer version wrote are kept
// as they were and written back. QtCore only.
#pragma once

#include <QJsonObject>
#include <QList>
#include <QString>
#include <array>
#include <optional>

#include "base/error_or.h"

namespace lumetta {

// Larger than a thousand markers, loops and setups: no file of ours grows so
// far, so one that has is damaged and is not read into memory.
inline constexpr qint64 kPracticeFileMaxBytes = qint64(1) << 20;
inline constexpr int kPracticeFileVersion = 1;

// Each entry keeps the JSON object it was read from, so fields this version
// does not know survive a save.
struct Marker {
  QString name;
  qint64 ms = 0;  // from the song's start
  QJsonObject fields;
};

struct NamedLoop {
  QString name;
  qint64 a_ms = 0;
  qint64 b_ms = 0;
  QJsonObject fields;
};

// A recalled choice of singers: who sings, where each stands, how loud.
struct Setup {
  static constexpr int kSingers = 10;
  QString name;
  std::array<bool, kSingers> on{};
  std::array<int, kSingers> position{};  // 0 left, 1 centre, 2 right
  std::array<int, kSingers> level_db{};  // 0 down to -40; kLevelOff for off
  int tempo_percent = 100;
  int key_semitones = 0;
  QJsonObject fields;
  static constexpr int kLevelOff = -41;
  Setup() { position.fill(1); }
};

struct SongPractice {
  QList<Marker> markers;
  QList<NamedLoop> loops;
  std::optional<double> tapped_bpm;
  // The count-in's tempo as typed (the song's own, at 100 %); none: the
  // tapped one is used.
  std::optional<double> count_in_bpm;
  QList<Setup> setups;
  QJsonObject fields;  // the whole file as read, newer fields included
  int version = kPracticeFileVersion;
  bool operator==(const SongPractice&) const;
};

class PracticeStore {
 public:
  // Files go to <AppDataLocation>/practice.
  PracticeStore();
  explicit PracticeStore(QString folder);

  struct Loaded {
    SongPractice practice;
    QString notice;  // a file set aside, or read from a newer version: say so once
  };
  // Nothing stored yet is an empty SongPractice. An error only when the file
  // can be neither read nor set aside: then it must not be saved over.
  ErrorOr<Loaded> load(const QString& data_folder, const QString& song_stem) const;
  ErrorOr<void> save(const QString& data_folder, const QString& song_stem, const SongPractice& practice) const;

  // The file of a song: its stem and a hash of the data folder's full path,
  // so the same song in two folders keeps two files.
  QString file_for(const QString& data_folder, const QString& song_stem) const;
  const QString& folder() const { return folder_; }

 private:
  QString folder_;
};

}  // namespace lumetta

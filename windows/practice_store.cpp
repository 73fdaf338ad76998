/*
 * Keeps each song's markers, loops, tempos and setups in one JSON file per song and data folder,
 * named by file_for from the song stem and a hash of the folder's path. load takes a lock file,
 * checks the size and parse, and reads each entry through read_list and the read_* helpers; a file
 * it cannot make sense of is renamed aside. save builds the object with to_json, adds the folder
 * and song, and writes it through QSaveFile under the same lock. Each entry carries the JSON
 * object it came from, so fields this code does not know are written back as they were.
 */
#include "windows/practice_store.h"

#include <QCryptographicHash>
#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QJsonArray>
#include <QJsonDocument>
#include <QLockFile>
#include <QSaveFile>
#include <QStandardPaths>
#include <cmath>
#include <utility>

#include "practice/count_in.h"

namespace lumetta {
namespace {

// A save holds the lock for milliseconds; a window that waits longer than
// this for it is facing a stuck writer, and says so rather than freeze.
constexpr int kLockWaitMs = 3000;
// A lock left by a process that died is taken over after this long.
constexpr int kStaleLockMs = 10000;
// Hash characters in a file name: enough that two data folders never meet.
constexpr int kFolderHashChars = 12;
// The range read_setup accepts for a level; the string "off" is read as Setup::kLevelOff, outside
// it.
constexpr int kSoftestLevelDb = -40;
constexpr double kSlowestBpm = 20.0, kFastestBpm = 400.0;
constexpr int kSlowestTempo = 50, kFastestTempo = 150, kLowestKey = -6, kHighestKey = 6;

Error at(const QString& path, const QString& why) { return Error::at(path.toStdString(), why.toStdString()); }

// JSON numbers arrive as doubles: only whole, non-negative values up to 1e12 pass. For example,
// 61500 is read, while 61500.5, -1 and NaN are rejected; the upper bound keeps the cast within
// qint64.
std::optional<qint64> whole_ms(const QJsonValue& value) {
  if (!value.isDouble()) return std::nullopt;
  const double ms = value.toDouble();
  if (!std::isfinite(ms) || ms < 0 || ms > 1e12 || ms != std::floor(ms)) return std::nullopt;
  return static_cast<qint64>(ms);
}

// Inclusive on both ends: with 50..150 a tempo of 150 passes and 160 or 99.5 fails. NaN also
// fails, since it never equals its own floor.
std::optional<int> whole_in(const QJsonValue& value, int low, int high) {
  if (!value.isDouble()) return std::nullopt;
  const double v = value.toDouble();
  if (v != std::floor(v) || v < low || v > high) return std::nullopt;
  return static_cast<int>(v);
}

std::optional<Marker> read_marker(const QJsonValue& value) {
  const QJsonObject o = value.toObject();
  const auto ms = whole_ms(o.value("ms"));
  // toObject gives an empty object for a non-object, so reading before the isObject check is
  // harmless.
  if (!value.isObject() || !o.value("name").isString() || !ms) return std::nullopt;
  return Marker{o.value("name").toString(), *ms, o};
}

std::optional<NamedLoop> read_loop(const QJsonValue& value) {
  const QJsonObject o = value.toObject();
  const auto a = whole_ms(o.value("a_ms")), b = whole_ms(o.value("b_ms"));
  // A loop must end strictly after it starts; a zero-length or reversed loop is dropped.
  if (!value.isObject() || !o.value("name").isString() || !a || !b || *b <= *a) return std::nullopt;
  return NamedLoop{o.value("name").toString(), *a, *b, o};
}

std::optional<Setup> read_setup(const QJsonValue& value) {
  const QJsonObject o = value.toObject();
  const QJsonArray singers = o.value("singers").toArray();
  // Exactly kSingers singers are required, and one bad singer drops the whole setup.
  if (!value.isObject() || !o.value("name").isString() || singers.size() != Setup::kSingers) return std::nullopt;
  Setup setup;
  setup.name = o.value("name").toString();
  setup.fields = o;
  for (int s = 0; s < Setup::kSingers; ++s) {
    const QJsonObject singer = singers[s].toObject();
    const auto position = whole_in(singer.value("position"), 0, 2);
    const QJsonValue level = singer.value("level_db");
    // Any string other than "off" fails whole_in and so drops the setup.
    const auto db = level == QJsonValue("off") ? std::optional<int>(Setup::kLevelOff)
                                               : whole_in(level, kSoftestLevelDb, 0);
    if (!singer.value("on").isBool() || !position || !db) return std::nullopt;
    setup.on[static_cast<size_t>(s)] = singer.value("on").toBool();
    setup.position[static_cast<size_t>(s)] = *position;
    setup.level_db[static_cast<size_t>(s)] = *db;
  }
  const auto tempo = whole_in(o.value("tempo_percent"), kSlowestTempo, kFastestTempo);
  const auto key = whole_in(o.value("key_semitones"), kLowestKey, kHighestKey);
  if (!tempo || !key) return std::nullopt;
  setup.tempo_percent = *tempo;
  setup.key_semitones = *key;
  return setup;
}

// Reads every entry it can; `dropped` counts the ones that made no sense.
template <class Entry, class Reader>
QList<Entry> read_list(const QJsonValue& value, Reader read, int& dropped) {
  QList<Entry> entries;
  // A missing key is an empty list and counts nothing; a key holding a non-array counts as one
  // dropped entry.
  if (value.isUndefined()) return entries;
  if (!value.isArray()) {
    ++dropped;
    return entries;
  }
  for (const QJsonValue& item : value.toArray()) {
    if (auto entry = read(item)) {
      entries.push_back(*entry);
    } else {
      ++dropped;
    }
  }
  return entries;
}

QJsonObject to_json(const SongPractice& practice) {
  QJsonObject top = practice.fields;
  // The version is never written below the current one, so a file read as version 3 is written
  // back as 3.
  top["version"] = std::max(practice.version, kPracticeFileVersion);
  QJsonArray markers, loops, setups;
  for (const Marker& m : practice.markers) {
    // Starts from the stored object so unknown fields survive; the known ones are overwritten.
    QJsonObject o = m.fields;
    o["name"] = m.name;
    o["ms"] = static_cast<double>(m.ms);
    markers.append(o);
  }
  for (const NamedLoop& l : practice.loops) {
    QJsonObject o = l.fields;
    o["name"] = l.name;
    o["a_ms"] = static_cast<double>(l.a_ms);
    o["b_ms"] = static_cast<double>(l.b_ms);
    loops.append(o);
  }
  for (const Setup& s : practice.setups) {
    QJsonObject o = s.fields;
    o["name"] = s.name;
    QJsonArray singers;
    for (size_t i = 0; i < static_cast<size_t>(Setup::kSingers); ++i) {
      QJsonObject singer;
      singer["on"] = s.on[i];
      singer["position"] = s.position[i];
      // kLevelOff goes back out as "off", matching what read_setup accepts.
      singer["level_db"] = s.level_db[i] == Setup::kLevelOff ? QJsonValue("off") : QJsonValue(s.level_db[i]);
      singers.append(singer);
    }
    o["singers"] = singers;
    o["tempo_percent"] = s.tempo_percent;
    o["key_semitones"] = s.key_semitones;
    setups.append(o);
  }
  top["markers"] = markers;
  top["loops"] = loops;
  top["setups"] = setups;
  // An unset tempo also removes any key carried over in fields, so clearing a tempo stays cleared
  // after a reload.
  for (const auto& [key, bpm] : {std::pair{"tapped_bpm", practice.tapped_bpm}, {"count_in_bpm", practice.count_in_bpm}}) {
    if (bpm) {
      top[key] = *bpm;
    } else {
      top.remove(key);
    }
  }
  return top;
}

// Renames a damaged file out of the way, under a name that says when.
ErrorOr<QString> set_aside(const QString& path, bool copy) {
  // The stamp is to the second; a second set-aside within the same second gets "-2", then "-3" and
  // so on.
  const QString stamp = QDateTime::currentDateTimeUtc().toString("yyyyMMdd-HHmmss");
  QString aside = path + ".damaged-" + stamp;
  for (int n = 2; QFileInfo::exists(aside); ++n) aside = path + ".damaged-" + stamp + "-" + QString::number(n);
  // A copy leaves the file in place for a load that keeps the sensible entries; a rename clears
  // the way for a fresh start.
  const bool done = copy ? QFile::copy(path, aside) : QDir().rename(path, aside);
  if (!done) return at(path, "cannot be set aside as " + QFileInfo(aside).fileName());
  return QFileInfo(aside).fileName();
}

}  // namespace

// Compares the serialized JSON, so version and unknown fields count, not only the known members.
bool SongPractice::operator==(const SongPractice& other) const { return to_json(*this) == to_json(other); }

PracticeStore::PracticeStore()
    : PracticeStore(QStandardPaths::writableLocation(QStandardPaths::AppDataLocation) + "/practice") {}

PracticeStore::PracticeStore(QString folder) : folder_(std::move(folder)) {}

QString PracticeStore::file_for(const QString& data_folder, const QString& song_stem) const {
  const QFileInfo info(data_folder);
  // canonicalFilePath resolves links but is empty for a folder that does not exist; the cleaned
  // absolute path is then used instead.
  QString key = info.canonicalFilePath();
  if (key.isEmpty()) key = QDir::cleanPath(info.absoluteFilePath());
  const QByteArray hash = QCryptographicHash::hash(key.toUtf8(), QCryptographicHash::Sha1).toHex();
  // For example, stem "song_ame" gives "<folder_>/song_ame-<12 hex characters>.json".
  return folder_ + "/" + song_stem + "-" + QString::fromLatin1(hash.left(kFolderHashChars)) + ".json";
}

ErrorOr<PracticeStore::Loaded> PracticeStore::load(const QString& data_folder, const QString& song_stem) const {
  const QString path = file_for(data_folder, song_stem);
  Loaded loaded;
  const QFileInfo info(path);
  // No file yet: an empty practice with no notice, and no lock is taken.
  if (!info.exists()) return loaded;

  QLockFile lock(path + ".lock");
  lock.setStaleLockTime(kStaleLockMs);
  // The lock is held until return, so a rename or copy aside cannot overlap a save from another
  // window.
  if (!lock.tryLock(kLockWaitMs)) return at(path, "is being written by another Lumetta window; try again");

  // If the rename fails, an error is returned instead, telling the caller not to save over the
  // file.
  const auto damaged = [&](const QString& why) -> ErrorOr<Loaded> {
    auto aside = set_aside(path, false);
    if (!aside) return at(path, why + ", and " + QString::fromStdString(aside.error().why));
    loaded.notice = path + ": " + why + ". It was set aside as " + aside.value() +
                    "; this song's markers, loops and setups start afresh.";
    return loaded;
  };
  if (!info.isFile()) return damaged("is not a file");
  if (info.size() > kPracticeFileMaxBytes) {
    return damaged(QString("is %1 bytes, far more than such a file holds").arg(info.size()));
  }
  // An empty file is not treated as damaged.
  if (info.size() == 0) return loaded;  // nothing kept yet: a later save replaces it
  QFile file(path);
  if (!file.open(QIODevice::ReadOnly)) return damaged("cannot be read (" + file.errorString() + ")");
  // Reads at most one byte past the limit, so a file that grew after the size check still cannot
  // be read into memory whole.
  const QByteArray bytes = file.read(kPracticeFileMaxBytes + 1);
  file.close();
  QJsonParseError error{};
  const QJsonDocument document = QJsonDocument::fromJson(bytes, &error);
  if (error.error != QJsonParseError::NoError) {
    return damaged("is damaged (" + error.errorString() + " at byte " + QString::number(error.offset) + ")");
  }
  if (!document.isObject()) return damaged("is damaged (not a JSON object)");

  const QJsonObject top = document.object();
  SongPractice& practice = loaded.practice;
  practice.fields = top;
  // Which folder and song the file is for is written anew by every save.
  practice.fields.remove("folder");
  practice.fields.remove("song");
  // Every bad entry, the version and each bad tempo adds one here; the total goes into the notice.
  int dropped = 0;
  // A missing or odd version counts as dropped, and the current version is assumed.
  const auto version = whole_in(top.value("version"), 1, 1 << 20);
  if (!version) ++dropped;
  practice.version = version.value_or(kPracticeFileVersion);
  practice.markers = read_list<Marker>(top.value("markers"), read_marker, dropped);
  practice.loops = read_list<NamedLoop>(top.value("loops"), read_loop, dropped);
  practice.setups = read_list<Setup>(top.value("setups"), read_setup, dropped);
  // Pairs each optional tempo with its key and its accepted range, so one loop reads both.
  const struct {
    const char* key;
    std::optional<double>& bpm;
    double slowest, fastest;
  } tempos[] = {{"tapped_bpm", practice.tapped_bpm, kSlowestBpm, kFastestBpm},
                {"count_in_bpm", practice.count_in_bpm, practice::kSlowestCountInBpm, practice::kFastestCountInBpm}};
  for (const auto& tempo : tempos) {
    const QJsonValue bpm = top.value(tempo.key);
    // An absent tempo stays unset and is not counted as dropped.
    if (bpm.isUndefined()) continue;
    if (bpm.isDouble() && bpm.toDouble() >= tempo.slowest && bpm.toDouble() <= tempo.fastest) {
      tempo.bpm = bpm.toDouble();
    } else {
      ++dropped;
    }
  }
  // The dropped-entries notice takes precedence over the newer-version one. If the copy fails, the
  // notice simply names no copy.
  if (dropped > 0) {
    // The rest is kept; a copy of the file as it was keeps the dropped ones too.
    auto copy = set_aside(path, true);
    loaded.notice = path + QString(": %1 entries made no sense and were left out").arg(dropped) +
                    (copy ? "; the file as it was is kept as " + copy.value() + "." : QString("."));
  } else if (practice.version > kPracticeFileVersion) {
    loaded.notice = path + ": written by a newer version of Lumetta; read as far as this one understands it, "
                           "and what it does not understand is kept.";
  }
  return loaded;
}

ErrorOr<void> PracticeStore::save(const QString& data_folder, const QString& song_stem,
                                  const SongPractice& practice) const {
  const QString path = file_for(data_folder, song_stem);
  // The folder must exist before the lock file can be created in it.
  if (!QDir().mkpath(folder_)) return at(folder_, "cannot create the folder");
  QLockFile lock(path + ".lock");
  lock.setStaleLockTime(kStaleLockMs);
  if (!lock.tryLock(kLockWaitMs)) {
    return at(path, "is being written by another Lumetta window; nothing was saved, try again");
  }
  QJsonObject top = to_json(practice);
  // Written fresh on every save; load strips these two keys so stale values are never carried
  // over.
  top["folder"] = QFileInfo(data_folder).absoluteFilePath();
  top["song"] = song_stem;
  const QByteArray bytes = QJsonDocument(top).toJson(QJsonDocument::Indented);
  // The same limit load checks, so a file saved here is never refused by load for its size.
  if (bytes.size() > kPracticeFileMaxBytes) return at(path, "would be larger than 1 MiB; nothing was saved");
  QSaveFile file(path);
  if (!file.open(QIODevice::WriteOnly)) return at(path, "cannot be written (" + file.errorString() + ")");
  // A short write or a failed commit discards the temporary file and leaves the previous file
  // untouched.
  if (file.write(bytes) != bytes.size() || !file.commit()) {
    return at(path, "cannot be written (" + file.errorString() + "); the file before is kept");
  }
  return {};
}

}  // namespace lumetta

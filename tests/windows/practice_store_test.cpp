// Each song's markers, loops, tapped tempo and setups, kept between sessions:
// they survive a restart, live beside the user's data and never in the song
// folder, and a damaged, empty, unreadable, huge or newer file loses nothing
// else; two writers never write one file at once.
#include <gtest/gtest.h>

#include <QDir>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QLockFile>
#include <atomic>
#include <filesystem>
#include <functional>
#include <thread>
#include <vector>

#include "tests/support/wav_fixture.h"
#include "windows/practice_store.h"

namespace lumetta {
namespace {

using testing::TempDir;

// Turns a filesystem path into the QString form the store takes.
QString q(const std::filesystem::path& path) { return QString::fromStdString(path.string()); }

// Fills every kind of stored field, including a setup with a per-singer level, an off level and a
// changed tempo and key, so one round trip compares them all.
SongPractice some_practice() {
  SongPractice practice;
  practice.markers = {{"Aメロ", 12'500, {}}, {"サビ", 61'250, {}}};
  practice.loops = {{"bridge", 90'000, 104'500, {}}};
  practice.tapped_bpm = 112.5;
  practice.count_in_bpm = 96.0;
  Setup setup;
  setup.name = "alto part";
  setup.on = {true, false, true, false, false, false, false, true, false, false};
  setup.position[0] = 0;
  setup.level_db[2] = -12;
  setup.level_db[7] = Setup::kLevelOff;
  setup.tempo_percent = 85;
  setup.key_semitones = -2;
  practice.setups = {setup};
  return practice;
}

// Two separate temporary folders: the store keeps its files under home_/practice, and songs_ plays
// the song folder. store() builds a new store on every call, so each call sees only what is on
// disk.
class PracticeStoreTest : public ::testing::Test {
 public:
  QString store_folder() const { return q(home_.path() / "practice"); }
  QString song_folder() const { return songs_.str().c_str(); }
  PracticeStore store() const { return PracticeStore(store_folder()); }
  QString file() const { return store().file_for(song_folder(), "song_ame"); }
  // Writes the bytes as they are at the path the store would use, to plant a file the store did
  // not write.
  void write_file(const QByteArray& bytes) const {
    QDir().mkpath(store_folder());
    QFile f(file());
    ASSERT_TRUE(f.open(QIODevice::WriteOnly));
    f.write(bytes);
  }
  // Folders count too, because in the unreadable case the thing set aside is a folder.
  QStringList set_aside() const {
    return QDir(store_folder()).entryList({"*.damaged-*"}, QDir::Files | QDir::Dirs);
  }

  TempDir home_, songs_;
};

TEST_F(PracticeStoreTest, EverythingKeptSurvivesARestartAndStaysOutOfTheSongFolder) {
  ASSERT_TRUE(store().save(song_folder(), "song_ame", some_practice()).ok());
  // A new store is a new session: it has only the file to go by.
  const auto loaded = PracticeStore(store_folder()).load(song_folder(), "song_ame");
  ASSERT_TRUE(loaded.ok()) << loaded.error().text();
  EXPECT_EQ(loaded.value().practice, some_practice());
  EXPECT_TRUE(loaded.value().notice.isEmpty()) << loaded.value().notice.toStdString();
  // Saving wrote nothing into the song folder.
  EXPECT_TRUE(std::filesystem::is_empty(songs_.path()));
  // Nothing stored for another song, or for the same song in another folder.
  TempDir other;
  // A different stem in the same folder, or the same stem in another folder, loads as an empty
  // SongPractice with ok status, not as an error.
  for (const auto& [folder, stem] : {std::pair{song_folder(), QString("song_bls")}, {q(other.path()), QString("song_ame")}}) {
    const auto empty = store().load(folder, stem);
    ASSERT_TRUE(empty.ok());
    EXPECT_EQ(empty.value().practice, SongPractice{});
  }
  EXPECT_NE(store().file_for(q(other.path()), "song_ame"), file());
}

TEST_F(PracticeStoreTest, ABadFileIsSetAsideWithANoticeAndTheSongStartsAfresh) {
  struct Case {
    const char* name;
    std::function<void(const PracticeStoreTest&)> make;
    bool set_aside;
  };
  // Every bad file except the empty one is set aside and named in a notice. An empty file loads as
  // nothing stored, with nothing set aside.
  const Case cases[] = {
      {"damaged JSON", [](const auto& t) { t.write_file("{\"version\": 1, \"markers\": [{\"name\": \"x\""); }, true},
      {"not an object", [](const auto& t) { t.write_file("[1, 2, 3]"); }, true},
      {"binary garbage", [](const auto& t) { t.write_file(QByteArray("\x00\xff\xfe\x01", 4)); }, true},
      {"huge", [](const auto& t) { t.write_file(QByteArray(kPracticeFileMaxBytes + 1, ' ')); }, true},
      // As root every file can be read: a folder in the file's place cannot.
      {"unreadable", [](const auto& t) { QDir().mkpath(t.file()); }, true},
      {"empty", [](const auto& t) { t.write_file(""); }, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The store folder is wiped before each case, so set_aside() counts only this case's file.
    QDir(store_folder()).removeRecursively();
    c.make(*this);
    const auto loaded = store().load(song_folder(), "song_ame");
    ASSERT_TRUE(loaded.ok()) << loaded.error().text();
    EXPECT_EQ(loaded.value().practice, SongPractice{});
    EXPECT_EQ(set_aside().size(), c.set_aside ? 1 : 0);
    if (c.set_aside) {
      EXPECT_TRUE(loaded.value().notice.contains(file())) << loaded.value().notice.toStdString();
      // The notice names both the file's path and the name it was set aside under.
      EXPECT_TRUE(loaded.value().notice.contains(set_aside().value(0))) << loaded.value().notice.toStdString();
    }
    // The song goes on: the next save writes a good file, and the bad one stays aside.
    ASSERT_TRUE(store().save(song_folder(), "song_ame", some_practice()).ok());
    EXPECT_EQ(store().load(song_folder(), "song_ame").value().practice, some_practice());
    EXPECT_EQ(set_aside().size(), c.set_aside ? 1 : 0);
  }
}

TEST_F(PracticeStoreTest, EntriesThatMakeNoSenseAreLeftOutAndTheRestKept) {
  // Traces the 8 left out: three markers (negative, nameless, plain text), one marker with a
  // fractional ms, the backwards loop, the setup with an empty singers list, the text tapped_bpm,
  // and the 1000 BPM count-in. What is left is one marker and one loop.
  QJsonObject top = QJsonDocument::fromJson(R"({"version": 1,
    "markers": [{"name": "good", "ms": 1000}, {"name": "negative", "ms": -5}, {"ms": 3}, "text",
                {"name": "half", "ms": 1.5}],
    "loops": [{"name": "backwards", "a_ms": 5000, "b_ms": 4000}, {"name": "fine", "a_ms": 0, "b_ms": 900}],
    "setups": [{"name": "nine singers", "singers": [], "tempo_percent": 100, "key_semitones": 0}],
    "tapped_bpm": "fast", "count_in_bpm": 1000})").object();
  write_file(QJsonDocument(top).toJson());
  const auto loaded = store().load(song_folder(), "song_ame");
  ASSERT_TRUE(loaded.ok());
  const SongPractice& practice = loaded.value().practice;
  ASSERT_EQ(practice.markers.size(), 1);
  EXPECT_EQ(practice.markers[0].name, "good");
  ASSERT_EQ(practice.loops.size(), 1);
  EXPECT_EQ(practice.loops[0].name, "fine");
  EXPECT_TRUE(practice.setups.isEmpty());
  EXPECT_FALSE(practice.tapped_bpm);
  EXPECT_FALSE(practice.count_in_bpm) << "no count-in is that fast";
  EXPECT_TRUE(loaded.value().notice.contains("8 entries")) << loaded.value().notice.toStdString();
  // The file as it was is kept, beside the one still in place.
  EXPECT_EQ(set_aside().size(), 1);
  EXPECT_TRUE(QFile::exists(file()));
}

TEST_F(PracticeStoreTest, ANewerVersionsFileIsReadAsFarAsUnderstoodAndItsOwnFieldsKept) {
  // Version 3 and the fields unknown here must survive a load and a save untouched. So must the
  // extra key inside a marker.
  write_file(R"({"version": 3, "colour_theme": "dusk",
    "markers": [{"name": "サビ", "ms": 61250, "colour": "red"}],
    "loops": [], "setups": [], "count_in": {"bars": 2}})");
  auto loaded = store().load(song_folder(), "song_ame");
  ASSERT_TRUE(loaded.ok());
  EXPECT_TRUE(loaded.value().notice.contains("newer version")) << loaded.value().notice.toStdString();
  SongPractice practice = loaded.value().practice;
  ASSERT_EQ(practice.markers.size(), 1);
  EXPECT_EQ(practice.markers[0].ms, 61250);
  practice.markers.push_back({"end", 200'000, {}});
  ASSERT_TRUE(store().save(song_folder(), "song_ame", practice).ok());

  QFile f(file());
  ASSERT_TRUE(f.open(QIODevice::ReadOnly));
  const QJsonObject top = QJsonDocument::fromJson(f.readAll()).object();
  EXPECT_EQ(top.value("version").toInt(), 3);
  EXPECT_EQ(top.value("colour_theme").toString(), "dusk");
  EXPECT_EQ(top.value("count_in").toObject().value("bars").toInt(), 2);
  EXPECT_EQ(top.value("markers").toArray()[0].toObject().value("colour").toString(), "red");
  EXPECT_EQ(top.value("markers").toArray().size(), 2);
  // A newer file is not treated as damaged, so nothing is set aside.
  EXPECT_TRUE(set_aside().isEmpty());
}

TEST_F(PracticeStoreTest, AWriterHoldingTheFileMakesASaveWaitThenFailWithTheFileUntouched) {
  ASSERT_TRUE(store().save(song_folder(), "song_ame", some_practice()).ok());
  // The store locks the path plus ".lock". Holding that lock here stands for another window
  // saving.
  QLockFile other_window(file() + ".lock");
  ASSERT_TRUE(other_window.tryLock(0));
  SongPractice changed = some_practice();
  changed.markers.clear();
  const auto saved = store().save(song_folder(), "song_ame", changed);
  ASSERT_FALSE(saved.ok());
  // The error text says another window holds the file.
  EXPECT_NE(saved.error().text().find("another Lumetta window"), std::string::npos) << saved.error().text();
  other_window.unlock();
  // The failed save left the earlier contents in place. Once the lock is released, the same save
  // succeeds.
  EXPECT_EQ(store().load(song_folder(), "song_ame").value().practice, some_practice());
  EXPECT_TRUE(store().save(song_folder(), "song_ame", changed).ok());
}

TEST_F(PracticeStoreTest, TwoWritersAtOnceNeverLeaveAMixedOrBrokenFile) {
  // Both threads may set the flag, so it is atomic.
  std::atomic<bool> failed{false};
  // Each writer has its own stores and saves and reads 40 times. Every read must parse with no
  // notice and exactly one marker, so a mixed or half-written file fails the test.
  auto writer = [&](int who) {
    SongPractice practice = some_practice();
    for (int i = 0; i < 40; ++i) {
      practice.markers = {{QString("writer %1").arg(who), i, {}}};
      if (!PracticeStore(store_folder()).save(song_folder(), "song_ame", practice).ok()) failed = true;
      const auto read = PracticeStore(store_folder()).load(song_folder(), "song_ame");
      if (!read.ok() || !read.value().notice.isEmpty() || read.value().practice.markers.size() != 1) failed = true;
    }
  };
  std::thread a(writer, 1), b(writer, 2);
  a.join();
  b.join();
  EXPECT_FALSE(failed);
  // A broken file would have been set aside on reading, so an empty list confirms none was seen.
  EXPECT_TRUE(set_aside().isEmpty());
}

}  // namespace
}  // namespace lumetta

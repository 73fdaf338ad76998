// Folders of part files in the windows: the data folder window takes one
// (one song, or songs in subfolders) and refuses a folder with no sound as
// it refuses a wrong data folder; the player window lists the songs, names
// the rows after the parts, plays them as singers and accompaniment, and
// keeps their sum under full scale by a headroom the save shares.
#include <QCheckBox>
#include <QComboBox>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QRadioButton>
#include <cmath>
#include <fstream>

#include "mixer/song_export.h"
#include "tests/parts/part_fixtures.h"
#include "tests/windows/player_window_fixture.h"
#include "windows/accessibility.h"
#include "windows/data_folder_window.h"
#include "windows/mix_saver.h"
#include "windows/part_import_dialog.h"
#include "windows/part_song_flow.h"
#include "parts/song_manifest.h"
#include <QAccessible>
#include <QAction>
#include <QPointer>
#include <QDoubleSpinBox>

namespace lumetta::testing {
namespace {

namespace fs = std::filesystem;

// Constant levels tell in the mix which part is heard, and where.
struct ConstantPart {
  const char* file;
  float level;
};
constexpr ConstantPart kQuartet[] = {
    {"Hymn Soprano.wav", 0.1f}, {"Hymn Alto.wav", 0.2f}, {"Hymn Tenor.wav", 0.3f},
    {"Hymn Bass.wav", 0.4f},    {"Hymn Piano.wav", 0.05f},
};
// Their peaks add up to 1.05: 0.43 dB over full scale.
constexpr int32_t kQuartetHeadroom = -43;

// A constant level lines up with nothing: the manifest places every part at the start.
void write_quartet(const fs::path& folder, int64_t frames = kSongFrames) {
  fs::create_directories(folder);
  std::string manifest = R"({"title": "Hymn", "tracks": [)";
  for (const ConstantPart& part : kQuartet) {
    ASSERT_TRUE(write_sound(folder / part.file, std::vector<float>(size_t(frames), part.level), 1, kRateHz,
                            kWavFloat.sndfile_format));
    manifest += std::string(&part == kQuartet ? "" : ", ") + R"({"file": ")" + part.file + R"(", "offset_ms": 0})";
  }
  std::ofstream(folder / "lumetta-song.json") << manifest << "]}";
}

class PartSongWindowTest : public PlayerWindowTest {
 protected:
  // The songs of `folder` in the session, as OK in the data folder window puts them.
  void open_parts(const fs::path& folder) {
    session_.part_songs = playable_part_songs(folder.string());
    ASSERT_FALSE(session_.part_songs.empty());
  }
  QString row_name(TrackIndex t) const { return window_->track_box(t)->text(); }
  static QString accessible_description_of(QObject* object) {
    QAccessibleInterface* interface = QAccessible::queryAccessibleInterface(object);
    return interface ? interface->text(QAccessible::Description) : QString();
  }
};

TEST_F(PartSongWindowTest, TheDataFolderWindowTakesAPartFolderAndRefusesOneWithoutSound) {
  const fs::path one_song = data_.path() / "Hymn";
  write_quartet(one_song);
  const fs::path library = data_.path() / "library";
  write_quartet(library / "A Hymn");
  write_quartet(library / "B Carol");
  const fs::path no_sound = data_.path() / "no_sound";
  fs::create_directories(no_sound / "sub");
  std::ofstream(no_sound / "lyrics.txt") << "la la\n";
  std::ofstream(no_sound / "sub" / "broken.mp3") << "not sound at all";
  // A data folder without its probe file: refused as ever, though its other tracks play.
  const fs::path broken_data = data_.path() / "broken_data";
  fs::create_directories(broken_data);
  lumetta::testing::write_song(broken_data, "song_ame", [](int) { return 0.1f; }, [](int) { return int64_t{4410}; });
  fs::remove(broken_data / kProbeFileName);
  const fs::path choir = data_.path() / "choir";  // one part more than a song holds
  fs::create_directories(choir);
  for (int k = 0; k <= parts::kMaxParts; ++k)
    ASSERT_TRUE(write_sound(choir / ("Voice " + std::to_string(k) + ".wav"), std::vector<float>(64, 0.1f), 1, kRateHz,
                            kWav16.sndfile_format));

  struct Case {
    fs::path folder;
    std::vector<std::string> songs;  // none: refused
  };
  const Case cases[] = {
      {one_song, {"Hymn"}},
      {library, {"A Hymn", "B Carol"}},
      {no_sound, {}},
      {data_.path() / "empty_and_absent", {}},
      {choir, {}},
      {broken_data, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.folder.string());
    dialogs_.clear_messages();
    Session session;
    DataFolderWindow window(session);
    window.show();
    dialogs_.answer = QString::fromStdString(c.folder.string());
    window.browse_button()->click();
    window.ok_button()->click();
    std::vector<std::string> titles;
    for (const parts::PartSong& song : session.part_songs) titles.push_back(song.folder.filename().string());
    EXPECT_EQ(titles, c.songs);
    if (c.folder == choir) {
      // Refused with the message a folder without songs gets, and why.
      ASSERT_EQ(dialogs_.messages("Form2").size(), 1u);
      const QString message = dialogs_.messages("Form2")[0];
      EXPECT_TRUE(message.startsWith(QString::fromUtf8(kNoProbeFileMessage)));
      EXPECT_TRUE(message.contains("at most 32")) << message.toStdString();
    } else if (c.songs.empty()) {
      EXPECT_EQ(dialogs_.messages("Form2"), std::vector<QString>{QString::fromUtf8(kNoProbeFileMessage)});
      EXPECT_TRUE(window.isVisible());
    } else {
      EXPECT_TRUE(dialogs_.messages("Form2").empty());
      EXPECT_FALSE(window.isVisible());
    }
  }
}

TEST_F(PartSongWindowTest, TheSongListListsTheSongsAndThePartsTakeTheRows) {
  write_quartet(data_.path() / "A Hymn");
  write_quartet(data_.path() / "B Carol");
  open_parts(data_.path());
  show_window();
  ASSERT_EQ(window_->song_list()->count(), 2);
  EXPECT_EQ(window_->song_list()->itemText(0), "A Hymn");
  EXPECT_EQ(window_->song_list()->itemText(1), "B Carol");

  choose(0);
  ASSERT_TRUE(window_->play_button()->isEnabled());
  // The voices in file-name order, less what their names share.
  const QStringList names = {"Alto", "Bass", "Soprano", "Tenor"};
  for (TrackIndex t = 0; t < kSingerCount; ++t) {
    SCOPED_TRACE(t);
    QCheckBox* box = window_->track_box(t);
    if (t < names.size()) {
      EXPECT_EQ(box->text(), names[t]);
      EXPECT_TRUE(box->isEnabled());
      EXPECT_EQ(box->parentWidget()->accessibleName(), names[t]) << "the row is named after its part";
      EXPECT_EQ(window_->stage_button(t, StagePosition::Left)->accessibleName(), names[t] + " 左");
    } else {
      EXPECT_EQ(box->text(), "（なし）");
      EXPECT_FALSE(box->isEnabled()) << "a row without a part has nothing to switch";
    }
  }
  for (TrackIndex t : {kAccompanimentLeft, kAccompanimentRight}) {
    EXPECT_TRUE(window_->track_box(t)->isEnabled());
    EXPECT_TRUE(window_->track_box(t)->isChecked());
    EXPECT_EQ(window_->track_box(t)->toolTip(), "Piano");
  }
  EXPECT_EQ(session_.mixer.end_frames(), kSongFrames);
  EXPECT_TRUE(window_->lyrics_text().contains("Soprano")) << window_->lyrics_text().toStdString();
  window_->announcer()->flush();
  EXPECT_TRUE(window_->announcer()->last().startsWith("「A Hymn」を読み込みました。"))
      << window_->announcer()->last().toStdString();
  EXPECT_TRUE(messages().empty());
}

TEST_F(PartSongWindowTest, APartSwitchedAndPlacedIsHeardThereUnderTheHeadroomTheSaveShares) {
  write_quartet(data_.path() / "Hymn");
  open_parts(data_.path());
  show_window();
  choose(0);
  ASSERT_EQ(headroom_hundredths_db(1.05f), kQuartetHeadroom);
  EXPECT_EQ(window_->part_song_flow()->headroom_label()->text(), "ヘッドルーム -0.4 dB");
  EXPECT_TRUE(window_->part_song_flow()->headroom_label()->isVisible());

  window_->track_box(0)->click();  // Alto
  window_->stage_button(0, StagePosition::Left)->click();
  window_->play_button()->click();
  const double gain = std::pow(10.0, kQuartetHeadroom / 2000.0);
  const StereoLevel level = render_level(8192);
  // The piano on both sides (tracks 10 and 11), the alto on the left only.
  EXPECT_NEAR(level.left, (0.2 + 0.05) * gain, 2e-3);
  EXPECT_NEAR(level.right, 0.05 * gain, 2e-3);

  // What a save mixes: the very volumes playback uses, headroom included.
  const SongMixSnapshot saved = snapshot_of(session_.mixer);
  EXPECT_EQ(saved.volume[0], kQuartetHeadroom);
  EXPECT_EQ(saved.volume[kAccompanimentLeft], kQuartetHeadroom);
  EXPECT_EQ(saved.volume[1], sound::kVolumeMin) << "the bass stays off";
  window_->stop_button()->click();
}

TEST_F(PartSongWindowTest, AFolderOfPartsWithNoneReadableAtLoadIsNamedAndNotPlayable) {
  const fs::path folder = data_.path() / "Hymn";
  write_quartet(folder);
  open_parts(data_.path());
  // Gone between the scan and the choice.
  for (const ConstantPart& part : kQuartet) fs::remove(folder / part.file);
  show_window();
  choose(0);
  EXPECT_FALSE(window_->play_button()->isEnabled());
  ASSERT_EQ(messages().size(), 1u);
  EXPECT_TRUE(messages()[0].contains("Hymn")) << messages()[0].toStdString();
}


// Two voices and their full mix, the alto's file starting a tenth of a
// second early, and a manifest of nothing but a field of another program's.
void write_mixed_duet(const fs::path& folder) {
  constexpr double kSeconds = 5.0;
  fs::create_directories(folder);
  const Voice soprano(11, kSeconds), alto(12, kSeconds);
  const std::vector<float> s = render(soprano, kSeconds, kRateHz), a = render(alto, kSeconds, kRateHz);
  std::vector<float> mix(s.size());
  for (size_t i = 0; i < mix.size(); ++i) mix[i] = s[i] + a[i];
  const int format = kWavFloat.sndfile_format;
  ASSERT_TRUE(write_sound(folder / "Duet Soprano.wav", s, 1, kRateHz, format));
  ASSERT_TRUE(write_sound(folder / "Duet Alto.wav", render(alto, kSeconds, kRateHz, 0.1), 1, kRateHz, format));
  ASSERT_TRUE(write_sound(folder / "Duet Full Mix.wav", mix, 1, kRateHz, format));
  std::ofstream(folder / "lumetta-song.json") << R"({"x-arranger": "kept", "tracks": []})";
}

TEST_F(PartSongWindowTest, TheImportDialogShowsTheGuessesAndWritesTheManifestHeardAtOnce) {
  const fs::path folder = data_.path() / "Duet";
  write_mixed_duet(folder);
  open_parts(data_.path());
  show_window();
  choose(0);
  PartSongFlow* flow = window_->part_song_flow();
  ASSERT_TRUE(flow->import_button()->isVisible());
  ASSERT_TRUE(flow->import_button()->isEnabled());
  EXPECT_TRUE(window_->actions().contains(flow->import_action())) << "Ctrl+I works from anywhere in the window";
  // Esc closes it, changing nothing; the action opens it again.
  flow->import_action()->trigger();
  QPointer<PartImportDialog> first = window_->findChild<PartImportDialog*>();
  ASSERT_NE(first, nullptr);
  QTest::keyClick(first, Qt::Key_Escape);
  EXPECT_TRUE(first.isNull() || !first->isVisible());
  QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
  window_->stage_button(0, StagePosition::Right)->click();  // the alto stands right: kept too
  flow->import_action()->trigger();
  PartImportDialog* dialog = nullptr;
  for (auto* each : window_->findChildren<PartImportDialog*>())
    if (each->isVisible()) dialog = each;
  ASSERT_NE(dialog, nullptr);

  // File-name order: Alto, Full Mix, Soprano.
  ASSERT_EQ(dialog->rows().size(), 3u);
  for (QWidget* control : dialog->findChildren<QWidget*>()) {
    if (control->focusPolicy() == Qt::NoFocus || qobject_cast<QLabel*>(control)) continue;
    // The edit fields inside a list or a number box are read as the box.
    const QWidget* parent = control->parentWidget();
    if (!control->isVisibleTo(dialog) || parent->inherits("QComboBox") || parent->inherits("QAbstractSpinBox")) continue;
    const QString name = control->accessibleName().isEmpty() && qobject_cast<QPushButton*>(control)
                             ? static_cast<QPushButton*>(control)->text()
                             : control->accessibleName();
    EXPECT_FALSE(name.isEmpty()) << control->metaObject()->className() << " has no name";
  }
  const PartImportDialog::Row& alto = dialog->rows()[0];
  EXPECT_EQ(alto.role->accessibleName(), "Duet Alto.wav 役割");
  ASSERT_NE(alto.found_offset, nullptr) << "the offset found against the full mix is offered";
  const double found_ms = flow->song()->parts[0].found_offset_ms;
  EXPECT_NEAR(found_ms, -100.0, 1.0);
  alto.offset_ms->setValue(0.0);
  alto.found_offset->click();
  EXPECT_DOUBLE_EQ(alto.offset_ms->value(), std::round(found_ms * 10) / 10);
  dialog->rows()[2].name->setText("Sopraan");
  dialog->rows()[2].level_db->setValue(-6.0);

  dialog->save_button()->click();
  auto manifest = parts::read_manifest(folder);
  ASSERT_TRUE(manifest) << manifest.error().text();
  ASSERT_TRUE(manifest.value().has_value());
  const parts::ManifestTrack* soprano = manifest.value()->track_for("Duet Soprano.wav");
  ASSERT_NE(soprano, nullptr);
  EXPECT_EQ(soprano->name, "Sopraan");
  EXPECT_EQ(soprano->level_db, -6.0);
  EXPECT_NEAR(manifest.value()->track_for("Duet Alto.wav")->offset_ms.value_or(0), found_ms, 0.06);
  EXPECT_EQ(manifest.value()->track_for("Duet Full Mix.wav")->role, parts::PartRole::FullMix);
  EXPECT_EQ(manifest.value()->track_for("Duet Alto.wav")->stage, parts::StagePlace::Right);
  EXPECT_EQ(soprano->stage, parts::StagePlace::Centre);
  std::ifstream text(folder / "lumetta-song.json");
  EXPECT_NE(std::string(std::istreambuf_iterator<char>(text), {}).find("x-arranger"), std::string::npos)
      << "a field the player does not know is kept";
  window_->announcer()->flush();
  EXPECT_TRUE(window_->announcer()->last().contains("保存しました")) << window_->announcer()->last().toStdString();

  // Loaded again at once: the row reads the new name.
  EXPECT_TRUE(run_events_until([&] { return !window_->loading() && window_->track_box(1)->text() == "Sopraan"; }));
  EXPECT_EQ(window_->track_box(0)->text(), "Alto");
  EXPECT_TRUE(window_->stage_button(0, StagePosition::Right)->isChecked()) << "loaded again where it was placed";
}


TEST_F(PartSongWindowTest, AScreenReaderReadsThePartsAndFindsTheImportByItsActionAndKey) {
  write_quartet(data_.path() / "Hymn");
  open_parts(data_.path());
  show_window();
  auto name_of = [](QObject* object) {
    QAccessibleInterface* interface = QAccessible::queryAccessibleInterface(object);
    return interface ? interface->text(QAccessible::Name) : QString();
  };
  EXPECT_EQ(name_of(window_->track_box(0)), "（なし）") << "no part before a song is loaded";
  choose(0);
  EXPECT_EQ(name_of(window_->track_box(2)), "Soprano");
  EXPECT_EQ(name_of(window_->stage_button(2, StagePosition::Right)), "Soprano 右");
  EXPECT_TRUE(accessible_description_of(window_->track_box(2)).contains("(3 キー)"));
  PartSongFlow* flow = window_->part_song_flow();
  EXPECT_EQ(name_of(flow->import_button()), "取り込み確認");
  EXPECT_EQ(name_of(flow->headroom_label()), "ヘッドルーム -0.4 dB");
  QAccessibleActionInterface* actions = QAccessible::queryAccessibleInterface(window_.get())->actionInterface();
  ASSERT_NE(actions, nullptr);
  const QString import = accessible_action_name(flow->import_action());
  EXPECT_EQ(import, "取り込みの確認...");
  EXPECT_TRUE(actions->actionNames().contains(import));
  EXPECT_EQ(actions->keyBindingsForAction(import), QStringList{QKeySequence("Ctrl+I").toString(QKeySequence::NativeText)});
  // Tab from the lyrics goes to the button next.
  QWidget* next = window_->lyrics_box()->nextInFocusChain();
  while (next != window_->lyrics_box() && !(next->isVisible() && next->isEnabled() && (next->focusPolicy() & Qt::TabFocus)))
    next = next->nextInFocusChain();
  EXPECT_EQ(next, flow->import_button()) << next->objectName().toStdString();
}


TEST_F(PartSongWindowTest, AChoiceMadeWhileAPartSongDecodesWinsAndTheOldOneReachesNothing) {
  write_quartet(data_.path() / "A Hymn", kLongSongFrames);
  const fs::path carol = data_.path() / "B Carol";
  fs::create_directories(carol);
  for (const char* file : {"Carol Lead.wav", "Carol Baritone.wav"})
    ASSERT_TRUE(write_sound(carol / file, std::vector<float>(size_t(kSongFrames), 0.1f), 1, kRateHz, kWav16.sndfile_format));
  open_parts(data_.path());
  show_window();
  window_->song_list()->setCurrentIndex(0);
  emit window_->song_list()->activated(0);
  ASSERT_TRUE(run_events_until([&] { return window_->part_song_flow()->decoding(); }));
  window_->song_list()->setCurrentIndex(1);
  emit window_->song_list()->activated(1);
  EXPECT_TRUE(window_->loading());
  ASSERT_TRUE(run_events_until([&] { return !window_->loading(); }));
  // Nothing of the first arrives after the second: give it time to try.
  QTest::qWait(200);
  EXPECT_EQ(window_->track_box(0)->text(), "Baritone");
  EXPECT_EQ(window_->track_box(1)->text(), "Lead");
  EXPECT_EQ(window_->track_box(2)->text(), "（なし）");
  EXPECT_EQ(session_.mixer.end_frames(), kSongFrames);
  EXPECT_TRUE(window_->play_button()->isEnabled());
}


TEST_F(PartSongWindowTest, TheSavedMixIsWhatIsHeardBitForBitUnderTheHeadroom) {
  write_quartet(data_.path() / "Hymn");
  open_parts(data_.path());
  show_window();
  choose(0);
  // All four in the centre with the piano: 1.05 on the left without the headroom.
  for (TrackIndex t : {0, 1, 2, 3}) window_->track_box(t)->click();
  const SongMixSnapshot snapshot = snapshot_of(session_.mixer);
  std::vector<float> heard(size_t(snapshot.end_frames) * 2);
  session_.mixer.play_all();
  session_.mixer.device()->render(heard.data(), snapshot.end_frames);
  session_.mixer.stop_all();
  // Under the headroom nothing passes full scale.
  const float loudest = *std::max_element(heard.begin(), heard.end());
  EXPECT_LE(loudest, 1.0f);
  EXPECT_GT(loudest, 0.99f);

  const fs::path file = work_.path() / "hymn.wav";
  ASSERT_TRUE(write_mix_file({snapshot, file.string(), sound::FileFormat::WavFloat, {}, {}}, {}, std::atomic<bool>{false}));
  const auto saved = read_sound_file(file);
  ASSERT_TRUE(saved);
  EXPECT_TRUE(saved->floats == heard) << "the saved mix differs from what the player plays";
}

}  // namespace
}  // namespace lumetta::testing

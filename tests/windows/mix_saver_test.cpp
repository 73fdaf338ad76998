// Saving the mix from the player window: what the file holds against the
// player's own offline render, the dialog and its file types, the keys and
// the menu, cancel, a full disk, an existing file, a window that plays on
// while the file is written, and nothing to save.
#include <sndfile.h>
#include <sys/mount.h>

#include <QAction>
#include <QApplication>
#include <QCheckBox>
#include <QFileDialog>
#include <QLineEdit>
#include <QMenu>
#include <QProgressDialog>
#include <QSignalSpy>
#include <QSpinBox>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <fstream>
#include <functional>
#include <mutex>
#include <thread>

#include "catalogue/song_catalogue.h"
#include "tests/windows/player_window_fixture.h"
#include "windows/mix_saver.h"

namespace lumetta::testing {
namespace {

// Answers Qt's own file dialog from inside its modal loop, once it is up.
void answer_file_dialog(QTimer& answer, std::function<void(QFileDialog*)> reply) {
  answer.setInterval(5);
  QObject::connect(&answer, &QTimer::timeout, [&answer, reply = std::move(reply)] {
    auto* dialog = qobject_cast<QFileDialog*>(QApplication::activeModalWidget());
    if (!dialog) return;
    answer.stop();
    reply(dialog);
  });
  answer.start();
}

namespace fs = std::filesystem;

// The dialogs answered by the test: the save dialog remembers what it was
// shown and returns `answer`; message boxes are remembered.
class SaveDialogs : public Dialogs {
 public:
  std::optional<QString> choose_folder(QWidget*, const QString&, const QString&) override { return std::nullopt; }
  void message(QWidget*, const QString& text) override { messages.push_back(text); }
  std::optional<SaveChoice> choose_save_file(QWidget*, const QString& title, const QString& start_path,
                                             const QStringList& file_types, const QString& option) override {
    ++asked;
    this->title = title;
    this->start_path = start_path;
    this->file_types = file_types;
    this->option = option;
    return answer;
  }
  std::vector<QString> messages;
  std::optional<SaveChoice> answer;
  int asked = 0;
  QString title;
  QString start_path;
  QStringList file_types;
  QString option;  // the check box offered; empty: none
};

// Runs the real save but holds it at its first progress report until the
// test lets it go on (or cancels it): a save that is certainly still running.
class HeldSave {
 public:
  MixSaveJob job() {
    return [this](const MixSaveRequest& request, const SaveProgress& progress, const std::atomic<bool>& cancel) {
      return write_mix_file(
          request,
          [&](double done) {
            hold(cancel);
            progress(done);
          },
          cancel);
    };
  }
  bool reached() {
    std::lock_guard lock(mutex_);
    return reached_;
  }
  void release() {
    std::lock_guard lock(mutex_);
    released_ = true;
    changed_.notify_all();
  }

 private:
  void hold(const std::atomic<bool>& cancel) {
    std::unique_lock lock(mutex_);
    if (reached_) return;
    reached_ = true;
    // Cancel is a flag, not a notification: look at it now and then. A save
    // run on the window thread would never be let go: give up in the end, so
    // such a fault fails the test instead of hanging it.
    const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (!released_ && !cancel.load() && std::chrono::steady_clock::now() < give_up)
      changed_.wait_for(lock, std::chrono::milliseconds(2));
  }
  std::mutex mutex_;
  std::condition_variable changed_;
  bool reached_ = false;
  bool released_ = false;
};

// The file through libsndfile, as float and as 16-bit samples.
std::optional<testing::ReadBack> decode(const fs::path& path) { return testing::read_sound_file(path); }

// How a 16-bit file holds a mix sample: rounded to nearest, ties to even.
std::vector<int16_t> as_pcm16(const std::vector<float>& mix) {
  std::vector<int16_t> out(mix.size());
  for (size_t i = 0; i < mix.size(); ++i) out[i] = short(std::lrint(std::clamp(mix[i] * 32768.0f, -32768.0f, 32767.0f)));
  return out;
}

std::vector<fs::path> files_in(const fs::path& folder) {
  std::vector<fs::path> names;
  for (const auto& entry : fs::directory_iterator(folder)) names.push_back(entry.path().filename());
  std::sort(names.begin(), names.end());
  return names;
}

std::string read_all(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

constexpr int64_t kSaveSongFrames = 3 * 44100;

class MixSaverTest : public PlayerWindowTest {
 protected:
  void SetUp() override {
    PlayerWindowTest::SetUp();
    set_dialogs(&save_dialogs_);
    SongCatalogue names;
    stem_ = names.stem(0);
    title_ = QString::fromStdString(names.title(0));
  }

  void TearDown() override {
    PlayerWindowTest::TearDown();
    set_dialogs(nullptr);
  }

  // Song 0 of tones, one pitch and level per track, so every track shows in
  // the sums; track 4 ends early and track 7 runs past the end of track 11.
  void write_tone_song() {
    for (int t = 0; t < kTrackCount; ++t) {
      const int64_t frames = t == 4 ? kSaveSongFrames / 2 : t == 7 ? kSaveSongFrames + 5000 : kSaveSongFrames;
      const double hz = 110.0 * (t + 2);
      const float level = 0.05f + 0.01f * float(t);
      char name[64];
      std::snprintf(name, sizeof name, "%s000%02d.wav", stem_.c_str(), t);
      ASSERT_TRUE(write_wav(data_.path() / name, make_signal(frames, [&](int64_t i) {
                              return level * float(std::sin(2.0 * M_PI * hz * double(i) / kRateHz));
                            })));
    }
  }

  // A window with the tone song loaded and an arrangement that uses every
  // stage position and leaves one singer out.
  void show_arranged_song() {
    write_tone_song();
    show_window();
    choose(0);
    ASSERT_TRUE(window_->play_button()->isEnabled());
    for (int t : {0, 1, 2, 4, 5, 7, 8, 9}) window_->track_box(t)->click();
    window_->stage_button(0, StagePosition::Left)->click();
    window_->stage_button(1, StagePosition::Right)->click();
    window_->stage_button(5, StagePosition::Left)->click();
    window_->stage_button(8, StagePosition::Right)->click();
    saver()->set_job(write_mix_file);
  }

  MixSaver* saver() const { return window_->findChild<MixSaver*>("MixSaver"); }

  // Opens the lyrics box's context menu as a right click does; its save entry, or null.
  QAction* menu_save_entry() {
    emit window_->lyrics_box()->customContextMenuRequested(QPoint(10, 10));
    const auto menus = window_->lyrics_box()->findChildren<QMenu*>();
    if (menus.isEmpty()) return nullptr;
    for (QAction* action : menus.back()->actions())
      if (action->text() == QStringLiteral("ミックスを保存...")) return action;
    return nullptr;
  }

  // What the player plays for the song as it stands, start to end, by the
  // offline device; the tracks are rewound afterwards.
  std::vector<float> render_song() {
    const int64_t frames = snapshot_of(session_.mixer).end_frames;
    std::vector<float> out(size_t(frames) * 2);
    session_.mixer.play_all();
    session_.mixer.device()->render(out.data(), frames);
    session_.mixer.stop_all();
    return out;
  }

  // Saves to `path` with the type `filter` chosen, and waits for the end.
  bool save_to(const fs::path& path, const QString& filter = save_file_types().front().filter) {
    save_dialogs_.answer = Dialogs::SaveChoice{QString::fromStdString(path.string()), filter};
    QSignalSpy finished(saver(), &MixSaver::finished);
    saver()->save();
    if (!saver()->saving()) return false;
    EXPECT_TRUE(finished.wait(30000));
    return !finished.isEmpty() && finished.front().at(0).toBool();
  }

  // The save dialog's entry for `format`.
  static QString filter_of(sound::FileFormat format) {
    const auto& types = save_file_types();
    return std::find_if(types.begin(), types.end(), [&](const SaveFileType& t) { return t.format == format; })->filter;
  }

  std::vector<QString> messages() const { return save_dialogs_.messages; }

  SaveDialogs save_dialogs_;
  TempDir out_;
  std::string stem_;
  QString title_;
};

// ---- What the file holds ----

TEST_F(MixSaverTest, LosslessFilesHoldExactlyWhatThePlayerPlays) {
  show_arranged_song();
  const std::vector<float> played = render_song();
  ASSERT_EQ(played.size(), size_t(kSaveSongFrames) * 2);

  struct Case {
    sound::FileFormat format;
    const char* name;
  };
  for (const Case& c : {Case{sound::FileFormat::WavFloat, "float.wav"}, Case{sound::FileFormat::WavPcm16, "pcm16.wav"},
                        Case{sound::FileFormat::Flac, "mix.flac"}}) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(save_to(out_.path() / c.name, filter_of(c.format)));
    const auto file = decode(out_.path() / c.name);
    ASSERT_TRUE(file);
    EXPECT_EQ(file->info.channels, 2);
    EXPECT_EQ(file->info.samplerate, kRateHz);
    EXPECT_EQ(file->info.frames, kSaveSongFrames);
    if (c.format == sound::FileFormat::WavFloat) {
      EXPECT_EQ(file->info.format, SF_FORMAT_WAV | SF_FORMAT_FLOAT);
      EXPECT_TRUE(file->floats == played) << "the float WAV differs from the render";
    } else {
      EXPECT_EQ(file->info.format & SF_FORMAT_SUBMASK, SF_FORMAT_PCM_16);
      EXPECT_TRUE(file->shorts == as_pcm16(played)) << "the 16-bit samples differ from the render";
    }
  }
  EXPECT_TRUE(messages().empty());
}

TEST_F(MixSaverTest, LossyFilesDecodeToTheSongsLength) {
  show_arranged_song();
  struct Case {
    sound::FileFormat format;
    const char* name;
    int rate_hz;
    int64_t padding_frames;  // what the codec may add or drop at the ends
  };
  for (const Case& c : {Case{sound::FileFormat::OggVorbis, "mix.ogg", 44100, 0}, Case{sound::FileFormat::Opus, "mix.opus", 48000, 960},
                        Case{sound::FileFormat::Mp3, "mix.mp3", 44100, 2 * 1152}}) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(save_to(out_.path() / c.name, filter_of(c.format)));
    const auto file = decode(out_.path() / c.name);
    ASSERT_TRUE(file);
    EXPECT_EQ(file->info.channels, 2);
    EXPECT_EQ(file->info.samplerate, c.rate_hz);
    const int64_t expected = kSaveSongFrames * c.rate_hz / kRateHz;
    EXPECT_NEAR(double(file->info.frames), double(expected), double(c.padding_frames));
  }
  EXPECT_TRUE(messages().empty());
}

// ---- The dialog ----

TEST_F(MixSaverTest, TheDialogOffersTheSongTitleAndTheSixFileTypes) {
  show_arranged_song();
  save_dialogs_.answer.reset();  // the user cancels the dialog
  saver()->save();
  EXPECT_EQ(save_dialogs_.asked, 1);
  EXPECT_EQ(save_dialogs_.title, QStringLiteral("ミックスを保存"));
  EXPECT_EQ(QFileInfo(save_dialogs_.start_path).fileName(), title_ + QStringLiteral(".wav"));
  EXPECT_EQ(save_dialogs_.file_types,
            QStringList({"WAV (32-bit float) (*.wav)", "WAV (16-bit) (*.wav)", "FLAC (*.flac)", "Ogg Vorbis (*.ogg)",
                         "Opus (*.opus)", "MP3 (*.mp3)"}));
  EXPECT_FALSE(saver()->saving());
  EXPECT_TRUE(messages().empty());
}

// ---- Tempo, key and the A-B loop ----

TEST_F(MixSaverTest, TheDialogOffersAToBOnlyOnlyWhileALoopIsSetAndThenSavesOnlyAToB) {
  show_arranged_song();
  const std::vector<float> played = render_song();
  const fs::path path = out_.path() / "part.wav";

  // No loop: no such choice, and the whole song even if a dialog said yes.
  save_dialogs_.answer = Dialogs::SaveChoice{QString::fromStdString(path.string()), filter_of(sound::FileFormat::WavFloat), true};
  {
    QSignalSpy finished(saver(), &MixSaver::finished);
    saver()->save();
    ASSERT_TRUE(finished.wait(30000));
  }
  EXPECT_TRUE(save_dialogs_.option.isEmpty());
  ASSERT_EQ(decode(path)->info.frames, kSaveSongFrames);

  // A loop from 0.5 s to 2.25 s: offered with its times; the file is
  // exactly those frames of what the player plays.
  const int64_t a = kRateHz / 2, b = kRateHz * 9 / 4;
  ASSERT_TRUE(session_.mixer.set_loop(a, b));
  struct Case {
    bool checked;
    int64_t from, to;
  };
  for (const Case& c : {Case{true, a, b}, Case{false, 0, kSaveSongFrames}}) {
    SCOPED_TRACE(c.checked ? "checked" : "not checked");
    save_dialogs_.answer->option_checked = c.checked;
    QSignalSpy finished(saver(), &MixSaver::finished);
    saver()->save();
    ASSERT_TRUE(finished.wait(30000));
    EXPECT_EQ(save_dialogs_.option, QStringLiteral("A–B のみ保存 (0:00–0:02)"));
    const auto file = decode(path);
    ASSERT_TRUE(file);
    ASSERT_EQ(file->info.frames, c.to - c.from);
    EXPECT_TRUE(std::equal(file->floats.begin(), file->floats.end(), played.begin() + c.from * 2))
        << "not the player's frames from " << c.from;
  }
  EXPECT_TRUE(messages().empty());
}

TEST_F(MixSaverTest, CtrlSSavesAtTheTempoAndKeySetInTheWindow) {
  show_arranged_song();
  struct Case {
    int tempo_percent;
    int key_semitones;
    int64_t frames;
  };
  const Case cases[] = {
      {80, 0, kSaveSongFrames * 5 / 4},  // 1.25 times as long
      {100, 3, kSaveSongFrames},         // another key: the same length
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.tempo_percent);
    window_->tempo_box()->setValue(c.tempo_percent);
    window_->key_box()->setValue(c.key_semitones);
    ASSERT_EQ(session_.mixer.tempo_key(), (sound::TempoKey{c.tempo_percent, c.key_semitones}));
    const fs::path path = out_.path() / "tempo.wav";
    save_dialogs_.answer = Dialogs::SaveChoice{QString::fromStdString(path.string()), filter_of(sound::FileFormat::WavFloat)};
    QSignalSpy finished(saver(), &MixSaver::finished);
    // The last save's progress dialog may have taken the activation.
    QApplication::setActiveWindow(window_.get());
    ASSERT_TRUE(QTest::qWaitForWindowActive(window_.get()));
    QTest::keyClick(window_.get(), Qt::Key_S, Qt::ControlModifier);
    ASSERT_TRUE(saver()->saving() || !finished.isEmpty());
    ASSERT_TRUE(finished.wait(60000));
    ASSERT_TRUE(finished.front().at(0).toBool());
    const auto file = decode(path);
    ASSERT_TRUE(file);
    EXPECT_EQ(file->info.frames, c.frames);
    // Stretched, not silence: the mix's level carries through.
    double energy = 0;
    for (float v : file->floats) energy += double(v) * v;
    EXPECT_GT(energy / double(file->floats.size()), 1e-4);
  }
  EXPECT_TRUE(messages().empty());
}

TEST(SaveFileFor, TheExtensionTypedOrTheTypeChosenDecides) {
  const QString wav16 = QStringLiteral("WAV (16-bit) (*.wav)");
  const QString wav_float = QStringLiteral("WAV (32-bit float) (*.wav)");
  const QString flac = QStringLiteral("FLAC (*.flac)");
  const QString mp3 = QStringLiteral("MP3 (*.mp3)");
  struct Case {
    QString path;
    QString filter;
    QString saved_as;
    sound::FileFormat format;
  };
  const std::vector<Case> cases = {
      {"/m/a.wav", wav_float, "/m/a.wav", sound::FileFormat::WavFloat},
      {"/m/a.wav", wav16, "/m/a.wav", sound::FileFormat::WavPcm16},
      {"/m/a.WAV", wav16, "/m/a.WAV", sound::FileFormat::WavPcm16},
      {"/m/a.wav", flac, "/m/a.wav", sound::FileFormat::WavFloat},  // typed .wav over a FLAC choice
      {"/m/a.mp3", wav_float, "/m/a.mp3", sound::FileFormat::Mp3},
      {"/m/a.Opus", flac, "/m/a.Opus", sound::FileFormat::Opus},
      {"/m/a.ogg", flac, "/m/a.ogg", sound::FileFormat::OggVorbis},
      {"/m/a", flac, "/m/a.flac", sound::FileFormat::Flac},
      {"/m/a", wav16, "/m/a.wav", sound::FileFormat::WavPcm16},
      {"/m/Ver.2", mp3, "/m/Ver.2.mp3", sound::FileFormat::Mp3},  // a dot in a title is no extension
      {"/m/a", "no such filter", "/m/a.wav", sound::FileFormat::WavFloat},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE((c.path + " / " + c.filter).toStdString());
    const SaveFile target = save_file_for(c.path, c.filter);
    EXPECT_EQ(target.path, c.saved_as);
    EXPECT_EQ(target.format, c.format);
  }
}

// Qt's own save dialog, driven as a user does: the type chosen in its list
// puts its extension on a name typed bare and swaps a typed one.
TEST(SaveDialog, TheChosenTypeGivesTheNameItsExtension) {
  TempDir folder;
  struct Case {
    QString typed;
    QString type;
    QString returned;
  };
  const std::vector<Case> cases = {
      {"song", "FLAC (*.flac)", "song.flac"},
      {"song.wav", "MP3 (*.mp3)", "song.mp3"},
      {"song", "WAV (16-bit) (*.wav)", "song.wav"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE((c.typed + " / " + c.type).toStdString());
    QTimer answer;
    answer_file_dialog(answer, [&](QFileDialog* dialog) {
      auto* name = dialog->findChild<QLineEdit*>("fileNameEdit");
      auto* types = dialog->findChild<QComboBox*>("fileTypeCombo");
      if (!name || !types) return dialog->reject();
      name->setText(c.typed);
      const int index = types->findText(c.type);
      types->setCurrentIndex(index);
      emit types->activated(index);
      emit types->textActivated(c.type);
      QMetaObject::invokeMethod(dialog, "accept");
    });
    QStringList filters;
    for (const SaveFileType& type : save_file_types()) filters << type.filter;
    Dialogs real;
    const auto choice = real.choose_save_file(nullptr, QStringLiteral("ミックスを保存"),
                                              QString::fromStdString(folder.str()) + QStringLiteral("/start.wav"), filters,
                                              QString());
    ASSERT_TRUE(choice);
    EXPECT_EQ(QFileInfo(choice->path).fileName(), c.returned);
    EXPECT_EQ(QFileInfo(choice->path).absolutePath(), QString::fromStdString(folder.str()));
    EXPECT_EQ(choice->file_type, c.type);
  }
}

// The check box offered under the type list of Qt's own dialog, ticked as a
// user does; without a caption there is none.
TEST(SaveDialog, TheOptionIsACheckBoxUnderTheTypes) {
  TempDir folder;
  for (bool offered : {true, false}) {
    SCOPED_TRACE(offered ? "offered" : "not offered");
    bool found = false;
    QTimer answer;
    answer_file_dialog(answer, [&](QFileDialog* dialog) {
      if (auto* box = dialog->findChild<QCheckBox*>("SaveOption")) {
        found = true;
        EXPECT_FALSE(box->isChecked());
        EXPECT_EQ(box->text(), QStringLiteral("A–B のみ保存 (0:12–0:20)"));
        box->click();
      }
      dialog->findChild<QLineEdit*>("fileNameEdit")->setText(QStringLiteral("part"));
      QMetaObject::invokeMethod(dialog, "accept");
    });
    Dialogs real;
    const auto choice = real.choose_save_file(nullptr, QStringLiteral("ミックスを保存"),
                                              QString::fromStdString(folder.str()) + QStringLiteral("/start.wav"),
                                              {QStringLiteral("FLAC (*.flac)")},
                                              offered ? QStringLiteral("A–B のみ保存 (0:12–0:20)") : QString());
    ASSERT_TRUE(choice);
    EXPECT_EQ(found, offered);
    EXPECT_EQ(choice->option_checked, offered);
  }
}

// ---- Keys and menu ----

TEST_F(MixSaverTest, CtrlSAndTheLyricsBoxMenuOpenTheDialog) {
  show_arranged_song();
  QApplication::setActiveWindow(window_.get());
  ASSERT_TRUE(QTest::qWaitForWindowActive(window_.get()));
  QTest::keyClick(window_.get(), Qt::Key_S, Qt::ControlModifier);
  EXPECT_EQ(save_dialogs_.asked, 1);

  QAction* entry = menu_save_entry();
  ASSERT_NE(entry, nullptr);
  EXPECT_TRUE(entry->isEnabled());
  entry->trigger();
  EXPECT_EQ(save_dialogs_.asked, 2);

  QPlainTextEdit* text1 = window_->lyrics_box();
  EXPECT_TRUE(text1->toolTip().contains(QStringLiteral("Ctrl+S")));
  EXPECT_TRUE(text1->toolTip().contains(QStringLiteral("ミックスを保存...")));
}

TEST_F(MixSaverTest, NothingToSaveDoesNothing) {
  struct Case {
    const char* name;
    bool load;
    bool drop_track_11;
  };
  for (const Case& c : {Case{"no song loaded", false, false}, Case{"track 11 failed", true, true}}) {
    SCOPED_TRACE(c.name);
    window_.reset();
    save_dialogs_.asked = 0;
    write_tone_song();
    if (c.drop_track_11) fs::remove(data_.path() / (stem_ + "00011.wav"));
    show_window();
    if (c.load) choose(0);
    save_dialogs_.messages.clear();

    QApplication::setActiveWindow(window_.get());
    ASSERT_TRUE(QTest::qWaitForWindowActive(window_.get()));
    QTest::keyClick(window_.get(), Qt::Key_S, Qt::ControlModifier);
    saver()->save();
    EXPECT_EQ(save_dialogs_.asked, 0);
    EXPECT_FALSE(saver()->saving());
    EXPECT_TRUE(messages().empty());

    QAction* entry = menu_save_entry();
    ASSERT_NE(entry, nullptr);
    EXPECT_FALSE(entry->isEnabled());
  }
}

// ---- Failures ----

TEST_F(MixSaverTest, CancelRemovesThePartialFileAndKeepsTheOldOne) {
  show_arranged_song();
  const fs::path target = out_.path() / "mix.wav";
  { std::ofstream(target) << "the old mix"; }
  HeldSave held;
  saver()->set_job(held.job());
  save_dialogs_.answer = Dialogs::SaveChoice{QString::fromStdString(target.string()), save_file_types().front().filter};
  QSignalSpy finished(saver(), &MixSaver::finished);
  saver()->save();
  ASSERT_TRUE(QTest::qWaitFor([&] { return held.reached(); }, 10000));

  // Held past the delay: the progress dialog shows, and its Cancel stops the save.
  ASSERT_TRUE(QTest::qWaitFor([&] { return saver()->progress_dialog() != nullptr; }, 10000));
  QProgressDialog* progress = saver()->progress_dialog();
  EXPECT_TRUE(progress->isVisible());
  EXPECT_FALSE(progress->isModal());
  QPushButton* cancel = progress->findChild<QPushButton*>();
  ASSERT_NE(cancel, nullptr);
  cancel->click();
  ASSERT_TRUE(finished.wait(10000));
  EXPECT_FALSE(finished.front().at(0).toBool());

  EXPECT_EQ(read_all(target), "the old mix");
  EXPECT_EQ(files_in(out_.path()), std::vector<fs::path>{"mix.wav"});
  EXPECT_TRUE(messages().empty()) << "a cancel is no error";
  EXPECT_EQ(saver()->progress_dialog(), nullptr);
}

TEST_F(MixSaverTest, ClosingTheWindowWhileSavingLeavesNoPartialFile) {
  show_arranged_song();
  const fs::path target = out_.path() / "mix.wav";
  { std::ofstream(target) << "the old mix"; }
  HeldSave held;
  saver()->set_job(held.job());
  save_dialogs_.answer = Dialogs::SaveChoice{QString::fromStdString(target.string()), save_file_types().front().filter};
  saver()->save();
  ASSERT_TRUE(QTest::qWaitFor([&] { return held.reached(); }, 10000));

  window_->close();
  window_.reset();  // the program's end: the save is cancelled and waited for
  EXPECT_EQ(read_all(target), "the old mix");
  EXPECT_EQ(files_in(out_.path()), std::vector<fs::path>{"mix.wav"});
  EXPECT_TRUE(messages().empty());
}

// A small file system of its own, which a song's mix fills; needs root.
class SmallDisk {
 public:
  explicit SmallDisk(const fs::path& at) : at_(at) {
    fs::create_directories(at_);
    mounted_ = ::mount("tmpfs", at_.c_str(), "tmpfs", 0, "size=64k") == 0;
  }
  ~SmallDisk() {
    if (mounted_) ::umount(at_.c_str());
  }
  bool mounted() const { return mounted_; }

 private:
  fs::path at_;
  bool mounted_ = false;
};

TEST_F(MixSaverTest, AFullDiskNamesTheFileAndLeavesNoPartialFile) {
  show_arranged_song();
  struct Case {
    const char* name;
    bool tmpfs;
  };
  for (const Case& c : {Case{"/dev/full through a link", false}, Case{"a small tmpfs holding an old file", true}}) {
    SCOPED_TRACE(c.name);
    save_dialogs_.messages.clear();
    const fs::path folder = out_.path() / (c.tmpfs ? "small" : "full");
    std::optional<SmallDisk> disk;
    fs::path target;
    if (c.tmpfs) {
      disk.emplace(folder);
      if (!disk->mounted()) {
        std::cout << "[   NOTE   ] no tmpfs can be mounted here: " << c.name << " is not tried\n";
        continue;
      }
      target = folder / "mix.wav";
      std::ofstream(target) << "the old mix";
    } else {
      fs::create_directories(folder);
      target = folder / "mix.wav";
      fs::create_symlink("/dev/full", target);
    }
    EXPECT_FALSE(save_to(target));
    ASSERT_EQ(messages().size(), 1u);
    const QString text = messages().front();
    EXPECT_TRUE(text.contains(QString::fromStdString(target.string()))) << text.toStdString();
    // A reason follows the name.
    EXPECT_GT(text.size(), text.indexOf(QString::fromStdString(target.string())) + qsizetype(target.string().size()) + 4)
        << text.toStdString();
    EXPECT_EQ(files_in(folder), std::vector<fs::path>{"mix.wav"});
    if (c.tmpfs) {
      EXPECT_EQ(read_all(target), "the old mix");
    } else {
      EXPECT_TRUE(fs::is_symlink(target));
    }
  }
}

TEST_F(MixSaverTest, AnExistingFileIsReplacedWhole) {
  show_arranged_song();
  const std::vector<float> played = render_song();
  const fs::path target = out_.path() / "mix.wav";
  { std::ofstream(target) << std::string(1 << 20, 'x'); }  // longer than the new file: nothing of it may remain
  ASSERT_TRUE(save_to(target));
  const auto file = decode(target);
  ASSERT_TRUE(file);
  EXPECT_TRUE(file->floats == played);
  EXPECT_EQ(files_in(out_.path()), std::vector<fs::path>{"mix.wav"});
}

// ---- The window while saving ----

TEST_F(MixSaverTest, TheWindowPlaysOnWhileSavingAndItsChangesStayOutOfTheFile) {
  show_arranged_song();
  const std::vector<float> at_save = render_song();
  const fs::path target = out_.path() / "mix.wav";
  HeldSave held;
  saver()->set_job(held.job());
  save_dialogs_.answer = Dialogs::SaveChoice{QString::fromStdString(target.string()), save_file_types().front().filter};
  QSignalSpy finished(saver(), &MixSaver::finished);
  saver()->save();
  ASSERT_TRUE(QTest::qWaitFor([&] { return held.reached(); }, 10000));
  ASSERT_TRUE(saver()->saving());

  // Play: the window's own timer ticks while the save runs.
  window_->play_button()->click();
  QSignalSpy ticks(window_->position_timer(), &QTimer::timeout);
  EXPECT_TRUE(ticks.wait(5000));
  EXPECT_TRUE(saver()->saving());
  // Singers and positions change the sound, not the file.
  window_->track_box(3)->click();
  window_->track_box(0)->click();
  window_->stage_button(1, StagePosition::Left)->click();
  // A second save while one runs is not started.
  saver()->save();
  EXPECT_EQ(save_dialogs_.asked, 1);
  window_->stop_button()->click();

  held.release();
  ASSERT_TRUE(finished.wait(30000));
  EXPECT_TRUE(finished.front().at(0).toBool());
  const auto file = decode(target);
  ASSERT_TRUE(file);
  EXPECT_TRUE(file->floats == at_save);
  EXPECT_TRUE(messages().empty());
}

}  // namespace
}  // namespace lumetta::testing

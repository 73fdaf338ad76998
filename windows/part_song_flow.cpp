#include "windows/part_song_flow.h"

#include <QAction>
#include <QCheckBox>
#include <QPushButton>
#include <QLabel>
#include <QPointer>
#include <QSignalBlocker>
#include <QRadioButton>
#include <QWidget>
#include <algorithm>
#include <cmath>

#include "windows/accessibility.h"
#include "windows/part_import_dialog.h"
#include "windows/player_keys.h"
#include "windows/player_texts.h"
#include "windows/singer_row.h"
#include "windows/window_geometry.h"

namespace lumetta {
namespace {

// A row with no part: disabled, and read so rather than by a singer's name.
const QString kNoPartName = QStringLiteral("（なし）");
// %1 the trim in dB, with one decimal.
const QString kHeadroomText = QStringLiteral("ヘッドルーム %1 dB");
const QString kHeadroomToolTip =
    QStringLiteral("パートのピークの合計がフルスケールを超えないよう、曲全体をこれだけ下げて再生・保存します。");
const QString kNoHeadroomText = QStringLiteral("ヘッドルーム 0 dB");
const QString kHeadroomLine = QStringLiteral("パートの合計ピーク %1 dB: 曲全体を %2 dB 下げて再生・保存します。");
const QString kNotesHeading = QStringLiteral("注意:");
const QString kPartLine = QStringLiteral("%1: %2 (%3)");

// The free strip above the lyrics box, right of its caption: the room the
// part song's words take, clear of every control of the data folder's window.
const QRect kHeadroomTwips(6600, 120, 2040, 240);
const QRect kImportTwips(8700, 45, 1275, 300);
const QString kImportCaption = QStringLiteral("取り込み確認");
const QString kImportActionText = QStringLiteral("取り込みの確認...");
// %1 the key.
const QString kImportToolTip = QStringLiteral("パートの名前・役割・チャンネル・オフセット・レベルを確かめ、lumetta-song.json に保存 (%1)");
// A row's stage buttons (left, centre, right) as the manifest's places.
constexpr std::array<int, 3> kStagePlaceOf = {int(parts::StagePlace::Left), int(parts::StagePlace::Centre),
                                              int(parts::StagePlace::Right)};
const QString kNothingToCheck = QStringLiteral("確かめる曲が読み込まれていません。");

std::array<std::string, kTrackCount> track_files(const PartSongInfo& song, const PartTracks& tracks) {
  std::array<std::string, kTrackCount> files;
  for (TrackIndex t = 0; t < kTrackCount; ++t) {
    if (!tracks.tracks[size_t(t)]) continue;
    files[size_t(t)] = tracks.tracks[size_t(t)]->file_name;
    if (files[size_t(t)].empty()) files[size_t(t)] = song.title;
  }
  return files;
}

}  // namespace

std::vector<parts::PartSong> playable_part_songs(const std::string& folder, std::vector<Error>* refused) {
  if (folder.empty()) return {};
  auto scan = parts::scan_part_folder(folder);
  if (!scan) return {};
  if (refused) *refused = scan.value().refused_songs;
  std::vector<parts::PartSong> songs;
  for (parts::PartSong& song : scan.value().songs)
    if (!song.files.empty()) songs.push_back(std::move(song));
  return songs;
}

// One song's decode: its own cancel flag and thread, kept until the thread
// is joined (a cancelled decode stops at its next check).
struct PartSongFlow::Job {
  std::atomic<bool> cancel{false};
  std::atomic<bool> finished{false};
  std::thread thread;
};

struct PartSongFlow::Result {
  std::optional<PartTracks> tracks;
  PartSongInfo info;
  std::optional<Error> error;
  std::vector<Error> refused;
};

PartSongFlow::PartSongFlow(Session& session, const PlayerControls& controls, QWidget* window)
    : QObject(window), session_(session), controls_(controls), window_(window) {
  setObjectName(QStringLiteral("PartSongFlow"));
  headroom_label_ = new QLabel(window);
  headroom_label_->setObjectName(QStringLiteral("HeadroomLabel"));
  headroom_label_->setTextFormat(Qt::PlainText);
  headroom_label_->setGeometry(twips_to_pixels(kHeadroomTwips, window->logicalDpiX()));
  headroom_label_->setToolTip(kHeadroomToolTip);
  headroom_label_->setAccessibleDescription(kHeadroomToolTip);
  // Shown with the first part song loaded: until then there is nothing to say.
  headroom_label_->hide();
  // Until a song is loaded no row has a part: none reads a singer of the data set.
  if (session_.plays_parts())
    for (SingerRow* row : controls_.singer_rows) row->rename(kNoPartName);

  const qreal dpi = window->logicalDpiX();
  const QString tip = kImportToolTip.arg(key_names(KeyAction::CheckImport, texts::kKeyOr));
  import_button_ = new QPushButton(kImportCaption, window);
  import_button_->setObjectName(QStringLiteral("PartImportButton"));
  import_button_->setGeometry(twips_to_pixels(kImportTwips, dpi));
  import_button_->setToolTip(tip);
  import_button_->setAccessibleDescription(tip);
  import_button_->setEnabled(false);
  import_button_->setVisible(session_.plays_parts());
  connect(import_button_, &QPushButton::clicked, this, &PartSongFlow::open_import_dialog);
  import_action_ = new QAction(kImportActionText, this);
  import_action_->setObjectName(QStringLiteral("PartImportAction"));
  import_action_->setShortcut(key_sequence(KeyAction::CheckImport));
  import_action_->setShortcutContext(Qt::WindowShortcut);
  connect(import_action_, &QAction::triggered, this, &PartSongFlow::open_import_dialog);
  // Only a folder of parts has an import to check: a data folder's window stays as it was.
  if (session_.plays_parts()) offer_accessible_action(window, import_action_);
}

void PartSongFlow::open_import_dialog() {
  if (!session_.plays_parts()) return;
  if (!song_ || song_->parts.empty() || decoding_) return emit said(kNothingToCheck);
  // Where each voice stands now is what the manifest keeps: the voices took
  // the rows in their order (mixer/part_tracks.h).
  PartSongInfo shown = *song_;
  int row = 0;
  for (PartGuess& part : shown.parts) {
    if (part.role != parts::PartRole::Voice) continue;
    if (row >= kSingerCount) break;
    for (size_t i = 0; i < 3; ++i)
      if (controls_.stage_buttons[size_t(row)][i]->isChecked()) part.stage = parts::StagePlace(kStagePlaceOf[i]);
    ++row;
  }
  auto* dialog = new PartImportDialog(shown, [this](const QString& text) { emit said(text); }, window_);
  connect(dialog, &PartImportDialog::saved, this, &PartSongFlow::manifest_saved);
  // open(), not exec(): the window's own loop runs on.
  dialog->open();
}

PartSongFlow::~PartSongFlow() {
  for (const auto& job : jobs_) job->cancel.store(true);
  reap(/*wait=*/true);
}

void PartSongFlow::reap(bool wait) {
  std::erase_if(jobs_, [wait](const std::shared_ptr<Job>& job) {
    if (!wait && !job->finished.load()) return false;
    if (job->thread.joinable()) job->thread.join();
    return true;
  });
}

void PartSongFlow::cancel() {
  ++serial_;
  decoding_ = false;
  for (const auto& job : jobs_) job->cancel.store(true);
  reap(/*wait=*/false);
}

void PartSongFlow::start(SongIndex s, LoadHooks hooks) {
  cancel();
  import_button_->setEnabled(false);
  // The old song goes before the new one is decoded: never two in memory.
  session_.mixer.drop_song();
  song_.reset();
  hooks_ = std::move(hooks);
  if (s < 0 || s >= int(session_.part_songs.size())) return;
  decoding_ = true;
  const int serial = serial_;
  const int rate = session_.mixer.sample_rate_hz() > 0 ? session_.mixer.sample_rate_hz() : sound::DeviceOptions{}.mix_rate_hz;
  auto job = std::make_shared<Job>();
  jobs_.push_back(job);
  const QPointer<PartSongFlow> self(this);
  job->thread = std::thread([self, job = job.get(), serial, rate, song = session_.part_songs[size_t(s)]] {
    auto result = std::make_shared<Result>();
    result->info.folder = song.folder;
    result->info.title = song.title;
    [&] {
      auto plan = parts::plan_part_song(song, rate);
      if (!plan) return void(result->error = plan.error());
      result->info.manifest = plan.value().manifest;
      result->info.title = plan.value().title;
      result->refused = plan.value().refused;
      auto loaded = parts::load_part_song(plan.value(), {.output_rate_hz = rate, .threads = 0, .cancel = &job->cancel});
      if (!loaded) return void(result->error = loaded.error());
      for (const Error& refused : loaded.value().refused) result->refused.push_back(refused);
      for (const parts::LoadedPart& part : loaded.value().parts) {
        PartGuess guess;
        guess.name = part.name;
        guess.file_name = part.file_name;
        guess.role = part.role;
        guess.role_known = part.role_known;
        guess.predominant = part.predominant;
        guess.channel = part.channel;
        guess.stage = part.stage;
        guess.level_db = part.level_db;
        guess.offset_ms = part.offset_ms;
        guess.offset_from = part.offset_from;
        guess.offset_found = part.offset_from == parts::OffsetFrom::Found;
        guess.found_offset_ms = guess.offset_found ? part.offset_ms : 0.0;
        guess.channels = part.channels;
        result->info.parts.push_back(std::move(guess));
      }
      auto tracks = tracks_of(std::move(loaded).value());
      if (!tracks) return void(result->error = tracks.error());
      result->info.names = tracks.value().names;
      result->info.notes = tracks.value().notes;
      result->info.headroom_hundredths_db = headroom_hundredths_db(tracks.value().summed_peak);
      result->tracks = std::move(tracks).value();
    }();
    job->finished.store(true);
    if (job->cancel.load()) return;
    QMetaObject::invokeMethod(
        self.data(),
        [self, serial, result] {
          if (self) self->on_decoded(serial, result);
        },
        Qt::QueuedConnection);
  });
}

void PartSongFlow::on_decoded(int serial, std::shared_ptr<Result> result) {
  reap(/*wait=*/false);
  if (serial != serial_) return;  // a newer choice, or the window closing, dropped it
  decoding_ = false;
  LoadHooks hooks = std::move(hooks_);
  std::vector<TrackFailure> refused;
  for (const Error& error : result->refused) refused.push_back({-1, error.where, error.why});
  if (!result->tracks) {
    // Nothing to hand over: the load ends here, the song not playable.
    LoadReport report;
    report.failures = refused;
    const Error& error = *result->error;
    report.failures.push_back({-1, error.where.empty() ? result->info.title : error.where, error.why});
    song_ = std::move(result->info);
    // The text box keeps why, beside the message that names it.
    song_->notes.push_back(error.text());
    if (hooks.done) hooks.done(report);
    return;
  }
  song_ = std::move(result->info);
  name_rows();
  emit named();

  PreparedTracks prepared;
  prepared.tracks = result->tracks->tracks;
  prepared.files = track_files(*song_, *result->tracks);
  for (TrackIndex t = 0; t < kTrackCount; ++t) {
    // Levels above the recording are not the buffers' to give (part_tracks.h).
    const double level = std::clamp(result->tracks->level_db[size_t(t)], -100.0, 0.0);
    prepared.trim[size_t(t)] = int32_t(std::lround(level * 100.0)) + song_->headroom_hundredths_db;
  }
  // The stage the manifest gives each singer, as the rows show it.
  // Nobody placed them: the rows say nothing (the load pans each singer as its row shows).
  for (TrackIndex t = 0; t < kSingerCount; ++t) {
    if (song_->names[size_t(t)].empty()) continue;
    const QSignalBlocker quiet(controls_.singer_rows[size_t(t)]);
    controls_.stage_buttons[size_t(t)][size_t(result->tracks->stage[size_t(t)])]->setChecked(true);
  }
  result->tracks.reset();  // the mixer's buffers hold the sound from here on

  auto done = std::move(hooks.done);
  hooks.done = [this, done = std::move(done), refused](const LoadReport& mixer_report) {
    LoadReport report = mixer_report;
    report.failures.insert(report.failures.end(), refused.begin(), refused.end());
    // Without an accompaniment track 11 is the song's silent end: nothing to switch.
    for (TrackIndex t : {kAccompanimentLeft, kAccompanimentRight})
      controls_.track_boxes[size_t(t)]->setEnabled(song_ && !song_->names[size_t(t)].empty());
    if (done) done(report);
  };
  // The log names the parts, not the rows' old singers; a row without a part says nothing.
  auto before = std::move(hooks.before);
  hooks.before = [this, before = std::move(before)](TrackIndex t) {
    if (before && song_ && !song_->names[size_t(t)].empty()) before(t);
  };
  session_.mixer.start_load(std::move(prepared), std::move(hooks), [this](std::function<void()> task) {
    QMetaObject::invokeMethod(this, std::move(task), Qt::QueuedConnection);
  });
}

void PartSongFlow::name_rows() {
  for (TrackIndex t = 0; t < kSingerCount; ++t) {
    const std::string& name = song_->names[size_t(t)];
    const QString shown = name.empty() ? kNoPartName : QString::fromStdString(name);
    controls_.singer_rows[size_t(t)]->rename(shown);
    controls_.track_boxes[size_t(t)]->setToolTip(
        texts::kSingerToolTip.arg(shown, key_names(KeyAction::SwitchSinger, texts::kKeyOr, t)));
  }
  for (TrackIndex t : {kAccompanimentLeft, kAccompanimentRight}) {
    const std::string& name = song_->names[size_t(t)];
    controls_.track_boxes[size_t(t)]->setToolTip(QString::fromStdString(name));
    controls_.track_boxes[size_t(t)]->setAccessibleDescription(QString::fromStdString(name));
  }
  const int32_t trim = song_->headroom_hundredths_db;
  headroom_label_->setText(trim == 0 ? kNoHeadroomText : kHeadroomText.arg(trim / 100.0, 0, 'f', 1));
  headroom_label_->setAccessibleName(headroom_label_->text());
  headroom_label_->show();
  import_button_->setEnabled(true);
}

QString PartSongFlow::track_name(TrackIndex t) const {
  if (!song_ || t < 0 || t >= kTrackCount) return {};
  return QString::fromStdString(song_->names[size_t(t)]);
}

QString PartSongFlow::load_notes() const {
  if (!song_) return {};
  QString text;
  for (TrackIndex t = 0; t < kTrackCount; ++t) {
    if (song_->names[size_t(t)].empty()) continue;
    const QString row = t < kSingerCount ? QString::number(t + 1 == 10 ? 0 : t + 1)
                                         : (t == kAccompanimentLeft ? QStringLiteral("伴奏(左)") : QStringLiteral("伴奏(右)"));
    text += kPartLine.arg(row, QString::fromStdString(song_->names[size_t(t)]),
                          t < kSingerCount ? QStringLiteral("voice") : QStringLiteral("accompaniment")) +
            texts::kCrLf;
  }
  if (const int32_t trim = song_->headroom_hundredths_db; trim != 0)
    text += texts::kCrLf + kHeadroomLine.arg(-trim / 100.0, 0, 'f', 1).arg(trim / 100.0, 0, 'f', 1) + texts::kCrLf;
  std::vector<std::string> notes = song_->notes;
  // Song folders the scan left out are named with every song, so none goes unsaid.
  for (const Error& refused : session_.part_songs_refused) notes.push_back(refused.text());
  if (!notes.empty()) {
    text += texts::kCrLf + kNotesHeading + texts::kCrLf;
    for (const std::string& note : notes) text += QString::fromStdString(note) + texts::kCrLf;
  }
  return text;
}

}  // namespace lumetta

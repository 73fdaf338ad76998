#include "windows/practice_panel_hook.h"

#include <QAction>
#include <QElapsedTimer>
#include <QMetaObject>
#include <QPointer>
#include <QSettings>
#include <QTimer>
#include <QToolButton>
#include <QWidget>
#include <algorithm>
#include <cmath>

#include "practice/count_in.h"
#include "windows/accessibility.h"
#include "windows/line_worker.h"
#include "windows/player_keys.h"
#include "windows/practice_panel.h"
#include "windows/practice_store.h"
#include "windows/live_voice.h"   // voice
#include "windows/round_trip_keeper.h"  // voice
#include "windows/take_list.h"    // voice
#include "windows/voice_strip.h"  // voice

namespace lumetta {
namespace {

const QString kShownKey = QStringLiteral("practice/panel_shown");
const QString kToggleText = QStringLiteral("練習");
const QString kToggleName = QStringLiteral("練習パネル");
const QString kToggleTip = QStringLiteral("練習パネルを表示 / 隠す (%1)");
// The speed trainer's words: %1 the tempo now, %2 the target, %3 passes heard.
const QString kTrainerText = QStringLiteral("スピード練習: テンポ %1 % (目標 %2 %), %3 回");
const QString kTrainerNeedsLoopText = QStringLiteral("スピード練習には A-B ループが必要です");
const QString kTrainerStoppedText = QStringLiteral("スピード練習を終了しました");
const QString kPreRollText = QStringLiteral("プリロール %1 秒");
const QString kTappedText = QStringLiteral("タップしたテンポ: %1 BPM");
// The count-in's words: %1 the clicks, %2 the tempo.
const QString kCountInOnText = QStringLiteral("カウントイン オン: %1 拍, %2 BPM");
const QString kCountInOffText = QStringLiteral("カウントイン オフ");
const QString kCountInTempoText = QStringLiteral("カウントインのテンポ: %1 BPM");
// Taps further apart than a beat at 20 BPM start a new count; the last few
// taps are averaged, so one uneven tap moves the tempo by little.
constexpr qint64 kLongestBeatMs = 3000;
constexpr size_t kTapsAveraged = 8;
// A new marker's name, numbered; it can be renamed later.
const QString kMarkerName = QStringLiteral("マーカー %1");
// Likewise a named loop's and a setup's; then what is told of them.
const QString kLoopName = QStringLiteral("ループ %1");
const QString kSetupName = QStringLiteral("設定 %1");
const QString kLoopSavedText = QStringLiteral("ループを保存しました: %1");
const QString kLoopRecalledText = QStringLiteral("ループ: %1");
const QString kNoLoopToSaveText = QStringLiteral("保存する A-B ループがありません");
const QString kSetupSavedText = QStringLiteral("設定を保存しました: %1");
const QString kSetupRecalledText = QStringLiteral("設定: %1");
const QString kRemovedText = QStringLiteral("削除しました: %1");
// The playhead moves a pixel in a few tens of milliseconds at the closest
// zoom; a tick this often keeps it smooth and costs a few reads of the mixer.
constexpr int kFollowIntervalMs = 40;

}  // namespace

PracticePanelHook::PracticePanelHook(QWidget& window, Session& session, QRect toggle_px, WindowSide side)
    : QObject(&window), window_(window), session_(session), side_(std::move(side)), base_size_(window.size()) {
  panel_ = new PracticePanel(&window);
  panel_->setGeometry(0, base_size_.height(), base_size_.width(), panel_->height());
  panel_->hide();
  tap_clock_.start();
  worker_ = new LineWorker(this);
  voice_ = new VoiceStrip(*panel_);  // voice
  live_ = new LiveVoice(*panel_, *voice_);  // voice
  live_->set_tell([this](const QString& text) { tell(text); });  // voice
  // voice: where the song stands, for the trace as the microphone's batches come and at each tick.
  live_->set_song_clock([this] {
    const TrackMixer& mixer = session_.mixer;
    return LiveVoice::SongClock{mixer.position_frames(), mixer.sample_rate_hz(), mixer.tempo_key()};
  });
  // voice: the round trip that places the takes and the trace.
  RoundTripKeeper::Sides calibration_side;
  calibration_side.output_settings = [this] {
    const sound::SoundDevice* device = session_.mixer.device();
    return device ? device->output_settings() : sound::OutputSettings{};
  };
  calibration_side.song_playing = [this] { return song_playing(); };
  calibration_side.recording_take = [this] { return takes_ && takes_->recording(); };
  round_trips_ = new RoundTripKeeper(*panel_, *live_, std::move(calibration_side),
                                     [this](const QString& text) { tell(text); });
  takes_ = new TakeList(*panel_, *live_, session_.mixer, [this](const QString& text) { tell(text); });  // voice
  savers_.setMaxThreadCount(1);
  store_ = std::make_unique<PracticeStore>();

  toggle_button_ = new QToolButton(&window);
  toggle_button_->setObjectName(QStringLiteral("PracticePanelToggle"));
  toggle_button_->setText(kToggleText);
  toggle_button_->setAccessibleName(kToggleName);
  toggle_button_->setToolTip(kToggleTip.arg(key_names(KeyAction::TogglePracticePanel, {})));
  toggle_button_->setCheckable(true);
  toggle_button_->setGeometry(toggle_px);
  // In reading order: it stands right of the song list, above the seek bar.
  if (auto* song_list = window.findChild<QWidget*>(QStringLiteral("Combo1"))) {
    QWidget::setTabOrder(song_list, toggle_button_);
  }
  toggle_action_ = new QAction(kToggleName, &window);
  toggle_action_->setObjectName(QStringLiteral("TogglePracticePanel"));
  toggle_action_->setShortcut(key_sequence(KeyAction::TogglePracticePanel));
  toggle_action_->setShortcutContext(Qt::WindowShortcut);
  window.addAction(toggle_action_);
  connect(toggle_action_, &QAction::triggered, this, [this] { set_shown(!shown()); });
  connect(toggle_button_, &QToolButton::clicked, this, [this](bool checked) { set_shown(checked); });

  connect(panel_, &PracticePanel::seek_requested, this, [this](qint64 frame) { side_.seek(frame); });
  connect(panel_, &PracticePanel::loop_requested, this, [this](qint64 a, qint64 b) {
    const int64_t run_up = int64_t{pre_roll_seconds_} * session_.mixer.sample_rate_hz();
    const int64_t start = std::max<int64_t>(0, a - run_up);
    if (side_.loop(start, b)) {
      // Heard from the run-up at once: that is where the next pass starts
      // too; counted in first while playing, when asked for.
      if (count_in_on_ && song_playing()) {
        count_in_to(start);
      } else if (run_up > 0) {
        side_.seek(start);
      }
    }
  });
  connect(panel_, &PracticePanel::tempo_tapped, this, [this] { tap(tap_clock_.elapsed()); });
  connect(panel_, &PracticePanel::count_in_toggled, this, [this](bool on) { set_count_in(on); });
  connect(panel_, &PracticePanel::count_in_tempo_typed, this, [this](double bpm) { type_count_in_bpm(bpm); });
  connect(panel_, &PracticePanel::pre_roll_stepped, this, [this] {
    pre_roll_seconds_ = (pre_roll_seconds_ + 1) % (kLongestPreRollSeconds + 1);
    tell(kPreRollText.arg(pre_roll_seconds_));
  });
  connect(panel_, &PracticePanel::level_requested, this, [this](int singer, SingerLevel level) {
    session_.mixer.set_singer_level(singer, level);
    follow();
  });
  connect(panel_, &PracticePanel::focus_requested, this, [this](int singer) {
    session_.mixer.focus_singer(singer);
    follow();
  });
  connect(panel_, &PracticePanel::add_marker_requested, this, [this](qint64 frame) {
    const int rate = std::max(1, session_.mixer.sample_rate_hz());
    const qint64 ms = frame * 1000 / rate;
    Marker marker{kMarkerName.arg(practice_.markers.size() + 1), ms, {}};
    const auto later = std::find_if(practice_.markers.begin(), practice_.markers.end(),
                                    [ms](const Marker& m) { return m.ms > ms; });
    practice_.markers.insert(later, marker);
    keep();
  });
  connect(panel_, &PracticePanel::marker_renamed, this, [this](int index, const QString& name) {
    if (index < 0 || index >= practice_.markers.size()) return;
    practice_.markers[index].name = name;
    keep();
  });
  connect(panel_, &PracticePanel::remove_marker_requested, this, [this](int index) {
    if (index < 0 || index >= practice_.markers.size()) return;
    practice_.markers.removeAt(index);
    keep();
  });
  connect(panel_, &PracticePanel::save_loop_requested, this, [this] { save_loop(); });
  connect(panel_, &PracticePanel::save_setup_requested, this, [this] { save_setup(); });
  connect(panel_, &PracticePanel::loop_recalled, this, [this](int index) { recall_loop(index); });
  connect(panel_, &PracticePanel::setup_recalled, this, [this](int index) { recall_setup(index); });
  connect(panel_, &PracticePanel::loop_removed, this, [this](int index) {
    if (index < 0 || index >= practice_.loops.size()) return;
    tell(kRemovedText.arg(practice_.loops.takeAt(index).name));
    keep();
  });
  connect(panel_, &PracticePanel::setup_removed, this, [this](int index) {
    if (index < 0 || index >= practice_.setups.size()) return;
    tell(kRemovedText.arg(practice_.setups.takeAt(index).name));
    keep();
  });
  connect(panel_, &PracticePanel::loop_renamed, this, [this](int index, const QString& name) {
    if (index < 0 || index >= practice_.loops.size()) return;
    practice_.loops[index].name = name;
    keep();
  });
  connect(panel_, &PracticePanel::setup_renamed, this, [this](int index, const QString& name) {
    if (index < 0 || index >= practice_.setups.size()) return;
    practice_.setups[index].name = name;
    keep();
  });
  // Offered to assistive software too: neither has a button on screen.
  offer_accessible_action(&window, panel_->save_loop_action());
  offer_accessible_action(&window, panel_->save_setup_action());
  connect(panel_, &PracticePanel::speed_trainer_toggled, this, [this] { toggle_speed_trainer(); });
  connect(worker_, &LineWorker::lines_found, this,
          [this](int song, int singer, const std::vector<practice::SungLine>& lines) {
            if (song == song_serial_) panel_->set_lines(singer, lines);
          });
  connect(worker_, &LineWorker::outline_found, this, [this](int song, const QVector<float>& peaks) {
    if (song == song_serial_) panel_->set_outline(peaks);
  });

  follow_timer_ = new QTimer(this);
  follow_timer_->setInterval(kFollowIntervalMs);
  connect(follow_timer_, &QTimer::timeout, this, [this] { follow(); });
  set_shown(QSettings().value(kShownKey, false).toBool());
}

PracticePanelHook::~PracticePanelHook() {
  // A save under way finishes: what the user marked is never lost at close.
  savers_.waitForDone();
  takes_->end_take();  // voice: a take under way is kept
}

bool PracticePanelHook::shown() const { return !panel_->isHidden(); }

void PracticePanelHook::set_shown(bool shown) {
  // The window's own part keeps its size; the panel is added below it.
  window_.setFixedSize(base_size_.width(), base_size_.height() + (shown ? panel_->height() : 0));
  panel_->setGeometry(0, base_size_.height(), base_size_.width(), panel_->height());
  panel_->setVisible(shown);
  toggle_button_->setChecked(shown);
  QSettings().setValue(kShownKey, shown);
  if (shown) {
    follow();
    follow_timer_->start();
  } else {
    follow_timer_->stop();
  }
}

void PracticePanelHook::follow() {
  TrackMixer& mixer = session_.mixer;
  const sound::SoundBuffer* reference = mixer.is_loading() ? nullptr : mixer.buffer(kAccompanimentRight);
  const std::shared_ptr<const sound::SampleData> shown = song_data_.lock();
  const void* data = reference ? static_cast<const void*>(&reference->data()) : nullptr;
  if (data != shown.get()) {
    // A new song (or none): its lines are found afresh, its markers read.
    song_data_ = reference ? reference->shared_data() : nullptr;
    ++song_serial_;
    worker_->cancel();
    QStringList names;
    for (int t = 0; t < kSingerCount; ++t) names << side_.singer_name(t);
    panel_->set_song(data ? mixer.end_frames() : 0, mixer.sample_rate_hz(), names);
    if (data) {
      worker_->start(snapshot_of(mixer), song_serial_);
      song_index_ = side_.song_index();
      song_stem_ = song_index_ >= 0 ? QString::fromStdString(session_.song_stem(song_index_)) : QString();
      taps_ms_.clear();
      practice_ = SongPractice{};
      auto kept = store_->load(QString::fromStdString(session_.song_folder(song_index_)), song_stem_);
      store_usable_ = kept.ok();
      if (kept) {
        practice_ = kept.value().practice;
        if (!kept.value().notice.isEmpty()) tell(kept.value().notice);
      } else {
        tell(QString::fromStdString(kept.error().text()));
      }
      panel_->set_markers(practice_.markers);
      panel_->set_loops(practice_.loops);
      panel_->set_setups(practice_.setups);
      panel_->show_count_in(count_in_on_, count_in_bpm());
    }
    // voice: the song's track files, for the chosen singer's melody.
    // A part song's files are not on the song's timeline until loaded (an
    // offset, a side of a stereo file): no melody is read from them.
    std::function<QString(int)> singer_file;
    if (!session_.plays_parts())
      singer_file = [session = &session_, song = song_index_](int singer) {
        return song >= 0 ? QString::fromStdString(session->singer_file(song, singer)) : QString();
      };
    voice_->set_song(data ? song_serial_ : 0, mixer.sample_rate_hz(), std::move(singer_file));
    takes_->set_song(data ? song_stem_ : QString());  // voice
  }
  if (!data) return;
  voice_->follow();                                                  // voice
  live_->follow();                                                   // voice
  takes_->follow();                                                  // voice
  std::array<bool, kSingerCount> on{};
  for (int t = 0; t < kSingerCount; ++t) on[static_cast<size_t>(t)] = mixer.is_on(t);
  panel_->set_levels(mixer.singer_levels(), on);
  panel_->show_position(mixer.position_frames());
  follow_speed_trainer();
  const std::optional<LoopRange> loop = mixer.loop();
  panel_->show_loop(loop ? std::optional<int64_t>(loop->a_frame) : std::nullopt,
                    loop ? std::optional<int64_t>(loop->b_frame) : std::nullopt);
}

void PracticePanelHook::tap(qint64 at_ms) {
  if (!taps_ms_.empty() && at_ms - taps_ms_.back() > kLongestBeatMs) taps_ms_.clear();
  taps_ms_.push_back(at_ms);
  if (taps_ms_.size() > kTapsAveraged) taps_ms_.erase(taps_ms_.begin());
  if (taps_ms_.size() < 2) return;
  const double beat_ms = double(taps_ms_.back() - taps_ms_.front()) / double(taps_ms_.size() - 1);
  if (beat_ms <= 0) return;
  // Tapped along with what is heard: the song's own tempo is the heard one
  // undone by the tempo set.
  const double heard_share = session_.mixer.tempo_key().tempo_percent / 100.0;
  practice_.tapped_bpm = std::round(60000.0 / beat_ms / heard_share * 10.0) / 10.0;
  practice_.count_in_bpm.reset();
  panel_->show_count_in(count_in_on_, count_in_bpm());
  keep();
  tell(kTappedText.arg(*practice_.tapped_bpm, 0, 'f', 1));
}

double PracticePanelHook::count_in_bpm() const {
  const double bpm = practice_.count_in_bpm.value_or(practice_.tapped_bpm.value_or(kDefaultCountInBpm));
  // A tap may be faster than a count-in clicks.
  return std::clamp(bpm, practice::kSlowestCountInBpm, practice::kFastestCountInBpm);
}

void PracticePanelHook::set_count_in(bool on) {
  count_in_on_ = on;
  panel_->show_count_in(count_in_on_, count_in_bpm());
  tell(on ? kCountInOnText.arg(kCountInClicks).arg(count_in_bpm(), 0, 'f', 1) : kCountInOffText);
}

void PracticePanelHook::type_count_in_bpm(double bpm) {
  practice_.count_in_bpm =
      std::clamp(std::round(bpm * 10.0) / 10.0, practice::kSlowestCountInBpm, practice::kFastestCountInBpm);
  panel_->show_count_in(count_in_on_, count_in_bpm());
  keep();
  tell(kCountInTempoText.arg(count_in_bpm(), 0, 'f', 1));
}

bool PracticePanelHook::song_playing() const {
  const sound::SoundBuffer* reference = session_.mixer.buffer(kAccompanimentRight);
  return reference && reference->is_playing();
}

bool PracticePanelHook::play_with_count_in() {
  const std::optional<LoopRange> loop = session_.mixer.loop();
  if (!count_in_on_ || !loop) return false;
  return count_in_to(loop->a_frame);
}

bool PracticePanelHook::count_in_to(int64_t frame) {
  const practice::CountInPlan plan{kCountInClicks, count_in_bpm(), session_.mixer.sample_rate_hz()};
  if (clicks_.empty() || plan.bpm != clicks_bpm_ || plan.sample_rate_hz != clicks_rate_hz_) {
    auto rendered = practice::render_count_in(plan);
    if (!rendered) {
      tell(QString::fromStdString(rendered.error().text()));
      return false;
    }
    clicks_ = std::move(rendered.value());
    clicks_bpm_ = plan.bpm;
    clicks_rate_hz_ = plan.sample_rate_hz;
  }
  session_.mixer.play_after_count_in(frame, clicks_);
  return true;
}

void PracticePanelHook::toggle_speed_trainer() {
  if (trainer_) {
    trainer_.reset();
    tell(kTrainerStoppedText);
    return;
  }
  if (!session_.mixer.loop()) {
    tell(kTrainerNeedsLoopText);
    return;
  }
  trainer_.emplace(practice::SpeedTrainerPlan{});
  trainer_last_frame_ = session_.mixer.position_frames();
  side_.set_tempo(trainer_->tempo_percent());
  tell(kTrainerText.arg(trainer_->tempo_percent()).arg(trainer_->plan().target_percent).arg(0));
}

void PracticePanelHook::follow_speed_trainer() {
  if (!trainer_) return;
  const std::optional<LoopRange> loop = session_.mixer.loop();
  if (!loop) {
    // The loop was cleared: nothing left to train on.
    trainer_.reset();
    tell(kTrainerStoppedText);
    return;
  }
  const int64_t frame = session_.mixer.position_frames();
  // Back by more than half the loop between two ticks: it wrapped from B to A.
  if (frame + (loop->b_frame - loop->a_frame) / 2 < trainer_last_frame_) {
    const int before = trainer_->tempo_percent();
    const int tempo = trainer_->count_pass();
    if (tempo != before) side_.set_tempo(tempo);
    tell(kTrainerText.arg(tempo).arg(trainer_->plan().target_percent).arg(trainer_->passes()));
  }
  trainer_last_frame_ = frame;
}

void PracticePanelHook::save_loop() {
  const std::optional<LoopRange> loop = session_.mixer.loop();
  if (!loop) return tell(kNoLoopToSaveText);
  const int64_t rate = std::max(1, session_.mixer.sample_rate_hz());
  NamedLoop named{kLoopName.arg(practice_.loops.size() + 1), loop->a_frame * 1000 / rate,
                  loop->b_frame * 1000 / rate, {}};
  practice_.loops.push_back(named);
  keep();
  tell(kLoopSavedText.arg(named.name));
}

void PracticePanelHook::recall_loop(int index) {
  if (index < 0 || index >= practice_.loops.size()) return;
  const NamedLoop& named = practice_.loops[index];
  const int64_t rate = session_.mixer.sample_rate_hz();
  // Kept as it was set, run-up included: no pre-roll is added again.
  const int64_t a_frame = named.a_ms * rate / 1000;
  if (!side_.loop(a_frame, named.b_ms * rate / 1000)) return;
  if (!(count_in_on_ && song_playing() && count_in_to(a_frame))) side_.seek(a_frame);
  tell(kLoopRecalledText.arg(named.name));
}

void PracticePanelHook::save_setup() {
  if (!side_.current_setup) return;
  Setup setup = side_.current_setup();
  setup.name = kSetupName.arg(practice_.setups.size() + 1);
  const SingerLevels& levels = session_.mixer.singer_levels();
  for (int t = 0; t < kSingerCount && t < Setup::kSingers; ++t) {
    setup.level_db[size_t(t)] = levels[size_t(t)].db();  // off is one under the softest, as kept
  }
  practice_.setups.push_back(setup);
  keep();
  tell(kSetupSavedText.arg(setup.name));
}

void PracticePanelHook::recall_setup(int index) {
  if (index < 0 || index >= practice_.setups.size() || !side_.apply_setup) return;
  const Setup setup = practice_.setups[index];
  // Levels first: a singer switched on by the setup is heard at once at its level.
  for (int t = 0; t < kSingerCount && t < Setup::kSingers; ++t) {
    const int db = setup.level_db[size_t(t)];
    session_.mixer.set_singer_level(t, db <= Setup::kLevelOff ? SingerLevel::off() : SingerLevel::at_db(db));
  }
  side_.apply_setup(setup);
  follow();
  tell(kSetupRecalledText.arg(setup.name));
}

void PracticePanelHook::tell(const QString& text) {
  panel_->show_notice(text);
  if (side_.tell) side_.tell(text);
}

void PracticePanelHook::keep() {
  panel_->set_markers(practice_.markers);
  panel_->set_loops(practice_.loops);
  panel_->set_setups(practice_.setups);
  // A file that could be neither read nor set aside is never written over.
  if (!store_usable_ || song_stem_.isEmpty()) return;
  // Written on a thread of the pool: a slow disk or another window holding
  // the file's lock never stalls the window. Saves run one at a time, in order.
  const QPointer<PracticePanelHook> self(this);
  savers_.start([self, store = *store_, folder = QString::fromStdString(session_.song_folder(song_index_)),
                 stem = song_stem_, practice = practice_] {
    const ErrorOr<void> saved = store.save(folder, stem, practice);
    if (saved) return;
    const QString why = QString::fromStdString(saved.error().text());
    QMetaObject::invokeMethod(self.data(), [self, why] {
      if (self) self->tell(why);
    }, Qt::QueuedConnection);
  });
}

}  // namespace lumetta

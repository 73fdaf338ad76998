#include "windows/practice_panel_hook.h"

#include <QAction>
#include <QSettings>
#include <QTimer>
#include <QToolButton>
#include <QWidget>

#include "windows/line_worker.h"
#include "windows/practice_panel.h"
#include "windows/practice_store.h"

namespace lumetta {
namespace {

const QString kShownKey = QStringLiteral("practice/panel_shown");
const QString kToggleText = QStringLiteral("練習");
const QString kToggleName = QStringLiteral("練習パネル");
const QString kToggleTip = QStringLiteral("練習パネルを表示 / 隠す (F2)");
// The playhead moves a pixel in a few tens of milliseconds at the closest
// zoom; a tick this often keeps it smooth and costs a few reads of the mixer.
constexpr int kFollowIntervalMs = 40;

}  // namespace

PracticePanelHook::PracticePanelHook(QWidget& window, Session& session, QRect toggle_px, WindowSide side)
    : QObject(&window), window_(window), session_(session), side_(std::move(side)), base_size_(window.size()) {
  panel_ = new PracticePanel(&window);
  panel_->setGeometry(0, base_size_.height(), base_size_.width(), panel_->height());
  panel_->hide();
  worker_ = new LineWorker(this);
  store_ = std::make_unique<PracticeStore>();

  toggle_button_ = new QToolButton(&window);
  toggle_button_->setObjectName(QStringLiteral("PracticePanelToggle"));
  toggle_button_->setText(kToggleText);
  toggle_button_->setAccessibleName(kToggleName);
  toggle_button_->setToolTip(kToggleTip);
  toggle_button_->setCheckable(true);
  toggle_button_->setGeometry(toggle_px);
  // In reading order: it stands right of the song list, above the seek bar.
  if (auto* song_list = window.findChild<QWidget*>(QStringLiteral("Combo1"))) {
    QWidget::setTabOrder(song_list, toggle_button_);
  }
  toggle_action_ = new QAction(kToggleName, &window);
  toggle_action_->setObjectName(QStringLiteral("TogglePracticePanel"));
  toggle_action_->setShortcut(QKeySequence(Qt::Key_F2));
  toggle_action_->setShortcutContext(Qt::WindowShortcut);
  window.addAction(toggle_action_);
  connect(toggle_action_, &QAction::triggered, this, [this] { set_shown(!shown()); });
  connect(toggle_button_, &QToolButton::clicked, this, [this](bool checked) { set_shown(checked); });

  connect(panel_, &PracticePanel::seek_requested, this, [this](qint64 frame) { side_.seek(frame); });
  connect(panel_, &PracticePanel::loop_requested, this, [this](qint64 a, qint64 b) { side_.loop(a, b); });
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

PracticePanelHook::~PracticePanelHook() = default;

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
  const void* data = reference ? static_cast<const void*>(&reference->data()) : nullptr;
  if (data != song_data_) {
    // A new song (or none): its lines are found afresh, its markers read.
    song_data_ = data;
    ++song_serial_;
    worker_->cancel();
    QStringList names;
    for (int t = 0; t < kSingerCount; ++t) names << side_.singer_name(t);
    panel_->set_song(data ? mixer.end_frames() : 0, mixer.sample_rate_hz(), names);
    if (data) {
      worker_->start(snapshot_of(mixer), song_serial_);
      const QString stem = side_.song_stem();
      auto kept = store_->load(QString::fromStdString(session_.catalogue.data_path()), stem);
      if (kept) panel_->set_markers(kept.value().practice.markers);
    }
  }
  if (!data) return;
  std::array<bool, kSingerCount> on{};
  for (int t = 0; t < kSingerCount; ++t) on[static_cast<size_t>(t)] = mixer.is_on(t);
  panel_->set_levels(mixer.singer_levels(), on);
  panel_->show_position(mixer.position_frames());
  const std::optional<LoopRange> loop = mixer.loop();
  panel_->show_loop(loop ? std::optional<int64_t>(loop->a_frame) : std::nullopt,
                    loop ? std::optional<int64_t>(loop->b_frame) : std::nullopt);
}

}  // namespace lumetta

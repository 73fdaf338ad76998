/*
 * Draws a practice view of one song (a time ruler, a faint accompaniment outline, one lane of sung
 * lines per singer, the A-B loop, markers and the playhead) and repeats the same facts in list
 * widgets and keyed actions. The owning window pushes state in through the set_ and show_ methods.
 * The panel keeps copies, rebuilds the matching lists and repaints only the rectangles affected.
 * Clicks, drags, wheel turns, list activations and keys are answered by emitting request signals;
 * apart from the chosen singer, the zoom and a drag in progress, the panel changes none of that
 * state itself. All drawing and hit-testing go through one mapping between frames and x pixels,
 * set by view_from_..view_to_, which set_song resets to the whole song and zoom_by narrows.
 */
#include "windows/practice_panel.h"

#include <QAction>
#include <QCheckBox>
#include <QDoubleSpinBox>
#include <QLabel>
#include <QListWidget>
#include <QMouseEvent>
#include <QPainter>
#include <QPaintEvent>
#include <QWheelEvent>
#include <algorithm>
#include <cmath>

#include "mixer/song_time.h"
#include "practice/count_in.h"
#include "windows/player_keys.h"
#include "windows/time_text.h"

namespace lumetta {
namespace {

// Sizes in pixels: a lane holds one line of small text, the name column the
// longest given name with a level beside it.
constexpr int kMarginPx = 4;
// The names, their levels and the notice label all fit left of this x; the ruler, outline and
// lanes start at it.
constexpr int kNameColumnPx = 128;
constexpr int kRulerPx = 18;
constexpr int kOutlinePx = 20;
constexpr int kLanePx = 14;
constexpr int kListsPx = 72;
// The count-in's box and its tempo, stacked right of the named setups.
constexpr int kCountInPx = 116;
constexpr int kCountInRowPx = 24;
// A press that moves less than this is a click, not a drag.
constexpr int kDragThresholdPx = 4;
// Half the playhead strip drawn again as it moves (the line and its antialiasing).
constexpr int kPlayheadHalfPx = 2;
// Ruler marks stand at least this far apart.
constexpr int kLeastTickSpacingPx = 56;
// Candidate ruler intervals in seconds, smallest first; painting takes the first one whose marks
// land at least kLeastTickSpacingPx apart and falls back to the last.
constexpr std::array<int, 9> kTickSeconds = {1, 2, 5, 10, 15, 30, 60, 120, 300};
// Zoom stops at a second across the lanes: a line's ends are then a few pixels apart.
constexpr double kNarrowestViewSeconds = 1.0;
// One wheel notch away from the user multiplies the span shown by 0.8; a notch towards the user
// divides by it, so 10 s becomes 12.5 s.
constexpr double kWheelZoomIn = 0.8;
// "Previous line" from inside a line goes to the line before it once this far in.
constexpr double kRestartLineSeconds = 1.0;

// Accessible names and item formats for the lists; the %n places are filled in by the refresh_
// methods.
const QString kPanelName = QStringLiteral("練習パネル");
const QString kSingersListName = QStringLiteral("歌手のレーン");
const QString kLinesListName = QStringLiteral("%1 の行");
const QString kMarkersListName = QStringLiteral("マーカー");
// Filled with the singer's name, the level's own text and how many lines that singer has.
const QString kSingerItemText = QStringLiteral("%1  %2  %3 行");
// The line number counts from 1; the two times come from time_text.
const QString kLineItemText = QStringLiteral("%1 行目  %2 – %3");
const QString kMarkerItemText = QStringLiteral("%1  %2");
const QString kLoopsListName = QStringLiteral("名前付きループ");
const QString kSetupsListName = QStringLiteral("保存した設定");
const QString kLoopItemText = QStringLiteral("%1  %2 – %3");
// A setup as words: its name, who sings, the tempo and the key.
const QString kSetupItemText = QStringLiteral("%1  歌手 %2 人  テンポ %3 %  キー %4");
const QString kCountInText = QStringLiteral("カウントイン");
// The spin box's range comes from the count-in limits in practice/count_in.h.
const QString kCountInTempoName = QStringLiteral("カウントインのテンポ (100 % での BPM)");

}  // namespace

PracticePanel::PracticePanel(QWidget* parent) : QWidget(parent) {
  setObjectName(QStringLiteral("PracticePanel"));
  setAccessibleName(kPanelName);
  // Two rows of lists: the singers, lines and markers; the named loops and setups.
  setFixedHeight(kMarginPx * 5 + kRulerPx + kOutlinePx + kLanePx * kSingerCount + 2 * kListsPx);
  setMouseTracking(false);

  // Each list gets its accessible name as its tooltip too, so the name can be read by sighted
  // users as well as by screen readers.
  auto make_list = [this](const QString& object_name, const QString& accessible_name) {
    auto* list = new QListWidget(this);
    list->setObjectName(object_name);
    list->setAccessibleName(accessible_name);
    list->setToolTip(accessible_name);
    return list;
  };
  notice_ = new QLabel(this);
  notice_->setObjectName(QStringLiteral("PracticeNotice"));
  notice_->setTextFormat(Qt::PlainText);
  notice_->setWordWrap(true);
  // The notice fills the top-left corner over the name column, beside the ruler and the outline.
  notice_->setGeometry(kMarginPx, kMarginPx, kNameColumnPx - 2 * kMarginPx, kRulerPx + kOutlinePx);
  singers_list_ = make_list(QStringLiteral("PracticeSingers"), kSingersListName);
  lines_list_ = make_list(QStringLiteral("PracticeLines"), kLinesListName.arg(QString()));
  markers_list_ = make_list(QStringLiteral("PracticeMarkers"), kMarkersListName);
  loops_list_ = make_list(QStringLiteral("PracticeLoops"), kLoopsListName);
  setups_list_ = make_list(QStringLiteral("PracticeSetups"), kSetupsListName);
  // Enter or a double click on a kept loop sends its row; the window resolves the row against the
  // list it handed over in set_loops.
  connect(loops_list_, &QListWidget::itemActivated, this,
          [this](QListWidgetItem* item) { emit loop_recalled(loops_list_->row(item)); });
  connect(setups_list_, &QListWidget::itemActivated, this,
          [this](QListWidgetItem* item) { emit setup_recalled(setups_list_->row(item)); });
  // Loops and setups get Delete and Ctrl+R with the default texts; the empty suffix in EditTexts{}
  // leaves both actions without object names.
  make_editable(
      loops_list_,
      [this] {
        QStringList names;
        for (const NamedLoop& loop : loops_) names << loop.name;
        return names;
      },
      &PracticePanel::loop_removed, &PracticePanel::loop_renamed, [this] { refresh_kept_lists(); }, EditTexts{});
  make_editable(
      setups_list_,
      [this] {
        QStringList names;
        for (const Setup& setup : setups_) names << setup.name;
        return names;
      },
      &PracticePanel::setup_removed, &PracticePanel::setup_renamed, [this] { refresh_kept_lists(); }, EditTexts{});
  connect(singers_list_, &QListWidget::currentRowChanged, this, [this](int row) {
    // The row != chosen_ check stops a loop: choose_singer sets chosen_ before it moves the
    // current row, so the signal it causes does nothing here.
    if (row >= 0 && row != chosen_) choose_singer(row);
  });
  connect(lines_list_, &QListWidget::itemActivated, this, [this](QListWidgetItem* item) {
    // chosen_ only ever holds a valid singer, because choose_singer rejects anything else, so
    // indexing lines_ here needs no check.
    const auto& lines = lines_[static_cast<size_t>(chosen_)];
    const int row = lines_list_->row(item);
    if (row >= 0 && static_cast<size_t>(row) < lines.size()) {
      // The row is checked against the chosen singer's lines because the list might not yet match
      // them.
      emit loop_requested(lines[static_cast<size_t>(row)].start_frame, lines[static_cast<size_t>(row)].end_frame);
    }
  });
  connect(markers_list_, &QListWidget::itemActivated, this, [this](QListWidgetItem* item) {
    const int row = markers_list_->row(item);
    if (row >= 0 && row < markers_.size()) {
      // Milliseconds become frames in integer arithmetic: 2500 ms at 48000 Hz gives 2500 * 48000 /
      // 1000 = 120000.
      emit seek_requested(markers_[row].ms * sample_rate_hz_ / 1000);
    }
  });

  // Each key comes from the panel's section of the key table (player_keys.h),
  // which the docs' panel tables are made from.
  auto make_action = [this](const QString& name, const QString& text, KeyAction keys, auto slot) {
    auto* action = new QAction(text, this);
    action->setObjectName(name);
    // The shortcut and the tooltip's key names both come from the same KeyAction, so what is shown
    // always matches what works.
    action->setShortcut(key_sequence(keys));
    action->setToolTip(QStringLiteral("%1 (%2)").arg(text, key_names(keys, QStringLiteral(", "))));
    // The keys work anywhere in the window while the panel shows.
    action->setShortcutContext(Qt::WindowShortcut);
    connect(action, &QAction::triggered, this, slot);
    addAction(action);
    return action;
  };
  next_line_ = make_action(QStringLiteral("NextLine"), QStringLiteral("次の行"), KeyAction::NextLine,
                           [this] { go_to_next_line(); });
  previous_line_ = make_action(QStringLiteral("PreviousLine"), QStringLiteral("前の行"),
                               KeyAction::PreviousLine, [this] { go_to_previous_line(); });
  loop_line_ = make_action(QStringLiteral("LoopLineHere"), QStringLiteral("この行をループ"),
                           KeyAction::LoopLineHere, [this] { loop_line_here(); });
  // The panel sends the chosen singer's current level stepped by one; its own levels_ change only
  // when the window answers with set_levels.
  make_action(QStringLiteral("Louder"), QStringLiteral("この歌手を 1 dB 大きく"),
                       KeyAction::Louder,
                       [this] { emit level_requested(chosen_, levels_[static_cast<size_t>(chosen_)].louder()); });
  make_action(QStringLiteral("Softer"), QStringLiteral("この歌手を 1 dB 小さく"),
                        KeyAction::Softer,
                        [this] { emit level_requested(chosen_, levels_[static_cast<size_t>(chosen_)].softer()); });
  make_action(QStringLiteral("Focus"), QStringLiteral("この歌手を主に (ほかは -12 dB)"), KeyAction::Focus,
                       [this] { emit focus_requested(chosen_); });
  make_action(QStringLiteral("AddMarker"), QStringLiteral("ここにマーカー"), KeyAction::AddMarker,
                            [this] { emit add_marker_requested(position_); });
  make_action(QStringLiteral("SpeedTrainer"), QStringLiteral("スピード練習 (ループ)"),
                               KeyAction::SpeedTrainer, [this] { emit speed_trainer_toggled(); });
  make_action(QStringLiteral("PreRoll"), QStringLiteral("プリロール (0-5 秒)"), KeyAction::PreRoll,
                          [this] { emit pre_roll_stepped(); });
  make_action(QStringLiteral("TapTempo"), QStringLiteral("テンポをタップ"), KeyAction::TapTempo,
                           [this] { emit tempo_tapped(); });
  // The count-in box and its tempo box sit in the column to the right of the setups list (see
  // resizeEvent).
  count_in_box_ = new QCheckBox(kCountInText, this);
  count_in_box_->setObjectName(QStringLiteral("CountInBox"));
  count_in_box_->setAccessibleName(kCountInText);
  count_in_box_->setToolTip(QStringLiteral("%1 (%2)").arg(kCountInText, key_names(KeyAction::CountIn, QStringLiteral(", "))));
  // clicked comes only from the user or from click(), not from setChecked, so show_count_in does
  // not echo back as a request.
  connect(count_in_box_, &QCheckBox::clicked, this, [this](bool on) { emit count_in_toggled(on); });
  count_in_tempo_ = new QDoubleSpinBox(this);
  count_in_tempo_->setObjectName(QStringLiteral("CountInTempo"));
  count_in_tempo_->setAccessibleName(kCountInTempoName);
  count_in_tempo_->setToolTip(kCountInTempoName);
  count_in_tempo_->setRange(practice::kSlowestCountInBpm, practice::kFastestCountInBpm);
  count_in_tempo_->setDecimals(1);
  count_in_tempo_->setSuffix(QStringLiteral(" BPM"));
  // Taken when typed and confirmed (Enter, leaving the box, the arrows),
  // not at every digit on the way.
  count_in_tempo_->setKeyboardTracking(false);
  // With keyboard tracking off, this fires once per confirmed value; changes made by show_count_in
  // are blocked.
  connect(count_in_tempo_, &QDoubleSpinBox::valueChanged, this, [this](double bpm) { emit count_in_tempo_typed(bpm); });
  // The C key clicks the box, so a key press and a mouse click both toggle it and emit through the
  // same clicked connection.
  make_action(QStringLiteral("CountIn"), kCountInText, KeyAction::CountIn, [this] { count_in_box_->click(); });
  save_loop_ = make_action(QStringLiteral("SaveLoop"), QStringLiteral("このループを保存"),
                           KeyAction::SaveLoop, [this] { emit save_loop_requested(); });
  save_setup_ = make_action(QStringLiteral("SaveSetup"), QStringLiteral("今の設定を保存"),
                            KeyAction::SaveSetup, [this] { emit save_setup_requested(); });
  // Renamed in place; F2, the usual key for it, shows and hides the panel.
  make_editable(
      markers_list_,
      [this] {
        QStringList names;
        for (const Marker& marker : markers_) names << marker.name;
        return names;
      },
      &PracticePanel::remove_marker_requested, &PracticePanel::marker_renamed, [this] { refresh_markers_list(); },
      {QStringLiteral("マーカーを削除"), QStringLiteral("マーカーの名前を変更"), QStringLiteral("Marker")});
  // This starts the panel with no song: an empty view, placeholder singer names and lists that
  // match them.
  set_song(0, sample_rate_hz_, {});
}

void PracticePanel::set_song(int64_t end_frames, int sample_rate_hz, const QStringList& singer_names) {
  // A negative length is treated as no song.
  end_frames_ = std::max<int64_t>(0, end_frames);
  // A rate of 0 or below becomes 44100, so the frame and time arithmetic always has a positive
  // rate.
  sample_rate_hz_ = sample_rate_hz > 0 ? sample_rate_hz : 44100;
  names_ = singer_names;
  while (names_.size() < kSingerCount) names_ << QString::number(names_.size() + 1);
  for (auto& lines : lines_) lines.clear();
  outline_.clear();
  markers_.clear();
  position_ = 0;
  show_notice(QString());
  // Named loops and setups are kept; they are replaced only through set_loops and set_setups.
  loop_a_.reset();
  loop_b_.reset();
  view_from_ = 0;
  // The view starts as the whole song; with end_frames 0 it is empty, and x_of then puts
  // everything at the ruler's left edge.
  view_to_ = end_frames_;
  refresh_singers_list();
  refresh_lines_list();
  refresh_markers_list();
  update();
}

void PracticePanel::show_notice(const QString& text) {
  // The corner is small: the whole text is in the tooltip and read by a screen reader.
  notice_->setText(notice_->fontMetrics().elidedText(text, Qt::ElideRight, 2 * notice_->width()));
  notice_->setToolTip(text);
  notice_->setAccessibleName(text);
}

// The tooltip holds the full text, while the label may show it shortened.
QString PracticePanel::notice() const { return notice_->toolTip(); }

void PracticePanel::set_lines(TrackIndex singer, const std::vector<practice::SungLine>& lines) {
  // Out-of-range singers are ignored rather than indexing past lines_.
  if (singer < 0 || singer >= kSingerCount) return;
  lines_[static_cast<size_t>(singer)] = lines;
  refresh_singers_list();
  // The lines list shows only the chosen singer, so it is rebuilt only when that singer's lines
  // change; the singers list always is, for its line count.
  if (singer == chosen_) refresh_lines_list();
  // The lane starts right of the name column, so the repainted rectangle is extended left to x 0
  // to cover the name and level too.
  update(lane_rect(singer).united(QRect(0, lane_rect(singer).top(), kNameColumnPx, kLanePx)));
}

void PracticePanel::set_outline(const QVector<float>& peaks) {
  outline_ = peaks;
  update(outline_rect());
}

void PracticePanel::set_levels(const SingerLevels& levels, const std::array<bool, kSingerCount>& on) {
  // Nothing changes when the same levels arrive again, so the singers list is not rebuilt and the
  // lanes are not repainted on every update.
  if (levels == levels_ && on == on_) return;
  levels_ = levels;
  on_ = on;
  refresh_singers_list();
  // The whole width is repainted so the names and levels in the left column change along with the
  // lane bars.
  update(QRect(0, lanes_area().top(), width(), lanes_area().height()));
}

void PracticePanel::set_markers(const QList<Marker>& markers) {
  markers_ = markers;
  refresh_markers_list();
  update();
}

void PracticePanel::set_loops(const QList<NamedLoop>& loops) {
  loops_ = loops;
  refresh_kept_lists();
}

void PracticePanel::set_setups(const QList<Setup>& setups) {
  setups_ = setups;
  refresh_kept_lists();
}

void PracticePanel::make_editable(QListWidget* list, std::function<QStringList()> names,
                                  void (PracticePanel::*removed)(int),
                                  void (PracticePanel::*renamed)(int, const QString&), std::function<void()> refresh,
                                  const EditTexts& texts) {
  // The actions are owned by the list; WidgetShortcut makes Delete and Ctrl+R act only while that
  // list has focus, and the context menu shows both.
  auto* remove = new QAction(texts.remove, list);
  if (!texts.object_suffix.isEmpty()) remove->setObjectName(QStringLiteral("Remove") + texts.object_suffix);
  remove->setShortcut(QKeySequence::Delete);
  remove->setShortcutContext(Qt::WidgetShortcut);
  list->addAction(remove);
  list->setContextMenuPolicy(Qt::ActionsContextMenu);
  connect(remove, &QAction::triggered, this, [this, list, removed] {
    // currentRow is -1 when nothing is chosen, so no index is sent; otherwise the given signal is
    // emitted through the member pointer.
    if (list->currentRow() >= 0) emit(this->*removed)(list->currentRow());
  });
  // F2, the usual key for a rename, shows and hides the panel.
  auto* rename = new QAction(texts.rename, list);
  if (!texts.object_suffix.isEmpty()) rename->setObjectName(QStringLiteral("Rename") + texts.object_suffix);
  // Ctrl+R is used for the rename because F2 already shows and hides the panel.
  rename->setShortcut(QKeySequence(Qt::CTRL | Qt::Key_R));
  rename->setShortcutContext(Qt::WidgetShortcut);
  list->addAction(rename);
  // Only a double click starts the editor; typing in the list does not.
  list->setEditTriggers(QAbstractItemView::DoubleClicked);
  connect(rename, &QAction::triggered, this, [list, names] {
    if (QListWidgetItem* item = list->currentItem()) {
      // The item's display text (name plus times) is replaced with the bare name from names(), so
      // the editor starts from the name alone; value gives an empty string for an unknown row.
      item->setText(names().value(list->row(item)));  // edited as the bare name
      list->editItem(item);
    }
  });
  connect(list, &QListWidget::itemChanged, this, [this, list, names, renamed, refresh](QListWidgetItem* item) {
    // itemChanged fires for any change of the item's text, so the check below decides whether a
    // rename really happened.
    const int row = list->row(item);
    const QString name = item->text().trimmed();
    // The list is filled again after the rename, so not while its item is
    // still telling of the change: from the event loop.
    QMetaObject::invokeMethod(this, [this, row, name, names, renamed, refresh] {
      const QStringList now = names();
      // An unknown row, an empty name or an unchanged name makes no request; the list is rebuilt
      // instead, which restores the item's full text.
      if (row < 0 || row >= now.size() || name.isEmpty() || name == now[row]) return refresh();
      // Only here is a rename requested, with the row and the trimmed name.
      emit(this->*renamed)(row, name);
    }, Qt::QueuedConnection);
  });
}

void PracticePanel::show_count_in(bool on, double bpm) {
  // Both boxes stay silent while they are set, so showing the window's state does not come back as
  // count_in_toggled or count_in_tempo_typed.
  const QSignalBlocker box(count_in_box_), tempo(count_in_tempo_);
  count_in_box_->setChecked(on);
  // QDoubleSpinBox clamps the value to the count-in range set in the constructor.
  count_in_tempo_->setValue(bpm);
}

void PracticePanel::show_position(int64_t frame) {
  // The playhead is redrawn only when its pixel column changes: with 60 s over 882 px at 44100 Hz,
  // one pixel is 3000 frames, so most position updates draw nothing.
  if (frame == position_) return;
  const int old_x = x_of(position_);
  position_ = frame;
  if (x_of(frame) == old_x) return;
  // The new strip is drawn, then the old one (the same rectangle as playhead_strip at old_x), so
  // the line leaves no trail.
  update(playhead_strip(position_));
  update(QRect(old_x - kPlayheadHalfPx, ruler_rect().top(), 2 * kPlayheadHalfPx + 1,
               lanes_area().bottom() - ruler_rect().top() + 1));
}

void PracticePanel::show_loop(std::optional<int64_t> a_frame, std::optional<int64_t> b_frame) {
  // Repainting happens only when A or B changes; the whole panel is repainted because the shade
  // spans the ruler, the outline and the lanes.
  if (a_frame == loop_a_ && b_frame == loop_b_) return;
  loop_a_ = a_frame;
  loop_b_ = b_frame;
  update();
}

void PracticePanel::zoom_by(double factor, int64_t around_frame) {
  // With no song there is nothing to zoom into.
  if (end_frames_ <= 0) return;
  const double narrowest = kNarrowestViewSeconds * sample_rate_hz_;
  // The new span stays between one second (or the whole song, if shorter) and the whole song: a 10
  // s view at 44100 Hz times 0.8 gives 352800 frames.
  const double span = std::clamp(double(view_to_ - view_from_) * factor, std::min(narrowest, double(end_frames_)),
                                 double(end_frames_));
  // share keeps around_frame at the same fraction of the width: a view of 0..441000 around 220500
  // gives share 0.5.
  const double share = view_to_ > view_from_ ? double(around_frame - view_from_) / double(view_to_ - view_from_) : 0.5;
  // Continuing that example, from = 220500 - 0.5 * 352800 = 44100, so the view becomes
  // 44100..396900; the clamp keeps the view inside the song.
  const double from = std::clamp(double(around_frame) - share * span, 0.0, double(end_frames_) - span);
  view_from_ = std::llround(from);
  view_to_ = std::llround(from + span);
  update();
}

void PracticePanel::choose_singer(TrackIndex singer) {
  // Out-of-range singers are ignored, which keeps chosen_ valid for every lines_ and levels_ index
  // that uses it.
  if (singer < 0 || singer >= kSingerCount) return;
  chosen_ = singer;
  // Moving the current row triggers currentRowChanged; since chosen_ is already updated, the
  // handler in the constructor does nothing.
  singers_list_->setCurrentRow(singer);
  refresh_lines_list();
  update(QRect(0, lanes_area().top(), width(), lanes_area().height()));
}

const std::vector<practice::SungLine>& PracticePanel::lines(TrackIndex singer) const {
  static const std::vector<practice::SungLine> none;
  // An unknown singer gets a shared empty vector, so callers can loop over the result without
  // checking first.
  return singer >= 0 && singer < kSingerCount ? lines_[static_cast<size_t>(singer)] : none;
}

void PracticePanel::go_to_next_line() {
  // This takes the first line in list order that starts after the position, so lines are expected
  // in start order; after the last line nothing is sent.
  for (const practice::SungLine& line : lines(chosen_)) {
    if (line.start_frame > position_) {
      emit seek_requested(line.start_frame);
      return;
    }
  }
}

void PracticePanel::go_to_previous_line() {
  const auto& all = lines(chosen_);
  const int64_t restart_frames = std::llround(kRestartLineSeconds * sample_rate_hz_);
  for (auto it = all.rbegin(); it != all.rend(); ++it) {
    // Searching backwards, the first line that started more than one second before the position
    // wins. With lines at 10 s and 20 s, from 20.5 s this goes to 10 s; from 21.5 s it restarts
    // the 20 s line.
    if (it->start_frame + restart_frames < position_) {
      emit seek_requested(it->start_frame);
      return;
    }
  }
}

void PracticePanel::loop_line_here() {
  // line_at also returns the next line when the position is between lines, so this loops the line
  // ahead; after the last line nothing happens.
  if (const auto index = line_at(chosen_, position_)) {
    const practice::SungLine& line = lines(chosen_)[*index];
    emit loop_requested(line.start_frame, line.end_frame);
  }
}

std::optional<size_t> PracticePanel::line_at(TrackIndex singer, int64_t frame) const {
  const auto& all = lines(singer);
  for (size_t i = 0; i < all.size(); ++i) {
    // This is the first line not yet ended at frame: the line under it, or, in a gap, the next
    // one; with lines in order, it is the earliest such line.
    if (frame < all[i].end_frame) return i;  // under the frame, or the next one after it
  }
  return std::nullopt;
}

// ---- Geometry ----

QRect PracticePanel::ruler_rect() const {
  // The width is at least 1, so the frame mapping never divides by zero in a very narrow panel.
  return QRect(kNameColumnPx, kMarginPx, std::max(1, width() - kNameColumnPx - kMarginPx), kRulerPx);
}
QRect PracticePanel::outline_rect() const {
  // The outline, lanes and lanes rows stack directly under the ruler and share its left edge and
  // width, so one x mapping serves all of them.
  return QRect(kNameColumnPx, ruler_rect().bottom() + 1, ruler_rect().width(), kOutlinePx);
}
QRect PracticePanel::lanes_area() const {
  return QRect(kNameColumnPx, outline_rect().bottom() + 1, ruler_rect().width(), kLanePx * kSingerCount);
}
QRect PracticePanel::lane_rect(TrackIndex singer) const {
  return QRect(kNameColumnPx, lanes_area().top() + kLanePx * singer, ruler_rect().width(), kLanePx);
}

int PracticePanel::x_of(int64_t frame) const {
  const QRect r = ruler_rect();
  // An empty view (no song) puts every frame at the ruler's left edge.
  if (view_to_ <= view_from_) return r.left();
  // This is a linear map from frames to pixels: for a view of 0..441000 over 882 px, frame 220500
  // lands at left + 441. Frames outside the view fall outside the ruler, and callers clip them.
  return r.left() + int(std::llround(double(frame - view_from_) * r.width() / double(view_to_ - view_from_)));
}

int64_t PracticePanel::frame_at(int x) const {
  const QRect r = ruler_rect();
  // Pixels left or right of the ruler are clamped to the view's ends, so frame_at always returns a
  // frame inside the view.
  const double share = std::clamp(double(x - r.left()) / std::max(1, r.width()), 0.0, 1.0);
  return view_from_ + std::llround(share * double(view_to_ - view_from_));
}

QRect PracticePanel::playhead_strip(int64_t frame) const {
  // The strip is the playhead line with kPlayheadHalfPx on either side, from the ruler's top to
  // the lanes' bottom.
  return QRect(x_of(frame) - kPlayheadHalfPx, ruler_rect().top(), 2 * kPlayheadHalfPx + 1,
               lanes_area().bottom() - ruler_rect().top() + 1);
}

QString PracticePanel::time_text(int64_t frame) const {
  return QString::fromStdString(minutes_seconds_tenths(frame, sample_rate_hz_));
}

void PracticePanel::resizeEvent(QResizeEvent* event) {
  QWidget::resizeEvent(event);
  // The lists start one margin below the lanes, in two rows of kListsPx.
  const int top = lanes_area().bottom() + 1 + kMarginPx;
  // At 800 px wide each of the first row's three lists gets (800 - 16) / 3 = 261 px.
  const int third = (width() - 4 * kMarginPx) / 3;
  singers_list_->setGeometry(kMarginPx, top, third, kListsPx);
  lines_list_->setGeometry(2 * kMarginPx + third, top, third, kListsPx);
  markers_list_->setGeometry(3 * kMarginPx + 2 * third, top, third, kListsPx);
  const int second_row = top + kListsPx + kMarginPx;
  // The second row first sets aside the count-in column, then halves what remains between loops
  // and setups.
  const int half = (width() - 4 * kMarginPx - kCountInPx) / 2;
  loops_list_->setGeometry(kMarginPx, second_row, half, kListsPx);
  setups_list_->setGeometry(2 * kMarginPx + half, second_row, half, kListsPx);
  const int count_in_x = 3 * kMarginPx + 2 * half;
  count_in_box_->setGeometry(count_in_x, second_row, kCountInPx, kCountInRowPx);
  count_in_tempo_->setGeometry(count_in_x, second_row + kCountInRowPx + kMarginPx, kCountInPx, kCountInRowPx);
}

// ---- The lists, for the keyboard and screen readers ----

void PracticePanel::refresh_singers_list() {
  // With signals blocked, clearing and refilling do not emit currentRowChanged, which would call
  // choose_singer.
  const QSignalBlocker block(singers_list_);
  singers_list_->clear();
  for (TrackIndex t = 0; t < kSingerCount; ++t) {
    const auto i = static_cast<size_t>(t);
    // The level's text and the line count let a screen reader tell the same things the lane shows.
    singers_list_->addItem(kSingerItemText.arg(names_.value(t), QString::fromStdString(levels_[i].text()))
                               .arg(lines_[i].size()));
  }
  singers_list_->setCurrentRow(chosen_);
}

void PracticePanel::refresh_lines_list() {
  const QSignalBlocker block(lines_list_);
  lines_list_->clear();
  // The list's accessible name carries the chosen singer's name, so a screen reader says whose
  // lines these are.
  lines_list_->setAccessibleName(kLinesListName.arg(names_.value(chosen_)));
  const auto& all = lines(chosen_);
  for (size_t i = 0; i < all.size(); ++i) {
    lines_list_->addItem(kLineItemText.arg(i + 1).arg(time_text(all[i].start_frame), time_text(all[i].end_frame)));
  }
}

void PracticePanel::refresh_markers_list() {
  const QSignalBlocker block(markers_list_);
  markers_list_->clear();
  // Each marker shows its name and its time, converted from milliseconds to frames for time_text.
  for (const Marker& m : markers_) markers_list_->addItem(kMarkerItemText.arg(m.name, time_text(m.ms * sample_rate_hz_ / 1000)));
}

void PracticePanel::refresh_kept_lists() {
  {
    const QSignalBlocker block(loops_list_);
    // The chosen row is remembered so that a rebuild (after a rename or a new list) keeps the
    // user's place.
    const int row = loops_list_->currentRow();
    loops_list_->clear();
    for (const NamedLoop& loop : loops_) {
      loops_list_->addItem(kLoopItemText.arg(loop.name, time_text(loop.a_ms * sample_rate_hz_ / 1000),
                                             time_text(loop.b_ms * sample_rate_hz_ / 1000)));
    }
    // The old row is clamped to the new count: after the last loop is removed it moves up one, and
    // an empty list gets -1, so no row is current.
    loops_list_->setCurrentRow(std::min(row, int(loops_list_->count()) - 1));
  }
  const QSignalBlocker block(setups_list_);
  const int row = setups_list_->currentRow();
  setups_list_->clear();
  for (const Setup& setup : setups_) {
    // This counts how many singers the setup has switched on.
    const auto singing = std::count(setup.on.begin(), setup.on.end(), true);
    setups_list_->addItem(kSetupItemText.arg(setup.name)
                              .arg(singing)
                              .arg(setup.tempo_percent)
                              .arg(setup.key_semitones > 0 ? QStringLiteral("+%1").arg(setup.key_semitones)
                                                            : QString::number(setup.key_semitones)));
  }
  setups_list_->setCurrentRow(std::min(row, int(setups_list_->count()) - 1));
}

// ---- Drawing ----

void PracticePanel::paintEvent(QPaintEvent* event) {
  QPainter p(this);
  // Painting is clipped to the exposed rectangle, so the partial updates for the playhead and the
  // lanes cost little.
  p.setClipRect(event->rect());
  const QPalette& pal = palette();
  p.fillRect(event->rect(), pal.window());
  const QRect ruler = ruler_rect(), outline = outline_rect(), lanes = lanes_area();
  const QColor text = pal.color(QPalette::WindowText);
  QColor faint = text;
  faint.setAlpha(60);
  const QColor highlight = pal.color(QPalette::Highlight);

  // The ruler: a mark every few seconds, minutes and seconds beside each.
  p.fillRect(ruler, pal.base());
  if (view_to_ > view_from_) {
    // Pixels per second for the current zoom: 882 px over 60 s gives 14.7, so 1 s and 2 s marks
    // are too close and 5 s (73.5 px) is chosen.
    const double px_per_second = ruler.width() * double(sample_rate_hz_) / double(view_to_ - view_from_);
    int step = kTickSeconds.back();
    for (int s : kTickSeconds) {
      if (s * px_per_second >= kLeastTickSpacingPx) {
        step = s;
        break;
      }
    }
    const int64_t step_frames = int64_t(step) * sample_rate_hz_;
    QFont small = font();
    small.setPointSizeF(std::max(6.0, small.pointSizeF() * 0.85));
    p.setFont(small);
    // Marks start at the multiple of the step on or before view_from_; any that falls left of the
    // ruler is skipped.
    for (int64_t f = (view_from_ / step_frames) * step_frames; f <= view_to_; f += step_frames) {
      const int x = x_of(f);
      if (x < ruler.left()) continue;
      p.setPen(text);
      p.drawLine(x, ruler.bottom() - 4, x, ruler.bottom());
      // Each label gets 60 px right of its mark; kLeastTickSpacingPx keeps neighbouring labels
      // from overlapping.
      p.drawText(QRect(x + 2, ruler.top(), 60, ruler.height()), Qt::AlignLeft | Qt::AlignVCenter,
                 minutes_and_seconds(f, sample_rate_hz_));
    }
  }

  // The accompaniment: faint, so the lanes stay what the eye reads.
  if (!outline_.isEmpty() && end_frames_ > 0) {
    p.setPen(Qt::NoPen);
    p.setBrush(faint);
    const int mid = outline.center().y();
    // Only the exposed columns are visited, one vertical bar per pixel.
    for (int x = std::max(outline.left(), event->rect().left()); x <= std::min(outline.right(), event->rect().right());
         ++x) {
      const int64_t f = frame_at(x);
      // Peaks cover the whole song, not the view: with 1000 peaks over 441000 frames, frame 220500
      // reads peak 500; the clamp keeps the last frame in range.
      const int index = int(std::clamp<int64_t>(f * outline_.size() / end_frames_, 0, outline_.size() - 1));
      // A peak from 0 to 1 becomes a bar of up to the outline's full height, centred on its
      // middle, at least 1 px tall.
      const int h = int(outline_[index] * outline.height() / 2);
      p.drawRect(x, mid - h, 1, std::max(1, 2 * h));
    }
  }

  // The lanes: names and levels on the left, lines as bars.
  for (TrackIndex t = 0; t < kSingerCount; ++t) {
    const auto i = static_cast<size_t>(t);
    const QRect lane = lane_rect(t);
    const QRect name(kMarginPx, lane.top(), kNameColumnPx - 2 * kMarginPx, kLanePx);
    // The chosen singer's row is shaded across the whole width, names included.
    if (t == chosen_) p.fillRect(QRect(0, lane.top(), width(), kLanePx), pal.alternateBase());
    // A singer switched off, or at a level that is off, is drawn faint, both its name and its
    // bars.
    const bool heard = on_[i] && !levels_[i].is_off();
    p.setPen(heard ? text : faint);
    p.drawText(name, Qt::AlignLeft | Qt::AlignVCenter, names_.value(t));
    p.drawText(name, Qt::AlignRight | Qt::AlignVCenter, QString::fromStdString(levels_[i].text()));
    QColor bar = heard ? highlight : faint;
    p.setPen(Qt::NoPen);
    p.setBrush(bar);
    for (const practice::SungLine& line : lines_[i]) {
      const int x0 = std::max(lane.left(), x_of(line.start_frame));
      const int x1 = std::min(lane.right(), x_of(line.end_frame));
      // Bars are clipped to the lane; lines wholly outside the view are skipped, and very short
      // ones still get 1 px.
      if (x1 < lane.left() || x0 > lane.right()) continue;
      p.drawRect(x0, lane.top() + 3, std::max(1, x1 - x0), kLanePx - 6);
    }
  }

  // The loop (or its A alone), over everything it spans.
  if (loop_a_) {
    const int xa = x_of(*loop_a_);
    QColor shade = highlight;
    shade.setAlpha(50);
    // With only A set, just its line is drawn; with B too, the span between them is shaded first.
    if (loop_b_) p.fillRect(QRect(QPoint(xa, ruler.top()), QPoint(x_of(*loop_b_), lanes.bottom())), shade);
    p.setPen(highlight);
    p.drawLine(xa, ruler.top(), xa, lanes.bottom());
    if (loop_b_) p.drawLine(x_of(*loop_b_), ruler.top(), x_of(*loop_b_), lanes.bottom());
  }
  // A ruler press is shaded only once it has moved past the drag threshold, matching what the
  // release will do.
  if (press_x_ && std::abs(drag_x_ - *press_x_) > kDragThresholdPx) {
    QColor shade = highlight;
    shade.setAlpha(80);
    p.fillRect(QRect(QPoint(std::min(*press_x_, drag_x_), ruler.top()), QPoint(std::max(*press_x_, drag_x_), lanes.bottom())),
               shade);
  }
  // Markers: a notch on the ruler and a faint line down the lanes.
  for (const Marker& m : markers_) {
    // The same millisecond-to-frame conversion as the markers list.
    const int x = x_of(m.ms * sample_rate_hz_ / 1000);
    p.setPen(QPen(text, 1, Qt::DotLine));
    p.drawLine(x, ruler.top(), x, lanes.bottom());
    p.setPen(Qt::NoPen);
    p.setBrush(text);
    p.drawPolygon(QPolygon({QPoint(x - 4, ruler.top()), QPoint(x + 4, ruler.top()), QPoint(x, ruler.top() + 6)}));
  }
  // The playhead last, over everything.
  if (end_frames_ > 0) {
    // With no song there is no playhead; otherwise it is drawn last so loops, markers and bars
    // never hide it.
    p.setPen(QPen(QColor(200, 30, 30), 1));
    const int x = x_of(position_);
    p.drawLine(x, ruler.top(), x, lanes.bottom());
  }
}

// ---- Mouse ----

void PracticePanel::mousePressEvent(QMouseEvent* event) {
  // Other buttons, and any press without a song, go to QWidget's handler.
  if (event->button() != Qt::LeftButton || end_frames_ <= 0) return QWidget::mousePressEvent(event);
  const QPoint at = event->position().toPoint();
  // A press on the ruler or the outline starts a possible drag; the release decides between seek
  // and loop.
  if (ruler_rect().contains(at) || outline_rect().contains(at)) {
    press_x_ = at.x();
    drag_x_ = at.x();
    return;
  }
  for (TrackIndex t = 0; t < kSingerCount; ++t) {
    const QRect lane = lane_rect(t);
    // The press is matched to a lane by y only; x only separates the name column from the lane
    // itself.
    if (at.y() < lane.top() || at.y() > lane.bottom() || at.x() < 0) continue;
    choose_singer(t);
    // A click on a name chooses that singer and asks for nothing else.
    if (at.x() < lane.left()) return;
    const int64_t frame = frame_at(at.x());
    for (const practice::SungLine& line : lines_[static_cast<size_t>(t)]) {
      // A click inside a line asks for a loop over that line; a click elsewhere in the lane seeks
      // to the frame under it.
      if (frame >= line.start_frame && frame < line.end_frame) {
        emit loop_requested(line.start_frame, line.end_frame);
        return;
      }
    }
    emit seek_requested(frame);
    return;
  }
}

void PracticePanel::mouseMoveEvent(QMouseEvent* event) {
  // Mouse tracking is off, so moves arrive only while a button is held; only a ruler press
  // (press_x_ set) is tracked.
  if (!press_x_) return;
  drag_x_ = event->position().toPoint().x();
  // The drag shade can span the whole view, so the whole area from the ruler to the lanes is
  // repainted.
  update(QRect(ruler_rect().left(), ruler_rect().top(), ruler_rect().width(), lanes_area().bottom() - ruler_rect().top() + 1));
}

void PracticePanel::mouseReleaseEvent(QMouseEvent* event) {
  if (!press_x_) return;
  const int from = *press_x_, to = event->position().toPoint().x();
  // press_x_ is cleared before the repaint so the drag shade disappears.
  press_x_.reset();
  update();
  // Movement past the threshold asks for a loop between the two pixels, in either direction; a
  // smaller movement seeks to where the press began.
  if (std::abs(to - from) > kDragThresholdPx) {
    emit loop_requested(frame_at(std::min(from, to)), frame_at(std::max(from, to)));
  } else {
    emit seek_requested(frame_at(from));
  }
}

void PracticePanel::wheelEvent(QWheelEvent* event) {
  const int delta = event->angleDelta().y();
  // Horizontal-only scrolls carry no y delta and are ignored.
  if (delta == 0) return;
  // The wheel zooms around the frame under the pointer, which stays under the pointer: in by 0.8
  // for positive deltas, out by 1.25 otherwise.
  zoom_by(delta > 0 ? kWheelZoomIn : 1.0 / kWheelZoomIn, frame_at(int(event->position().x())));
}

}  // namespace lumetta

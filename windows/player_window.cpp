#include "windows/player_window.h"

#include <QAbstractItemView>
#include <QCheckBox>
#include <QCloseEvent>
#include <QComboBox>
#include <QDir>
#include <QFileInfo>
#include <QItemSelectionModel>
#include <QKeyEvent>
#include <QLabel>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QRadioButton>
#include <QScopedValueRollback>
#include <QSignalBlocker>
#include <QSpinBox>
#include <QTimer>
#include <algorithm>
#include <functional>
#include <vector>

#include "windows/accessibility.h"
#include "windows/dialogs.h"
#include "windows/fonts.h"
#include "windows/mix_saver.h"
#include "windows/part_song_flow.h"
#include "windows/player_texts.h"
#include "windows/practice_panel_hook.h"
#include "windows/seek_bar.h"
#include "windows/singer_row.h"
#include "windows/time_text.h"

namespace lumetta {
namespace {

using texts::Told;
using texts::told;

// The timer only has to keep the position display lively and notice the end
// of a song within a blink.
constexpr int kTimerIntervalMs = 10;
// The output is watched four times a second: a loss is told well within a
// second, at no cost (two atomics read).
constexpr int kOutputWatchIntervalMs = 250;

// The mapped gothic runs a little wider than the face the layout was drawn
// for; at this size the widest caption ("CurrentPosition") still fits its
// 1215 twips.
constexpr qreal kWindowPointSize = 8.25;

}  // namespace

// ---- The window ----

PlayerWindow::PlayerWindow(Session& session, QWidget* parent)
    : QWidget(parent, Qt::Window | Qt::CustomizeWindowHint | Qt::WindowTitleHint | Qt::WindowCloseButtonHint),
      session_(session) {
  // Before the first question a screen reader asks of the window.
  install_window_accessibility();
  install_font_substitutes();
  // The designer's name, kept: scripts and tests find the window by it.
  setObjectName(QStringLiteral("Form1"));
  setWindowTitle(texts::kCaption);
  QFont window_font(kProportionalGothicFamily);
  window_font.setPointSizeF(kWindowPointSize);
  setFont(window_font);
  // The window itself takes the keyboard when clicked, so Space and the
  // digits work whichever place was clicked last; Tab passes it by, so the
  // keyboard never rests where nothing shows it.
  setFocusPolicy(Qt::ClickFocus);

  dpi_ = logicalDpiX();
  setFixedSize(twips_to_pixels(kWindowWidthTwips, dpi_), twips_to_pixels(kWindowHeightTwips, dpi_));
  c_ = build_player_controls(this, dpi_);

  position_timer_ = new QTimer(this);
  position_timer_->setObjectName(QStringLiteral("Timer1"));
  position_timer_->setInterval(kTimerIntervalMs);
  output_watch_ = new QTimer(this);
  output_watch_->setInterval(kOutputWatchIntervalMs);
  load_start_ = new QTimer(this);
  load_start_->setSingleShot(true);
  load_start_->setInterval(0);

  announcer_ = new Announcer(this);
  practice_ = new PracticeControls(session_.mixer,
                                   {c_.seek_bar, c_.loop_marks_label, c_.loop_label, c_.pause_label, c_.tempo_box,
                                    c_.key_box},
                                   this);
  wire_controls();
  // Ctrl+S and the lyrics box's context menu save the mix (found as the child "MixSaver").
  auto* saver = new MixSaver(session_.mixer, this, [this] { return c_.song_list->itemText(c_.song_list->currentIndex()); });
  saver->install_menu(c_.lyrics_box);
  connect(saver, &MixSaver::ended, this, &PlayerWindow::on_save_ended);
  // A folder of part files: its songs are decoded on a worker and its parts named on the rows.
  parts_ = new PartSongFlow(session_, c_, this);
  connect(parts_, &PartSongFlow::said, this, &PlayerWindow::tell);
  // A manifest just written is heard at once, unless a song plays (then at the next choice).
  connect(parts_, &PartSongFlow::manifest_saved, this, [this] {
    if (c_.song_list->isEnabled() && song_chosen_ >= 0) on_song_chosen();
  });
  if (session_.plays_parts()) addAction(parts_->import_action());
  make_accessible();
  // The part song's button is one more control the window's keys work from, read after the lyrics.
  parts_->import_button()->installEventFilter(this);
  setTabOrder(c_.lyrics_box, parts_->import_button());

  // ---- The practice panel: under the window, shown and hidden with F2 or
  // its button, which sits in the free room right of the song list. ----
  const QRect practice_toggle_twips(2760, 360, 540, 300);
  practice_hook_ = new PracticePanelHook(
      *this, session_, twips_to_pixels(practice_toggle_twips, dpi_),
      {[this](int64_t frame) { practice_->seek_to(frame); },
       [this](int64_t a_frame, int64_t b_frame) { return practice_->set_loop(a_frame, b_frame); },
       [this] { return SongIndex(song_chosen_); },
       [this](int singer) { return c_.track_boxes[size_t(singer)]->text(); },
       [this](const QString& text) { tell(text); },
       // The trainer tells its step itself.
       [this](int percent) {
         const auto quiet = practice_->quietly();
         c_.tempo_box->setValue(percent);
       },
       [this] {
         Setup setup;
         for (size_t t = 0; t < kSingerCount; ++t) {
           setup.on[t] = c_.track_boxes[t]->isChecked();
           for (size_t p = 0; p < 3; ++p) {
             if (c_.stage_buttons[t][p]->isChecked()) setup.position[t] = int(p);
           }
         }
         setup.tempo_percent = c_.tempo_box->value();
         setup.key_semitones = c_.key_box->value();
         return setup;
       },
       // Through the controls, whose handlers switch, place and retune as a
       // click does; the recall is told once, by the panel, not control by control.
       [this](const Setup& setup) {
         const QScopedValueRollback own_change(setting_boxes_, true);
         const auto quiet = practice_->quietly();
         for (size_t t = 0; t < kSingerCount; ++t) {
           c_.stage_buttons[t][size_t(std::clamp(setup.position[t], 0, 2))]->setChecked(true);
           c_.track_boxes[t]->setChecked(setup.on[t]);
         }
         c_.tempo_box->setValue(setup.tempo_percent);
         c_.key_box->setValue(setup.key_semitones);
       }});
}

PlayerWindow::~PlayerWindow() {
  if (position_timer_) position_timer_->stop();
  // A load running for this window must post to it no more.
  if (!closed_ && session_.mixer.is_loading()) session_.mixer.cancel_load();
  if (!closed_) parts_->cancel();
}

void PlayerWindow::wire_controls() {
  connect(output_watch_, &QTimer::timeout, this, [this] { watch_output(); });
  // Handlers. A check box runs its handler whenever its state changes, by a
  // click or from code; so does a stage button that becomes selected.
  // A song is chosen by a click or a key (activated), or by an assistive
  // action, which selects the list's item and nothing more; a click that
  // changes the item does both, and loads once.
  QComboBox* list = c_.song_list;
  connect(list, &QComboBox::activated, this, [this](int index) {
    if (index == chosen_by_index_change_) return;
    on_song_chosen();
  });
  connect(list, &QComboBox::currentIndexChanged, this, [this](int index) { on_song_index_changed(index); });
  // An assistive action on an item of the closed list (AT-SPI's Toggle)
  // only selects it in the list's view: that is a choice too.
  connect(list->view()->selectionModel(), &QItemSelectionModel::selectionChanged, this,
          [this](const QItemSelection& selected) { on_song_item_selected(selected); });
  connect(c_.play_button, &QPushButton::clicked, this, [this] { on_play_clicked(); });
  connect(c_.stop_button, &QPushButton::clicked, this, [this] { on_stop_clicked(); });
  connect(position_timer_, &QTimer::timeout, this, [this] { on_position_timer(); });
  connect(load_start_, &QTimer::timeout, this, [this] { start_song_load(); });
  connect(practice_, &PracticeControls::said, this, &PlayerWindow::tell);
  // A seek is shown at once, as a tick shows it (and a seek past the end ends the song).
  // A jump is told at once, whatever the reading pace.
  connect(practice_, &PracticeControls::moved, this, [this] {
    readouts_told_.invalidate();
    on_position_timer();
  });
  for (QSpinBox* box : {c_.tempo_box, c_.key_box}) {
    // Enter in the box hands the keyboard back to the song list, where the
    // window's shortcuts work and the focus shows.
    connect(box, &QSpinBox::editingFinished, this, [this, box] {
      if (box->hasFocus() && c_.song_list->isEnabled()) c_.song_list->setFocus(Qt::OtherFocusReason);
    });
  }
  for (TrackIndex t : {kAccompanimentLeft, kAccompanimentRight})
    connect(c_.track_boxes[t], &QCheckBox::toggled, this, [this, t](bool on) { on_track_toggled(t, on); });
  for (SingerRow* row : c_.singer_rows) {
    connect(row, &SingerRow::switched, this, &PlayerWindow::on_track_toggled);
    connect(row, &SingerRow::stage_chosen, this, &PlayerWindow::on_stage_chosen);
  }

  // The tooltips name the keys of the key table.
  c_.play_button->setToolTip(texts::kPlayToolTip.arg(key_names(KeyAction::PlayOrStop, texts::kKeyOr)));
  c_.stop_button->setToolTip(texts::kStopToolTip.arg(key_names(KeyAction::PlayOrStop, texts::kKeyOr)));
  for (TrackIndex t = 0; t < kSingerCount; ++t)
    c_.track_boxes[t]->setToolTip(
        texts::kSingerToolTip.arg(c_.track_boxes[t]->text(), key_names(KeyAction::SwitchSinger, texts::kKeyOr, t)));
  for (QLabel* label : {c_.current_position_label, c_.end_position_label}) label->setToolTip(minutes_and_seconds(0.0));
  const QString space = QStringLiteral(" ");
  c_.seek_bar->set_hint(texts::kSeekHint.arg(
      key_names(KeyAction::SeekBack, space), key_names(KeyAction::SeekForward, space),
      key_names(KeyAction::SeekBackFine, space), key_names(KeyAction::SeekForwardFine, space),
      key_names(KeyAction::ToStart, space), key_names(KeyAction::Pause, space), key_names(KeyAction::Loop, space)));
  c_.tempo_box->setToolTip(texts::kTempoToolTip.arg(key_names(KeyAction::TempoDown, texts::kKeyOr),
                                                    key_names(KeyAction::TempoUp, texts::kKeyOr),
                                                    key_names(KeyAction::ResetTempoKey, texts::kKeyOr)));
  c_.key_box->setToolTip(texts::kKeyToolTip.arg(key_names(KeyAction::KeyDown, texts::kKeyOr),
                                                key_names(KeyAction::KeyUp, texts::kKeyOr),
                                                key_names(KeyAction::ResetTempoKey, texts::kKeyOr)));
  c_.seek_bar->set_loop_key(key_names(KeyAction::Loop, texts::kKeyOr));
  c_.loop_marks_label->setToolTip(texts::kLoopToolTip.arg(key_names(KeyAction::Loop, texts::kKeyOr)));
  // Enter or leaving the field puts back the chosen song's title.
  connect(list->lineEdit(), &QLineEdit::returnPressed, this, [this] { restore_song_title(); });
  // The combo box takes the focus for its edit field, and hands the field
  // its focus events directly: the leaving is seen on the combo box.
  list->installEventFilter(this);

  // The keys reach the window from whichever control has the keyboard
  // (the song list's are seen on the list itself, above).
  for (QWidget* child : findChildren<QWidget*>()) {
    if (child == list || list->isAncestorOf(child)) continue;
    child->installEventFilter(this);
  }
}

void PlayerWindow::make_accessible() {
  // The labels beside a control name it; the rows and their stage buttons
  // are named in SingerRow.
  QLabel* song_caption = c_.captions.value(QStringLiteral("Label1"));
  song_caption->setBuddy(c_.song_list);
  c_.captions.value(QStringLiteral("Label4"))->setBuddy(c_.lyrics_box);
  c_.captions.value(QStringLiteral("TempoCaption"))->setBuddy(c_.tempo_box);
  c_.captions.value(QStringLiteral("KeyCaption"))->setBuddy(c_.key_box);
  c_.seek_bar->setAccessibleName(texts::kSeekBarName);
  c_.song_list->setAccessibleDescription(texts::kSongListDescription);
  // The field inside the list: a screen reader finds it named as the list.
  c_.song_list->lineEdit()->setAccessibleName(song_caption->text());
  for (QLabel* label : {c_.current_position_label, c_.end_position_label}) label->setAccessibleName(position_name(label));

  // Reading order: the song list and the seek bar under it, Play, Stop, the
  // tempo and key further down that column, the accompaniment, each singer
  // followed by its stage buttons, the lyrics.
  std::vector<QWidget*> order = {c_.song_list, c_.seek_bar,  c_.play_button,
                                 c_.stop_button, c_.tempo_box, c_.key_box,
                                 c_.track_boxes[kAccompanimentLeft], c_.track_boxes[kAccompanimentRight]};
  for (TrackIndex t = 0; t < kSingerCount; ++t) {
    order.push_back(c_.track_boxes[t]);
    for (QRadioButton* button : c_.stage_buttons[t]) order.push_back(button);
  }
  order.push_back(c_.lyrics_box);
  for (size_t i = 1; i < order.size(); ++i) setTabOrder(order[i - 1], order[i]);
  // The lyrics can be read line by line with the keyboard (and a screen reader's caret).
  c_.lyrics_box->setTextInteractionFlags(Qt::TextSelectableByMouse | Qt::TextSelectableByKeyboard);
}

void PlayerWindow::tell(const QString& text) { announcer_->announce(text); }

void PlayerWindow::on_song_item_selected(const QItemSelection& selected) {
  // While the list is open the selection follows the pointer and the
  // arrows: only Enter or a click chooses there.
  if (selected.isEmpty() || c_.song_list->view()->isVisible()) return;
  const int row = selected.indexes().first().row();
  if (row == c_.song_list->currentIndex()) return;
  // Goes on as a choice through on_song_index_changed.
  c_.song_list->setCurrentIndex(row);
}

void PlayerWindow::on_song_index_changed(int index) {
  // Only a choice made past the window's own code (which blocks the
  // signal): a click, a key, or an assistive action on the list's item.
  // The list is off while playing; an item chosen then is taken back.
  if (index < 0) return;
  if (!c_.song_list->isEnabled()) {
    const QSignalBlocker own_change(c_.song_list);
    c_.song_list->setCurrentIndex(song_chosen_);
    return;
  }
  chosen_by_index_change_ = index;
  on_song_chosen();
}

QCheckBox* PlayerWindow::track_box(TrackIndex t) const {
  return (t >= 0 && t < kTrackCount) ? c_.track_boxes[size_t(t)] : nullptr;
}

QRadioButton* PlayerWindow::stage_button(TrackIndex singer, StagePosition position) const {
  const auto i = static_cast<int>(position);
  return (singer >= 0 && singer < kSingerCount && i >= 0 && i < 3) ? c_.stage_buttons[size_t(singer)][size_t(i)]
                                                                    : nullptr;
}

void PlayerWindow::show_position(QLabel* label, uint64_t position_bytes, bool tell) {
  const QString number = QString::number(position_bytes);
  if (label->text() != number) {
    label->setText(number);
    label->setToolTip(minutes_and_seconds(session_.mixer.seconds_at(position_bytes)));
  }
  if (tell && label->accessibleName() != position_name(label)) label->setAccessibleName(position_name(label));
}

// A position is read with its heading, "CurrentPosition 12345", not as a bare number.
QString PlayerWindow::position_name(const QLabel* label) const {
  const QLabel* heading = c_.captions.value(label == c_.current_position_label ? QStringLiteral("Label5")
                                                                               : QStringLiteral("Label6"));
  return heading->text() + u' ' + label->text();
}

void PlayerWindow::restore_song_title() {
  const int chosen = c_.song_list->currentIndex();
  c_.song_list->setEditText(chosen >= 0 ? c_.song_list->itemText(chosen) : QString());
}

QString PlayerWindow::lyrics_text() const { return c_.lyrics_box->property("text").toString(); }

void PlayerWindow::show_text(const QString& text) {
  c_.lyrics_box->setProperty("text", text);
  c_.lyrics_box->setPlainText(lines_to_show(text));
}

void PlayerWindow::set_output_watch_interval(std::chrono::milliseconds interval) {
  output_watch_->setInterval(int(interval.count()));
}

void PlayerWindow::append_text(const QString& text) { show_text(lyrics_text() + text); }

bool PlayerWindow::loading() const {
  return load_start_->isActive() || session_.mixer.is_loading() || parts_->decoding();
}

void PlayerWindow::showEvent(QShowEvent* event) {
  QWidget::showEvent(event);
  if (shown_once_) return;
  shown_once_ = true;
  centre_on_screen(*this);
  on_first_show();
  // The keyboard starts where reading starts.
  c_.song_list->setFocus(Qt::OtherFocusReason);
}

void PlayerWindow::on_first_show() {
  // Opened once for the window's life, without waiting for the output: the
  // watch tells what the first attempt found.
  if (!session_.mixer.device()) session_.mixer.open_device();
  {
    // Filling the list is no choice of a song.
    const QSignalBlocker own_change(c_.song_list);
    c_.song_list->clear();
    c_.song_list->clearEditText();
    for (SongIndex s = 0; s < session_.song_count(); ++s)
      c_.song_list->addItem(QString::fromStdString(session_.song_title(s)));
    c_.song_list->setCurrentIndex(-1);
    c_.song_list->clearEditText();
  }
  c_.play_button->setEnabled(false);
  c_.stop_button->setEnabled(false);
  c_.song_list->setEnabled(true);
  // Checking the accompaniment runs its handler, which finds no track yet.
  const QScopedValueRollback own_change(setting_boxes_, true);
  for (TrackIndex t = 0; t < kSingerCount; ++t) c_.track_boxes[t]->setChecked(false);
  c_.track_boxes[kAccompanimentLeft]->setChecked(true);
  c_.track_boxes[kAccompanimentRight]->setChecked(true);
  // An offline device is silent by design (it is rendered by hand): only a
  // live output is watched. From no change seen, so the first attempt's
  // outcome is news.
  if (const sound::SoundDevice* device = session_.mixer.device(); device && !device->is_offline()) {
    output_changes_seen_ = 0;
    output_watch_->start();
  }
}

void PlayerWindow::watch_output() {
  const sound::SoundDevice* device = session_.mixer.device();
  if (!device) return;
  const quint64 changes = device->output_state_changes();
  if (changes == output_changes_seen_) return;
  output_changes_seen_ = changes;
  // Nothing else changes: the song plays on against the silent clock. No
  // output is told once, and the word is taken back when one turns up.
  if (device->is_silent()) {
    if (output_told_) return;
    const bool lost = device->output_state() == sound::OutputState::Lost;
    QString text = lost ? texts::kLostOutput : texts::kSilentOutput;
    if (const std::string why = device->fallback_reason(); !why.empty())
      text += QStringLiteral("\n(") + QString::fromStdString(why) + QStringLiteral(")");
    dialogs().notice(this, text);
    output_told_ = true;
    tell(told(lost ? Told::OutputLost : Told::OutputMissing));
  } else if (output_told_) {
    dialogs().clear_notice();
    output_told_ = false;
    tell(told(Told::OutputBack));
  }
}

void PlayerWindow::on_song_chosen() {
  // A load still running is the old choice's: it stops here, touching nothing more.
  session_.mixer.cancel_load();
  parts_->cancel();
  // The keyboard stays in the list: its field takes no typing, so the
  // window's keys work there.
  song_chosen_ = c_.song_list->currentIndex();
  show_text(texts::kWaiting);
  // The new song has not played yet: the last song's position is not its own.
  show_position(c_.current_position_label, 0);
  // Nor is its loop, nor anywhere to seek to yet.
  practice_->song_chosen();
  // Play goes off before pending events run, not after: a Play slipped in
  // there would start the old song under the new load.
  c_.play_button->setEnabled(false);
  // The load starts from the event loop, once the waiting text is shown.
  load_start_->start();
}

void PlayerWindow::start_song_load() {
  // Any click that went with the choice has been handled by now.
  chosen_by_index_change_ = -1;
  const SongIndex s = c_.song_list->currentIndex();
  append_text(texts::kSongNameLine.arg(QString::fromStdString(session_.song_title(s))));
  LoadHooks hooks;
  hooks.before = [this](TrackIndex t) {
    append_text(texts::kLoadingTrackLine.arg(session_.plays_parts() ? parts_->track_name(t)
                                                                    : QString::fromStdString(session_.catalogue.track_name(t))));
  };
  hooks.after = [this](TrackIndex t, const ErrorOr<void>& loaded) {
    const QScopedValueRollback own_change(setting_boxes_, true);
    c_.track_boxes[t]->setChecked(false);
    // A track that could not be loaded has nothing to switch on; the load
    // goes on with the next, and the end of the load names it.
    c_.track_boxes[t]->setEnabled(loaded.ok());
  };
  hooks.done = [this, s](const LoadReport& report) { end_song_load(s, report); };
  if (session_.plays_parts()) return parts_->start(s, std::move(hooks));
  // Each track arrives as an event of this window: none arrives after the
  // window is gone, and the mixer posts none after the load is cancelled.
  session_.mixer.start_load(s, std::move(hooks), [this](std::function<void()> task) {
    QMetaObject::invokeMethod(this, std::move(task), Qt::QueuedConnection);
  });
}

void PlayerWindow::end_song_load(SongIndex s, const LoadReport& report) {
  {
    const QScopedValueRollback own_change(setting_boxes_, true);
    c_.track_boxes[kAccompanimentLeft]->setChecked(true);
    c_.track_boxes[kAccompanimentRight]->setChecked(true);
  }
  // Every vocal buffer is new and centred: give each singer back the stage
  // position its row shows.
  for (TrackIndex t = 0; t < kSingerCount; ++t) {
    for (int i = 0; i < 3; ++i)
      if (c_.stage_buttons[t][i]->isChecked()) session_.mixer.pan_singer(t, static_cast<StagePosition>(i));
  }
  show_position(c_.end_position_label, session_.mixer.end_position_bytes());
  // A part song has no lyrics file: the box keeps what its load found.
  if (session_.plays_parts()) show_text(parts_->load_notes());
  else load_lyrics(QString::fromStdString(session_.catalogue.stem(s)));
  // Without track 11 there is no end to play to.
  c_.play_button->setEnabled(report.playable);
  practice_->song_loaded();
  tell_load_end(s, report);
  report_failures(report);
}

void PlayerWindow::tell_load_end(SongIndex s, const LoadReport& report) {
  const QString title = QString::fromStdString(session_.song_title(s));
  QString text = told(report.playable ? Told::Loaded : Told::NotPlayable).arg(title);
  // How much softer a part song plays so its parts together never clip.
  if (session_.plays_parts() && report.playable && parts_->headroom_label()->isVisible())
    text += u' ' + parts_->headroom_label()->text();
  QStringList failed;
  for (const TrackFailure& failure : report.failures) failed << QString::fromStdString(failure.file);
  if (!failed.isEmpty()) text += u' ' + told(Told::TracksFailed).arg(failed.join(QStringLiteral(", ")));
  tell(text);
}

void PlayerWindow::report_failures(const LoadReport& report) {
  if (report.failures.empty() && report.cut_short.empty()) return;
  QStringList parts;
  if (!report.failures.empty()) {
    QString text = texts::kFailedTracks + QStringLiteral("\n");
    for (const TrackFailure& failure : report.failures) {
      text += QStringLiteral("\n") + QString::fromStdString(failure.file) + QStringLiteral("\n    ") +
              QString::fromStdString(failure.reason);
    }
    parts << text;
  }
  if (!report.cut_short.empty()) {
    QString text = texts::kCutShortTracks + QStringLiteral("\n");
    for (const TrackCutShort& cut : report.cut_short) {
      text += QStringLiteral("\n") + QString::fromStdString(cut.file) + QStringLiteral("\n    ") +
              texts::kCutShortDetail.arg(cut.declared_bytes).arg(cut.present_bytes);
    }
    parts << text;
  }
  // One message for the whole load, however many tracks it names.
  dialogs().message(this, parts.join(QStringLiteral("\n\n")));
}

void PlayerWindow::load_lyrics(const QString& stem) {
  show_text(QString());
  const ErrorOr<QString> lyrics = read_lyrics_file(QDir::current().filePath(stem + QStringLiteral(".txt")));
  // No lyrics, or none that can be read: the box stays empty and the load goes on.
  if (!lyrics) return;
  show_text(lyrics.value());
}

void PlayerWindow::on_play_clicked() {
  // Play and the song list go off while playing: the keyboard on either
  // moves on to Stop, not to whatever follows them.
  const bool keyboard_leaves = c_.song_list->hasFocus() || c_.play_button->hasFocus();
  // With the panel's count-in on and a loop set, the song is counted in to the loop's start.
  if (!practice_hook_->play_with_count_in()) session_.mixer.play_all();
  c_.stop_button->setEnabled(true);
  if (keyboard_leaves) c_.stop_button->setFocus(Qt::OtherFocusReason);
  c_.play_button->setEnabled(false);
  position_timer_->start();
  c_.song_list->setEnabled(false);
  practice_->set_playing(true);
  tell(told(Told::Play));
}

void PlayerWindow::on_stop_clicked() {
  stop_playback();
  tell(told(Told::Stop));
}

void PlayerWindow::stop_playback() {
  // Stop goes off: the keyboard on it moves back to Play.
  const bool keyboard_leaves = c_.stop_button->hasFocus();
  session_.mixer.stop_all();
  c_.play_button->setEnabled(true);
  if (keyboard_leaves) c_.play_button->setFocus(Qt::OtherFocusReason);
  c_.stop_button->setEnabled(false);
  position_timer_->stop();
  readouts_told_.invalidate();
  // The last position shown, told now that it stands still.
  c_.current_position_label->setAccessibleName(position_name(c_.current_position_label));
  c_.song_list->setEnabled(true);
  practice_->set_playing(false);
  // Rewound: the bar shows where Play starts (CurrentPosition keeps the last value).
  practice_->show_position(session_.mixer.position_frames());
}

void PlayerWindow::on_position_timer() {
  const PollResult polled = session_.mixer.poll();
  const bool readout_due = !readouts_told_.isValid() || readouts_told_.hasExpired(kReadoutPaceMs);
  if (readout_due) readouts_told_.start();
  show_position(c_.current_position_label, polled.play_cursor_bytes, readout_due);
  if (readout_due) practice_->show_position(session_.mixer.position_frames());
  if (polled.ended) {
    stop_playback();
    tell(told(Told::SongEnded));
  }
}

void PlayerWindow::on_track_toggled(TrackIndex t, bool on) {
  // A track with no buffer (no song yet, or its file failed and the load
  // named it) has nothing to switch: the error is passed over, as the box
  // is disabled for a failed track and the load sets every box again.
  (void)session_.mixer.switch_track(t, on);
  // A click, a key or an assistive action is told; the window setting the
  // boxes itself (at the start, during a load) is not.
  if (!setting_boxes_) tell(told(on ? Told::SingerOn : Told::SingerOff).arg(c_.track_boxes[t]->text()));
}

void PlayerWindow::on_stage_chosen(TrackIndex singer, StagePosition position) {
  session_.mixer.pan_singer(singer, position);
  if (setting_boxes_) return;
  tell(told(Told::Stage).arg(c_.track_boxes[singer]->text(), c_.stage_buttons[singer][size_t(position)]->text()));
}

void PlayerWindow::on_save_ended(SaveOutcome outcome, const QString& path) {
  const QString file = QFileInfo(path).fileName();
  switch (outcome) {
    case SaveOutcome::Saved: tell(told(Told::Saved).arg(file)); break;
    case SaveOutcome::Failed: tell(told(Told::SaveFailed).arg(file)); break;
    case SaveOutcome::Cancelled: tell(told(Told::SaveCancelled)); break;
  }
}

void PlayerWindow::on_close() {
  closed_ = true;
  load_start_->stop();
  parts_->cancel();
  output_watch_->stop();
  if (output_told_) dialogs().clear_notice();
  session_.mixer.release();
  position_timer_->stop();
}

void PlayerWindow::closeEvent(QCloseEvent* event) {
  if (!closed_) on_close();
  event->accept();
}

// ---- Keys ----

bool PlayerWindow::route_key(QObject* target, QKeyEvent* event) {
  const int key = event->key();
  if (target == c_.lyrics_box && opens_context_menu(key, event->modifiers())) {
    // The lyrics box's menu (and the save in it) from the keyboard, at the caret.
    emit c_.lyrics_box->customContextMenuRequested(c_.lyrics_box->cursorRect().center());
    return true;
  }
  // What a control keeps is its own: the song list moves in its list, and
  // the tempo and key boxes are edit fields.
  if (target == c_.song_list && song_list_keeps(key)) return false;
  auto* widget = qobject_cast<QWidget*>(target);
  const bool in_number_box = widget && (widget == c_.tempo_box || widget == c_.key_box ||
                                        c_.tempo_box->isAncestorOf(widget) || c_.key_box->isAncestorOf(widget));
  if (in_number_box && number_box_keeps(key)) return false;

  const KeyPress* press = find_key_press(key, event->modifiers());
  // The save's shortcut is its action's (MixSaver), which sees it first.
  if (!press || press->action == KeyAction::SaveMix || press->action == KeyAction::CheckImport) return false;
  // A held key that acts once per press is still the window's.
  if (!event->isAutoRepeat() || press->repeats) do_key(*press);
  return true;
}

void PlayerWindow::do_key(const KeyPress& press) {
  switch (press.action) {
    case KeyAction::PlayOrStop:
      if (c_.play_button->isEnabled()) {
        c_.play_button->click();
      } else if (c_.stop_button->isEnabled()) {
        c_.stop_button->click();
      }
      break;
    case KeyAction::SwitchSinger:
      if (QCheckBox* box = c_.track_boxes[size_t(press.singer)]; box->isEnabled()) box->click();
      break;
    case KeyAction::Pause: practice_->toggle_pause(); break;
    case KeyAction::SeekBack: practice_->seek_by_seconds(-kSeekStepSeconds); break;
    case KeyAction::SeekForward: practice_->seek_by_seconds(kSeekStepSeconds); break;
    case KeyAction::SeekBackFine: practice_->seek_by_seconds(-kFineSeekStepSeconds); break;
    case KeyAction::SeekForwardFine: practice_->seek_by_seconds(kFineSeekStepSeconds); break;
    case KeyAction::ToStart: practice_->seek_to(0); break;
    case KeyAction::Loop: practice_->loop_step(); break;
    case KeyAction::TempoDown: practice_->step_tempo(-1); break;
    case KeyAction::TempoUp: practice_->step_tempo(+1); break;
    case KeyAction::KeyDown: practice_->step_key(-1); break;
    case KeyAction::KeyUp: practice_->step_key(+1); break;
    case KeyAction::ResetTempoKey: practice_->reset_tempo_key(); break;
    default: break;  // the save's and the panel's keys are their actions' shortcuts
  }
}

void PlayerWindow::keyPressEvent(QKeyEvent* event) {
  if (!route_key(this, event)) QWidget::keyPressEvent(event);
}

bool PlayerWindow::eventFilter(QObject* watched, QEvent* event) {
  if (watched == c_.song_list && event->type() == QEvent::FocusOut) restore_song_title();
  if (event->type() == QEvent::KeyPress && route_key(watched, static_cast<QKeyEvent*>(event))) return true;
  return QWidget::eventFilter(watched, event);
}

}  // namespace lumetta

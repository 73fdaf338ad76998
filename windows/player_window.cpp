#include "windows/player_window.h"

#include <QCheckBox>
#include <QCloseEvent>
#include <QComboBox>
#include <QAbstractItemView>
#include <QDir>
#include <QItemSelectionModel>
#include <QKeyEvent>
#include <QLabel>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QRadioButton>
#include <QSignalBlocker>
#include <QSpinBox>
#include <QTimer>
#include <algorithm>
#include <array>
#include <cmath>
#include <functional>
#include <vector>

#include "windows/accessibility.h"
#include "windows/dialogs.h"
#include "windows/fonts.h"
#include "windows/mix_saver.h"
#include "windows/practice_panel_hook.h"
#include "windows/seek_bar.h"
#include "windows/singer_row.h"
#include "windows/time_text.h"

namespace lumetta {
namespace {

const QString kCrLf = QStringLiteral("\r\n");

// The program's own texts.
const QString kCaption = QStringLiteral("Lumetta Music Player Ver 0.01");
const QString kWaitingText = QStringLiteral("ファイルロード中") + kCrLf + QStringLiteral("しばらくお待ちください。") + kCrLf + kCrLf;
const QString kSilentOutputText = QStringLiteral("サウンド出力が見つかりません。音を出さずに再生します。");
const QString kLostOutputText =
    QStringLiteral("サウンド出力が失われました。音を出さずに再生を続け、出力が戻ると自動で切り替えます。");
const QString kFailedTracksText = QStringLiteral("次のファイルを読み込めませんでした。");
const QString kCutShortTracksText = QStringLiteral("次のファイルは途中で切れています。入っている所までを再生します。");

// What the keys do, where the user looks for it.
const QString kPlayToolTip = QStringLiteral("再生 (Space キー)");
const QString kStopToolTip = QStringLiteral("停止 (Space キー)");
// %1 the singer's name, %2 the key.
const QString kSingerToolTip = QStringLiteral("%1 のオン/オフ (%2 キー)");
const QString kSeekHint = QStringLiteral("クリックでその位置へ\n← → 5 秒、Shift+← → 1 秒、Home 先頭へ\nP 一時停止、L A-B ループ");
const QString kTempoToolTip = QStringLiteral("テンポ ([ キーで遅く、] キーで速く、Backspace で 100 % に)");
const QString kKeyToolTip = QStringLiteral("キー (- キーで半音下げ、= か + キーで半音上げ、Backspace で 0 に)");
// The seek bar's name for a screen reader: no label stands beside it.
const QString kSeekBarName = QStringLiteral("再生位置");
const QString kSongListDescription = QStringLiteral("曲を選ぶ (Alt+↓ で一覧を開き、↑↓ と Enter で選ぶ)");
const QString kLoopToolTip = QStringLiteral("L キーで A 点、もう一度で B 点 (ループ開始)、三度目で解除\n(シークバーの右クリックでも)");

// The loop's points as text, and the words for a loop refused.
const QString kLoopAText = QStringLiteral("A %1");
const QString kLoopBText = QStringLiteral("B %1");
const QString kLoopBeforeAText = QStringLiteral("B が A より前です");
const QString kLoopTooShortText = QStringLiteral("短すぎます (0.5 秒未満)");
const QString kLoopRefusedText = QStringLiteral("ループにできません");

// What a screen reader is told as it happens (Announcer). %1 a song's title.
const QString kLoadedText = QStringLiteral("「%1」を読み込みました。");
const QString kNotPlayableText = QStringLiteral("「%1」は再生できません。");
const QString kTracksFailedText = QStringLiteral("読み込めなかったファイル: %1");
const QString kSongEndedText = QStringLiteral("曲が終わりました。");
const QString kOutputBackText = QStringLiteral("サウンド出力が戻りました。");

// The timer only has to keep the position display lively and notice the end
// of a song within a blink.
constexpr int kTimerIntervalMs = 10;
// The output is watched four times a second: a loss is told well within a
// second, at no cost (two atomics read).
constexpr int kOutputWatchIntervalMs = 250;

// A refused loop's word stays this long: read at a glance, then out of the way.
constexpr int kLoopWordShownMs = 4000;

// Seek steps, in seconds.
constexpr double kSeekStepSeconds = 5.0;
constexpr double kFineSeekStepSeconds = 1.0;

// Tempo and key steps of the keys and the boxes.
constexpr int kTempoStepPercent = 5;
constexpr int kKeyStepSemitones = 1;

// Point sizes.
// The mapped gothic runs a little wider than the face the layout was drawn
// for; at this size the widest caption ("CurrentPosition") still fits its
// 1215 twips.
constexpr qreal kWindowPointSize = 8.25;
constexpr qreal kLyricsPointSize = 9.75;

// Lines longer than this are shown broken into pieces of this length.
// Wrapping a paragraph with no break opportunity takes time growing with the
// square of its length (minutes for a 1 MiB line of random bytes); a line of
// lyrics is never near this long, so real lyrics are shown untouched.
constexpr qsizetype kShownLineMaxChars = 256;

// The text view's copy of `text`: one LF per line end, long lines broken.
QString text_to_show(const QString& text) {
  QString shown;
  shown.reserve(text.size() + text.size() / kShownLineMaxChars + 1);
  qsizetype run = 0;
  for (qsizetype i = 0; i < text.size(); ++i) {
    const QChar c = text[i];
    if (c == u'\r' && i + 1 < text.size() && text[i + 1] == u'\n') continue;
    if (c == u'\r' || c == u'\n') {
      shown += u'\n';
      run = 0;
      continue;
    }
    if (run >= kShownLineMaxChars && !c.isLowSurrogate()) {
      shown += u'\n';
      run = 0;
    }
    shown += c;
    ++run;
  }
  return shown;
}

// The key box shows its sign: +2 and -2 read as up and down, 0 as the song's own key.
class SignedSpinBox : public QSpinBox {
 public:
  using QSpinBox::QSpinBox;

 protected:
  QString textFromValue(int value) const override {
    return value > 0 ? QStringLiteral("+%1").arg(value) : QString::number(value);
  }
};

// A step of a box by a shortcut. Unlike the box's own stepBy() it leaves
// the box's text unselected: the keyboard is elsewhere.
void step_box(QSpinBox* box, int steps) { box->setValue(box->value() + steps * box->singleStep()); }

// Keys that edit a number in the tempo and key boxes: there they are typing,
// not shortcuts.
bool edits_a_number(const QKeyEvent* event) {
  const int key = event->key();
  return (key >= Qt::Key_0 && key <= Qt::Key_9) || key == Qt::Key_Minus || key == Qt::Key_Plus ||
         key == Qt::Key_Backspace || key == Qt::Key_Delete || key == Qt::Key_Left || key == Qt::Key_Right ||
         key == Qt::Key_Home || key == Qt::Key_End || key == Qt::Key_Up || key == Qt::Key_Down ||
         key == Qt::Key_PageUp || key == Qt::Key_PageDown || key == Qt::Key_Return || key == Qt::Key_Enter;
}

// Keys the song list keeps for itself: they move in the list or open it.
// (Home is the window's there too: going to the song's start must not
// choose the first song.)
bool moves_in_a_list(const QKeyEvent* event) {
  const int key = event->key();
  return key == Qt::Key_Up || key == Qt::Key_Down || key == Qt::Key_PageUp || key == Qt::Key_PageDown ||
         key == Qt::Key_F4 || key == Qt::Key_Return || key == Qt::Key_Enter || key == Qt::Key_Escape;
}

// The menu key, or Shift+F10 as on other desktops, opens a context menu.
bool opens_context_menu(const QKeyEvent& key) {
  return (key.key() == Qt::Key_Menu && key.modifiers() == Qt::NoModifier) ||
         (key.key() == Qt::Key_F10 && key.modifiers() == Qt::ShiftModifier);
}

// The key that switches singer track t: 1 ... 9, then 0 for the tenth.
QString singer_key(TrackIndex t) { return QString::number((t + 1) % 10); }

// ---- Layout ----

// What a control of the window is for; the builder keeps a typed pointer to
// each control the window talks to.
enum class Role {
  Caption,          // a label that only names what is beside it
  SongList,         // Combo1
  PlayButton,       // Command1
  StopButton,       // Command2
  CurrentPosition,  // Label2
  EndPosition,      // Label3
  TrackBox,         // Check1(t)
  LyricsBox,        // Text1
  SingerRow,        // Frame1 ... Frame10
  StageButton,      // Option1(i) ... Option10(i)
  SeekBar,          // SeekBar
  LoopMarks,        // LoopMarks
  LoopWord,         // LoopLabel
  TempoBox,         // TempoBox
  KeyBox,           // KeyBox
};

// No singer row: the control sits on the window itself.
constexpr TrackIndex kOnWindow = -1;

// One control of the window: where it sits, in twips from the top left of
// its parent's client area (the window, or the singer row `row`).
struct ControlSpec {
  QString name;     // the designer's name: "Label1", "Check1", "Option3", ...
  int index = -1;   // index in its control array; -1 for a single control
  Role role = Role::Caption;
  QString caption;  // caption, or the initial text
  QRect twips;
  TrackIndex track = -1;       // the track a box, row or stage button is for
  TrackIndex row = kOnWindow;  // the singer row it sits in
  bool centred = false;

  // "Label1", or "Check1(3)" for a member of a control array.
  QString object_name() const { return index < 0 ? name : QStringLiteral("%1(%2)").arg(name).arg(index); }
};

// The window's client area, in twips.
constexpr int kWindowWidthTwips = 10095;
constexpr int kWindowHeightTwips = 7215;

// Every control of the window except the timer, rows before what sits in them.
const std::vector<ControlSpec>& window_layout() {
  static const std::vector<ControlSpec> layout = [] {
    using R = Role;
    std::vector<ControlSpec> c;
    auto add = [&c](QString name, int index, R role, QString caption, QRect twips, TrackIndex track = -1,
                    TrackIndex row = kOnWindow, bool centred = false) {
      c.push_back(ControlSpec{std::move(name), index, role, std::move(caption), twips, track, row, centred});
    };
    add("Label1", -1, R::Caption, "選曲ファイル", {120, 120, 1095, 255});
    add("Combo1", -1, R::SongList, "Combo1", {120, 360, 2535, 300});
    add("Command1", -1, R::PlayButton, "再生", {120, 1200, 1095, 735});
    add("Command2", -1, R::StopButton, "停止", {120, 2040, 1095, 735});
    add("Label5", -1, R::Caption, "CurrentPosition", {120, 3000, 1215, 255});
    add("Label2", -1, R::CurrentPosition, "00000", {120, 3240, 1095, 255});
    add("Label6", -1, R::Caption, "EndPosition", {120, 3720, 1215, 255});
    add("Label3", -1, R::EndPosition, "00000", {120, 3960, 1095, 255});
    add("Label7", -1, R::Caption, "歌手セレクト", {1440, 840, 1095, 255}, -1, kOnWindow, true);
    add("Label8", -1, R::Caption, "立ち位置", {2760, 840, 1695, 255}, -1, kOnWindow, true);
    add("Check1", kAccompanimentLeft, R::TrackBox, "伴奏(左)", {3360, 120, 1095, 255}, kAccompanimentLeft);
    add("Check1", kAccompanimentRight, R::TrackBox, "伴奏(右)", {3360, 360, 1095, 255}, kAccompanimentRight);
    add("Label4", -1, R::Caption, "歌詞データ(サンプル)", {4680, 120, 1815, 255});
    add("Text1", -1, R::LyricsBox, "", {4680, 360, 5295, 6735});

    // The practice controls, in the room the designer left free: the seek
    // bar in the strip between the song list and Play, the loop and the
    // tempo and key in the left column under EndPosition, captions over
    // values at the same pitch as the positions above them.
    add("SeekBar", -1, R::SeekBar, "", {120, 780, 1095, 300});
    add("LoopCaption", -1, R::Caption, "A-B ループ", {120, 4440, 1095, 255});
    add("LoopMarks", -1, R::LoopMarks, "", {120, 4680, 1095, 480});
    add("LoopLabel", -1, R::LoopWord, "", {120, 5160, 1095, 480});
    add("TempoCaption", -1, R::Caption, "テンポ", {120, 5760, 1095, 255});
    add("TempoBox", -1, R::TempoBox, "", {120, 6000, 1095, 300});
    add("KeyCaption", -1, R::Caption, "キー", {120, 6420, 1095, 255});
    add("KeyBox", -1, R::KeyBox, "", {120, 6660, 1095, 300});

    // One row per singer: a frame holding the singer's box and three stage buttons.
    constexpr std::array<const char*, kSingerCount> kSingerCaptions = {
        "琴音", "ゆかり", "みどり", "凛花", "詩乃", "結衣", "晴奈", "蓮", "彩葉", "瑠璃"};
    constexpr std::array<const char*, 3> kStageCaptions = {"左", "中", "右"};
    constexpr int kRowPitchTwips = 600;
    constexpr int kStageButtonPitchTwips = 600;
    for (TrackIndex t = 0; t < kSingerCount; ++t) {
      // The designer counted the rows (and their option groups) from 1.
      const QString number = QString::number(t + 1);
      add("Frame" + number, -1, R::SingerRow, "", {1320, 1080 + kRowPitchTwips * t, 3255, 615}, t);
      add("Check1", t, R::TrackBox, kSingerCaptions[t], {120, 240, 1095, 255}, t, t);
      for (int i = 0; i < 3; ++i)
        add("Option" + number, i, R::StageButton, kStageCaptions[i], {1320 + kStageButtonPitchTwips * i, 240, 615, 255},
            t, t);
    }
    return c;
  }();
  return layout;
}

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
  setWindowTitle(kCaption);
  QFont window_font(kProportionalGothicFamily);
  window_font.setPointSizeF(kWindowPointSize);
  setFont(window_font);
  // The window itself takes the keyboard when clicked, so Space and the
  // digits work whichever place was clicked last; Tab passes it by, so the
  // keyboard never rests where nothing shows it.
  setFocusPolicy(Qt::ClickFocus);

  dpi_ = logicalDpiX();
  setFixedSize(twips_to_pixels(kWindowWidthTwips, dpi_), twips_to_pixels(kWindowHeightTwips, dpi_));
  build_controls();
  wire_controls();
  // Ctrl+S and the lyrics box's context menu save the mix (found as the child "MixSaver").
  auto* saver = new MixSaver(session_.mixer, this, [this] { return song_list_->itemText(song_list_->currentIndex()); });
  saver->install_menu(lyrics_box_);
  announcer_ = new Announcer(this);
  make_accessible();

  // ---- The practice panel: under the window, shown and hidden with F2 or
  // its button, which sits in the free room right of the song list. ----
  const QRect practice_toggle_twips(2760, 360, 540, 300);
  practice_hook_ = new PracticePanelHook(
      *this, session_, twips_to_pixels(practice_toggle_twips, dpi_),
      {[this](int64_t frame) { on_seek_requested(frame); },
       [this](int64_t a_frame, int64_t b_frame) {
         if (!song_ready() || !try_loop(a_frame, b_frame)) return false;
         loop_a_frame_.reset();
         show_loop();
         return true;
       },
       [this] { return song_chosen_ >= 0 ? QString::fromStdString(session_.catalogue.stem(song_chosen_)) : QString(); },
       [this](int singer) { return track_boxes_[size_t(singer)]->text(); },
       [this](const QString& text) { announcer_->announce(text); },
       [this](int percent) { tempo_box_->setValue(percent); }});
}

PlayerWindow::~PlayerWindow() {
  if (position_timer_) position_timer_->stop();
  // A load running for this window must post to it no more.
  if (!closed_ && session_.mixer.is_loading()) session_.mixer.cancel_load();
}

void PlayerWindow::build_controls() {
  std::array<SingerRow*, kSingerCount> rows{};

  for (const ControlSpec& control : window_layout()) {
    QWidget* parent = control.row == kOnWindow ? static_cast<QWidget*>(this) : rows[size_t(control.row)];
    QWidget* widget = nullptr;
    switch (control.role) {
      case Role::Caption:
      case Role::CurrentPosition:
      case Role::EndPosition: {
        auto* label = new QLabel(control.caption, parent);
        label->setTextFormat(Qt::PlainText);
        label->setAlignment(Qt::AlignTop | (control.centred ? Qt::AlignHCenter : Qt::AlignLeft));
        if (control.role == Role::CurrentPosition) current_position_label_ = label;
        if (control.role == Role::EndPosition) end_position_label_ = label;
        captions_[control.name] = label;
        widget = label;
        break;
      }
      case Role::SongList: {
        auto* combo = new QComboBox(parent);
        combo->setEditable(true);
        // The edit field only shows text: typing never adds, completes or
        // chooses a song; only a choice from the list does.
        combo->setInsertPolicy(QComboBox::NoInsert);
        combo->setCompleter(nullptr);
        QObject::disconnect(combo->lineEdit(), &QLineEdit::editingFinished, combo, nullptr);
        combo->setEditText(control.caption);
        // The whole list at once: sixteen short titles fit on any screen.
        combo->setMaxVisibleItems(kSongCount);
        // The field shows the chosen song and takes no typing, so the keys
        // are the window's shortcuts there too, right after a choice.
        combo->lineEdit()->setReadOnly(true);
        song_list_ = combo;
        widget = combo;
        break;
      }
      case Role::PlayButton:
      case Role::StopButton: {
        auto* button = new QPushButton(control.caption, parent);
        (control.role == Role::PlayButton ? play_button_ : stop_button_) = button;
        widget = button;
        break;
      }
      case Role::TrackBox: {
        // A singer's box belongs to its row; the accompaniment's sit on the window.
        auto* box = control.row == kOnWindow ? new QCheckBox(control.caption, parent)
                                             : rows[size_t(control.row)]->add_check_box(control.caption);
        track_boxes_[size_t(control.track)] = box;
        widget = box;
        break;
      }
      case Role::StageButton: {
        const auto position = static_cast<StagePosition>(control.index);
        auto* button = rows[size_t(control.row)]->add_stage_button(position, control.caption);
        // Every singer starts in the centre.
        button->setChecked(position == StagePosition::Centre);
        stage_buttons_[size_t(control.track)][size_t(position)] = button;
        widget = button;
        break;
      }
      case Role::LyricsBox: {
        auto* text = new QPlainTextEdit(parent);
        text->setReadOnly(true);
        text->setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
        text->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
        QFont font(kFixedGothicFamily);
        font.setPointSizeF(kLyricsPointSize);
        font.setBold(true);
        text->setFont(font);
        QPalette palette = text->palette();
        palette.setColor(QPalette::Base, palette.color(QPalette::Window));
        text->setPalette(palette);
        text->setProperty("text", QString());
        lyrics_box_ = text;
        widget = text;
        break;
      }
      case Role::SingerRow: {
        auto* row = new SingerRow(control.track, parent);
        rows[size_t(control.track)] = row;
        widget = row;
        break;
      }
      case Role::SeekBar:
        seek_bar_ = new SeekBar(parent);
        widget = seek_bar_;
        break;
      case Role::LoopMarks:
      case Role::LoopWord: {
        auto* label = new QLabel(control.caption, parent);
        label->setTextFormat(Qt::PlainText);
        label->setAlignment(Qt::AlignTop | Qt::AlignLeft);
        label->setWordWrap(true);
        (control.role == Role::LoopMarks ? loop_marks_label_ : loop_label_) = label;
        widget = label;
        break;
      }
      case Role::TempoBox:
      case Role::KeyBox: {
        const bool tempo = control.role == Role::TempoBox;
        auto* box = tempo ? new QSpinBox(parent) : new SignedSpinBox(parent);
        if (tempo) {
          box->setRange(sound::kTempoMinPercent, sound::kTempoMaxPercent);
          box->setSingleStep(kTempoStepPercent);
          box->setSuffix(QStringLiteral(" %"));
        } else {
          box->setRange(sound::kKeyMinSemitones, sound::kKeyMaxSemitones);
          box->setSingleStep(kKeyStepSemitones);
        }
        box->setAlignment(Qt::AlignRight);
        // A number typed takes effect on Enter or on leaving the box, not
        // digit by digit (typing 120 would pass through 1 and 12).
        box->setKeyboardTracking(false);
        (tempo ? tempo_box_ : key_box_) = box;
        widget = box;
        break;
      }
    }
    widget->setObjectName(control.object_name());
    if (control.index >= 0) widget->setProperty("index", control.index);
    widget->setGeometry(twips_to_pixels(control.twips, dpi_));
  }

  position_timer_ = new QTimer(this);
  position_timer_->setObjectName(QStringLiteral("Timer1"));
  position_timer_->setInterval(kTimerIntervalMs);

  output_watch_ = new QTimer(this);
  output_watch_->setInterval(kOutputWatchIntervalMs);

  load_start_ = new QTimer(this);
  load_start_->setSingleShot(true);
  load_start_->setInterval(0);

  loop_word_timer_ = new QTimer(this);
  loop_word_timer_->setSingleShot(true);
  loop_word_timer_->setInterval(kLoopWordShownMs);

  // The boxes start at what the mixer plays at.
  const sound::TempoKey tempo_key = session_.mixer.tempo_key();
  tempo_box_->setValue(tempo_key.tempo_percent);
  key_box_->setValue(tempo_key.key_semitones);
}

void PlayerWindow::wire_controls() {
  connect(output_watch_, &QTimer::timeout, this, [this] { watch_output(); });
  // Handlers. A check box runs its handler whenever its state changes, by a
  // click or from code; so does a stage button that becomes selected.
  // A song is chosen by a click or a key (activated), or by an assistive
  // action, which selects the list's item and nothing more; a click that
  // changes the item does both, and loads once.
  connect(song_list_, &QComboBox::activated, this, [this](int index) {
    if (index == chosen_by_index_change_) return;
    on_song_chosen();
  });
  connect(song_list_, &QComboBox::currentIndexChanged, this, [this](int index) { on_song_index_changed(index); });
  // An assistive action on an item of the closed list (AT-SPI's Toggle)
  // only selects it in the list's view: that is a choice too.
  connect(song_list_->view()->selectionModel(), &QItemSelectionModel::selectionChanged, this,
          [this](const QItemSelection& selected) { on_song_item_selected(selected); });
  connect(play_button_, &QPushButton::clicked, this, [this] { on_play_clicked(); });
  connect(stop_button_, &QPushButton::clicked, this, [this] { on_stop_clicked(); });
  connect(position_timer_, &QTimer::timeout, this, [this] { on_position_timer(); });
  connect(load_start_, &QTimer::timeout, this, [this] { start_song_load(); });
  connect(seek_bar_, &SeekBar::seek_requested, this, [this](qint64 frame) { on_seek_requested(frame); });
  connect(seek_bar_, &SeekBar::set_a_requested, this, [this] { on_set_loop_a(); });
  connect(seek_bar_, &SeekBar::set_b_requested, this, [this] { on_set_loop_b(); });
  connect(seek_bar_, &SeekBar::clear_loop_requested, this, [this] { on_clear_loop(); });
  connect(loop_word_timer_, &QTimer::timeout, loop_label_, &QLabel::clear);
  for (QSpinBox* box : {tempo_box_, key_box_}) {
    connect(box, &QSpinBox::valueChanged, this, [this] { on_tempo_key_changed(); });
    // Enter in the box hands the keyboard back to the song list, where the
    // window's shortcuts work and the focus shows.
    connect(box, &QSpinBox::editingFinished, this, [this, box] {
      if (box->hasFocus() && song_list_->isEnabled()) song_list_->setFocus(Qt::OtherFocusReason);
    });
  }
  for (TrackIndex t : {kAccompanimentLeft, kAccompanimentRight})
    connect(track_boxes_[t], &QCheckBox::toggled, this, [this, t](bool on) { on_track_toggled(t, on); });
  for (SingerRow* row : findChildren<SingerRow*>()) {
    connect(row, &SingerRow::switched, this, &PlayerWindow::on_track_toggled);
    connect(row, &SingerRow::stage_chosen, this, &PlayerWindow::on_stage_chosen);
  }

  play_button_->setToolTip(kPlayToolTip);
  stop_button_->setToolTip(kStopToolTip);
  for (TrackIndex t = 0; t < kSingerCount; ++t)
    track_boxes_[t]->setToolTip(kSingerToolTip.arg(track_boxes_[t]->text(), singer_key(t)));
  for (QLabel* label : {current_position_label_, end_position_label_}) label->setToolTip(minutes_and_seconds(0.0));
  seek_bar_->set_hint(kSeekHint);
  tempo_box_->setToolTip(kTempoToolTip);
  key_box_->setToolTip(kKeyToolTip);
  loop_marks_label_->setToolTip(kLoopToolTip);
  // Enter or leaving the field puts back the chosen song's title.
  connect(song_list_->lineEdit(), &QLineEdit::returnPressed, this, [this] { restore_song_title(); });
  // The combo box takes the focus for its edit field, and hands the field
  // its focus events directly: the leaving is seen on the combo box.
  song_list_->installEventFilter(this);

  // The shortcuts reach the window from whichever control has the keyboard
  // (the song list filters its own keys above).
  for (QWidget* child : findChildren<QWidget*>()) {
    if (child == song_list_ || song_list_->isAncestorOf(child)) continue;
    child->installEventFilter(this);
  }
}

void PlayerWindow::make_accessible() {
  // The labels beside a control name it; the rows and their stage buttons
  // are named in SingerRow.
  captions_.value(QStringLiteral("Label1"))->setBuddy(song_list_);
  captions_.value(QStringLiteral("Label4"))->setBuddy(lyrics_box_);
  captions_.value(QStringLiteral("TempoCaption"))->setBuddy(tempo_box_);
  captions_.value(QStringLiteral("KeyCaption"))->setBuddy(key_box_);
  // The seek bar has no label: it is named after what it shows.
  seek_bar_->setAccessibleName(kSeekBarName);
  song_list_->setAccessibleDescription(kSongListDescription);
  // The field inside the list: a screen reader finds it named as the list.
  song_list_->lineEdit()->setAccessibleName(captions_.value(QStringLiteral("Label1"))->text());
  for (QLabel* label : {current_position_label_, end_position_label_}) label->setAccessibleName(position_name(label));

  // Reading order: the song list and the seek bar under it, Play, Stop, the
  // tempo and key further down that column, the accompaniment, each singer
  // followed by its stage buttons, the lyrics.
  std::vector<QWidget*> order = {song_list_, seek_bar_, play_button_, stop_button_, tempo_box_, key_box_,
                                 track_boxes_[kAccompanimentLeft], track_boxes_[kAccompanimentRight]};
  for (TrackIndex t = 0; t < kSingerCount; ++t) {
    order.push_back(track_boxes_[t]);
    for (QRadioButton* button : stage_buttons_[t]) order.push_back(button);
  }
  order.push_back(lyrics_box_);
  for (size_t i = 1; i < order.size(); ++i) setTabOrder(order[i - 1], order[i]);
  // The lyrics can be read line by line with the keyboard (and a screen reader's caret).
  lyrics_box_->setTextInteractionFlags(Qt::TextSelectableByMouse | Qt::TextSelectableByKeyboard);
}

void PlayerWindow::on_song_item_selected(const QItemSelection& selected) {
  // While the list is open the selection follows the pointer and the
  // arrows: only Enter or a click chooses there.
  if (selected.isEmpty() || song_list_->view()->isVisible()) return;
  const int row = selected.indexes().first().row();
  if (row == song_list_->currentIndex()) return;
  // Goes on as a choice through on_song_index_changed.
  song_list_->setCurrentIndex(row);
}

void PlayerWindow::on_song_index_changed(int index) {
  // Only a choice made past the window's own code (which blocks the
  // signal): a click, a key, or an assistive action on the list's item.
  // The list is off while playing; an item chosen then is taken back.
  if (index < 0) return;
  if (!song_list_->isEnabled()) {
    const QSignalBlocker own_change(song_list_);
    song_list_->setCurrentIndex(song_chosen_);
    return;
  }
  chosen_by_index_change_ = index;
  on_song_chosen();
}

QCheckBox* PlayerWindow::track_box(TrackIndex t) const {
  return (t >= 0 && t < kTrackCount) ? track_boxes_[size_t(t)] : nullptr;
}

QRadioButton* PlayerWindow::stage_button(TrackIndex singer, StagePosition position) const {
  const auto i = static_cast<int>(position);
  return (singer >= 0 && singer < kSingerCount && i >= 0 && i < 3) ? stage_buttons_[size_t(singer)][size_t(i)]
                                                                    : nullptr;
}

void PlayerWindow::show_position(QLabel* label, uint64_t position_bytes) {
  const QString number = QString::number(position_bytes);
  if (label->text() == number) return;
  label->setText(number);
  label->setToolTip(minutes_and_seconds(session_.mixer.seconds_at(position_bytes)));
  label->setAccessibleName(position_name(label));
}

// A position is read with its heading, "CurrentPosition 12345", not as a bare number.
QString PlayerWindow::position_name(const QLabel* label) const {
  const QLabel* heading = captions_.value(label == current_position_label_ ? QStringLiteral("Label5")
                                                                            : QStringLiteral("Label6"));
  return heading->text() + u' ' + label->text();
}

void PlayerWindow::restore_song_title() {
  const int chosen = song_list_->currentIndex();
  song_list_->setEditText(chosen >= 0 ? song_list_->itemText(chosen) : QString());
}

QString PlayerWindow::lyrics_text() const { return lyrics_box_->property("text").toString(); }

void PlayerWindow::show_text(const QString& text) {
  lyrics_box_->setProperty("text", text);
  lyrics_box_->setPlainText(text_to_show(text));
}

void PlayerWindow::set_output_watch_interval(std::chrono::milliseconds interval) {
  output_watch_->setInterval(int(interval.count()));
}

void PlayerWindow::append_text(const QString& text) { show_text(lyrics_text() + text); }

bool PlayerWindow::loading() const { return load_start_->isActive() || session_.mixer.is_loading(); }

void PlayerWindow::showEvent(QShowEvent* event) {
  QWidget::showEvent(event);
  if (shown_once_) return;
  shown_once_ = true;
  centre_on_screen(*this);
  on_first_show();
  // The keyboard starts where reading starts.
  song_list_->setFocus(Qt::OtherFocusReason);
}

void PlayerWindow::on_first_show() {
  // Opened once for the window's life, without waiting for the output: the
  // watch tells what the first attempt found.
  if (!session_.mixer.device()) session_.mixer.open_device();
  {
    // Filling the list is no choice of a song.
    const QSignalBlocker own_change(song_list_);
    song_list_->clear();
    song_list_->clearEditText();
    for (SongIndex s = 0; s < kSongCount; ++s)
      song_list_->addItem(QString::fromStdString(session_.catalogue.title(s)));
    song_list_->setCurrentIndex(-1);
    song_list_->clearEditText();
  }
  play_button_->setEnabled(false);
  stop_button_->setEnabled(false);
  song_list_->setEnabled(true);
  // Checking the accompaniment runs its handler, which finds no track yet.
  for (TrackIndex t = 0; t < kSingerCount; ++t) track_boxes_[t]->setChecked(false);
  track_boxes_[kAccompanimentLeft]->setChecked(true);
  track_boxes_[kAccompanimentRight]->setChecked(true);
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
    QString text = device->output_state() == sound::OutputState::Lost ? kLostOutputText : kSilentOutputText;
    if (const std::string why = device->fallback_reason(); !why.empty())
      text += QStringLiteral("\n(") + QString::fromStdString(why) + QStringLiteral(")");
    dialogs().notice(this, text);
    output_told_ = true;
  } else if (output_told_) {
    dialogs().clear_notice();
    output_told_ = false;
    announcer_->announce(kOutputBackText);
  }
}

void PlayerWindow::on_song_chosen() {
  // A load still running is the old choice's: it stops here, touching nothing more.
  session_.mixer.cancel_load();
  // The keyboard stays in the list: its field takes no typing, so the
  // window's keys work there.
  song_chosen_ = song_list_->currentIndex();
  show_text(kWaitingText);
  // The new song has not played yet: the last song's position is not its own.
  show_position(current_position_label_, 0);
  // Nor is its loop (the load clears the mixer's), nor anywhere to seek to yet.
  loop_a_frame_.reset();
  show_loop();
  seek_bar_->set_song(0, session_.mixer.sample_rate_hz());
  seek_bar_->setEnabled(false);
  // Play goes off before pending events run, not after: a Play slipped in
  // there would start the old song under the new load.
  play_button_->setEnabled(false);
  // The load starts from the event loop, once the waiting text is shown.
  load_start_->start();
}

void PlayerWindow::start_song_load() {
  // Any click that went with the choice has been handled by now.
  chosen_by_index_change_ = -1;
  const SongIndex s = song_list_->currentIndex();
  append_text(QStringLiteral("Song Name [ ") + QString::fromStdString(session_.catalogue.title(s)) +
               QStringLiteral(" ]") + kCrLf);
  LoadHooks hooks;
  hooks.before = [this](TrackIndex t) {
    append_text(QStringLiteral("Loading Singer [ ") + QString::fromStdString(session_.catalogue.track_name(t)) +
                 QStringLiteral(" ]") + kCrLf);
  };
  hooks.after = [this](TrackIndex t, const ErrorOr<void>& loaded) {
    track_boxes_[t]->setChecked(false);
    // A track that could not be loaded has nothing to switch on; the load
    // goes on with the next, and the end of the load names it.
    track_boxes_[t]->setEnabled(loaded.ok());
  };
  hooks.done = [this, s](const LoadReport& report) { end_song_load(s, report); };
  // Each track arrives as an event of this window: none arrives after the
  // window is gone, and the mixer posts none after the load is cancelled.
  session_.mixer.start_load(s, std::move(hooks), [this](std::function<void()> task) {
    QMetaObject::invokeMethod(this, std::move(task), Qt::QueuedConnection);
  });
}

void PlayerWindow::end_song_load(SongIndex s, const LoadReport& report) {
  track_boxes_[kAccompanimentLeft]->setChecked(true);
  track_boxes_[kAccompanimentRight]->setChecked(true);
  // Every vocal buffer is new and centred: give each singer back the stage
  // position its row shows.
  for (TrackIndex t = 0; t < kSingerCount; ++t) {
    for (int i = 0; i < 3; ++i)
      if (stage_buttons_[t][i]->isChecked()) session_.mixer.pan_singer(t, static_cast<StagePosition>(i));
  }
  show_position(end_position_label_, session_.mixer.end_position_bytes());
  load_lyrics(QString::fromStdString(session_.catalogue.stem(s)));
  // Without track 11 there is no end to play to.
  play_button_->setEnabled(report.playable);
  seek_bar_->set_song(session_.mixer.end_frames(), session_.mixer.sample_rate_hz());
  seek_bar_->setEnabled(report.playable);
  tell_load_end(s, report);
  report_failures(report);
}

void PlayerWindow::tell_load_end(SongIndex s, const LoadReport& report) {
  const QString title = QString::fromStdString(session_.catalogue.title(s));
  QString text = (report.playable ? kLoadedText : kNotPlayableText).arg(title);
  QStringList failed;
  for (const TrackFailure& failure : report.failures) failed << QString::fromStdString(failure.file);
  if (!failed.isEmpty()) text += u' ' + kTracksFailedText.arg(failed.join(QStringLiteral(", ")));
  announcer_->announce(text);
}

void PlayerWindow::report_failures(const LoadReport& report) {
  if (report.failures.empty() && report.cut_short.empty()) return;
  QStringList parts;
  if (!report.failures.empty()) {
    QString text = kFailedTracksText + QStringLiteral("\n");
    for (const TrackFailure& failure : report.failures) {
      text += QStringLiteral("\n") + QString::fromStdString(failure.file) + QStringLiteral("\n    ") +
              QString::fromStdString(failure.reason);
    }
    parts << text;
  }
  if (!report.cut_short.empty()) {
    QString text = kCutShortTracksText + QStringLiteral("\n");
    for (const TrackCutShort& cut : report.cut_short) {
      text += QStringLiteral("\n") + QString::fromStdString(cut.file) +
              QStringLiteral("\n    cut short: %1 bytes declared, %2 bytes present")
                  .arg(cut.declared_bytes)
                  .arg(cut.present_bytes);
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
  const bool keyboard_leaves = song_list_->hasFocus() || play_button_->hasFocus();
  session_.mixer.play_all();
  stop_button_->setEnabled(true);
  if (keyboard_leaves) stop_button_->setFocus(Qt::OtherFocusReason);
  play_button_->setEnabled(false);
  position_timer_->start();
  song_list_->setEnabled(false);
}

void PlayerWindow::on_stop_clicked() {
  // Stop goes off: the keyboard on it moves back to Play.
  const bool keyboard_leaves = stop_button_->hasFocus();
  session_.mixer.stop_all();
  play_button_->setEnabled(true);
  if (keyboard_leaves) play_button_->setFocus(Qt::OtherFocusReason);
  stop_button_->setEnabled(false);
  position_timer_->stop();
  song_list_->setEnabled(true);
  // Rewound: the bar shows where Play starts (CurrentPosition keeps the last value).
  seek_bar_->show_position(session_.mixer.position_frames());
}

void PlayerWindow::on_position_timer() {
  const PollResult polled = session_.mixer.poll();
  show_position(current_position_label_, polled.play_cursor_bytes);
  seek_bar_->show_position(session_.mixer.position_frames());
  if (polled.ended) {
    on_stop_clicked();
    announcer_->announce(kSongEndedText);
  }
}

// ---- Seek, pause, loop, tempo and key ----

bool PlayerWindow::song_ready() const { return !loading() && session_.mixer.end_frames() > 0; }

void PlayerWindow::on_seek_requested(int64_t frame) {
  if (!song_ready()) return;
  session_.mixer.seek_to_frame(frame);
  // Shown at once, playing or not, as a tick shows it: a seek past the end
  // ends the song here and now, as reaching the end does.
  on_position_timer();
}

void PlayerWindow::seek_by_seconds(double seconds) {
  if (!song_ready()) return;
  on_seek_requested(session_.mixer.position_frames() + std::llround(seconds * session_.mixer.sample_rate_hz()));
}

void PlayerWindow::on_pause_key() {
  // Only a song playing (or paused) has anything to pause.
  if (!position_timer_->isActive()) return;
  if (session_.mixer.is_paused()) {
    session_.mixer.resume();
  } else {
    session_.mixer.pause();
  }
}

void PlayerWindow::on_loop_key() {
  if (session_.mixer.loop()) {
    on_clear_loop();
  } else if (loop_a_frame_) {
    on_set_loop_b();
  } else {
    on_set_loop_a();
  }
}

void PlayerWindow::on_set_loop_a() {
  if (!song_ready()) return;
  const int64_t here = session_.mixer.position_frames();
  // A loop running keeps going with its new start, if the mixer takes it.
  if (const std::optional<LoopRange> loop = session_.mixer.loop()) {
    try_loop(here, loop->b_frame);
    return;
  }
  loop_a_frame_ = here;
  loop_label_->clear();
  show_loop();
}

void PlayerWindow::on_set_loop_b() {
  if (!song_ready()) return;
  const int64_t here = session_.mixer.position_frames();
  if (const std::optional<LoopRange> loop = session_.mixer.loop()) {
    try_loop(loop->a_frame, here);
  } else if (loop_a_frame_ && try_loop(*loop_a_frame_, here)) {
    loop_a_frame_.reset();
    show_loop();
  }
}

void PlayerWindow::on_clear_loop() {
  session_.mixer.clear_loop();
  loop_a_frame_.reset();
  loop_label_->clear();
  show_loop();
}

bool PlayerWindow::try_loop(int64_t a_frame, int64_t b_frame) {
  const ErrorOr<void> set = session_.mixer.set_loop(a_frame, b_frame);
  if (set) {
    loop_label_->clear();
    loop_label_->setToolTip(QString());
    show_loop();
    return true;
  }
  const double shortest_frames = kShortestLoopSeconds * session_.mixer.sample_rate_hz();
  const QString word = b_frame <= a_frame                           ? kLoopBeforeAText
                       : double(b_frame - a_frame) < shortest_frames ? kLoopTooShortText
                                                                     : kLoopRefusedText;
  loop_label_->setText(word);
  // The mixer's own words, for whoever wants the detail.
  loop_label_->setToolTip(QString::fromStdString(set.error().why));
  loop_word_timer_->start();
  return false;
}

void PlayerWindow::show_loop() {
  const int rate = session_.mixer.sample_rate_hz();
  const std::optional<LoopRange> loop = session_.mixer.loop();
  const std::optional<int64_t> a = loop ? std::optional<int64_t>(loop->a_frame) : loop_a_frame_;
  const std::optional<int64_t> b = loop ? std::optional<int64_t>(loop->b_frame) : std::nullopt;
  QStringList lines;
  if (a) lines << kLoopAText.arg(minutes_and_seconds(*a, rate));
  if (b) lines << kLoopBText.arg(minutes_and_seconds(*b, rate));
  loop_marks_label_->setText(lines.join(u'\n'));
  seek_bar_->show_loop(a, b);
}

void PlayerWindow::on_tempo_key_changed() {
  session_.mixer.set_tempo_key(sound::TempoKey{tempo_box_->value(), key_box_->value()});
}

void PlayerWindow::on_track_toggled(TrackIndex t, bool on) {
  // A track with no buffer (no song yet, or its file failed and the load
  // named it) has nothing to switch: the error is passed over, as the box
  // is disabled for a failed track and the load sets every box again.
  (void)session_.mixer.switch_track(t, on);
}

void PlayerWindow::on_stage_chosen(TrackIndex singer, StagePosition position) {
  session_.mixer.pan_singer(singer, position);
}

void PlayerWindow::on_close() {
  closed_ = true;
  load_start_->stop();
  output_watch_->stop();
  if (output_told_) dialogs().clear_notice();
  session_.mixer.release();
  position_timer_->stop();
}

void PlayerWindow::closeEvent(QCloseEvent* event) {
  if (!closed_) on_close();
  event->accept();
}

bool PlayerWindow::handle_shortcut(QKeyEvent* event) {
  if (event->modifiers() & (Qt::ControlModifier | Qt::AltModifier | Qt::MetaModifier)) return false;
  const int key = event->key();
  if (key == Qt::Key_Space) {
    if (!event->isAutoRepeat()) {
      if (play_button_->isEnabled()) {
        play_button_->click();
      } else if (stop_button_->isEnabled()) {
        stop_button_->click();
      }
    }
    return true;
  }
  if (key >= Qt::Key_0 && key <= Qt::Key_9) {
    // 1 ... 9 are the first nine singers, 0 the tenth, as on the keyboard.
    const TrackIndex t = key == Qt::Key_0 ? 9 : key - Qt::Key_1;
    if (!event->isAutoRepeat() && track_boxes_[t]->isEnabled()) track_boxes_[t]->click();
    return true;
  }
  return handle_practice_key(event);
}

bool PlayerWindow::handle_practice_key(QKeyEvent* event) {
  const bool fine = event->modifiers() & Qt::ShiftModifier;
  const bool repeat = event->isAutoRepeat();
  switch (event->key()) {
    case Qt::Key_Left:
      seek_by_seconds(-(fine ? kFineSeekStepSeconds : kSeekStepSeconds));
      return true;
    case Qt::Key_Right:
      seek_by_seconds(fine ? kFineSeekStepSeconds : kSeekStepSeconds);
      return true;
    case Qt::Key_Home:
      on_seek_requested(0);
      return true;
    case Qt::Key_P:
      if (!repeat) on_pause_key();
      return true;
    case Qt::Key_L:
      if (!repeat) on_loop_key();
      return true;
    case Qt::Key_BracketLeft:
      step_box(tempo_box_, -1);
      return true;
    case Qt::Key_BracketRight:
      step_box(tempo_box_, +1);
      return true;
    case Qt::Key_Minus:
      step_box(key_box_, -1);
      return true;
    case Qt::Key_Equal:
    case Qt::Key_Plus:
      step_box(key_box_, +1);
      return true;
    case Qt::Key_Backspace:
      tempo_box_->setValue(sound::TempoKey{}.tempo_percent);
      key_box_->setValue(sound::TempoKey{}.key_semitones);
      return true;
    default:
      return false;
  }
}

void PlayerWindow::keyPressEvent(QKeyEvent* event) {
  if (!handle_shortcut(event)) QWidget::keyPressEvent(event);
}

bool PlayerWindow::eventFilter(QObject* watched, QEvent* event) {
  if (watched == song_list_) {
    if (event->type() == QEvent::FocusOut) restore_song_title();
    // The list keeps the keys that move in it; its field takes no typing,
    // so the other keys are the window's.
    if (event->type() == QEvent::KeyPress) {
      auto* key = static_cast<QKeyEvent*>(event);
      if (!moves_in_a_list(key) && handle_shortcut(key)) return true;
    }
    return QWidget::eventFilter(watched, event);
  }
  if (watched == lyrics_box_ && event->type() == QEvent::KeyPress &&
      opens_context_menu(*static_cast<QKeyEvent*>(event))) {
    // The lyrics box's menu (and the save in it) from the keyboard, at the caret.
    emit lyrics_box_->customContextMenuRequested(lyrics_box_->cursorRect().center());
    return true;
  }
  if (event->type() == QEvent::KeyPress) {
    auto* key = static_cast<QKeyEvent*>(event);
    // The tempo and key boxes are edit fields too: what edits a number is
    // theirs, the other keys are the window's.
    const bool in_number_box =
        watched == tempo_box_ || watched == key_box_ || tempo_box_->isAncestorOf(qobject_cast<QWidget*>(watched)) ||
        key_box_->isAncestorOf(qobject_cast<QWidget*>(watched));
    if (in_number_box && edits_a_number(key)) return QWidget::eventFilter(watched, event);
    if (handle_shortcut(key)) return true;
  }
  return QWidget::eventFilter(watched, event);
}

}  // namespace lumetta

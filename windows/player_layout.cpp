#include "windows/player_layout.h"

#include <QCheckBox>
#include <QComboBox>
#include <QLabel>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QRadioButton>
#include <QSpinBox>
#include <vector>

#include "windows/fonts.h"
#include "windows/seek_bar.h"
#include "windows/singer_row.h"
#include "windows/window_geometry.h"

namespace lumetta {
namespace {

// The lyrics box's face is a little larger than the window's.
constexpr qreal kLyricsPointSize = 9.75;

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
  PauseWord,        // PauseLabel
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
    // The pause word beside the song list's caption, over the list's top
    // edge by nothing: the only free row at the top, where the eye goes
    // first, and clear of Play and Stop, whose captions stay.
    add("PauseLabel", -1, R::PauseWord, "", {1320, 120, 1935, 240});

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

// The key box shows its sign: +2 and -2 read as up and down, 0 as the song's own key.
class SignedSpinBox : public QSpinBox {
 public:
  using QSpinBox::QSpinBox;

 protected:
  QString textFromValue(int value) const override {
    return value > 0 ? QStringLiteral("+%1").arg(value) : QString::number(value);
  }
};

QLabel* new_label(const QString& text, QWidget* parent, Qt::Alignment horizontal) {
  auto* label = new QLabel(text, parent);
  label->setTextFormat(Qt::PlainText);
  label->setAlignment(Qt::AlignTop | horizontal);
  return label;
}

QComboBox* new_song_list(const QString& caption, QWidget* parent) {
  auto* combo = new QComboBox(parent);
  combo->setEditable(true);
  // The edit field only shows text: typing never adds, completes or
  // chooses a song; only a choice from the list does.
  combo->setInsertPolicy(QComboBox::NoInsert);
  combo->setCompleter(nullptr);
  QObject::disconnect(combo->lineEdit(), &QLineEdit::editingFinished, combo, nullptr);
  combo->setEditText(caption);
  // The whole list at once: sixteen short titles fit on any screen.
  combo->setMaxVisibleItems(kSongCount);
  // The field shows the chosen song and takes no typing, so the keys are
  // the window's shortcuts there too, right after a choice.
  combo->lineEdit()->setReadOnly(true);
  return combo;
}

QPlainTextEdit* new_lyrics_box(QWidget* parent) {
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
  return text;
}

QSpinBox* new_number_box(bool tempo, QWidget* parent) {
  QSpinBox* box = tempo ? new QSpinBox(parent) : new SignedSpinBox(parent);
  if (tempo) {
    box->setRange(sound::kTempoMinPercent, sound::kTempoMaxPercent);
    box->setSingleStep(kTempoStepPercent);
    box->setSuffix(QStringLiteral(" %"));
  } else {
    box->setRange(sound::kKeyMinSemitones, sound::kKeyMaxSemitones);
    box->setSingleStep(kKeyStepSemitones);
  }
  box->setAlignment(Qt::AlignRight);
  // A number typed takes effect on Enter or on leaving the box, not digit
  // by digit (typing 120 would pass through 1 and 12).
  box->setKeyboardTracking(false);
  return box;
}

}  // namespace

PlayerControls build_player_controls(QWidget* window, qreal dpi) {
  PlayerControls controls;
  for (const ControlSpec& control : window_layout()) {
    QWidget* parent = control.row == kOnWindow ? window : controls.singer_rows[size_t(control.row)];
    QWidget* widget = nullptr;
    switch (control.role) {
      case Role::Caption:
      case Role::CurrentPosition:
      case Role::EndPosition: {
        QLabel* label = new_label(control.caption, parent, control.centred ? Qt::AlignHCenter : Qt::AlignLeft);
        if (control.role == Role::CurrentPosition) controls.current_position_label = label;
        if (control.role == Role::EndPosition) controls.end_position_label = label;
        controls.captions[control.name] = label;
        widget = label;
        break;
      }
      case Role::SongList:
        widget = controls.song_list = new_song_list(control.caption, parent);
        break;
      case Role::PlayButton:
      case Role::StopButton: {
        auto* button = new QPushButton(control.caption, parent);
        (control.role == Role::PlayButton ? controls.play_button : controls.stop_button) = button;
        widget = button;
        break;
      }
      case Role::TrackBox: {
        // A singer's box belongs to its row; the accompaniment's sit on the window.
        QCheckBox* box = control.row == kOnWindow ? new QCheckBox(control.caption, parent)
                                                  : controls.singer_rows[size_t(control.row)]->add_check_box(control.caption);
        controls.track_boxes[size_t(control.track)] = box;
        widget = box;
        break;
      }
      case Role::StageButton: {
        const auto position = static_cast<StagePosition>(control.index);
        QRadioButton* button = controls.singer_rows[size_t(control.row)]->add_stage_button(position, control.caption);
        // Every singer starts in the centre.
        button->setChecked(position == StagePosition::Centre);
        controls.stage_buttons[size_t(control.track)][size_t(position)] = button;
        widget = button;
        break;
      }
      case Role::LyricsBox:
        widget = controls.lyrics_box = new_lyrics_box(parent);
        break;
      case Role::SingerRow:
        widget = controls.singer_rows[size_t(control.track)] = new SingerRow(control.track, parent);
        break;
      case Role::SeekBar:
        widget = controls.seek_bar = new SeekBar(parent);
        break;
      case Role::LoopMarks:
      case Role::LoopWord: {
        QLabel* label = new_label(control.caption, parent, Qt::AlignLeft);
        label->setWordWrap(true);
        (control.role == Role::LoopMarks ? controls.loop_marks_label : controls.loop_label) = label;
        widget = label;
        break;
      }
      case Role::PauseWord: {
        QLabel* label = new_label(control.caption, parent, Qt::AlignLeft);
        QFont bold = label->font();
        bold.setBold(true);
        label->setFont(bold);
        // Shown only while paused.
        label->hide();
        widget = controls.pause_label = label;
        break;
      }
      case Role::TempoBox:
      case Role::KeyBox: {
        const bool tempo = control.role == Role::TempoBox;
        QSpinBox* box = new_number_box(tempo, parent);
        (tempo ? controls.tempo_box : controls.key_box) = box;
        widget = box;
        break;
      }
    }
    widget->setObjectName(control.object_name());
    if (control.index >= 0) widget->setProperty("index", control.index);
    widget->setGeometry(twips_to_pixels(control.twips, dpi));
  }
  return controls;
}

}  // namespace lumetta

#include "windows/player_window.h"

#include <QCheckBox>
#include <QCloseEvent>
#include <QComboBox>
#include <QDir>
#include <QKeyEvent>
#include <QLabel>
#include <QLineEdit>
#include <QMap>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QRadioButton>
#include <QTimer>
#include <array>
#include <functional>

#include "windows/dialogs.h"
#include "windows/fonts.h"
#include "windows/mix_saver.h"
#include "windows/singer_row.h"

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

// The timer only has to keep the position display lively and notice the end
// of a song within a blink.
constexpr int kTimerIntervalMs = 10;
// The output is watched four times a second: a loss is told well within a
// second, at no cost (two atomics read).
constexpr int kOutputWatchIntervalMs = 250;

// Point sizes.
// The mapped gothic runs a little wider than the face the layout was drawn
// for; at this size the widest caption ("CurrentPosition") still fits its
// 1215 twips.
constexpr qreal kWindowPointSize = 8.25;
constexpr qreal kText1PointSize = 9.75;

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

// A time as m:ss, the way players show one.
QString minutes_and_seconds(double seconds) {
  const qint64 whole = qint64(seconds);
  return QStringLiteral("%1:%2").arg(whole / 60).arg(whole % 60, 2, 10, QLatin1Char('0'));
}

// The key that switches singer track t: 1 ... 9, then 0 for the tenth.
QString singer_key(TrackIndex t) { return QString::number((t + 1) % 10); }

}  // namespace

// ---- Layout ----

QString ControlSpec::object_name() const {
  return index < 0 ? name : QStringLiteral("%1(%2)").arg(name).arg(index);
}

const std::vector<ControlSpec>& form1_layout() {
  static const std::vector<ControlSpec> layout = [] {
    using K = ControlKind;
    std::vector<ControlSpec> c;
    auto add = [&c](QString name, int index, K kind, QString caption, QRect twips, QString frame = {},
                    bool centred = false, bool selected = false) {
      c.push_back(ControlSpec{std::move(name), index, kind, std::move(caption), twips, std::move(frame), centred,
                              selected});
    };
    add("Label1", -1, K::Label, "選曲ファイル", {120, 120, 1095, 255});
    add("Combo1", -1, K::ComboBox, "Combo1", {120, 360, 2535, 300});
    add("Command1", -1, K::Button, "再生", {120, 1200, 1095, 735});
    add("Command2", -1, K::Button, "停止", {120, 2040, 1095, 735});
    add("Label5", -1, K::Label, "CurrentPosition", {120, 3000, 1215, 255});
    add("Label2", -1, K::Label, "00000", {120, 3240, 1095, 255});
    add("Label6", -1, K::Label, "EndPosition", {120, 3720, 1215, 255});
    add("Label3", -1, K::Label, "00000", {120, 3960, 1095, 255});
    add("Label7", -1, K::Label, "歌手セレクト", {1440, 840, 1095, 255}, {}, true);
    add("Label8", -1, K::Label, "立ち位置", {2760, 840, 1695, 255}, {}, true);
    add("Check1", kAccompanimentLeft, K::CheckBox, "伴奏(左)", {3360, 120, 1095, 255});
    add("Check1", kAccompanimentRight, K::CheckBox, "伴奏(右)", {3360, 360, 1095, 255});
    add("Label4", -1, K::Label, "歌詞データ(サンプル)", {4680, 120, 1815, 255});
    add("Text1", -1, K::TextBox, "", {4680, 360, 5295, 6735});

    // One row per singer: a frame holding the singer's box and three stage buttons.
    constexpr std::array<const char*, kSingerCount> kSingerCaptions = {
        "琴音", "ゆかり", "みどり", "凛花", "詩乃", "結衣", "晴奈", "蓮", "彩葉", "瑠璃"};
    constexpr std::array<const char*, 3> kStageCaptions = {"左", "中", "右"};
    constexpr int kRowPitchTwips = 600;
    constexpr int kStageButtonPitchTwips = 600;
    for (int k = 1; k <= kSingerCount; ++k) {
      const QString frame = QStringLiteral("Frame%1").arg(k);
      add(frame, -1, K::Frame, "", {1320, 1080 + kRowPitchTwips * (k - 1), 3255, 615});
      add("Check1", k - 1, K::CheckBox, kSingerCaptions[k - 1], {120, 240, 1095, 255}, frame);
      for (int i = 0; i < 3; ++i) {
        add(QStringLiteral("Option%1").arg(k), i, K::OptionButton, kStageCaptions[i],
            {1320 + kStageButtonPitchTwips * i, 240, 615, 255}, frame, false,
            i == static_cast<int>(StagePosition::Centre));
      }
    }
    return c;
  }();
  return layout;
}

// ---- The window ----

Form1::Form1(Module1& shared, QWidget* parent)
    : QWidget(parent, Qt::Window | Qt::CustomizeWindowHint | Qt::WindowTitleHint | Qt::WindowCloseButtonHint),
      shared_(shared) {
  install_font_substitutes();
  setObjectName(QStringLiteral("Form1"));
  setWindowTitle(kCaption);
  QFont window_font(kProportionalGothicFamily);
  window_font.setPointSizeF(kWindowPointSize);
  setFont(window_font);
  // The window itself takes the keyboard, so Space and the digits work
  // whichever control was clicked last.
  setFocusPolicy(Qt::StrongFocus);

  dpi_ = logicalDpiX();
  setFixedSize(twips_to_pixels(kForm1WidthTwips, dpi_), twips_to_pixels(kForm1HeightTwips, dpi_));
  build_controls();
  // Ctrl+S and Text1's context menu save the mix (found as the child "MixSaver").
  auto* saver = new MixSaver(shared_.mixer, this, [this] { return combo1_->itemText(combo1_->currentIndex()); });
  saver->install_menu(text1_);
}

Form1::~Form1() {
  if (timer1_) timer1_->stop();
  // A load running for this window must post to it no more.
  if (!unloaded_ && shared_.mixer.is_loading()) shared_.mixer.cancel_load();
}

void Form1::build_controls() {
  check1_.assign(kTrackCount, nullptr);
  option_.assign(kSingerCount, std::vector<QRadioButton*>(3, nullptr));
  labels_.assign(8, nullptr);
  QMap<QString, QWidget*> frames;

  for (const ControlSpec& control : form1_layout()) {
    QWidget* parent = control.frame.isEmpty() ? this : frames.value(control.frame, this);
    QWidget* widget = nullptr;
    switch (control.kind) {
      case ControlKind::Label: {
        auto* label = new QLabel(control.caption, parent);
        label->setTextFormat(Qt::PlainText);
        label->setAlignment(Qt::AlignTop | (control.centred ? Qt::AlignHCenter : Qt::AlignLeft));
        labels_[control.name.mid(5).toInt() - 1] = label;
        widget = label;
        break;
      }
      case ControlKind::ComboBox: {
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
        // Reached by a click: the keyboard stays with the window's shortcuts.
        combo->setFocusPolicy(Qt::ClickFocus);
        combo1_ = combo;
        widget = combo;
        break;
      }
      case ControlKind::Button: {
        auto* button = new QPushButton(control.caption, parent);
        (control.name == QLatin1String("Command1") ? command1_ : command2_) = button;
        widget = button;
        break;
      }
      case ControlKind::CheckBox: {
        // A singer's box belongs to its row; the accompaniment's sit on the window.
        auto* row = qobject_cast<SingerRow*>(parent);
        auto* box = row ? row->add_check_box(control.caption) : new QCheckBox(control.caption, parent);
        check1_[control.index] = box;
        widget = box;
        break;
      }
      case ControlKind::OptionButton: {
        auto* row = qobject_cast<SingerRow*>(parent);
        auto* button = row->add_stage_button(static_cast<StagePosition>(control.index), control.caption);
        button->setChecked(control.selected);
        option_[control.name.mid(6).toInt() - 1][control.index] = button;
        widget = button;
        break;
      }
      case ControlKind::TextBox: {
        auto* text = new QPlainTextEdit(parent);
        text->setReadOnly(true);
        text->setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
        text->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
        QFont font(kFixedGothicFamily);
        font.setPointSizeF(kText1PointSize);
        font.setBold(true);
        text->setFont(font);
        QPalette palette = text->palette();
        palette.setColor(QPalette::Base, palette.color(QPalette::Window));
        text->setPalette(palette);
        text->setProperty("text", QString());
        text1_ = text;
        widget = text;
        break;
      }
      case ControlKind::Frame: {
        // Frame k is the row of singer track k - 1.
        auto* frame = new SingerRow(control.name.mid(5).toInt() - 1, parent);
        frames.insert(control.name, frame);
        widget = frame;
        break;
      }
    }
    widget->setObjectName(control.object_name());
    if (control.index >= 0) widget->setProperty("index", control.index);
    widget->setGeometry(twips_to_pixels(control.twips, dpi_));
  }

  timer1_ = new QTimer(this);
  timer1_->setObjectName(QStringLiteral("Timer1"));
  timer1_->setInterval(kTimerIntervalMs);

  output_watch_ = new QTimer(this);
  output_watch_->setInterval(kOutputWatchIntervalMs);
  connect(output_watch_, &QTimer::timeout, this, [this] { watch_output(); });

  load_start_ = new QTimer(this);
  load_start_->setSingleShot(true);
  load_start_->setInterval(0);

  // Handlers. A check box runs its handler whenever its state changes, by a
  // click or from code; so does a stage button that becomes selected.
  connect(combo1_, &QComboBox::activated, this, [this] { Combo1_Click(); });
  connect(command1_, &QPushButton::clicked, this, [this] { Command1_Click(); });
  connect(command2_, &QPushButton::clicked, this, [this] { Command2_Click(); });
  connect(timer1_, &QTimer::timeout, this, [this] { Timer1_Timer(); });
  connect(load_start_, &QTimer::timeout, this, [this] { start_song_load(); });
  for (TrackIndex t : {kAccompanimentLeft, kAccompanimentRight})
    connect(check1_[t], &QCheckBox::toggled, this, [this, t](bool checked) { Check1_Click(t, checked); });
  for (SingerRow* row : findChildren<SingerRow*>()) {
    connect(row, &SingerRow::switched, this, [this](TrackIndex t, bool checked) { Check1_Click(t, checked); });
    connect(row, &SingerRow::stage_chosen, this,
            [this](TrackIndex t, StagePosition position) { Option_Click(t + 1, static_cast<int>(position)); });
  }

  command1_->setToolTip(kPlayToolTip);
  command2_->setToolTip(kStopToolTip);
  for (TrackIndex t = 0; t < kSingerCount; ++t)
    check1_[t]->setToolTip(kSingerToolTip.arg(check1_[t]->text(), singer_key(t)));
  for (int label : {2, 3}) Label(label)->setToolTip(minutes_and_seconds(0));
  // Enter or leaving the field puts back the chosen song's title.
  connect(combo1_->lineEdit(), &QLineEdit::returnPressed, this, [this] { restore_song_title(); });
  // The combo box takes the focus for its edit field, and hands the field
  // its focus events directly: the leaving is seen on the combo box.
  combo1_->installEventFilter(this);

  // The shortcuts reach the window from whichever control has the keyboard,
  // except the edit field of the song list, where typing is typing.
  for (QWidget* child : findChildren<QWidget*>()) {
    if (child == combo1_ || combo1_->isAncestorOf(child)) continue;
    child->installEventFilter(this);
  }
}

QCheckBox* Form1::Check1(TrackIndex t) const {
  return (t >= 0 && t < kTrackCount) ? check1_[t] : nullptr;
}

QRadioButton* Form1::Option(int k, int i) const {
  return (k >= 1 && k <= kSingerCount && i >= 0 && i < 3) ? option_[k - 1][i] : nullptr;
}

QLabel* Form1::Label(int n) const { return (n >= 1 && n <= 8) ? labels_[n - 1] : nullptr; }

void Form1::show_position(int label, uint64_t position_bytes) {
  Label(label)->setText(QString::number(position_bytes));
  Label(label)->setToolTip(minutes_and_seconds(shared_.mixer.seconds_at(position_bytes)));
}

void Form1::restore_song_title() {
  const int chosen = combo1_->currentIndex();
  combo1_->setEditText(chosen >= 0 ? combo1_->itemText(chosen) : QString());
}

QString Form1::Text1_text() const { return text1_->property("text").toString(); }

void Form1::set_text1(const QString& text) {
  text1_->setProperty("text", text);
  text1_->setPlainText(text_to_show(text));
}

void Form1::append_text1(const QString& text) { set_text1(Text1_text() + text); }

bool Form1::loading() const { return load_start_->isActive() || shared_.mixer.is_loading(); }

void Form1::showEvent(QShowEvent* event) {
  QWidget::showEvent(event);
  if (loaded_) return;
  loaded_ = true;
  centre_on_screen(*this);
  Form_Load();
}

// The sound output, opened once for the window's life. An error says why
// nothing will be heard; the window works on all the same.
ErrorOr<void> Form1::open_sound_output() {
  if (!shared_.mixer.device()) {
    if (auto opened = shared_.mixer.open_device(); !opened) return opened;
  }
  const sound::SoundDevice* device = shared_.mixer.device();
  // An offline device is silent by design (it is rendered by hand): only a
  // missing sound output is worth a word.
  if (!device->is_offline() && device->is_silent()) return Error::at("sound output", device->fallback_reason());
  return {};
}

void Form1::Form_Load() {
  const ErrorOr<void> output = open_sound_output();
  combo1_->clear();
  combo1_->clearEditText();
  for (SongIndex s = 0; s < kSongCount; ++s) combo1_->addItem(QString::fromStdString(shared_.catalogue.title(s)));
  combo1_->setCurrentIndex(-1);
  combo1_->clearEditText();
  command1_->setEnabled(false);
  command2_->setEnabled(false);
  combo1_->setEnabled(true);
  // Checking the accompaniment runs its handler, which finds no track yet.
  for (TrackIndex t = 0; t < kSingerCount; ++t) check1_[t]->setChecked(false);
  check1_[kAccompanimentLeft]->setChecked(true);
  check1_[kAccompanimentRight]->setChecked(true);
  // No sound output is told once, and the player goes on in silence; the
  // word is taken back if an output turns up later.
  if (!output) {
    QString text = kSilentOutputText;
    if (!output.error().why.empty()) text += QStringLiteral("\n(") + QString::fromStdString(output.error().why) + QStringLiteral(")");
    dialogs().notice(this, text);
    output_told_ = true;
  }
  if (const sound::SoundDevice* device = shared_.mixer.device(); device && !device->is_offline()) {
    output_changes_seen_ = device->output_state_changes();
    output_watch_->start();
  }
}

void Form1::watch_output() {
  const sound::SoundDevice* device = shared_.mixer.device();
  if (!device) return;
  const quint64 changes = device->output_state_changes();
  if (changes == output_changes_seen_) return;
  output_changes_seen_ = changes;
  // Nothing else changes: the song plays on against the silent clock.
  if (device->is_silent()) {
    if (output_told_) return;
    QString text = kLostOutputText;
    if (const std::string why = device->fallback_reason(); !why.empty())
      text += QStringLiteral("\n(") + QString::fromStdString(why) + QStringLiteral(")");
    dialogs().notice(this, text);
    output_told_ = true;
  } else if (output_told_) {
    dialogs().clear_notice();
    output_told_ = false;
  }
}

void Form1::Combo1_Click() {
  // A load still running is the old choice's: it stops here, touching nothing more.
  shared_.mixer.cancel_load();
  // The keyboard goes back to the window, so Space can play the new song.
  if (combo1_->hasFocus()) setFocus(Qt::OtherFocusReason);
  set_text1(kWaitingText);
  // The new song has not played yet: the last song's position is not its own.
  show_position(2, 0);
  // Play goes off before pending events run, not after: a Play slipped in
  // there would start the old song under the new load.
  command1_->setEnabled(false);
  // The load starts from the event loop, once the waiting text is shown.
  load_start_->start();
}

void Form1::start_song_load() {
  const SongIndex s = combo1_->currentIndex();
  append_text1(QStringLiteral("Song Name [ ") + QString::fromStdString(shared_.catalogue.title(s)) +
               QStringLiteral(" ]") + kCrLf);
  LoadHooks hooks;
  hooks.before = [this](TrackIndex t) {
    append_text1(QStringLiteral("Loading Singer [ ") + QString::fromStdString(shared_.catalogue.track_name(t)) +
                 QStringLiteral(" ]") + kCrLf);
  };
  hooks.after = [this](TrackIndex t, const ErrorOr<void>& loaded) {
    check1_[t]->setChecked(false);
    // A track that could not be loaded has nothing to switch on; the load
    // goes on with the next, and the end of the load names it.
    check1_[t]->setEnabled(loaded.ok());
  };
  hooks.done = [this, s](const LoadReport& report) { end_song_load(s, report); };
  // Each track arrives as an event of this window: none arrives after the
  // window is gone, and the mixer posts none after the load is cancelled.
  shared_.mixer.start_load(s, std::move(hooks), [this](std::function<void()> task) {
    QMetaObject::invokeMethod(this, std::move(task), Qt::QueuedConnection);
  });
}

void Form1::end_song_load(SongIndex s, const LoadReport& report) {
  check1_[kAccompanimentLeft]->setChecked(true);
  check1_[kAccompanimentRight]->setChecked(true);
  // Every vocal buffer is new and centred: give each singer back the stage
  // position its row shows.
  for (TrackIndex t = 0; t < kSingerCount; ++t) {
    for (int i = 0; i < 3; ++i)
      if (option_[t][i]->isChecked()) shared_.mixer.pan_singer(t, static_cast<StagePosition>(i));
  }
  show_position(3, shared_.mixer.end_position_bytes());
  Text_Load(QString::fromStdString(shared_.catalogue.stem(s)));
  // Without track 11 there is no end to play to.
  command1_->setEnabled(report.playable);
  report_failures(report);
}

void Form1::report_failures(const LoadReport& report) {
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

void Form1::Text_Load(const QString& fnm) {
  set_text1(QString());
  const ErrorOr<QString> lyrics = read_lyrics_file(QDir::current().filePath(fnm + QStringLiteral(".txt")));
  // No lyrics, or none that can be read: the box stays empty and the load goes on.
  if (!lyrics) return;
  set_text1(lyrics.value());
}

void Form1::Command1_Click() {
  shared_.mixer.play_all();
  command1_->setEnabled(false);
  command2_->setEnabled(true);
  timer1_->start();
  combo1_->setEnabled(false);
}

void Form1::Command2_Click() {
  shared_.mixer.stop_all();
  command2_->setEnabled(false);
  command1_->setEnabled(true);
  timer1_->stop();
  combo1_->setEnabled(true);
}

void Form1::Timer1_Timer() {
  const PollResult polled = shared_.mixer.poll();
  show_position(2, polled.play_cursor_bytes);
  if (polled.ended) Command2_Click();
}

void Form1::Check1_Click(TrackIndex t, bool checked) {
  // A track with no buffer (no song yet, or its file failed and the load
  // named it) has nothing to switch: passed over, and the handler goes on.
  if (const ErrorOr<void> switched = shared_.mixer.switch_track(t, checked); !switched) return;
}

void Form1::Option_Click(int k, int i) { shared_.mixer.pan_singer(k - 1, static_cast<StagePosition>(i)); }

void Form1::Form_Unload() {
  unloaded_ = true;
  load_start_->stop();
  output_watch_->stop();
  if (output_told_) dialogs().clear_notice();
  shared_.mixer.release();
  timer1_->stop();
}

void Form1::closeEvent(QCloseEvent* event) {
  if (!unloaded_) Form_Unload();
  event->accept();
}

bool Form1::handle_shortcut(QKeyEvent* event) {
  if (event->modifiers() & (Qt::ControlModifier | Qt::AltModifier | Qt::MetaModifier)) return false;
  const int key = event->key();
  if (key == Qt::Key_Space) {
    if (!event->isAutoRepeat()) {
      if (command1_->isEnabled()) {
        command1_->click();
      } else if (command2_->isEnabled()) {
        command2_->click();
      }
    }
    return true;
  }
  if (key >= Qt::Key_0 && key <= Qt::Key_9) {
    // 1 ... 9 are the first nine singers, 0 the tenth, as on the keyboard.
    const TrackIndex t = key == Qt::Key_0 ? 9 : key - Qt::Key_1;
    if (!event->isAutoRepeat() && check1_[t]->isEnabled()) check1_[t]->click();
    return true;
  }
  return false;
}

void Form1::keyPressEvent(QKeyEvent* event) {
  if (!handle_shortcut(event)) QWidget::keyPressEvent(event);
}

bool Form1::eventFilter(QObject* watched, QEvent* event) {
  if (watched == combo1_) {
    if (event->type() == QEvent::FocusOut) restore_song_title();
    return QWidget::eventFilter(watched, event);
  }
  if (event->type() == QEvent::KeyPress && handle_shortcut(static_cast<QKeyEvent*>(event))) return true;
  return QWidget::eventFilter(watched, event);
}

}  // namespace lumetta

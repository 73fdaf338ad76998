#include "windows/player_window.h"

#include <QApplication>
#include <QCheckBox>
#include <QCloseEvent>
#include <QComboBox>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QGroupBox>
#include <QKeyEvent>
#include <QLabel>
#include <QLineEdit>
#include <QMap>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QRadioButton>
#include <QStringDecoder>
#include <QTimer>
#include <array>
#include <functional>
#include <optional>

#include "windows/dialogs.h"
#include "windows/fonts.h"
#include "windows/mix_saver.h"

namespace lumetta {
namespace {

const QString kCrLf = QStringLiteral("\r\n");

// The program's own texts.
const QString kCaption = QStringLiteral("Lumetta Music Player Ver 0.01");
const QString kWaitingText = QStringLiteral("ファイルロード中") + kCrLf + QStringLiteral("しばらくお待ちください。") + kCrLf + kCrLf;
const QString kSilentOutputText = QStringLiteral("サウンド出力が見つかりません。音を出さずに再生します。");
const QString kFailedTracksText = QStringLiteral("次のファイルを読み込めませんでした。");

// The timer only has to keep the position display lively and notice the end
// of a song within a blink.
constexpr int kTimerIntervalMs = 10;

// Point sizes.
// The mapped gothic runs a little wider than the face the layout was drawn
// for; at this size the widest caption ("CurrentPosition") still fits its
// 1215 twips.
constexpr qreal kWindowPointSize = 8.25;
constexpr qreal kText1PointSize = 9.75;

// ICU's decoders put U+001A where a byte makes no character.
constexpr char16_t kDecoderSubstitute = 0x001A;

// A step of a handler that must go on whatever happens in it: a failing
// step is skipped silently and the handler carries on with the next.
template <typename Step>
void resume_next(Step&& step) noexcept {
  try {
    step();
  } catch (...) {
  }
}

QString with_crlf_lines(QStringView text) {
  QString out;
  out.reserve(text.size() + text.size() / 16 + 2);
  qsizetype start = 0;
  const qsizetype n = text.size();
  for (qsizetype i = 0; i < n; ++i) {
    const QChar c = text[i];
    if (c != u'\r' && c != u'\n') continue;
    out += text.mid(start, i - start);
    out += kCrLf;
    if (c == u'\r' && i + 1 < n && text[i + 1] == u'\n') ++i;
    start = i + 1;
  }
  // A last line without a line end is still a line.
  if (start < n) {
    out += text.mid(start);
    out += kCrLf;
  }
  return out;
}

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

// The text of valid UTF-8 (a BOM dropped), or nothing.
std::optional<QString> as_utf8(const QByteArray& bytes, bool cut) {
  // A whole file must end on a whole character; the start of a longer file
  // may end inside one, which the decoder then holds back.
  QStringDecoder utf8(QStringConverter::Utf8,
                      cut ? QStringConverter::Flag::Default : QStringConverter::Flag::Stateless);
  QString text = utf8(bytes);
  if (utf8.hasError()) return std::nullopt;
  return text;
}

// ICU's code page 932 swaps three control codes the IBM way (0x1A, 0x1C and
// 0x7F come out as U+001C, U+007F and U+001A), and U+001A is also what it
// puts for a bad byte. None of the three can be half of a two-byte
// character, so the bytes are decoded in pieces that end at one of them,
// each is put back as itself, and every other U+001A is a bad byte.
bool is_swapped_control(char byte) { return byte == 0x1A || byte == 0x1C || byte == 0x7F; }

QString decode_shift_jis(const QByteArray& bytes, bool cut) {
  QStringDecoder decoder("Shift_JIS");
  if (!decoder.isValid()) decoder = QStringDecoder("CP932");
  auto with_bad_bytes_marked = [](QString piece) {
    piece.replace(QChar(kDecoderSubstitute), QChar::ReplacementCharacter);
    return piece;
  };
  QString out;
  out.reserve(bytes.size());
  qsizetype start = 0;
  for (qsizetype i = 0; i < bytes.size(); ++i) {
    const char byte = bytes[i];
    if (!is_swapped_control(byte)) continue;
    QString piece = decoder(QByteArrayView(bytes).sliced(start, i + 1 - start));
    if (!piece.isEmpty()) piece.chop(1);  // the control code, swapped
    out += with_bad_bytes_marked(std::move(piece));
    out += QChar(char16_t(uchar(byte)));
    decoder.resetState();
    start = i + 1;
  }
  QByteArray rest = bytes.sliced(start);
  // The decoder holds back a lead byte at the very end: a line end after it
  // makes it a bad byte (and ends the last line, as the splitting into lines
  // does anyway). A cut file drops it instead: its other half was not read.
  if (!cut && !rest.isEmpty() && !rest.endsWith('\n')) rest += '\n';
  out += with_bad_bytes_marked(decoder(rest));
  return out;
}

}  // namespace

// ---- Lyrics ----

QString decode_lyrics(const QByteArray& bytes, bool cut) {
  if (auto text = as_utf8(bytes, cut)) return with_crlf_lines(*text);
  return with_crlf_lines(decode_shift_jis(bytes, cut));
}

QString read_lyrics_file(const QString& path) {
  // Only a regular file: opening a FIFO named like the lyrics would wait
  // forever for a writer, and a device has no end.
  if (!QFileInfo(path).isFile()) return {};
  QFile file(path);
  if (!file.open(QIODevice::ReadOnly)) return {};
  const QByteArray bytes = file.read(kLyricsMaxBytes);
  if (bytes.isEmpty()) return {};
  const bool cut = !file.atEnd() || file.size() > kLyricsMaxBytes;
  return decode_lyrics(bytes, cut);
}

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
        auto* box = new QCheckBox(control.caption, parent);
        check1_[control.index] = box;
        widget = box;
        break;
      }
      case ControlKind::OptionButton: {
        auto* button = new QRadioButton(control.caption, parent);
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
        auto* frame = new QGroupBox(parent);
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

  // Handlers. A check box runs its handler whenever its state changes, by a
  // click or from code; so does a stage button that becomes selected.
  connect(combo1_, &QComboBox::activated, this, [this] { Combo1_Click(); });
  connect(command1_, &QPushButton::clicked, this, [this] { Command1_Click(); });
  connect(command2_, &QPushButton::clicked, this, [this] { Command2_Click(); });
  connect(timer1_, &QTimer::timeout, this, [this] { Timer1_Timer(); });
  for (TrackIndex t = 0; t < kTrackCount; ++t)
    connect(check1_[t], &QCheckBox::toggled, this, [this, t] { Check1_Click(t); });
  for (int k = 1; k <= kSingerCount; ++k) {
    for (int i = 0; i < 3; ++i) {
      connect(option_[k - 1][i], &QRadioButton::toggled, this, [this, k, i](bool selected) {
        if (selected) Option_Click(k, i);
      });
    }
  }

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

QString Form1::Text1_text() const { return text1_->property("text").toString(); }

void Form1::set_text1(const QString& text) {
  text1_->setProperty("text", text);
  text1_->setPlainText(text_to_show(text));
}

void Form1::append_text1(const QString& text) { set_text1(Text1_text() + text); }

bool Form1::still_current(quint64 choice) const { return !unloaded_ && choice == choice_; }

bool Form1::pump_events(quint64 choice) {
  QCoreApplication::processEvents();
  return still_current(choice);
}

void Form1::leave_handler() {
  if (--handler_depth_ == 0 && delete_when_idle_) {
    delete_when_idle_ = false;
    deleteLater();
  }
}

namespace {
// Counts the handlers on the stack, so a close that arrives inside an event
// pump never deletes the window under a running handler.
class HandlerScope {
 public:
  HandlerScope(int& depth, std::function<void()> leave) : leave_(std::move(leave)) { ++depth; }
  ~HandlerScope() { leave_(); }
  HandlerScope(const HandlerScope&) = delete;
  HandlerScope& operator=(const HandlerScope&) = delete;

 private:
  std::function<void()> leave_;
};
}  // namespace

void Form1::showEvent(QShowEvent* event) {
  QWidget::showEvent(event);
  if (loaded_) return;
  loaded_ = true;
  centre_on_screen(*this);
  Form_Load();
}

void Form1::Form_Load() {
  HandlerScope scope(handler_depth_, [this] { leave_handler(); });
  QString silent_reason;
  bool silent = false;
  resume_next([&] {
    if (!shared_.mixer.device()) {
      if (auto opened = shared_.mixer.open_device(); !opened) silent_reason = QString::fromStdString(opened.error().text());
    }
    const sound::SoundDevice* device = shared_.mixer.device();
    // An offline device is silent by design (it is rendered by hand): only a
    // missing sound output is worth a word.
    silent = !device || (!device->is_offline() && device->is_silent());
    if (device && silent) silent_reason = QString::fromStdString(device->fallback_reason());
  });
  resume_next([&] {
    combo1_->clear();
    combo1_->clearEditText();
  });
  resume_next([&] { shared_.catalogue.fill(); });
  resume_next([&] {
    for (SongIndex s = 0; s < kSongCount; ++s) combo1_->addItem(QString::fromStdString(shared_.catalogue.title(s)));
  });
  resume_next([&] { QCoreApplication::processEvents(); });
  if (unloaded_) return;
  resume_next([&] {
    combo1_->setCurrentIndex(-1);
    combo1_->clearEditText();
  });
  resume_next([&] {
    command1_->setEnabled(false);
    command2_->setEnabled(false);
    combo1_->setEnabled(true);
  });
  resume_next([&] {
    for (TrackIndex t = 0; t < kSingerCount; ++t) check1_[t]->setChecked(false);
    check1_[kAccompanimentLeft]->setChecked(true);
    check1_[kAccompanimentRight]->setChecked(true);
  });
  if (silent) {
    resume_next([&] {
      QString text = kSilentOutputText;
      if (!silent_reason.isEmpty()) text += QStringLiteral("\n(") + silent_reason + QStringLiteral(")");
      dialogs().message(this, text);
    });
  }
}

void Form1::Combo1_Click() {
  HandlerScope scope(handler_depth_, [this] { leave_handler(); });
  const quint64 choice = ++choice_;
  // The keyboard goes back to the window, so Space can play the new song.
  resume_next([&] {
    if (combo1_->hasFocus()) setFocus(Qt::OtherFocusReason);
  });
  resume_next([&] { set_text1(kWaitingText); });
  // Play goes off before the first pump, not after it: a Play slipped in
  // there would start the old song under the new load.
  resume_next([&] { command1_->setEnabled(false); });
  if (!pump_events(choice)) return;
  const SongIndex s = combo1_->currentIndex();
  resume_next([&] {
    append_text1(QStringLiteral("Song Name [ ") + QString::fromStdString(shared_.catalogue.title(s)) +
                 QStringLiteral(" ]") + kCrLf);
  });

  LoadHooks hooks;
  hooks.before = [&](TrackIndex t) {
    if (!still_current(choice)) return;
    resume_next([&] {
      append_text1(QStringLiteral("Loading Singer [ ") + QString::fromStdString(shared_.catalogue.track_name(t)) +
                   QStringLiteral(" ]") + kCrLf);
    });
    pump_events(choice);
  };
  hooks.waiting = [&] {
    if (still_current(choice)) pump_events(choice);
  };
  hooks.after = [&](TrackIndex t) {
    if (!still_current(choice)) return;
    resume_next([&] {
      check1_[t]->setChecked(false);
      // A track that could not be loaded has nothing to switch on.
      check1_[t]->setEnabled(shared_.mixer.has_buffer(t));
    });
  };
  LoadReport report;
  resume_next([&] { report = shared_.mixer.load_song(s, hooks); });
  // A newer choice, or closing the window, took over: the window is theirs.
  if (report.abandoned || !still_current(choice)) return;

  resume_next([&] {
    check1_[kAccompanimentLeft]->setChecked(true);
    check1_[kAccompanimentRight]->setChecked(true);
  });
  // Every vocal buffer is new and centred: give each singer back the stage
  // position its row shows.
  resume_next([&] {
    for (TrackIndex t = 0; t < kSingerCount; ++t) {
      for (int i = 0; i < 3; ++i)
        if (option_[t][i]->isChecked()) shared_.mixer.pan_singer(t, static_cast<StagePosition>(i));
    }
  });
  resume_next([&] { Label(3)->setText(QString::number(shared_.mixer.end_position_bytes())); });
  resume_next([&] { Text_Load(QString::fromStdString(shared_.catalogue.stem(s))); });
  // Without track 11 there is no end to play to.
  resume_next([&] { command1_->setEnabled(report.playable); });
  resume_next([&] { report_failures(report); });
}

void Form1::report_failures(const LoadReport& report) {
  if (report.failures.empty()) return;
  QString text = kFailedTracksText + QStringLiteral("\n");
  for (const TrackFailure& failure : report.failures) {
    text += QStringLiteral("\n") + QString::fromStdString(failure.file) + QStringLiteral("\n    ") +
            QString::fromStdString(failure.reason);
  }
  dialogs().message(this, text);
}

void Form1::Text_Load(const QString& fnm) {
  set_text1(QString());
  set_text1(read_lyrics_file(QDir::current().filePath(fnm + QStringLiteral(".txt"))));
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
  Label(2)->setText(QString::number(polled.play_cursor_bytes));
  if (polled.ended) Command2_Click();
}

void Form1::Check1_Click(TrackIndex t) {
  resume_next([&] { shared_.mixer.switch_track(t, check1_[t]->isChecked()); });
}

void Form1::Option_Click(int k, int i) { shared_.mixer.pan_singer(k - 1, static_cast<StagePosition>(i)); }

void Form1::Form_Unload() {
  unloaded_ = true;
  ++choice_;
  shared_.mixer.release();
  timer1_->stop();
}

void Form1::closeEvent(QCloseEvent* event) {
  if (!unloaded_) Form_Unload();
  if (handler_depth_ > 0 && testAttribute(Qt::WA_DeleteOnClose)) {
    setAttribute(Qt::WA_DeleteOnClose, false);
    delete_when_idle_ = true;
  }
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
  if (event->type() == QEvent::KeyPress && handle_shortcut(static_cast<QKeyEvent*>(event))) return true;
  return QWidget::eventFilter(watched, event);
}

}  // namespace lumetta

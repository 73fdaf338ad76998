/*
 * Keeps the player window's keys as two static sections of rows, each pairing the docs' text with
 * the presses it covers, and derives the rest from them. find_key_press matches a key event
 * against the player section only. key_names and key_sequence search the player section, then the
 * panel's. The markdown tables are rendered from the same rows. Each section is built on its first
 * call and lives for the rest of the program, so the pointers and references handed out stay
 * valid. Small predicates name the keys that the song list and the number boxes keep, and the
 * context-menu keys.
 */
#include "windows/player_keys.h"

#include <QStringList>

namespace lumetta {
namespace {

constexpr Qt::KeyboardModifiers kNone = Qt::NoModifier;
// Shift is the one modifier find_key_press may drop, and only when no row asks for it.
constexpr Qt::KeyboardModifiers kShift = Qt::ShiftModifier;
// What decides a match besides the key; the keypad's mark never does.
constexpr Qt::KeyboardModifiers kDeciding = Qt::ShiftModifier | Qt::ControlModifier | Qt::AltModifier | Qt::MetaModifier;

// Builds the digit presses of the singer row, one per singer track, each carrying its track in
// `singer` so that key_names can pick one singer's digit.
std::vector<KeyPress> singer_presses() {
  std::vector<KeyPress> presses;
  // 1 ... 9 are the first nine singers, 0 the tenth, as on the keyboard.
  for (TrackIndex t = 0; t < kSingerCount; ++t) {
    // t = 0 gives 1 and t = 8 gives 9, while t = 9 gives 10 % 10 = 0, so the tenth singer sits on
    // the 0 key.
    const int digit = (t + 1) % 10;
    // Qt's digit key codes are consecutive from Key_0, so adding the digit gives that digit's key.
    // The presses do not repeat when held.
    presses.push_back({Qt::Key(Qt::Key_0 + digit), kNone, KeyAction::SwitchSinger, QString::number(digit), false, t});
  }
  return presses;
}

}  // namespace

// Row order is the docs' order, and it is also the order of every search. key_sequence takes the
// first press of an action, so KeyUp yields "=" and not "+".
const std::vector<KeyRow>& player_key_rows() {
  using A = KeyAction;
  // Presses that omit the last two fields keep KeyPress's defaults: no repeat and singer -1.
  static const std::vector<KeyRow> rows = {
      {QStringLiteral("Space"), QStringLiteral("Play, or Stop while playing"),
       {{Qt::Key_Space, kNone, A::PlayOrStop, QStringLiteral("Space")}}},
      {QStringLiteral("1 to 9, 0"), QStringLiteral("switch singer 1 to 9, and singer 10, on or off"), singer_presses()},
      {QStringLiteral("P"), QStringLiteral("pause, and resume where it paused (while playing)"),
       {{Qt::Key_P, kNone, A::Pause, QStringLiteral("P")}}},
      {QStringLiteral("← / →"), QStringLiteral("5 s back / forward (stopped: sets where Play starts)"),
       {{Qt::Key_Left, kNone, A::SeekBack, QStringLiteral("←"), true},
        {Qt::Key_Right, kNone, A::SeekForward, QStringLiteral("→"), true}}},
      {QStringLiteral("Shift+← / Shift+→"), QStringLiteral("1 s back / forward"),
       {{Qt::Key_Left, kShift, A::SeekBackFine, QStringLiteral("Shift+←"), true},
        {Qt::Key_Right, kShift, A::SeekForwardFine, QStringLiteral("Shift+→"), true}}},
      {QStringLiteral("Home"), QStringLiteral("back to the start"),
       {{Qt::Key_Home, kNone, A::ToStart, QStringLiteral("Home"), true}}},
      {QStringLiteral("L"), QStringLiteral("A-B loop: set A, then B (the loop starts), then clear it"),
       {{Qt::Key_L, kNone, A::Loop, QStringLiteral("L")}}},
      {QStringLiteral("[ / ]"), QStringLiteral("tempo 5 % slower / faster (50 % to 150 %)"),
       {{Qt::Key_BracketLeft, kNone, A::TempoDown, QStringLiteral("["), true},
        {Qt::Key_BracketRight, kNone, A::TempoUp, QStringLiteral("]"), true}}},
      {QStringLiteral("- / = (or +)"), QStringLiteral("key a semitone down / up (-6 to +6)"),
       {{Qt::Key_Minus, kNone, A::KeyDown, QStringLiteral("-"), true},
        {Qt::Key_Equal, kNone, A::KeyUp, QStringLiteral("="), true},
        {Qt::Key_Plus, kNone, A::KeyUp, QStringLiteral("+"), true}}},
      {QStringLiteral("Backspace"), QStringLiteral("tempo 100 %, key 0 again"),
       {{Qt::Key_Backspace, kNone, A::ResetTempoKey, QStringLiteral("Backspace"), true}}},
      {QStringLiteral("Ctrl+S"),
       QStringLiteral("save the mix as it stands (at the tempo and key set), from the start to the song's end or, "
                      "with a loop set and 「A–B のみ保存」 ticked in the save dialog, only A–B, as WAV (float or "
                      "16-bit), FLAC, Ogg Vorbis, Opus or MP3 (also on the lyrics box's context menu: "
                      "ミックスを保存...)"),
       {{Qt::Key_S, Qt::ControlModifier, A::SaveMix, QStringLiteral("Ctrl+S")}}},
      {QStringLiteral("Ctrl+I"),
       QStringLiteral("with a folder of part files: check the import (each part's name, role, channel, offset and "
                      "level, the offset found offered) and save it as lumetta-song.json (also the button 取り込み確認)"),
       {{Qt::Key_I, Qt::ControlModifier, A::CheckImport, QStringLiteral("Ctrl+I")}}},
  };
  return rows;
}

// find_key_press never looks at this section; only key_names, key_sequence and the panel's
// markdown do.
const std::vector<KeyRow>& practice_panel_key_rows() {
  using A = KeyAction;
  static const std::vector<KeyRow> rows = {
      {QStringLiteral("F2"),
       QStringLiteral("show or hide the practice panel (the window grows downward by it; nothing above moves)"),
       {{Qt::Key_F2, kNone, A::TogglePracticePanel, QStringLiteral("F2")}}},
      {QStringLiteral("N / Shift+N"), QStringLiteral("to the next / previous line of the chosen singer"),
       {{Qt::Key_N, kNone, A::NextLine, QStringLiteral("N"), true},
        {Qt::Key_N, kShift, A::PreviousLine, QStringLiteral("Shift+N"), true}}},
      {QStringLiteral("Shift+L"), QStringLiteral("loop the chosen singer's line under the playhead (or the next one)"),
       {{Qt::Key_L, kShift, A::LoopLineHere, QStringLiteral("Shift+L")}}},
      {QStringLiteral("Ctrl+↑ / Ctrl+↓"),
       QStringLiteral("the chosen singer 1 dB louder / softer (0 dB down to -40 dB, then off)"),
       {{Qt::Key_Up, Qt::ControlModifier, A::Louder, QStringLiteral("Ctrl+↑"), true},
        {Qt::Key_Down, Qt::ControlModifier, A::Softer, QStringLiteral("Ctrl+↓"), true}}},
      {QStringLiteral("F"), QStringLiteral("focus: the chosen singer full, every other singer switched on at -12 dB"),
       {{Qt::Key_F, kNone, A::Focus, QStringLiteral("F")}}},
      {QStringLiteral("M"),
       QStringLiteral("a marker at the position heard (kept for the song); in the markers list Ctrl+R (or a double "
                      "click) renames one, Delete removes it (so too in the named loops and setups lists)"),
       {{Qt::Key_M, kNone, A::AddMarker, QStringLiteral("M")}}},
      {QStringLiteral("B"),
       QStringLiteral("tap the song's tempo: the mean beat of the last taps (up to eight), kept as the song's own "
                      "at 100 % whatever the tempo set, shown and kept with the song's markers"),
       {{Qt::Key_B, kNone, A::TapTempo, QStringLiteral("B")}}},
      {QStringLiteral("R"),
       QStringLiteral("pre-roll 0, 1, ... 5 s (and round again): a loop made in the panel starts that much before "
                      "its line, and is heard from there"),
       {{Qt::Key_R, kNone, A::PreRoll, QStringLiteral("R")}}},
      {QStringLiteral("C"),
       QStringLiteral("count-in on / off (or its box カウントイン): four clicks at the count-in tempo, then the song "
                      "comes in on the beat, from the loop's start (its pre-roll included), before a loop made or "
                      "recalled in the panel while playing and before Play with a loop set; the tempo is the tapped "
                      "one (B) or one typed in the box beside it (BPM of the song at 100 %, kept for the song), "
                      "heard at the tempo set as the song is"),
       {{Qt::Key_C, kNone, A::CountIn, QStringLiteral("C")}}},
      {QStringLiteral("T"),
       QStringLiteral("speed trainer on the A-B loop: from 70 % up to 100 %, 5 % faster after every two passes "
                      "(shown in the tempo box and the panel, heard at once); T again stops it"),
       {{Qt::Key_T, kNone, A::SpeedTrainer, QStringLiteral("T")}}},
      {QStringLiteral("Ctrl+L"),
       QStringLiteral("keep the A-B loop under a name (ループ 1, 2, ...) in the named loops list, kept for the "
                      "song; Enter there loops it again and is heard from A"),
       {{Qt::Key_L, Qt::ControlModifier, A::SaveLoop, QStringLiteral("Ctrl+L")}}},
      {QStringLiteral("Ctrl+U"),
       QStringLiteral("keep the singers as they stand (who sings, where, how loud, the tempo and the key) as a "
                      "setup (設定 1, 2, ...), kept for the song; Enter in the setups list brings it all back"),
       {{Qt::Key_U, Qt::ControlModifier, A::SaveSetup, QStringLiteral("Ctrl+U")}}},
      {QStringLiteral("V"),
       QStringLiteral("the microphone on / off (or its button マイク in the panel): your pitch drawn over the "
                      "chosen singer's melody, and how far off it is in cents (音程のずれ, read out at most twice a "
                      "second); マイクなし beside the button when there is no capture device; the box マイクの機器 beside it "
                      "chooses which (既定のマイク, the system's default, or one it names), kept for this machine"),
       {{Qt::Key_V, kNone, A::Microphone, QStringLiteral("V")}}},
      {QStringLiteral("Shift+V"),
       QStringLiteral("record a take of your voice (or the button 録音), Shift+V again ends it; its start and end "
                      "are told; takes are kept per song in the user's data folder (~/.local/share/…/takes/<song>), "
                      "never the song folder, and listed beside the button (テイク: Ctrl+R or a double click renames "
                      "one, Delete moves it to the trash, Enter hears it with the group as a thirteenth track where it "
                      "was sung, with its own stage position and level beside the list)"),
       {{Qt::Key_V, Qt::ShiftModifier, A::RecordTake, QStringLiteral("Shift+V")}}},
      {QStringLiteral("Shift+M"),
       QStringLiteral("measure the round trip from the sound output to the microphone chosen (or 遅延を測定 on the "
                      "context menu of マイクの機器), with the song stopped: a few seconds of clicks are played and heard back; "
                      "its start and the round trip found (in ms, for which microphone) or why it failed are told; it "
                      "is kept per microphone in the user's data folder (round-trips.txt), and takes and your pitch "
                      "are placed on the song by it"),
       {{Qt::Key_M, Qt::ShiftModifier, A::MeasureRoundTrip, QStringLiteral("Shift+M")}}},
  };
  return rows;
}

const KeyPress* find_key_press(int key, Qt::KeyboardModifiers modifiers) {
  // Only Shift, Ctrl, Alt and Meta are kept, so the keypad flag and any other flag cannot stop a
  // match. A keypad minus still finds "-".
  modifiers &= kDeciding;
  // Holds the best match seen so far that ignores Shift. An exact match found later in the scan
  // still wins, because the scan goes on after a fallback is recorded.
  const KeyPress* without_shift = nullptr;
  for (const KeyRow& row : player_key_rows()) {
    for (const KeyPress& press : row.presses) {
      // Several presses can share one key, as Left and Shift+Left do, so the modifiers decide
      // between them.
      if (press.key != key) continue;
      if (press.modifiers == modifiers) return &press;
      // This only adds anything when the event carries Shift. Example: "+" typed as Shift+=
      // arrives as Key_Plus with Shift. No row has exactly that, so the plain Key_Plus row is
      // used. A row that itself needs Shift never matches here. If several rows qualify, the last
      // one scanned is kept.
      if (press.modifiers == (modifiers & ~kShift)) without_shift = &press;
    }
  }
  // Null when neither an exact nor a Shift-free match was found. For example, Ctrl+Shift+← keeps
  // Ctrl and matches no row.
  return without_shift;
}

// Collects every press of the action from both sections in table order. The singer argument
// filters only SwitchSinger presses. For example, KeyUp with " or " gives "= or +", and
// SwitchSinger with singer 9 gives "0". With no press, the result is an empty string.
QString key_names(KeyAction action, const QString& separator, TrackIndex singer) {
  QStringList names;
  for (const auto* section : {&player_key_rows(), &practice_panel_key_rows()})
    for (const KeyRow& row : *section)
      for (const KeyPress& press : row.presses)
        if (press.action == action && (action != KeyAction::SwitchSinger || press.singer == singer)) names << press.name;
  return names.join(separator);
}

// The first press of the action in table order, with its key and modifiers combined into one code.
// For SwitchSinger this is always singer 1's "1".
QKeySequence key_sequence(KeyAction action) {
  for (const auto* section : {&player_key_rows(), &practice_panel_key_rows()})
    for (const KeyRow& row : *section)
      for (const KeyPress& press : row.presses)
        if (press.action == action) return QKeySequence(press.key | press.modifiers);
  // An empty sequence when no row has the action.
  return {};
}

namespace {
QString markdown_of(const std::vector<KeyRow>& rows) {
  // The heading row and the separator line that a markdown table needs before its body.
  QString table = QStringLiteral("| Key | What it does |\n|---|---|\n");
  // Both values are filled in a single pass, so a "%" in a row's text, such as "5 % slower", is
  // not taken as a placeholder.
  for (const KeyRow& row : rows) table += QStringLiteral("| %1 | %2 |\n").arg(row.keys, row.does);
  return table;
}
}  // namespace

// The player section alone. The panel's table comes from the next function.
QString key_table_markdown() { return markdown_of(player_key_rows()); }

QString practice_panel_key_table_markdown() { return markdown_of(practice_panel_key_rows()); }

// Only the key is looked at, so Shift+Down or Ctrl+Up count as kept as well.
bool song_list_keeps(int key) {
  return key == Qt::Key_Up || key == Qt::Key_Down || key == Qt::Key_PageUp || key == Qt::Key_PageDown ||
         key == Qt::Key_F4 || key == Qt::Key_Return || key == Qt::Key_Enter || key == Qt::Key_Escape;
}

// While a number box has focus, these stay there: ← moves the cursor rather than seeking, "-"
// types a sign rather than lowering the key, and Backspace deletes a digit rather than resetting
// tempo and key.
bool number_box_keeps(int key) {
  return (key >= Qt::Key_0 && key <= Qt::Key_9) || key == Qt::Key_Minus || key == Qt::Key_Plus ||
         key == Qt::Key_Backspace || key == Qt::Key_Delete || key == Qt::Key_Left || key == Qt::Key_Right ||
         key == Qt::Key_Home || key == Qt::Key_End || key == Qt::Key_Up || key == Qt::Key_Down ||
         key == Qt::Key_PageUp || key == Qt::Key_PageDown || key == Qt::Key_Return || key == Qt::Key_Enter;
}

// Masked as in find_key_press, so the keypad flag does not matter.
bool opens_context_menu(int key, Qt::KeyboardModifiers modifiers) {
  modifiers &= kDeciding;
  // Menu must be bare and F10 must have exactly Shift, so Ctrl+Shift+F10 opens nothing.
  return (key == Qt::Key_Menu && modifiers == Qt::NoModifier) || (key == Qt::Key_F10 && modifiers == Qt::ShiftModifier);
}

}  // namespace lumetta

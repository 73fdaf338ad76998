// The player window's own words: what it writes, what its tooltips say and
// what it tells a screen reader as things happen. Captions of the controls
// live with the layout (player_layout.h); the keys' names come from the key
// table (player_keys.h) and fill the %-places of the tooltips here.
//
// Japanese, as the rest of the program: the load log's English lines are
// the designer's and stay.
#pragma once

#include <QString>

namespace lumetta::texts {

inline const QString kCrLf = QStringLiteral("\r\n");

inline const QString kCaption = QStringLiteral("Lumetta Music Player Ver 0.01");

// The load log in the lyrics box. %1 a song's title, a track's name.
inline const QString kWaiting =
    QStringLiteral("ファイルロード中") + kCrLf + QStringLiteral("しばらくお待ちください。") + kCrLf + kCrLf;
inline const QString kSongNameLine = QStringLiteral("Song Name [ %1 ]") + kCrLf;
inline const QString kLoadingTrackLine = QStringLiteral("Loading Singer [ %1 ]") + kCrLf;

// Messages (the notice and the load's one message).
inline const QString kSilentOutput = QStringLiteral("サウンド出力が見つかりません。音を出さずに再生します。");
inline const QString kLostOutput =
    QStringLiteral("サウンド出力が失われました。音を出さずに再生を続け、出力が戻ると自動で切り替えます。");
inline const QString kFailedTracks = QStringLiteral("次のファイルを読み込めませんでした。");
inline const QString kCutShortTracks = QStringLiteral("次のファイルは途中で切れています。入っている所までを再生します。");
// %1 and %2 byte counts; kept in English with the file names it follows.
inline const QString kCutShortDetail = QStringLiteral("cut short: %1 bytes declared, %2 bytes present");

// Tooltips: what the keys do, where the user looks for it. Each %-place is
// the name of a key from the key table.
inline const QString kPlayToolTip = QStringLiteral("再生 (%1 キー)");
inline const QString kStopToolTip = QStringLiteral("停止 (%1 キー)");
// %1 the singer's name, %2 the key.
inline const QString kSingerToolTip = QStringLiteral("%1 のオン/オフ (%2 キー)");
// %1 %2 the seeks back and forward, %3 %4 the fine ones, %5 to the start,
// %6 pause, %7 the loop.
inline const QString kSeekHint =
    QStringLiteral("クリックでその位置へ\n%1 %2 5 秒、%3 %4 1 秒、%5 先頭へ\n%6 一時停止、%7 A-B ループ");
// %1 slower, %2 faster, %3 back to 100 %.
inline const QString kTempoToolTip = QStringLiteral("テンポ (%1 キーで遅く、%2 キーで速く、%3 で 100 % に)");
// %1 down, %2 up, %3 back to 0.
inline const QString kKeyToolTip = QStringLiteral("キー (%1 キーで半音下げ、%2 キーで半音上げ、%3 で 0 に)");
// %1 the loop's key.
inline const QString kLoopToolTip =
    QStringLiteral("%1 キーで A 点、もう一度で B 点 (ループ開始)、三度目で解除\n(シークバーの右クリックでも)");
// Between two keys that do the same ("= か +").
inline const QString kKeyOr = QStringLiteral(" か ");

// Names and descriptions for screen readers.
// The seek bar has no label beside it: it is named after what it shows.
inline const QString kSeekBarName = QStringLiteral("再生位置");
inline const QString kSongListDescription = QStringLiteral("曲を選ぶ (Alt+↓ で一覧を開き、↑↓ と Enter で選ぶ)");

// The loop's points as text, and the words for a loop refused.
inline const QString kLoopA = QStringLiteral("A %1");
inline const QString kLoopB = QStringLiteral("B %1");
inline const QString kLoopBeforeA = QStringLiteral("B が A より前です");
inline const QString kLoopTooShort = QStringLiteral("短すぎます (0.5 秒未満)");
inline const QString kLoopRefused = QStringLiteral("ループにできません");

// Shown while paused, where Play and Stop keep their captions.
inline const QString kPaused = QStringLiteral("一時停止中");

// What a screen reader is told after each action (the Announcer), short:
// it is spoken over whatever the person does next.
enum class Told {
  SingerOn,        // %1 the singer's (or the accompaniment's) name
  SingerOff,       // %1 the name
  Stage,           // %1 the singer's name, %2 the place (左, 中, 右)
  Play,
  Stop,
  Pause,
  Resume,
  Seek,            // %1 where it landed, m:ss
  LoopA,           // %1 A, m:ss
  LoopOn,          // %1 A, %2 B, m:ss
  LoopCleared,
  LoopRefused,     // %1 why, in the word LoopLabel shows
  Tempo,           // %1 percent
  Key,             // %1 semitones with their sign
  TempoKeyReset,   // %1 percent, %2 semitones
  Loaded,          // %1 the song's title
  NotPlayable,     // %1 the song's title
  TracksFailed,    // %1 the files, after Loaded or NotPlayable
  SongEnded,
  OutputMissing,
  OutputLost,
  OutputBack,
  Saved,           // %1 the file's name
  SaveFailed,      // %1 the file's name
  SaveCancelled,
};

// Every Told, in the order above, for whoever checks them all.
inline constexpr Told kAllTold[] = {
    Told::SingerOn, Told::SingerOff,   Told::Stage,        Told::Play,          Told::Stop,
    Told::Pause,    Told::Resume,      Told::Seek,         Told::LoopA,         Told::LoopOn,
    Told::LoopCleared, Told::LoopRefused, Told::Tempo,     Told::Key,           Told::TempoKeyReset,
    Told::Loaded,   Told::NotPlayable, Told::TracksFailed, Told::SongEnded,     Told::OutputMissing,
    Told::OutputLost, Told::OutputBack, Told::Saved,       Told::SaveFailed,    Told::SaveCancelled,
};

// The text told for `what`, its %-places still open.
QString told(Told what);

}  // namespace lumetta::texts

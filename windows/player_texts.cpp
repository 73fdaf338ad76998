/*
 * Holds what a screen reader is told for each Told, in a fixed table sized to kAllTold so it has
 * one slot per listed value, and looks the text up by value. told() hands back the text with its
 * %-places still open; the caller fills them with QString::arg, as the window does with a singer's
 * or a file's name.
 */
#include "windows/player_texts.h"

#include <array>
#include <utility>

namespace lumetta::texts {
namespace {

// One line each, in the program's language; a place or a time is said as the
// window shows it (m:ss, "80 %", "+2").
const std::array<std::pair<Told, QString>, std::size(kAllTold)> kToldTexts = {{
    {Told::SingerOn, QStringLiteral("%1 オン")},
    {Told::SingerOff, QStringLiteral("%1 オフ")},
    {Told::Stage, QStringLiteral("%1 %2")},
    {Told::Play, QStringLiteral("再生")},
    {Told::Stop, QStringLiteral("停止")},
    {Told::Pause, QStringLiteral("一時停止")},
    {Told::Resume, QStringLiteral("再開")},
    {Told::Seek, QStringLiteral("%1 へ")},
    {Told::LoopA, QStringLiteral("A 点 %1")},
    {Told::LoopOn, QStringLiteral("ループ %1 から %2")},
    {Told::LoopCleared, QStringLiteral("ループ解除")},
    {Told::LoopRefused, QStringLiteral("ループにできません: %1")},
    {Told::Tempo, QStringLiteral("テンポ %1 %")},
    {Told::Key, QStringLiteral("キー %1")},
    {Told::TempoKeyReset, QStringLiteral("テンポ %1 %、キー %2 に戻しました")},
    {Told::Loaded, QStringLiteral("「%1」を読み込みました。")},
    {Told::NotPlayable, QStringLiteral("「%1」は再生できません。")},
    {Told::TracksFailed, QStringLiteral("読み込めなかったファイル: %1")},
    {Told::SongEnded, QStringLiteral("曲が終わりました。")},
    {Told::OutputMissing, QStringLiteral("サウンド出力が見つかりません。")},
    {Told::OutputLost, QStringLiteral("サウンド出力が失われました。")},
    {Told::OutputBack, QStringLiteral("サウンド出力が戻りました。")},
    {Told::Saved, QStringLiteral("「%1」に保存しました。")},
    {Told::SaveFailed, QStringLiteral("「%1」に保存できませんでした。")},
    {Told::SaveCancelled, QStringLiteral("保存を取り消しました。")},
}};

}  // namespace

QString told(Told what) {
  // A linear scan of the 25 pairs; the first pair whose key matches wins, so the order only
  // matters if a key were listed twice.
  for (const auto& [each, text] : kToldTexts)
    if (each == what) return text;
  // A Told with no entry in the table yields an empty QString rather than failing.
  return {};
}

}  // namespace lumetta::texts

/*
 * Builds each demo song's lyrics file: the catalogue's title followed by that song's lines from
 * kVerses, every line ended by CR LF. The assembled UTF-8 text is then converted to CP932 with
 * iconv in a single call. A conversion failure comes back as an error, and no partial bytes are
 * returned.
 */
#include "tools/demo_songs/lyrics.h"

#include <iconv.h>

#include <array>
#include <cerrno>
#include <cstring>
#include <string_view>
#include <vector>

namespace lumetta::demo {
namespace {

// The lines after each title, in catalogue order (UTF-8 here, CP932 on disk).
const std::array<std::vector<std::string_view>, kSongCount> kVerses = {{
    {"水たまりに映る青い空", "傘をたたんで歩き出そう", "濡れた道がきらりと光る", "きみと並んでステップを踏む"},
    {"青い空に手紙を書いたよ", "とどけ、遠くの町まで", "雲の切手を貼りつけて", "返事はきっと風が運ぶ"},
    {"小さな炎がゆれる夜", "窓の外は静かな雪", "ひとつ願いをかけたなら", "あしたも笑顔でいられるかな"},
    {"夜明けの道を駆けていく", "息が切れても止まらない", "夢のゴールはまだ先だけど", "ひとりじゃないから走れるよ"},
    {"夏の夜空に大きな花", "浴衣の袖がゆれている", "ドンと響いてきらきら消える", "ワルツのように回る光"},
    {"丘の上で聞こえたメロディ", "草のにおいを連れてくる", "目を閉じれば風がうたう", "遠い日の約束を"},
    {"髪に結んだ赤いリボン", "鏡の前でくるりと回る", "きょうは特別な日だから", "少しだけ勇気をちょうだい"},
    {"月明かりの下で始まるパレード", "猫もふくろうも並んで歩く", "足音そろえて夜の街へ", "夜明け前には帰ろうね"},
    {"スケッチブックに七つの色", "空にかかった橋を描く", "まだ名前のない色もある", "きみと一緒に塗っていこう"},
    {"卵焼きとおにぎりふたつ", "青空の下でシートを広げ", "いただきますの声がそろう", "きょうはお弁当日和"},
    {"日曜日の朝七時", "カーテンを開けたら光のシャワー", "パンの焼けるいいにおい", "ゆっくり始まる休みの日"},
    {"海辺で交わした夏の約束", "波の音が覚えている", "来年もまたここで会おう", "日焼けした笑顔のままで"},
    {"空いっぱいのキャンバスに", "白い雲で絵を描こう", "飛行機雲は一本の線", "未来へ続く道になる"},
    {"胸の奥で光るシグナル", "青になったら走り出す", "言えなかった言葉を今", "きみに届けに行くから"},
    {"スポットライトが照らすステージ", "みんなの声が聞こえてる", "星のようにまたたいて", "最後まで歌い続けよう"},
    {"小さな庭に咲いた花", "ちょうちょが夢を運んでくる", "じょうろの水にうつる虹", "おやすみ、またあした"},
}};

// glibc's "SHIFT_JIS" turns 0x5C into the yen sign; "CP932" is the code page
// the player reads.
constexpr const char* kLyricsEncoding = "CP932";
// Appended after the title and after every verse line, so the file also ends with a line end.
constexpr std::string_view kLineEnd = "\r\n";

// Opens a new iconv descriptor on each call and closes it on both success and failure. errno is
// saved straight after iconv because iconv_close may change it before the error text is built.
ErrorOr<std::string> to_cp932(std::string_view utf8) {
  iconv_t cd = iconv_open(kLyricsEncoding, "UTF-8");
  if (cd == reinterpret_cast<iconv_t>(-1)) {
    return Error::of(std::string("cannot convert to ") + kLyricsEncoding + ": " + std::strerror(errno));
  }
  std::string in(utf8);
  std::string out(in.size() * 2 + 16, '\0');  // CP932 never needs more bytes than UTF-8 for these texts
  char* in_ptr = in.data();
  size_t in_left = in.size();
  char* out_ptr = out.data();
  size_t out_left = out.size();
  // On any failure, such as a character with no CP932 form or an invalid UTF-8 sequence, iconv
  // returns (size_t)-1 and the whole text is rejected.
  const size_t result = iconv(cd, &in_ptr, &in_left, &out_ptr, &out_left);
  const int failure = errno;
  iconv_close(cd);
  if (result == static_cast<size_t>(-1)) {
    return Error::at(std::string(utf8), std::string("not representable in ") + kLyricsEncoding + ": " +
                                            std::strerror(failure));
  }
  // out_left counts the unused tail, so shrinking by it keeps exactly the bytes iconv wrote.
  out.resize(out.size() - out_left);
  return out;
}

}  // namespace

// song indexes kVerses directly, so it must be below kSongCount.
ErrorOr<std::string> lyrics_file_bytes(const SongCatalogue& catalogue, SongIndex song) {
  std::string text(catalogue.title(song));
  text += kLineEnd;
  for (std::string_view line : kVerses[static_cast<size_t>(song)]) {
    text += line;
    text += kLineEnd;
  }
  return to_cp932(text);
}

}  // namespace lumetta::demo

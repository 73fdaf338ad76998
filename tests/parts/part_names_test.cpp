#include <gtest/gtest.h>

#include "parts/part_names.h"

namespace lumetta::parts {
namespace {

struct NamingCase {
  std::vector<std::string> files;
  std::vector<std::string> names;
};

// What sets each file apart, as choirs and quartets name their files.
TEST(PartNames, TheNameIsWhatSetsAFileApart) {
  const NamingCase cases[] = {
      {{"11_Chalice_Song_Soprano.mp3", "11_Chalice_Song_Alto.mp3", "11_Chalice_Song_Full_Mix.mp3"},
       {"Soprano", "Alto", "Full Mix"}},
      {{"May The Memory - Alto.mp3", "May The Memory - Tenor.mp3"}, {"Alto", "Tenor"}},
      {{"Highers.mp3", "Mids.mp3", "Lowers.mp3"}, {"Highers", "Mids", "Lowers"}},
      // a track number every file has goes, though it differs
      {{"01 - Ave Verum - Sopran.flac", "02 - Ave Verum - Alt.flac", "03 - Ave Verum - Tenor.flac"},
       {"Sopran", "Alt", "Tenor"}},
      // a shared suffix goes too; cut only where a word ends
      {{"Lied Sopraan predominant.mp3", "Lied Bas predominant.mp3"}, {"Sopraan", "Bas"}},
      {{"Tenor1.wav", "Tenor2.wav"}, {"Tenor1", "Tenor2"}},
      // a name is never a number alone
      {{"Hymn Tenor 1.mp3", "Hymn Tenor 2.mp3", "Hymn Bass.mp3"}, {"Tenor 1", "Tenor 2", "Bass"}},
      {{"Hymn - Tenor 1.mp3", "Hymn - Tenor 2.mp3"}, {"Tenor 1", "Tenor 2"}},
      {{"SongTenor.ogg", "SongBass.ogg"}, {"Tenor", "Bass"}},
      // Japanese has no spaces: a change of script ends a word
      {{"さくら_ソプラノ.mp3", "さくら_アルト.mp3"}, {"ソプラノ", "アルト"}},
      {{"桜ソプラノ.mp3", "桜アルト.mp3", "桜伴奏.mp3"}, {"ソプラノ", "アルト", "伴奏"}},
      // one file, and names that would be left empty, keep the whole stem;
      // names alike keep the whole file name
      {{"Only Part.mp3"}, {"Only Part"}},
      {{"Same.mp3", "Same.flac"}, {"Same.mp3", "Same.flac"}},
      {{"Hymn - Alto.mp3", "Hymn - Alto.wav", "Hymn - Bass.mp3"}, {"Hymn - Alto.mp3", "Hymn - Alto.wav", "Bass"}},
  };
  for (const auto& c : cases) EXPECT_EQ(part_names(c.files), c.names) << c.files[0];
}

struct RoleCase {
  std::string name;
  PartRole role;
  bool known;
};

// The keyword table, in English, German, Dutch and Japanese.
TEST(PartNames, RolesFromTheKeywordTable) {
  const RoleCase cases[] = {
      {"Soprano", PartRole::Voice, true},     {"Sop 2", PartRole::Voice, true},
      {"S1", PartRole::Voice, true},          {"alto", PartRole::Voice, true},
      {"ALT", PartRole::Voice, true},         {"Tenor2", PartRole::Voice, true},
      {"Bass", PartRole::Voice, true},        {"Baritone", PartRole::Voice, true},
      {"Bari", PartRole::Voice, true},        {"Lead", PartRole::Voice, true},
      {"Highers", PartRole::Voice, true},     {"Mid", PartRole::Voice, true},
      {"Low", PartRole::Voice, true},         {"Men's", PartRole::Voice, true},
      {"Women", PartRole::Voice, true},       {"Sopran", PartRole::Voice, true},
      {"Männer", PartRole::Voice, true},      {"Sopraan", PartRole::Voice, true},
      {"Tenoor", PartRole::Voice, true},      {"Bas", PartRole::Voice, true},
      {"ソプラノ", PartRole::Voice, true},    {"アルト", PartRole::Voice, true},
      {"テナー", PartRole::Voice, true},      {"バス", PartRole::Voice, true},
      {"Piano", PartRole::Accompaniment, true}, {"Backing Track", PartRole::Accompaniment, true},
      {"Instrumental", PartRole::Accompaniment, true}, {"Minus-One", PartRole::Accompaniment, true},
      {"karaoke", PartRole::Accompaniment, true}, {"Klavier", PartRole::Accompaniment, true},
      {"Begeleiding", PartRole::Accompaniment, true}, {"伴奏", PartRole::Accompaniment, true},
      {"カラオケ", PartRole::Accompaniment, true}, {"Full Mix", PartRole::FullMix, true},
      {"All", PartRole::FullMix, true},        {"Tutti", PartRole::FullMix, true},
      {"Alle", PartRole::FullMix, true},       {"全体", PartRole::FullMix, true},
      // a voice's learning mix is the voice's; a piano mix is accompaniment
      {"Tenor Mix", PartRole::Voice, true},    {"Piano Mix", PartRole::Accompaniment, true},
      // no word of the table: a voice, said to be a guess; words are whole
      {"Verse 2", PartRole::Voice, false},     {"Salto", PartRole::Voice, false},
      {"s", PartRole::Voice, false},           {"Bassoon", PartRole::Voice, false},
  };
  for (const auto& c : cases) {
    const RoleGuess guess = guess_role(c.name, c.name + ".mp3");
    EXPECT_EQ(guess.role, c.role) << c.name << " guessed " << role_name(guess.role);
    EXPECT_EQ(guess.known, c.known) << c.name;
  }
}

TEST(PartNames, ThePredominantMarkComesFromTheWholeFileName) {
  const std::vector<std::string> files = {"Chalice Soprano Predominant.mp3", "Chalice Alto Predominant.mp3",
                                          "Chalice Full Mix.mp3"};
  const auto names = part_names(files);
  EXPECT_EQ(names, (std::vector<std::string>{"Soprano Predominant", "Alto Predominant", "Full Mix"}));
  EXPECT_TRUE(guess_role("Soprano", files[0]).predominant);
  EXPECT_TRUE(guess_role("Tenor", "Tenor-dominant.mp3").predominant);
  EXPECT_FALSE(guess_role("Full Mix", files[2]).predominant);
  EXPECT_FALSE(guess_role("Dominique", "Dominique.mp3").predominant);
  EXPECT_EQ(guess_role("Soprano Predominant", files[0]).role, PartRole::Voice);
}

}  // namespace
}  // namespace lumetta::parts

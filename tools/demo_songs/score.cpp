#include "tools/demo_songs/score.h"

#include <algorithm>
#include <cmath>
#include <span>

namespace lumetta::demo {
namespace {

struct SongStyle {
  int tonic_midi;  // the melody's tonic, kept in A3..G#4 so every singer stays in range
  bool minor;
  double beats_per_minute;
  int beats_per_bar;                // 4, or 3 for a waltz
  std::array<int, 4> progression;  // one chord a bar, as scale degrees (0 = I)
  int piano_pattern;               // row of the piano pattern table for this metre
};

// One row per song, in catalogue order; each differs in key, tempo or
// progression so the songs are told apart at once.
constexpr std::array<SongStyle, kSongCount> kStyles = {{
    {65, false, 112, 4, {0, 4, 5, 3}, 0},  // 雨あがりのステップ: F major, I-V-vi-IV
    {62, false, 128, 4, {0, 5, 3, 4}, 1},  // Blue Sky Letter: D major, I-vi-IV-V
    {57, true, 76, 4, {0, 5, 2, 6}, 0},    // Candle Light: A minor ballad, i-VI-III-VII
    {67, false, 150, 4, {5, 3, 0, 4}, 1},  // Dream Runner: G major, vi-IV-I-V
    {58, false, 100, 3, {0, 5, 1, 4}, 0},  // 花火ワルツ: B-flat major waltz, I-vi-ii-V
    {57, false, 92, 4, {0, 2, 3, 4}, 0},   // 風のうた: A major, I-iii-IV-V
    {60, false, 136, 4, {3, 4, 2, 5}, 1},  // きらめきリボン: C major, IV-V-iii-vi
    {62, true, 104, 4, {0, 3, 6, 2}, 1},   // Moonlight Parade: D minor, i-iv-VII-III
    {64, false, 120, 4, {0, 3, 5, 4}, 0},  // 虹色スケッチ: E major, I-IV-vi-V
    {67, false, 116, 4, {0, 3, 0, 4}, 1},  // お弁当日和: G major, I-IV-I-V
    {65, false, 96, 4, {3, 0, 4, 5}, 0},   // Sunday 7AM: F major, IV-I-V-vi
    {57, false, 140, 4, {5, 3, 4, 0}, 1},  // Summer Promise: A major, vi-IV-V-I
    {63, false, 108, 4, {0, 4, 3, 4}, 0},  // 空色キャンバス: E-flat major, I-V-IV-V
    {59, true, 144, 4, {0, 5, 6, 0}, 1},   // ときめきシグナル: B minor, i-VI-VII-i
    {61, false, 124, 4, {1, 4, 0, 3}, 1},  // Twinkle Stage: D-flat major, ii-V-I-IV
    {68, false, 84, 3, {0, 2, 5, 3}, 1},   // 夢見るガーデン: A-flat major waltz, I-iii-vi-IV
}};

constexpr std::array<int, 7> kMajorScale = {0, 2, 4, 5, 7, 9, 11};
constexpr std::array<int, 7> kMinorScale = {0, 2, 3, 5, 7, 8, 10};

int floor_div(int a, int b) { return a / b - ((a % b != 0) && ((a < 0) != (b < 0))); }

// Semitones above the tonic of scale degree `degree` (any octave).
int semitones(const SongStyle& style, int degree) {
  const auto& scale = style.minor ? kMinorScale : kMajorScale;
  const int octave = floor_div(degree, 7);
  return 12 * octave + scale[static_cast<size_t>(degree - 7 * octave)];
}

int degree_midi(const SongStyle& style, int degree) { return style.tonic_midi + semitones(style, degree); }

// Moves a pitch by octaves into [low, high] (the range holds at least twelve notes).
int fold(int midi, int low, int high) {
  while (midi > high) midi -= 12;
  while (midi < low) midi += 12;
  return midi;
}

bool is_chord_tone(int degree, int chord_root) {
  const int rel = ((degree - chord_root) % 7 + 7) % 7;
  return rel == 0 || rel == 2 || rel == 4;
}

// Rhythms of one bar of melody, in eighths; each adds up to a whole bar.
const std::vector<std::vector<int>> kCommonTimeRhythms = {
    {2, 2, 2, 2}, {3, 1, 2, 2}, {2, 1, 1, 2, 2}, {4, 2, 2}, {1, 1, 2, 2, 2}, {2, 2, 4}, {3, 3, 2}, {2, 2, 1, 1, 2},
};
const std::vector<std::vector<int>> kWaltzRhythms = {
    {2, 2, 2}, {4, 2}, {3, 1, 2}, {2, 1, 1, 2}, {6},
};

// Melodic steps, in scale degrees; small steps are likelier, as in a sung line.
constexpr std::array<int, 9> kSteps = {-2, -1, -1, -1, 0, 1, 1, 1, 2};

struct MelodyNote {
  int start_eighth;  // from the start of the phrase
  int eighths;
  int degree;
  bool rest;
};

constexpr int kPhraseBars = 8;

int eighths_per_bar(const SongStyle& style) { return 2 * style.beats_per_bar; }

int chord_of_bar(const SongStyle& style, int bar) { return style.progression[static_cast<size_t>(bar % 4)]; }

// One eight-bar phrase; the line moves mostly by step, lands on chord tones on
// strong beats and breathes (a rest) at the end of every four bars.
std::vector<MelodyNote> make_phrase(const SongStyle& style, Rng& rng, int low_degree, int high_degree) {
  const auto& rhythms = style.beats_per_bar == 3 ? kWaltzRhythms : kCommonTimeRhythms;
  const int bar_eighths = eighths_per_bar(style);
  const int strong_every = style.beats_per_bar == 3 ? bar_eighths : 4;
  std::vector<MelodyNote> phrase;
  int degree = (low_degree + high_degree) / 2;
  int repeats = 0;  // how many notes in a row repeated the one before
  for (int bar = 0; bar < kPhraseBars; ++bar) {
    const int chord = chord_of_bar(style, bar);
    const auto& rhythm = rhythms[static_cast<size_t>(rng.below(static_cast<int>(rhythms.size())))];
    int position = 0;
    for (size_t i = 0; i < rhythm.size(); ++i) {
      int next = degree + kSteps[static_cast<size_t>(rng.below(static_cast<int>(kSteps.size())))];
      // A third note on the same pitch would sound like a drone: move on.
      if (repeats >= 1 && next == degree) next += (rng.below(2) == 0) ? -1 : 1;
      if (next > high_degree) next = 2 * high_degree - next;
      if (next < low_degree) next = 2 * low_degree - next;
      if (position % strong_every == 0) {
        // The nearest chord tone, searching outwards and staying in range.
        auto fits = [&](int d) {
          return d >= low_degree && d <= high_degree && is_chord_tone(d, chord) && !(repeats >= 1 && d == degree);
        };
        for (int distance = 0; distance < 4; ++distance) {
          if (fits(next - distance)) {
            next -= distance;
            break;
          }
          if (fits(next + distance)) {
            next += distance;
            break;
          }
        }
      }
      const bool rest = bar % 4 == 3 && i + 1 == rhythm.size();
      phrase.push_back({bar * bar_eighths + position, rhythm[i], next, rest});
      repeats = next == degree ? repeats + 1 : 0;
      degree = next;
      position += rhythm[i];
    }
  }
  return phrase;
}

enum class Role { Shift, ChordRoot, ChordPad };

struct SingerPart {
  Role role;
  int degrees;     // Shift: diatonic interval from the melody; ChordPad: chord tone above the root
  int low_midi;    // the singer's range; notes outside move by octaves into it
  int high_midi;
  int delay_ms;    // a singer's own small lateness, so the voices do not start as one
  double legato;   // fraction of each note's length that is sung
  float velocity;
};

// Each singer's part; ranges differ, so each voice sits in its own register.
constexpr std::array<SingerPart, kSingerCount> kParts = {{
    {Role::Shift, 0, 55, 84, 0, 0.85, 0.95f},       // 0 the melody
    {Role::Shift, 2, 58, 86, 8, 0.80, 0.85f},       // 1 a third above
    {Role::Shift, 7, 64, 93, 4, 0.75, 0.80f},       // 2 an octave above
    {Role::Shift, -2, 50, 79, 12, 0.85, 0.85f},     // 3 a third below
    {Role::Shift, 4, 60, 88, 6, 0.70, 0.80f},       // 4 a fifth above
    {Role::Shift, -7, 48, 72, 10, 0.85, 0.90f},     // 5 an octave below
    {Role::Shift, 5, 62, 91, 14, 0.65, 0.80f},      // 6 a sixth above
    {Role::ChordRoot, 0, 36, 47, 5, 0.90, 0.95f},   // 7 the bass line: chord roots, below everyone
    {Role::ChordPad, 4, 50, 72, 18, 0.94, 0.75f},   // 8 held chord fifths
    {Role::Shift, -5, 48, 74, 9, 0.82, 0.85f},      // 9 a sixth below
}};

// The piano's chord tones, as scale degrees above the chord root.
constexpr std::array<int, 6> kPianoTones = {0, 2, 4, 7, 9, 11};

struct PianoStrike {
  int eighth;
  std::array<int, 3> tones;  // indexes into kPianoTones; -1 = none
};

// Per metre, a few bar patterns; every note rings to the end of its bar, as
// with the sustain pedal down.
const std::vector<std::vector<PianoStrike>> kCommonTimePiano = {
    // broken chord in eighths
    {{0, {0, -1, -1}}, {1, {2, -1, -1}}, {2, {3, -1, -1}}, {3, {4, -1, -1}},
     {4, {5, -1, -1}}, {5, {4, -1, -1}}, {6, {3, -1, -1}}, {7, {2, -1, -1}}},
    // syncopated chords over a low root
    {{0, {0, 3, 4}}, {3, {2, 3, 4}}, {4, {0, -1, -1}}, {6, {2, 3, 4}}},
};
const std::vector<std::vector<PianoStrike>> kWaltzPiano = {
    {{0, {0, -1, -1}}, {2, {2, 3, 4}}, {4, {2, 3, 4}}},
    {{0, {0, -1, -1}}, {1, {2, -1, -1}}, {2, {3, 4, -1}}, {4, {3, 4, 5}}},
};

struct BassNote {
  int eighth;
  int eighths;
  int degrees;  // above the chord root
};

const std::vector<BassNote> kCommonTimeBass = {{0, 3, 0}, {3, 1, 0}, {4, 2, 4}, {6, 2, 7}};
const std::vector<BassNote> kWaltzBass = {{0, 2, 0}, {4, 2, 4}};

struct DrumStrike {
  int eighth;
  Drum drum;
  float velocity;
};

const std::vector<DrumStrike> kCommonTimeDrums = {
    {0, Drum::Kick, 1.0f}, {0, Drum::Hat, 0.8f}, {1, Drum::Hat, 0.5f}, {2, Drum::Snare, 0.9f},
    {2, Drum::Hat, 0.8f},  {3, Drum::Hat, 0.5f}, {4, Drum::Kick, 0.9f}, {4, Drum::Hat, 0.8f},
    {5, Drum::Kick, 0.6f}, {5, Drum::Hat, 0.5f}, {6, Drum::Snare, 0.9f}, {6, Drum::Hat, 0.8f},
    {7, Drum::Hat, 0.5f},
};
const std::vector<DrumStrike> kWaltzDrums = {
    {0, Drum::Kick, 1.0f}, {2, Drum::Hat, 0.7f}, {4, Drum::Hat, 0.7f}, {5, Drum::Hat, 0.3f},
};
// Slow songs keep only the pulse.
const std::vector<DrumStrike> kBalladDrums = {
    {0, Drum::Kick, 0.8f}, {2, Drum::Hat, 0.5f}, {4, Drum::Hat, 0.6f}, {6, Drum::Hat, 0.5f},
};
constexpr double kBalladBelowBpm = 90.0;

class Timeline {
 public:
  Timeline(const SongStyle& style, int64_t frames) : frames_per_eighth_(kSampleRateHz * 30.0 / style.beats_per_minute), frames_(frames) {}
  int64_t frame(double eighth) const { return std::llround(eighth * frames_per_eighth_); }
  bool within(double eighth) const { return frame(eighth) < frames_; }

 private:
  double frames_per_eighth_;
  int64_t frames_;
};

void add(std::vector<Note>& notes, const Timeline& time, double start_eighth, double eighths, int delay_frames, int midi,
         float velocity) {
  const int64_t start = time.frame(start_eighth) + delay_frames;
  const int64_t end = time.frame(start_eighth + eighths) + delay_frames;
  if (end > start) notes.push_back({start, end, static_cast<float>(midi), velocity});
}

}  // namespace

SongScore compose(SongIndex song, int64_t frames) {
  const SongStyle& style = kStyles[static_cast<size_t>(song)];
  Rng rng(0x4C554D4554544100ull + static_cast<uint64_t>(song));  // fixed per song
  // Verse phrases in the middle of the range, the bridge a little higher.
  const std::array<std::vector<MelodyNote>, 2> phrases = {make_phrase(style, rng, -2, 7), make_phrase(style, rng, 1, 9)};
  constexpr std::array<int, 4> kForm = {0, 0, 1, 0};  // A A B A, over and over

  SongScore score;
  score.song = song;
  score.frames = frames;
  const Timeline time(style, frames);
  const int bar_eighths = eighths_per_bar(style);
  const int phrase_eighths = kPhraseBars * bar_eighths;

  for (int64_t phrase_index = 0;; ++phrase_index) {
    const int phrase_start = static_cast<int>(phrase_index) * phrase_eighths;
    if (!time.within(phrase_start)) break;
    const auto& phrase = phrases[static_cast<size_t>(kForm[static_cast<size_t>(phrase_index % 4)])];
    for (int s = 0; s < kSingerCount; ++s) {
      const SingerPart& part = kParts[static_cast<size_t>(s)];
      const int delay = part.delay_ms * kSampleRateHz / 1000;
      auto& notes = score.singers[static_cast<size_t>(s)];
      if (part.role == Role::Shift) {
        for (const MelodyNote& m : phrase) {
          if (m.rest) continue;
          const int midi = fold(degree_midi(style, m.degree + part.degrees), part.low_midi, part.high_midi);
          add(notes, time, phrase_start + m.start_eighth, m.eighths * part.legato, delay, midi, part.velocity);
        }
        continue;
      }
      for (int bar = 0; bar < kPhraseBars; ++bar) {
        const int root = chord_of_bar(style, bar);
        const int bar_start = phrase_start + bar * bar_eighths;
        if (part.role == Role::ChordRoot) {
          // Half-bar notes in common time, a whole bar in a waltz; a breath at each phrase end.
          const int note_eighths = style.beats_per_bar == 3 ? bar_eighths : bar_eighths / 2;
          for (int at = 0; at < bar_eighths; at += note_eighths) {
            if (bar % 4 == 3 && at + note_eighths == bar_eighths && at > 0) continue;
            const int midi = fold(degree_midi(style, root), part.low_midi, part.high_midi);
            add(notes, time, bar_start + at, note_eighths * part.legato, delay, midi, part.velocity);
          }
        } else {
          const int midi = fold(degree_midi(style, root + part.degrees), part.low_midi, part.high_midi);
          add(notes, time, bar_start, bar_eighths * part.legato, delay, midi, part.velocity);
        }
      }
    }
  }

  const bool waltz = style.beats_per_bar == 3;
  const auto& piano = (waltz ? kWaltzPiano : kCommonTimePiano)[static_cast<size_t>(style.piano_pattern)];
  const auto& bass = waltz ? kWaltzBass : kCommonTimeBass;
  const auto& drums = waltz ? kWaltzDrums : (style.beats_per_minute < kBalladBelowBpm ? kBalladDrums : kCommonTimeDrums);
  for (int bar = 0;; ++bar) {
    const int bar_start = bar * bar_eighths;
    if (!time.within(bar_start)) break;
    const int root = chord_of_bar(style, bar);
    // The chord root between C3 and B3 keeps the piano's voicing in its middle octaves.
    const int piano_root_shift = fold(degree_midi(style, root), 48, 59) - degree_midi(style, root);
    for (const PianoStrike& strike : piano) {
      for (int tone : strike.tones) {
        if (tone < 0) continue;
        const int degree = root + kPianoTones[static_cast<size_t>(tone)];
        const int midi = degree_midi(style, degree) + piano_root_shift;
        add(score.piano, time, bar_start + strike.eighth, bar_eighths - strike.eighth, 0, midi,
            tone == 0 ? 0.9f : 0.7f);
      }
    }
    const int bass_root_shift = fold(degree_midi(style, root), 33, 44) - degree_midi(style, root);
    for (const BassNote& b : bass) {
      add(score.bass, time, bar_start + b.eighth, b.eighths * 0.85, 0, degree_midi(style, root + b.degrees) + bass_root_shift,
          b.eighth == 0 ? 1.0f : 0.8f);
    }
    for (const DrumStrike& d : drums) {
      const int64_t at = time.frame(bar_start + d.eighth);
      if (at < frames) score.drums.push_back({at, d.drum, d.velocity});
    }
  }

  auto by_start = [](const Note& a, const Note& b) { return a.start_frame < b.start_frame; };
  std::stable_sort(score.piano.begin(), score.piano.end(), by_start);
  // Notes that start past the end would never sound.
  auto drop_late = [frames](std::vector<Note>& notes) {
    std::erase_if(notes, [frames](const Note& n) { return n.start_frame >= frames; });
  };
  for (auto& notes : score.singers) drop_late(notes);
  drop_late(score.piano);
  drop_late(score.bass);
  return score;
}

}  // namespace lumetta::demo

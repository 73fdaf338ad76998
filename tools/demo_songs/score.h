// The notes of a demo song: what each of the twelve tracks plays, in frames.
//
// A song is a short melody composed from the song's own style (key, mode,
// tempo, metre, chord progression) and a fixed seed, so the same song always
// gets the same notes. The ten singers sing that melody in their own
// registers (unison, octaves, diatonic harmonies, a bass line, a held pad);
// the left accompaniment plays the chords on a piano-like instrument and the
// right one plays bass and a light drum kit.
#pragma once

#include <array>
#include <cstdint>
#include <vector>

#include "catalogue/song_catalogue.h"

namespace lumetta::demo {

inline constexpr int kSampleRateHz = 44100;

struct Note {
  int64_t start_frame = 0;
  int64_t end_frame = 0;  // where the note is let go; its release sounds after this
  float midi = 60.0f;     // MIDI note number (69 = 440 Hz)
  float velocity = 1.0f;  // 0..1
};

enum class Drum { Kick, Snare, Hat };

struct Hit {
  int64_t frame = 0;
  Drum drum = Drum::Kick;
  float velocity = 1.0f;
};

struct SongScore {
  SongIndex song = 0;
  int64_t frames = 0;  // every track of the song has exactly this length
  std::array<std::vector<Note>, kSingerCount> singers;
  std::vector<Note> piano;  // accompaniment left
  std::vector<Note> bass;   // accompaniment right
  std::vector<Hit> drums;   // accompaniment right
};

// All notes of `song` that start within `frames`, each list sorted by start.
SongScore compose(SongIndex song, int64_t frames);

// A small, fast, well-mixed generator (splitmix64): the same seed gives the
// same numbers on every machine, which keeps the output byte-identical.
class Rng {
 public:
  explicit Rng(uint64_t seed) : state_(seed) {}
  uint64_t next() {
    uint64_t z = (state_ += 0x9E3779B97F4A7C15ull);
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
    return z ^ (z >> 31);
  }
  // 0 .. n-1
  int below(int n) { return static_cast<int>(next() % static_cast<uint64_t>(n)); }

 private:
  uint64_t state_;
};

}  // namespace lumetta::demo

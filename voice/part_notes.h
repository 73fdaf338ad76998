// A melody cut into notes, and those notes as a Standard MIDI File: a
// singer's part for notation software.
#pragma once

#include <string>
#include <vector>

#include "voice/pitch.h"

namespace lumetta::voice {

struct PartNote {
  double start_seconds = 0.0;
  double end_seconds = 0.0;
  int midi = 60;
};

// Voiced stretches of a smoothed melody, split where the pitch settles on
// another note; vibrato and a glide's passing notes stay inside a note.
std::vector<PartNote> notes_of_melody(const std::vector<PitchFrame>& frames);

// Format 0, one track, 120 beats a minute at 480 ticks a beat (a tick is
// 1/960 s, finer than the melody's 10 ms), every note on channel 1.
std::string standard_midi_file(const std::vector<PartNote>& notes);

}  // namespace lumetta::voice

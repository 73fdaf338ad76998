/*
 * Tests turning a melody's pitch frames into notes and writing notes out as a standard MIDI file.
 * The helpers build melodies frame by frame: held() gives a steady or vibrato pitch, join() chains
 * such runs, and melody() stamps each value with its frame time, 0 standing for a rest. One table
 * test checks which notes come out, then a single note's start and end times are checked. The file
 * test compares exact bytes.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <numbers>
#include <vector>

#include "voice/part_notes.h"

namespace lumetta::voice {
namespace {

// A melody from a pitch a frame (0: silence).
std::vector<PitchFrame> melody(const std::vector<float>& midi) {
  std::vector<PitchFrame> frames;
  for (size_t i = 0; i < midi.size(); ++i) {
    PitchFrame f;
    // Frames sit on a fixed grid: frame i stands at i times kFrameSeconds.
    f.seconds = i * kFrameSeconds;
    // Only positive values are voiced, so a 0 in the list becomes an unvoiced frame.
    f.voiced = midi[i] > 0.0f;
    f.midi = midi[i];
    frames.push_back(f);
  }
  return frames;
}

std::vector<float> held(float midi, int frames, float vibrato_semitones = 0.0f) {
  std::vector<float> out;
  for (int i = 0; i < frames; ++i) {
    // Vibrato is a 5.5 Hz sine of depth vibrato_semitones around midi; at the default depth of 0
    // every frame is exactly midi.
    out.push_back(midi + vibrato_semitones * static_cast<float>(std::sin(2 * std::numbers::pi * 5.5 * i * kFrameSeconds)));
  }
  return out;
}

std::vector<float> join(std::initializer_list<std::vector<float>> parts) {
  std::vector<float> all;
  for (const auto& p : parts) all.insert(all.end(), p.begin(), p.end());
  return all;
}

TEST(NotesOfMelody, CutsWhereThePitchSettlesElsewhere) {
  struct Case {
    const char* what;
    std::vector<float> midi;
    std::vector<int> notes;
  };
  std::vector<float> glide;
  // The glide goes 60, 60.7, up to 66.3, stopping short of the 67 that follows it.
  for (int i = 0; i < 10; ++i) glide.push_back(60.0f + 0.7f * static_cast<float>(i));  // through six notes in 100 ms
  const std::vector<Case> cases = {
      {"a held note with wide vibrato", held(64, 80, 0.5f), {64}},
      {"two notes joined legato", join({held(64, 40, 0.3f), held(67, 40, 0.3f)}), {64, 67}},
      {"a glide's passing notes", join({held(60, 40), glide, held(67, 40)}), {60, 67}},
      {"a rest between the same note", join({held(62, 30), held(0, 10), held(62, 30)}), {62, 62}},
      {"a slightly flat note", held(68.6f, 50), {69}},
      {"too short to be a note", join({held(0, 10), held(70, 4), held(0, 10)}), {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::vector<int> got;
    // Only the pitches are compared here; times are checked below.
    for (const PartNote& n : notes_of_melody(melody(c.midi))) got.push_back(n.midi);
    EXPECT_EQ(got, c.notes);
  }
  // Times: a note spans its frames, each standing for the 10 ms around its tick.
  const auto notes = notes_of_melody(melody(join({held(0, 20), held(65, 50), held(0, 5)})));
  ASSERT_EQ(notes.size(), 1u);
  // Frames 0 to 19 are rest and frames 20 to 69 the note, so it starts half a frame before 0.20 s,
  // at 0.195, and ends half a frame after 0.69 s, at 0.695.
  EXPECT_NEAR(notes[0].start_seconds, 0.195, 1e-9);
  EXPECT_NEAR(notes[0].end_seconds, 0.695, 1e-9);
}

TEST(StandardMidiFile, OneTrackWithTheTempoAndEveryNoteOnAndOff) {
  const std::string smf = standard_midi_file({{0.0, 0.5, 60}, {0.5, 1.0, 62}});
  // The length is given because the bytes hold zeros, which would end a string built from a plain
  // char pointer.
  const std::string expected_start("MThd\0\0\0\6\0\0\0\1\x01\xe0MTrk", 18);
  // 22 bytes are the 18 checked next plus the track's four-byte length.
  ASSERT_GE(smf.size(), 22u);
  EXPECT_EQ(smf.substr(0, 18), expected_start);
  const std::string track = smf.substr(22);
  // Only the length's last byte is compared, which holds while the track stays under 256 bytes;
  // here it is 29.
  EXPECT_EQ(static_cast<size_t>(static_cast<uint8_t>(smf[21])), track.size());
  // Tempo 500000 us a beat; 0.5 s is 480 ticks (0x83 0x60 as a variable-length number).
  const std::string expected_track(
      "\0\xff\x51\x03\x07\xa1\x20"
      "\0\x90\x3c\x50"
      "\x83\x60\x80\x3c\0"
      "\0\x90\x3e\x50"
      "\x83\x60\x80\x3e\0"
      "\0\xff\x2f\0",
      29);
  // The second note abuts the first, so it starts with a zero delta right after the first note's
  // off.
  EXPECT_EQ(track, expected_track);
}

}  // namespace
}  // namespace lumetta::voice

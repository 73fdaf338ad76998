// Made voices whose pitch is known to the sample, for the tests and the
// benchmarks: sung notes, glides, vibrato, harmonics shaped by a vowel's
// formants, breath noise, silence. Not linked into the player.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "voice/pitch.h"

namespace lumetta::voice::synthetic {

enum class Vowel { A, E, I, O, U };

// One stretch of a made voice. A sung segment glides from start_midi to
// end_midi (equal when held) with vibrato on top; a segment with sung false is
// silence, or breath alone when breath_dbfs is above -120.
struct Segment {
  double seconds = 1.0;
  bool sung = true;
  float start_midi = 69.0f;
  float end_midi = 69.0f;
  float vibrato_cents = 0.0f;  // half the swing
  float vibrato_hz = 5.5f;
  Vowel vowel = Vowel::A;
  float level_dbfs = -14.0f;    // of the sung tone
  float breath_dbfs = -120.0f;  // white breath noise mixed in
};

// What a frame (10 ms, centred on its tick) really is.
struct TruthFrame {
  bool voiced = false;
  float midi = 0.0f;
  // Within a few tens of milliseconds of a note's start or end, where a
  // detector may say either and neither is wrong.
  bool near_edge = false;
};

struct Voice {
  std::string name;
  int sample_rate_hz = 44100;
  std::vector<float> samples;  // mono
  std::vector<TruthFrame> truth;
};

Voice make_voice(const std::string& name, const std::vector<Segment>& segments, int sample_rate_hz,
                 uint32_t noise_seed = 1);

// The standard set the accuracy figures are taken on: a low and a high
// voice, each vowel, glides over two octaves, vibrato of +-50 cents, breathy
// singing, silence and breath alone between phrases.
std::vector<Voice> standard_voices(int sample_rate_hz);

// How a detector did on a voice. Pitch errors are taken on frames voiced in
// truth, away from edges, and voiced by the detector; voicing is judged on
// every frame away from edges.
struct Judgement {
  int judged_frames = 0;       // voiced in both
  double median_cents = 0.0;   // of |error|
  double over_50_cents = 0.0;  // share of judged frames more than 50 cents off
  double voicing_recall = 1.0;     // truth-voiced frames found voiced
  double voicing_precision = 1.0;  // frames called voiced that are
};
Judgement judge(const std::vector<PitchFrame>& frames, const std::vector<TruthFrame>& truth);

// The live path as the microphone drives it: blocks of `block_frames`
// through a PitchTracker and a LiveSmoother.
std::vector<PitchFrame> live_pitch(const Voice& voice, int block_frames = 256);

// What a room does to what a loudspeaker plays before a microphone hears it:
// a delay (fractional), a reflection, the band-pass of cheap hardware, a
// level, perhaps an inverted polarity, and hiss; with hardware off, a plain
// wire with a delay, as a sound server's loopback is.
struct Room {
  double delay_ms = 0.0;
  float gain = 0.3f;
  bool inverted = false;
  float noise = 0.01f;   // rms of the hiss
  bool hardware = true;  // the loudspeaker's and microphone's filters, and a reflection at 7 ms
};
std::vector<float> through_room(const std::vector<float>& played, int sample_rate_hz, const Room& room,
                                size_t extra_frames);

}  // namespace lumetta::voice::synthetic

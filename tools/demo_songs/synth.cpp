#include "tools/demo_songs/synth.h"

#include <algorithm>
#include <cmath>
#include <numbers>
#include <vector>

namespace lumetta::demo {
namespace {

constexpr double kTwoPi = 2.0 * std::numbers::pi;
constexpr double kPhaseUnitsPerCycle = 4294967296.0;  // phases are 32-bit fixed point: one cycle wraps

// Tables of one cycle, read with linear interpolation: 4096 points keep the
// interpolation error near -130 dB, far below 16-bit resolution.
constexpr int kTableBits = 12;
constexpr int kTableSize = 1 << kTableBits;
constexpr int kFractionBits = 32 - kTableBits;
constexpr float kFractionScale = 1.0f / static_cast<float>(1u << kFractionBits);

using CycleTable = std::vector<float>;  // kTableSize points plus the first again, for interpolation

inline float read(const CycleTable& table, uint32_t phase) {
  const uint32_t i = phase >> kFractionBits;
  const float frac = static_cast<float>(phase & ((1u << kFractionBits) - 1)) * kFractionScale;
  const float a = table[i];
  return a + frac * (table[i + 1] - a);
}

// A cycle made of the given harmonics, scaled to a peak of 1. Spreading the
// harmonics' starting phases (Schroeder's rule) keeps the peak low, so a
// louder average fits under the same ceiling.
CycleTable make_cycle(std::span<const float> harmonics) {
  CycleTable table(kTableSize + 1);
  for (int i = 0; i < kTableSize; ++i) {
    double sum = 0.0;
    for (size_t h = 0; h < harmonics.size(); ++h) {
      const double n = static_cast<double>(h + 1);
      sum += harmonics[h] * std::sin(kTwoPi * n * i / kTableSize + std::numbers::pi * n * n / harmonics.size());
    }
    table[static_cast<size_t>(i)] = static_cast<float>(sum);
  }
  float peak = 0.0f;
  for (int i = 0; i < kTableSize; ++i) peak = std::max(peak, std::fabs(table[static_cast<size_t>(i)]));
  for (float& v : table) v /= peak;
  table[kTableSize] = table[0];
  return table;
}

const CycleTable& sine() {
  static const CycleTable table = [] {
    CycleTable t(kTableSize + 1);
    for (int i = 0; i <= kTableSize; ++i) t[static_cast<size_t>(i)] = static_cast<float>(std::sin(kTwoPi * i / kTableSize));
    return t;
  }();
  return table;
}

uint32_t phase_step(double hz) { return static_cast<uint32_t>(hz * kPhaseUnitsPerCycle / kSampleRateHz); }

double midi_hz(double midi) { return 440.0 * std::exp2((midi - 69.0) / 12.0); }

// Per-sample coefficient of a one-pole smoother with time constant `ms`.
float smoothing(double ms) { return static_cast<float>(1.0 - std::exp(-1000.0 / (ms * kSampleRateHz))); }

// Per-sample factor of an exponential decay with time constant `seconds`.
float decay(double seconds) { return static_cast<float>(std::exp(-1.0 / (seconds * kSampleRateHz))); }

// White noise from a fixed seed (xorshift32), in [-1, 1).
class Noise {
 public:
  explicit Noise(uint32_t seed) : state_(seed ? seed : 1u) {}
  float next() {
    state_ ^= state_ << 13;
    state_ ^= state_ >> 17;
    state_ ^= state_ << 5;
    return static_cast<float>(static_cast<int32_t>(state_)) * (1.0f / 2147483648.0f);
  }

 private:
  uint32_t state_;
};

// Band-pass with 0 dB gain at its centre: one vocal formant.
class Formant {
 public:
  Formant(double hz, double q) {
    const double w0 = kTwoPi * hz / kSampleRateHz;
    const double alpha = std::sin(w0) / (2.0 * q);
    const double a0 = 1.0 + alpha;
    b0_ = static_cast<float>(alpha / a0);
    a1_ = static_cast<float>(-2.0 * std::cos(w0) / a0);
    a2_ = static_cast<float>((1.0 - alpha) / a0);
  }
  float process(float x) {
    // Transposed direct form II; b1 is 0 and b2 is -b0 for this band-pass.
    const float y = b0_ * x + z1_;
    z1_ = -a1_ * y + z2_;
    z2_ = -b0_ * x - a2_ * y;
    return y;
  }

 private:
  float b0_, a1_, a2_;
  float z1_ = 0.0f, z2_ = 0.0f;
};

// Above `knee` the level bends smoothly towards `ceiling` and never passes it.
inline float soft_limit(float x, float knee, float ceiling) {
  const float a = std::fabs(x);
  if (a <= knee) return x;
  const float room = ceiling - knee;
  return std::copysign(knee + room * std::tanh((a - knee) / room), x);
}

// Singers peak near -14 dBFS, so ten of them and the accompaniment summed rarely clip.
constexpr float kSingerKnee = 0.165f;
constexpr float kSingerCeiling = 0.21f;
// The accompaniment may sit a little above one singer.
constexpr float kAccompanimentKnee = 0.26f;
constexpr float kAccompanimentCeiling = 0.33f;

struct VoiceColour {
  std::array<float, 12> harmonics;  // relative amplitudes of harmonics 1..12: the source's brightness
  float formant1_hz, formant2_hz;   // the vowel
  float formant_q;
  float dry, formant1_gain, formant2_gain;
  float vibrato_hz, vibrato_cents, vibrato_onset_ms;
  float attack_ms, release_ms, glide_ms;
  float breath;     // noise mixed into the source
  float consonant;  // a burst of noise at each note's start, as a consonant
  float detune_cents;
  float gain;
};

// One colour per singer, so each is known by ear beyond her register:
// harmonic mix, vowel, vibrato speed and width, onset and breathiness differ.
constexpr std::array<VoiceColour, kSingerCount> kColours = {{
    // 0 open "a", bright, moderate vibrato
    {{1, .5f, .33f, .25f, .2f, .17f, .14f, .12f, .1f, .09f, .08f, .07f}, 800, 1200, 5, .45f, .7f, .45f,
     5.5f, 35, 180, 25, 50, 20, .02f, .30f, 0, .259f},
    // 1 airy "u", flute-like
    {{1, .25f, .08f, .03f, 0, 0, 0, 0, 0, 0, 0, 0}, 350, 800, 4, .7f, .5f, .2f, 6.3f, 25, 150, 40, 70, 25, .10f,
     .20f, 4, .18f},
    // 2 thin, bright "i", quick vibrato
    {{1, .6f, .2f, .3f, .1f, .15f, .05f, .08f, 0, .04f, 0, 0}, 300, 2300, 6, .5f, .6f, .6f, 6.8f, 20, 120, 20, 45,
     15, .03f, .35f, -3, .345f},
    // 3 hollow "o" (odd harmonics), slow wide vibrato
    {{1, 0, .45f, 0, .25f, 0, .15f, 0, .1f, 0, .06f, 0}, 500, 900, 5, .5f, .7f, .3f, 4.6f, 45, 250, 35, 60, 30, .02f,
     .25f, 2, .3f},
    // 4 nasal "e"
    {{.6f, .8f, 1, .7f, .4f, .25f, .15f, .1f, .06f, .04f, 0, 0}, 450, 2000, 7, .35f, .8f, .6f, 5.9f, 30, 200, 20, 40,
     18, .01f, .30f, -5, .349f},
    // 5 dark, warm "a"
    {{1, .25f, .11f, .06f, .04f, .03f, .02f, 0, 0, 0, 0, 0}, 700, 1100, 4, .6f, .6f, .3f, 5.0f, 30, 220, 45, 70, 25,
     .04f, .20f, 3, .277f},
    // 6 bright "e", fast narrow vibrato, crisp onsets
    {{1, .9f, .6f, .5f, .4f, .3f, .25f, .2f, .15f, .12f, .1f, .08f}, 550, 1900, 6, .4f, .6f, .5f, 7.2f, 15, 90, 10, 35,
     12, .02f, .40f, -2, .323f},
    // 7 low, full "o": the one deep voice
    {{1, .7f, .5f, .4f, .3f, .25f, .2f, .15f, .12f, .1f, .08f, .06f}, 450, 800, 5, .55f, .7f, .3f, 4.8f, 25, 300, 40,
     70, 35, .02f, .25f, 0, .247f},
    // 8 hummed "n", slow swells
    {{1, .5f, .35f, .2f, .12f, .08f, .05f, 0, 0, 0, 0, 0}, 280, 2200, 5, .6f, .6f, .3f, 5.2f, 12, 400, 150, 250, 50,
     .05f, .05f, 5, .28f},
    // 9 reedy "a", wide late vibrato
    {{1, .3f, .5f, .15f, .3f, .1f, .2f, .05f, .1f, 0, .05f, 0}, 750, 1300, 6, .45f, .7f, .4f, 5.7f, 45, 300, 30, 55,
     22, .03f, .30f, -4, .315f},
}};

// A singer's notes taken in time and the loudness they give the voice: the
// sound and the record of where it is sung both follow this one envelope.
class SingerGate {
 public:
  SingerGate(const std::vector<Note>& notes, const VoiceColour& colour)
      : notes_(notes), attack_(smoothing(colour.attack_ms)), release_(smoothing(colour.release_ms)) {}
  // The note that starts at this frame, if any.
  const Note* take() {
    if (next_ >= notes_.size() || notes_[next_].start_frame > frame_) return nullptr;
    const Note& note = notes_[next_++];
    gate_end_ = note.end_frame;
    velocity_ = note.velocity;
    return &note;
  }
  // Moves the envelope on by this frame: towards the note while it is held, to silence after.
  void follow() {
    const bool gate = frame_ < gate_end_;
    envelope_ += gate ? (velocity_ - envelope_) * attack_ : -envelope_ * release_;
  }
  void next_frame() { ++frame_; }
  float envelope() const { return envelope_; }
  float velocity() const { return velocity_; }
  int64_t frame() const { return frame_; }

 private:
  const std::vector<Note>& notes_;
  float attack_, release_;
  size_t next_ = 0;
  int64_t frame_ = 0;
  int64_t gate_end_ = 0;
  float velocity_ = 0.0f;
  float envelope_ = 0.0f;
};

// The consonant at a note's start dies away in about this time (see consonant_decay_).
constexpr double kConsonantSeconds = 0.01;

class SingerRenderer final : public TrackRenderer {
 public:
  SingerRenderer(const std::vector<Note>& notes, const VoiceColour& colour, uint32_t seed)
      : gate_(notes, colour),
        colour_(colour),
        cycle_(make_cycle(colour.harmonics)),
        noise_(seed),
        formant1_(colour.formant1_hz, colour.formant_q),
        formant2_(colour.formant2_hz, colour.formant_q),
        glide_(smoothing(colour.glide_ms)),
        vibrato_step_(phase_step(colour.vibrato_hz)),
        vibrato_depth_(static_cast<float>(std::exp2(colour.vibrato_cents / 1200.0) - 1.0)),
        vibrato_onset_frames_(colour.vibrato_onset_ms * kSampleRateHz / 1000.0f) {}

  void render(std::span<float> out) override {
    const auto& table = sine();
    for (float& sample : out) {
      if (const Note* note = gate_.take()) {
        target_step_ = static_cast<float>(midi_hz(note->midi + colour_.detune_cents / 100.0) * kPhaseUnitsPerCycle /
                                          kSampleRateHz);
        // From silence a note starts on its pitch; joined notes slide, as a voice does.
        if (gate_.envelope() < 0.05f) step_ = target_step_;
        note_age_ = 0;
        consonant_ = colour_.consonant * note->velocity;
      }
      gate_.follow();
      const float envelope = gate_.envelope();
      step_ += (target_step_ - step_) * glide_;
      const float onset = std::min(1.0f, static_cast<float>(note_age_) / vibrato_onset_frames_);
      const float vibrato = 1.0f + vibrato_depth_ * onset * read(table, vibrato_phase_);
      vibrato_phase_ += vibrato_step_;
      phase_ += static_cast<uint32_t>(step_ * vibrato);
      const float source =
          (read(cycle_, phase_) + colour_.breath * noise_.next()) * envelope + consonant_ * noise_.next();
      consonant_ *= consonant_decay_;
      const float voiced = colour_.dry * source + colour_.formant1_gain * formant1_.process(source) +
                           colour_.formant2_gain * formant2_.process(source);
      sample = soft_limit(voiced * colour_.gain, kSingerKnee, kSingerCeiling);
      gate_.next_frame();
      ++note_age_;
    }
  }

 private:
  SingerGate gate_;
  const VoiceColour& colour_;
  CycleTable cycle_;
  Noise noise_;
  Formant formant1_, formant2_;
  float glide_;
  uint32_t vibrato_step_;
  float vibrato_depth_;
  float vibrato_onset_frames_;

  int64_t note_age_ = 0;
  float consonant_ = 0.0f;
  const float consonant_decay_ = decay(0.008);
  float step_ = 0.0f, target_step_ = 0.0f;
  uint32_t phase_ = 0, vibrato_phase_ = 0;
};

// A struck string: a few harmonics, the higher ones dying sooner, damped
// when the note is let go.
class PianoRenderer final : public TrackRenderer {
 public:
  explicit PianoRenderer(const std::vector<Note>& notes) : notes_(notes) {
    for (size_t h = 0; h < kPartials; ++h) ring_[h] = decay(kRingSeconds / std::pow(h + 1.0, 0.8));
  }

  void render(std::span<float> out) override {
    const auto& table = sine();
    for (float& sample : out) {
      while (next_ < notes_.size() && notes_[next_].start_frame <= frame_) strike(notes_[next_++]);
      float sum = 0.0f;
      for (Voice& v : voices_) {
        if (!v.active) continue;
        if (frame_ == v.end_frame) v.damped = true;
        float s = 0.0f;
        for (size_t h = 0; h < kPartials; ++h) {
          s += v.amp[h] * read(table, v.phase * static_cast<uint32_t>(h + 1));
          v.amp[h] *= v.damped ? damp_ : ring_[h];
        }
        if (v.age < kAttackFrames) s *= static_cast<float>(v.age) / kAttackFrames;
        ++v.age;
        v.phase += v.step;
        sum += s;
        if (v.damped && v.amp[0] < kSilent) v.active = false;
      }
      sample = soft_limit(sum * kGain, kAccompanimentKnee, kAccompanimentCeiling);
      ++frame_;
    }
  }

 private:
  static constexpr size_t kPartials = 5;
  static constexpr std::array<float, kPartials> kPartialLevels = {1.0f, 0.45f, 0.25f, 0.12f, 0.06f};
  static constexpr double kRingSeconds = 1.4;
  static constexpr int kAttackFrames = 88;  // 2 ms: no click at the strike
  static constexpr float kSilent = 1e-4f;
  static constexpr float kGain = 0.064f;

  struct Voice {
    bool active = false;
    bool damped = false;
    uint32_t phase = 0, step = 0;
    int64_t end_frame = 0;
    int64_t age = 0;
    std::array<float, kPartials> amp{};
  };

  void strike(const Note& note) {
    // A free voice, else the quietest one.
    Voice* voice = &voices_[0];
    for (Voice& v : voices_) {
      if (!v.active) {
        voice = &v;
        break;
      }
      if (v.amp[0] < voice->amp[0]) voice = &v;
    }
    *voice = Voice{};
    voice->active = true;
    voice->step = phase_step(midi_hz(note.midi));
    voice->end_frame = note.end_frame;
    for (size_t h = 0; h < kPartials; ++h) voice->amp[h] = note.velocity * kPartialLevels[h];
  }

  const std::vector<Note>& notes_;
  std::array<Voice, 12> voices_{};
  std::array<float, kPartials> ring_{};
  float damp_ = decay(0.08);
  size_t next_ = 0;
  int64_t frame_ = 0;
};

// Bass guitar-like notes and a soft drum kit.
class RhythmRenderer final : public TrackRenderer {
 public:
  RhythmRenderer(const std::vector<Note>& bass, const std::vector<Hit>& drums, uint32_t seed)
      : bass_(bass), drums_(drums), noise_(seed) {}

  void render(std::span<float> out) override {
    const auto& table = sine();
    for (float& sample : out) {
      if (next_note_ < bass_.size() && bass_[next_note_].start_frame <= frame_) {
        const Note& note = bass_[next_note_++];
        bass_step_ = phase_step(midi_hz(note.midi));
        bass_velocity_ = note.velocity;
        bass_end_ = note.end_frame;
        bass_pluck_ = 1.0f;
      }
      while (next_hit_ < drums_.size() && drums_[next_hit_].frame <= frame_) hit(drums_[next_hit_++]);

      const bool gate = frame_ < bass_end_;
      const float target = gate ? bass_velocity_ * (0.55f + 0.45f * bass_pluck_) : 0.0f;
      bass_envelope_ += (target - bass_envelope_) * (gate ? bass_attack_ : bass_release_);
      bass_pluck_ *= bass_pluck_decay_;
      const float bass = bass_envelope_ * (read(table, bass_phase_) + 0.35f * read(table, bass_phase_ * 2) +
                                           0.15f * read(table, bass_phase_ * 3));
      bass_phase_ += bass_step_;

      // Kick: a sine falling from about 125 Hz to 45 Hz.
      const float kick_hz = 45.0f + 80.0f * kick_sweep_;
      kick_sweep_ *= kick_sweep_decay_;
      kick_phase_ += static_cast<uint32_t>(kick_hz * static_cast<float>(kPhaseUnitsPerCycle / kSampleRateHz));
      const float kick = kick_level_ * read(table, kick_phase_);
      kick_level_ *= kick_decay_;

      const float white = noise_.next();
      const float snare = snare_noise_ * white + snare_tone_ * read(table, snare_phase_);
      snare_phase_ += snare_step_;
      snare_noise_ *= snare_noise_decay_;
      snare_tone_ *= snare_tone_decay_;

      const float hat = hat_level_ * (white - last_white_);  // first difference: only the hiss
      last_white_ = white;
      hat_level_ *= hat_decay_;

      const float mix = 0.11f * bass + 0.15f * kick + 0.05f * snare + 0.025f * hat;
      sample = soft_limit(mix, kAccompanimentKnee, kAccompanimentCeiling);
      ++frame_;
    }
  }

 private:
  void hit(const Hit& h) {
    switch (h.drum) {
      case Drum::Kick:
        kick_level_ = h.velocity;
        kick_sweep_ = 1.0f;
        kick_phase_ = 0;
        break;
      case Drum::Snare:
        snare_noise_ = h.velocity;
        snare_tone_ = 0.8f * h.velocity;
        snare_phase_ = 0;
        break;
      case Drum::Hat:
        hat_level_ = h.velocity;
        break;
    }
  }

  const std::vector<Note>& bass_;
  const std::vector<Hit>& drums_;
  Noise noise_;
  size_t next_note_ = 0, next_hit_ = 0;
  int64_t frame_ = 0;

  uint32_t bass_phase_ = 0, bass_step_ = 0;
  int64_t bass_end_ = 0;
  float bass_velocity_ = 0.0f, bass_envelope_ = 0.0f, bass_pluck_ = 0.0f;
  const float bass_attack_ = smoothing(4.0), bass_release_ = smoothing(40.0), bass_pluck_decay_ = decay(0.25);

  uint32_t kick_phase_ = 0;
  float kick_level_ = 0.0f, kick_sweep_ = 0.0f;
  const float kick_decay_ = decay(0.18), kick_sweep_decay_ = decay(0.035);

  uint32_t snare_phase_ = 0;
  const uint32_t snare_step_ = phase_step(190.0);
  float snare_noise_ = 0.0f, snare_tone_ = 0.0f;
  const float snare_noise_decay_ = decay(0.09), snare_tone_decay_ = decay(0.05);

  float hat_level_ = 0.0f, last_white_ = 0.0f;
  const float hat_decay_ = decay(0.03);
};

}  // namespace

std::unique_ptr<TrackRenderer> make_renderer(const SongScore& score, TrackIndex track) {
  // Noise seeds differ per song and track but never change between runs.
  const uint32_t seed = 0x2545F491u ^ static_cast<uint32_t>(score.song * 131 + track * 7 + 1);
  if (track >= 0 && track < kSingerCount) {
    return std::make_unique<SingerRenderer>(score.singers[static_cast<size_t>(track)],
                                            kColours[static_cast<size_t>(track)], seed);
  }
  if (track == kAccompanimentLeft) return std::make_unique<PianoRenderer>(score.piano);
  return std::make_unique<RhythmRenderer>(score.bass, score.drums, seed);
}

std::vector<SungSpan> sung_spans(const SongScore& score, TrackIndex singer, const Fade& fade) {
  const float sung_share = static_cast<float>(std::pow(10.0, -kSungBelowNoteDb / 20.0));
  SingerGate gate(score.singers[static_cast<size_t>(singer)], kColours[static_cast<size_t>(singer)]);
  std::vector<SungSpan> spans;
  bool sung = false;
  // A note is sung from its first frame: its consonant sounds before the vowel has risen.
  const int64_t consonant_frames = std::llround(kConsonantSeconds * kSampleRateHz);
  int64_t consonant_end = 0;
  for (; gate.frame() < score.frames; gate.next_frame()) {
    if (gate.take()) consonant_end = gate.frame() + consonant_frames;
    gate.follow();
    const float heard = gate.envelope() * fade.gain(gate.frame());
    const bool now = fade.gain(gate.frame()) > 0.0f &&
                     (gate.frame() < consonant_end || (heard > 0.0f && heard >= gate.velocity() * sung_share));
    if (now && !sung) spans.push_back({gate.frame(), score.frames});
    if (!now && sung) spans.back().end_frame = gate.frame();
    sung = now;
  }
  return spans;
}

}  // namespace lumetta::demo

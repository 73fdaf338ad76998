#include "voice/part_notes.h"

#include <algorithm>
#include <cmath>
#include <cstdint>

namespace lumetta::voice {
namespace {

// A new note begins when the pitch stays further than this from the note
// being sung (vibrato swings up to about half a semitone each way) ...
constexpr float kLeaveNoteSemitones = 0.7f;
// ... for at least this long; shorter notes than this are passing notes.
constexpr int kShortestNoteFrames = 6;

constexpr int kTicksPerBeat = 480;
constexpr int kMicrosecondsPerBeat = 500000;  // 120 beats a minute
constexpr double kTicksPerSecond = kTicksPerBeat * 1e6 / kMicrosecondsPerBeat;
constexpr uint8_t kVelocity = 80;

int note_of(std::vector<float> midi) {
  const auto middle = midi.begin() + static_cast<std::ptrdiff_t>(midi.size() / 2);
  std::nth_element(midi.begin(), middle, midi.end());
  return static_cast<int>(std::lround(*middle));
}

void put_u32(std::string& out, uint32_t v) {
  for (int shift = 24; shift >= 0; shift -= 8) out += static_cast<char>((v >> shift) & 0xff);
}

void put_variable(std::string& out, uint32_t v) {
  char bytes[5];
  int n = 0;
  bytes[n++] = static_cast<char>(v & 0x7f);
  while (v >>= 7) bytes[n++] = static_cast<char>(0x80 | (v & 0x7f));
  while (n > 0) out += bytes[--n];
}

}  // namespace

std::vector<PartNote> notes_of_melody(const std::vector<PitchFrame>& frames) {
  std::vector<PartNote> notes;
  const size_t n = frames.size();
  for (size_t i = 0; i < n;) {
    if (!frames[i].voiced) {
      ++i;
      continue;
    }
    size_t end = i;
    while (end < n && frames[end].voiced) ++end;
    // Within the voiced run [i, end): cut where the pitch leaves the current note for long enough.
    std::vector<size_t> cuts = {i};
    float current = std::round(frames[i].midi);
    for (size_t j = i; j < end;) {
      if (std::fabs(frames[j].midi - current) <= kLeaveNoteSemitones) {
        ++j;
        continue;
      }
      const float candidate = std::round(frames[j].midi);
      size_t k = j;
      while (k < end && std::fabs(frames[k].midi - candidate) <= kLeaveNoteSemitones) ++k;
      if (k - j >= static_cast<size_t>(kShortestNoteFrames)) {
        cuts.push_back(j);
        current = candidate;
      }
      j = std::max(k, j + 1);
    }
    cuts.push_back(end);
    for (size_t c = 0; c + 1 < cuts.size(); ++c) {
      const size_t from = cuts[c], to = cuts[c + 1];
      if (to - from < static_cast<size_t>(kShortestNoteFrames)) continue;
      std::vector<float> midi;
      for (size_t j = from; j < to; ++j) midi.push_back(frames[j].midi);
      PartNote note;
      note.midi = std::clamp(note_of(midi), 0, 127);
      // A frame stands for the 10 ms around its tick.
      note.start_seconds = std::max(0.0, frames[from].seconds - kFrameSeconds / 2);
      note.end_seconds = frames[to - 1].seconds + kFrameSeconds / 2;
      if (!notes.empty() && notes.back().midi == note.midi && notes.back().end_seconds >= note.start_seconds - 1e-9) {
        notes.back().end_seconds = note.end_seconds;  // a passing note dropped between two of the same
      } else {
        notes.push_back(note);
      }
    }
    i = end;
  }
  return notes;
}

std::string standard_midi_file(const std::vector<PartNote>& notes) {
  struct Event {
    int64_t tick;
    bool on;
    int midi;
  };
  std::vector<Event> events;
  for (const PartNote& note : notes) {
    const int64_t on = static_cast<int64_t>(std::llround(note.start_seconds * kTicksPerSecond));
    const int64_t off = std::max<int64_t>(on + 1, std::llround(note.end_seconds * kTicksPerSecond));
    events.push_back({on, true, note.midi});
    events.push_back({off, false, note.midi});
  }
  // At the same tick a note ends before the next begins.
  std::stable_sort(events.begin(), events.end(), [](const Event& a, const Event& b) {
    return a.tick != b.tick ? a.tick < b.tick : (!a.on && b.on);
  });
  std::string track;
  // The tempo, at tick 0.
  put_variable(track, 0);
  track += "\xff\x51\x03";
  track += static_cast<char>((kMicrosecondsPerBeat >> 16) & 0xff);
  track += static_cast<char>((kMicrosecondsPerBeat >> 8) & 0xff);
  track += static_cast<char>(kMicrosecondsPerBeat & 0xff);
  int64_t last = 0;
  for (const Event& e : events) {
    put_variable(track, static_cast<uint32_t>(e.tick - last));
    last = e.tick;
    track += static_cast<char>(e.on ? 0x90 : 0x80);
    track += static_cast<char>(e.midi);
    track += static_cast<char>(e.on ? kVelocity : 0);
  }
  put_variable(track, 0);
  track += std::string("\xff\x2f\x00", 3);

  std::string file = "MThd";
  put_u32(file, 6);
  file += std::string("\x00\x00\x00\x01", 4);  // format 0, one track
  file += static_cast<char>(kTicksPerBeat >> 8);
  file += static_cast<char>(kTicksPerBeat & 0xff);
  file += "MTrk";
  put_u32(file, static_cast<uint32_t>(track.size()));
  return file + track;
}

}  // namespace lumetta::voice

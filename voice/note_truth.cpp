/*
 * Reads a CSV of sung notes and turns one singer's notes into truth frames at 100 frames a second.
 * read_notes_file requires the exact header and four numeric fields on every row, failing with the
 * row's number. truth_of_notes marks frames voiced inside a note and near_edge close to either
 * end; a later overlapping note overwrites an earlier one's midi.
 */
#include "voice/note_truth.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <fstream>

namespace lumetta::voice::synthetic {

ErrorOr<std::vector<SungNote>> read_notes_file(const std::string& path) {
  std::ifstream in(path);
  if (!in) return Error::at(path, "cannot open");
  std::string line;
  // Compared exactly, so a header with trailing spaces or a carriage return is rejected.
  if (!std::getline(in, line) || line != "singer,start_s,end_s,midi") return Error::at(path, "not a notes file");
  std::vector<SungNote> notes;
  int row = 1;
  while (std::getline(in, line)) {
    ++row;
    SungNote note;
    // A blank line fails here; text after the fourth field is not checked.
    if (std::sscanf(line.c_str(), "%d,%lf,%lf,%f", &note.singer, &note.start_seconds, &note.end_seconds, &note.midi) != 4) {
      return Error::at(path, "line " + std::to_string(row) + " is not singer,start_s,end_s,midi");
    }
    notes.push_back(note);
  }
  return notes;
}

std::vector<TruthFrame> truth_of_notes(const std::vector<SungNote>& notes, int singer, size_t frames, double edge_seconds) {
  std::vector<TruthFrame> truth(frames);
  for (const SungNote& note : notes) {
    if (note.singer != singer) continue;
    // With a note from 1.00 s to 1.50 s and edge_seconds 0.03, frames from about 97 to 153 are
    // visited; frames below 0 or at or past `frames` are skipped.
    const auto first = static_cast<int64_t>(std::floor((note.start_seconds - edge_seconds) * 100.0));
    const auto last = static_cast<int64_t>(std::ceil((note.end_seconds + edge_seconds) * 100.0));
    for (int64_t k = std::max<int64_t>(0, first); k <= last && k < static_cast<int64_t>(frames); ++k) {
      const double t = static_cast<double>(k) / 100.0;
      TruthFrame& frame = truth[static_cast<size_t>(k)];
      // A half-open interval: frame 100 (1.00 s) is voiced, frame 150 (1.50 s) is not.
      if (t >= note.start_seconds && t < note.end_seconds) {
        frame.voiced = true;
        frame.midi = note.midi;
      }
      // With edge_seconds 0.03, frames at 0.98 to 1.02 s are near a start of 1.00 s; the
      // comparison is strict.
      if (std::fabs(t - note.start_seconds) < edge_seconds || std::fabs(t - note.end_seconds) < edge_seconds) {
        frame.near_edge = true;
      }
    }
  }
  return truth;
}

}  // namespace lumetta::voice::synthetic

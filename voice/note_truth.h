// Truth from a notes file (singer,start_s,end_s,midi a row, as the demo
// generator writes beside its songs): which 10 ms frames of a singer's track
// are sung, and on what note. For the tests and the benchmarks.
#pragma once

#include <string>
#include <vector>

#include "base/error_or.h"
#include "voice/synthetic_voice.h"

namespace lumetta::voice::synthetic {

struct SungNote {
  int singer = 0;
  double start_seconds = 0.0;
  double end_seconds = 0.0;
  float midi = 0.0f;
};

ErrorOr<std::vector<SungNote>> read_notes_file(const std::string& path);

// Frame k (centred on k * 10 ms) of `singer` for `frames` frames: voiced
// inside a note; frames within `edge_seconds` of a note's start or end are
// marked near_edge and left out of judgements.
std::vector<TruthFrame> truth_of_notes(const std::vector<SungNote>& notes, int singer, size_t frames,
                                       double edge_seconds);

}  // namespace lumetta::voice::synthetic

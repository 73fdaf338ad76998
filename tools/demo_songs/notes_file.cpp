#include "tools/demo_songs/notes_file.h"

#include <algorithm>
#include <cstdio>

namespace lumetta::demo {

std::string notes_file_text(const SongScore& score) {
  std::string text = "singer,start_s,end_s,midi\n";
  char row[96];
  for (size_t singer = 0; singer < score.singers.size(); ++singer) {
    for (const Note& note : score.singers[singer]) {
      // Six decimals keep the frame (1/44100 s is 0.0000227 s); %g keeps the note as composed.
      std::snprintf(row, sizeof row, "%zu,%.6f,%.6f,%g\n", singer, static_cast<double>(note.start_frame) / kSampleRateHz,
                    static_cast<double>(std::min(note.end_frame, score.frames)) / kSampleRateHz, static_cast<double>(note.midi));
      text += row;
    }
  }
  return text;
}

}  // namespace lumetta::demo

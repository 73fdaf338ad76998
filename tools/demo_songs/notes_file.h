// What each singer of a demo song sings, as a small CSV file beside the
// song's tracks (<stem>.notes.csv): the truth the melody taken from a vocal
// track is judged against, and a part anyone can read.
//
//   singer,start_s,end_s,midi
//   0,0.000000,0.467347,67
//
// One row a sung note, singers 0-9 in order, each singer's notes by start;
// times in seconds from the song's start, to the frame (start is where the
// note begins, end where it is let go, before its release fades); midi is
// the note's number (69 = A4 = 440 Hz).
#pragma once

#include <string>

#include "tools/demo_songs/score.h"

namespace lumetta::demo {

inline constexpr const char* kNotesFileSuffix = ".notes.csv";

std::string notes_file_text(const SongScore& score);

}  // namespace lumetta::demo

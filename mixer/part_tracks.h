// A song made of part files (parts/part_song.h) as the player's twelve
// tracks: voices take the singer rows in file-name order, an accompaniment
// takes tracks 10 and 11 (a stereo one split into its sides, a mono one in
// both, so it plays centred), and a full mix takes them when there is no
// accompaniment. Each part is placed at its start on the song's timeline,
// and track 11 runs to the latest end, which makes it the song's end as in
// a data folder.
#pragma once

#include <array>
#include <memory>
#include <string>
#include <vector>

#include "base/error_or.h"
#include "catalogue/song_catalogue.h"
#include "mixer/song_export.h"
#include "parts/part_song.h"
#include "sound/files/wav_decoder.h"

namespace lumetta {

struct PartTracks {
  std::string title;
  std::array<std::shared_ptr<const sound::SampleData>, kTrackCount> tracks;  // null: silent
  std::array<std::string, kTrackCount> names;       // the part on each track; empty for none
  std::array<double, kTrackCount> level_db{};       // the manifest's level of each track's part
  std::array<StagePosition, kSingerCount> stage{};  // the manifest's place of each singer
  std::vector<std::string> notes;                   // parts left out, and the load's own notes
  int64_t end_frames = 0;
  int sample_rate_hz = 0;
  // The parts' peaks added up, as a level against full scale: above 1 the
  // parts together may clip when all are on.
  float summed_peak = 0.0f;
};

// Takes the parts over: each one played is copied into its track, placed
// and padded, and its own samples freed at once. An error when
// the song has nothing to play.
ErrorOr<PartTracks> tracks_of(parts::LoadedSong song);

// The trim that keeps parts whose peaks add up to `summed_peak` (1 = full
// scale) from clipping, in hundredths of a dB as the buffers take levels: 0
// up to full scale, negative above it, rounded down so the sum stays under.
// The player plays and saves a part song under it, and so does lumetta-mix.
int32_t headroom_hundredths_db(float summed_peak);

// The snapshot lumetta-mix and Save mix: `singers` on at their positions,
// the accompaniment tracks on, each at its part's level, all under the
// song's headroom.
SongMixSnapshot snapshot_of(const PartTracks& tracks, const SingerChoices& singers);

// The singer row of the voice part called `name` (as the song shows it,
// ignoring case), or -1.
int singer_named(const PartTracks& tracks, const std::string& name);

}  // namespace lumetta

// Saving the mix of a song to a file: the one call behind the player window's
// Save and lumetta-mix, export_song_mix.
//
// From the player (the tracks already in memory):
//
//   // On the window thread, when Save is pressed: a snapshot, so later
//   // changes to singers, positions or playback do not reach the file.
//   lumetta::SongMixSnapshot snapshot = lumetta::snapshot_of(track_mixer);
//   if (!snapshot.playable()) return;                 // nothing to save
//   auto format = lumetta::sound::format_for_extension(path);   // or from the type list
//   lumetta::SaveTarget target{path, {*format, snapshot.sample_rate_hz}};
//   // On a worker thread (the snapshot holds only immutable data, shared
//   // with the playing buffers, so playback may go on meanwhile):
//   auto saved = lumetta::export_song_mix({snapshot, target}, on_progress, &cancel);
//   // saved.ok(): the file is complete and in place.
//   // cancel was set: the partial file is gone, the old file (if any) untouched.
//   // otherwise saved.error().text() names the file and the reason (full disk ...).
//
// From a data folder (lumetta-mix): the sources are SongFiles instead, whose
// tracks are read block by block as the mix goes, so memory stays flat
// whatever the song's length.
//
// A tempo, a key and a part of the song go in the request beside the target:
//
//   lumetta::ExportRequest request{snapshot, target};
//   request.tempo_key = track_mixer.tempo_key();          // as the player plays it
//   if (auto loop = track_mixer.loop()) request.range = {loop->a_frame, loop->b_frame};
//
// on_progress(done_frames, total_frames) runs on the worker thread between
// blocks of about 0.4 s of sound (with a tempo or key, counted over both of
// the stretcher's passes over the mix); it must not touch widgets (post to the
// window thread instead). The file runs from the song's start to the end of
// track 11 (a vocal track that is shorter ends in silence, a longer one is
// cut), stereo at the mix rate (Opus: 48 kHz), and a WAV float file is the
// very samples the player sends to its output for the same choices.
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <variant>

#include "catalogue/song_catalogue.h"
#include "mixer/track_mixer.h"
#include "base/error_or.h"
#include "sound/engine/song_mix.h"
#include "sound/files/sound_file_writer.h"
#include "sound/stretch/tempo_key.h"

namespace lumetta {

// A take of your own voice as a thirteenth track (song_take.h): its samples,
// placed on the song's time, and its levels; none without data.
struct TakeInMix {
  std::shared_ptr<const sound::SampleData> data;
  int32_t volume = sound::kVolumeMax;
  int32_t pan = sound::kPanCentre;
};
// The levels of a take heard (or not) at `level` and `position`.
TakeInMix take_in_mix(std::shared_ptr<const sound::SampleData> data, bool on, SingerLevel level, StagePosition position);

// What a mix is made of: each track's decoded data (null for a track that
// failed to load: it is silent) and its levels, in hundredths of a dB as the
// buffers take them.
struct SongMixSnapshot {
  std::array<std::shared_ptr<const sound::SampleData>, kTrackCount> tracks;
  std::array<int32_t, kTrackCount> volume{};
  std::array<int32_t, kTrackCount> pan{};
  int64_t end_frames = 0;  // track 11's length at the mix rate: the song's end
  int sample_rate_hz = 44100;
  TakeInMix take;  // added after the twelve, as the player adds it

  // Track 11 is there, so the song has an end and something to save.
  bool playable() const { return tracks[kAccompanimentRight] != nullptr && end_frames > 0; }
};

// The levels the player sets for a choice of singers: a singer switched on
// plays at its level (full unless set) at its stage position, one switched
// off is silent; track 10 plays hard left and track 11 hard right.
struct SingerChoices {
  std::array<bool, kSingerCount> on{};
  std::array<StagePosition, kSingerCount> position{};  // Centre unless set
  SingerLevels level{};
  SingerChoices() { position.fill(StagePosition::Centre); }
};
void apply_choices(SongMixSnapshot& snapshot, const SingerChoices& choices);

// The loaded song's tracks and their levels as they stand now.
SongMixSnapshot snapshot_of(const TrackMixer& mixer);

// The tracks of one song in a data folder, and the singers to hear.
struct SongFiles {
  std::string data_folder;
  SongIndex song = 0;
  SingerChoices singers;
  int sample_rate_hz = sound::DeviceOptions{}.mix_rate_hz;
  TakeInMix take;  // loaded whole beforehand (song_take.h): a take is small
};

// Where a mix comes from: the loaded tracks as they sound now, or a song's files.
using MixSources = std::variant<SongMixSnapshot, SongFiles>;

struct SaveTarget {
  std::string path;  // the file to write; only a name for messages when `descriptor` is set
  sound::WriterOptions options;  // format and quality; the rate is the sources'
  int descriptor = -1;  // an open descriptor to write to instead (a pipe, standard output)
};

// A part of the song, [from_frames, to_frames) at the mix rate; the whole
// song unless set. An empty `to_frames` is the song's end.
struct FrameRange {
  int64_t from_frames = 0;
  std::optional<int64_t> to_frames;
  bool whole_song() const { return from_frames == 0 && !to_frames; }
};

// One export. What shapes the sound on its way to the file (a tempo, a key,
// a part of the song) belongs here beside the sources.
struct ExportRequest {
  MixSources sources;
  SaveTarget target;
  // The tempo and key the player plays at. Other than 100 %/0 the mix goes
  // through Rubber Band's offline mode with the engine and options playback
  // uses, so the file sounds as the player does; its length is the part's
  // length / tempo. At 100 %/0 the file is the mix, bit for bit.
  sound::TempoKey tempo_key = {};
  // The part to save: the mix of those frames, bit for bit the same as in a
  // whole-song file (before any tempo or key is applied).
  FrameRange range = {};
};

// The song's end in frames at the mix rate (the length of track 11), as an
// export of `sources` would find it; for checking a part before saving it.
ErrorOr<int64_t> song_end_frames(const MixSources& sources);

// The frames a file of `request` holds, once the song's end is known.
int64_t exported_frames(int64_t part_frames, sound::TempoKey tempo_key);

// Writes the song, or the part asked for (see the top of this file). A part
// that is empty or not within the song is refused before anything is
// written. Safe on any thread.
ErrorOr<void> export_song_mix(const ExportRequest& request, const sound::MixProgress& progress = {},
                              const std::atomic<bool>* cancel = nullptr);

}  // namespace lumetta

// Saving the mix of a song to a file: what the player window's Save calls,
// and what lumetta-mix is built on.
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
//   auto saved = lumetta::save_song_mix(snapshot, target, on_progress, &cancel);
//   // saved.ok(): the file is complete and in place.
//   // cancel was set: the partial file is gone, the old file (if any) untouched.
//   // otherwise saved.error().text() names the file and the reason (full disk ...).
//
// on_progress(done_frames, total_frames) runs on the worker thread between
// blocks of about 0.4 s of sound; it must not touch widgets (post to the
// window thread instead). The file runs from the song's start to the end of
// track 11 (a vocal track that is shorter ends in silence, a longer one is
// cut), stereo at the mix rate (Opus: 48 kHz), and a WAV float file is the
// very samples the player sends to its output for the same choices.
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <memory>
#include <string>

#include "catalogue/song_catalogue.h"
#include "mixer/track_mixer.h"
#include "sound/error_or.h"
#include "sound/song_mix.h"
#include "sound/sound_file_writer.h"

namespace lumetta {

// What a mix is made of: each track's decoded data (null for a track that
// failed to load: it is silent) and its levels, in hundredths of a dB as the
// buffers take them.
struct SongMixSnapshot {
  std::array<std::shared_ptr<const sound::SampleData>, kTrackCount> tracks;
  std::array<int32_t, kTrackCount> volume{};
  std::array<int32_t, kTrackCount> pan{};
  int64_t end_frames = 0;  // track 11's length at the mix rate: the song's end
  int sample_rate_hz = 44100;

  // Track 11 is there, so the song has an end and something to save.
  bool playable() const { return tracks[kAccompanimentRight] != nullptr && end_frames > 0; }
};

// The levels the player sets for a choice of singers: a singer switched on
// plays at VolumeOn at its stage position, one switched off is silent;
// track 10 plays hard left and track 11 hard right.
struct SingerChoices {
  std::array<bool, kSingerCount> on{};
  std::array<StagePosition, kSingerCount> position{};  // Centre unless set
  SingerChoices() { position.fill(StagePosition::Centre); }
};
void apply_choices(SongMixSnapshot& snapshot, const SingerChoices& choices);

// The loaded song's tracks and their levels as they stand now.
SongMixSnapshot snapshot_of(const TrackMixer& mixer);

struct SaveTarget {
  std::string path;
  sound::WriterOptions options;  // format, rate (the snapshot's), quality
};

// Writes the whole song (see the top of this file). Safe on any thread.
ErrorOr<void> save_song_mix(const SongMixSnapshot& snapshot, const SaveTarget& target,
                            const sound::MixProgress& progress = {}, const std::atomic<bool>* cancel = nullptr);

// The stereo gains of the snapshot's tracks, as the engine computes them.
std::array<sound::StereoGain, kTrackCount> gains_of(const SongMixSnapshot& snapshot);

}  // namespace lumetta

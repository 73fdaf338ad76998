#include "mixer/part_tracks.h"

#include <algorithm>
#include <cctype>
#include <cmath>

#include "sound/engine/gain.h"

namespace lumetta {
namespace {

// One channel (`side` 0 or 1) or all of `part`'s samples, placed at its
// start and, when `to_frames` is longer, followed by silence up to it.
std::shared_ptr<const sound::SampleData> track_from(const parts::LoadedPart& part, int side, int64_t to_frames,
                                                    int sample_rate_hz) {
  auto data = std::make_shared<sound::SampleData>();
  const int channels = side >= 0 ? 1 : part.channels;
  const int64_t frames = std::max(part.end_frame(), to_frames);
  data->file_name = part.file_name;
  data->type = sound::SampleType::Float32;
  data->channels = channels;
  data->frames = frames;
  data->float_samples = std::make_unique<float[]>(size_t(frames) * size_t(channels));  // zeroed: the padding
  float* out = data->float_samples.get() + size_t(part.start_frame) * size_t(channels);
  if (side >= 0) {
    for (int64_t f = 0; f < part.frames; ++f) out[f] = part.samples[size_t(f) * 2 + size_t(side)];
  } else {
    std::copy(part.samples.begin(), part.samples.end(), out);
  }
  // Positions are shown in these units: the song's frames, as float.
  data->file_sample_rate_hz = sample_rate_hz;
  data->file_frames = frames;
  data->file_bytes_per_frame = int(sizeof(float)) * channels;
  return data;
}

std::shared_ptr<const sound::SampleData> silence(int64_t frames, int sample_rate_hz) {
  auto data = std::make_shared<sound::SampleData>();
  data->file_name = "";
  data->type = sound::SampleType::Int16;
  data->channels = 1;
  data->frames = frames;
  data->int16_samples = std::make_unique<int16_t[]>(size_t(frames));
  data->file_sample_rate_hz = sample_rate_hz;
  data->file_frames = frames;
  data->file_bytes_per_frame = 2;
  return data;
}

std::string lower(std::string text) {
  for (char& c : text) c = char(std::tolower(static_cast<unsigned char>(c)));
  return text;
}

StagePosition position_of(parts::StagePlace place) {
  switch (place) {
    case parts::StagePlace::Left: return StagePosition::Left;
    case parts::StagePlace::Right: return StagePosition::Right;
    case parts::StagePlace::Centre: return StagePosition::Centre;
  }
  return StagePosition::Centre;
}

}  // namespace

ErrorOr<PartTracks> tracks_of(parts::LoadedSong song) {
  PartTracks out;
  out.title = song.title;
  out.sample_rate_hz = song.sample_rate_hz;
  out.end_frames = song.frames;
  out.notes = song.notes;
  out.stage.fill(StagePosition::Centre);
  if (song.frames <= 0 || song.parts.empty()) return Error::at(song.title, "has nothing to play");

  std::vector<size_t> voices, accompaniments, mixes;
  for (size_t i = 0; i < song.parts.size(); ++i) {
    switch (song.parts[i].role) {
      case parts::PartRole::Voice: voices.push_back(i); break;
      case parts::PartRole::Accompaniment: accompaniments.push_back(i); break;
      case parts::PartRole::FullMix: mixes.push_back(i); break;
    }
  }
  // With no accompaniment a full mix is what the singers sing along with.
  const std::vector<size_t>& backing = accompaniments.empty() ? mixes : accompaniments;
  // A part's samples are copied into its track (placed and padded): the
  // part's own go at once, so the song is never held twice.
  auto done_with = [&](size_t i) { std::vector<float>().swap(song.parts[i].samples); };
  auto left_out = [&](size_t i, const std::string& why) {
    out.notes.push_back(song.parts[i].name + " (" + song.parts[i].file_name + ") " + why);
  };

  for (size_t k = 0; k < voices.size(); ++k) {
    const parts::LoadedPart& part = song.parts[voices[k]];
    if (k >= size_t(kSingerCount)) {
      left_out(voices[k], "is left out: there are rows for ten singers");
      continue;
    }
    out.tracks[k] = track_from(part, -1, 0, song.sample_rate_hz);
    out.names[k] = part.name;
    out.level_db[k] = part.level_db;
    out.stage[k] = position_of(part.stage);
    out.summed_peak += part.peak;
    done_with(voices[k]);
  }
  // Track 10 and 11: one stereo backing split into its sides; a mono one in
  // both, hard left and hard right, so it sounds centred; or two mono ones.
  std::vector<size_t> used;
  if (!backing.empty()) {
    const parts::LoadedPart& first = song.parts[backing[0]];
    if (first.channels == 2 || backing.size() == 1) {
      const int left_side = first.channels == 2 ? 0 : -1, right_side = first.channels == 2 ? 1 : -1;
      out.tracks[kAccompanimentLeft] = track_from(first, left_side, 0, song.sample_rate_hz);
      out.tracks[kAccompanimentRight] = track_from(first, right_side, song.frames, song.sample_rate_hz);
      out.names[kAccompanimentLeft] = out.names[kAccompanimentRight] = first.name;
      out.level_db[kAccompanimentLeft] = out.level_db[kAccompanimentRight] = first.level_db;
      out.summed_peak += first.peak;
      used.push_back(backing[0]);
    } else {
      const parts::LoadedPart& second = song.parts[backing[1]];
      out.tracks[kAccompanimentLeft] = track_from(first, -1, 0, song.sample_rate_hz);
      out.tracks[kAccompanimentRight] =
          track_from(second, second.channels == 2 ? 1 : -1, song.frames, song.sample_rate_hz);
      out.names[kAccompanimentLeft] = first.name;
      out.names[kAccompanimentRight] = second.name;
      out.level_db[kAccompanimentLeft] = first.level_db;
      out.level_db[kAccompanimentRight] = second.level_db;
      out.summed_peak += std::max(first.peak, second.peak);
      used = {backing[0], backing[1]};
    }
    for (size_t i : used) done_with(i);
  } else {
    out.tracks[kAccompanimentRight] = silence(song.frames, song.sample_rate_hz);  // the song's end
  }
  for (size_t i : accompaniments)
    if (std::find(used.begin(), used.end(), i) == used.end()) left_out(i, "is left out: the accompaniment has two tracks");
  if (!accompaniments.empty())
    for (size_t i : mixes) left_out(i, "is not played: it serves to line the parts up");
  else
    for (size_t i : mixes)
      if (std::find(used.begin(), used.end(), i) == used.end()) left_out(i, "is left out: one full mix is played");
  return out;
}

SongMixSnapshot snapshot_of(const PartTracks& tracks, const SingerChoices& singers) {
  SongMixSnapshot snapshot;
  snapshot.tracks = tracks.tracks;
  snapshot.end_frames = tracks.end_frames;
  snapshot.sample_rate_hz = tracks.sample_rate_hz;
  apply_choices(snapshot, singers);
  // The trim the player plays and saves the song under, so this mix is the
  // player's own, byte for byte.
  const int32_t headroom = headroom_hundredths_db(tracks.summed_peak);
  for (TrackIndex t = 0; t < kTrackCount; ++t) {
    if (snapshot.volume[t] == sound::kVolumeMin) continue;
    // Levels above the recording's are not the buffers' to give: a part is
    // made louder by making the others softer.
    // The manifest's level adds to the singer's own (the practice level).
    const double level = std::clamp(tracks.level_db[t], -100.0, 0.0);
    snapshot.volume[t] =
        std::max(sound::kVolumeMin, snapshot.volume[t] + int32_t(std::lround(level * 100.0)) + headroom);
  }
  return snapshot;
}

int32_t headroom_hundredths_db(float summed_peak) {
  if (!(summed_peak > 1.0f)) return 0;
  return -int32_t(std::ceil(2000.0 * std::log10(double(summed_peak))));
}

int singer_named(const PartTracks& tracks, const std::string& name) {
  for (TrackIndex t = 0; t < kSingerCount; ++t)
    if (!tracks.names[t].empty() && lower(tracks.names[t]) == lower(name)) return t;
  return -1;
}

}  // namespace lumetta

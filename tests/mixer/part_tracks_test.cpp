/*
 * Tests how a loaded part song becomes the mixer's tracks: tracks_of assigns parts to singer and
 * accompaniment rows and pads them to the song's length, snapshot_of turns those tracks and the
 * singer choices into per-track volumes, and headroom_hundredths_db keeps the sum of the peaks
 * under full scale. The last mixer test hands the tracks to TrackMixer through start_load with
 * PreparedTracks and renders them. The helper part fills every sample with one level and negates
 * the right channel of a stereo part, so the two sides can be told apart. song_of sets the song's
 * length to the latest end of any part.
 */
#include <gtest/gtest.h>

#include <deque>
#include <functional>
#include <optional>

#include "mixer/part_tracks.h"
#include "mixer/track_mixer.h"
#include "sound/engine/gain.h"

namespace lumetta {
namespace {

using parts::LoadedPart;
using parts::PartRole;

// The peak equals the level because every sample has that magnitude; `start` places the part later
// in the song.
LoadedPart part(std::string name, PartRole role, int channels, int64_t frames, float level, int64_t start = 0) {
  LoadedPart p;
  p.name = std::move(name);
  p.file_name = p.name + ".mp3";
  p.role = role;
  p.channels = channels;
  p.frames = frames;
  p.start_frame = start;
  p.peak = level;
  p.samples.assign(size_t(frames * channels), level);
  if (channels == 2)
    for (int64_t f = 0; f < frames; ++f) p.samples[size_t(f * 2 + 1)] = -level;  // sides apart
  return p;
}

// A 1000-frame voice that starts at frame 200 makes the song 1200 frames long, which is the length
// the first test expects.
parts::LoadedSong song_of(std::vector<LoadedPart> parts) {
  parts::LoadedSong song;
  song.title = "Evening";
  song.sample_rate_hz = 44100;
  song.parts = std::move(parts);
  for (const auto& p : song.parts) song.frames = std::max(song.frames, p.end_frame());
  return song;
}

// Samples are interleaved, so a sample's index is frame × channels + channel.
float at(const std::shared_ptr<const sound::SampleData>& track, int64_t frame, int channel = 0) {
  return track->float_samples[size_t(frame * track->channels + channel)];
}

// This is a substring match, so a note only has to mention the part's name somewhere.
bool noted(const PartTracks& t, const std::string& name) {
  for (const auto& n : t.notes)
    if (n.find(name) != std::string::npos) return true;
  return false;
}

// Only the first kSingerCount voices get rows, and the notes must name the voices left out and the
// full mix that goes unused. Voice 3 starts at frame 200, so its track is padded to 1200 frames
// with silence in front. The stereo piano is split into its 0.3 left side and its -0.3 right side,
// and track 11 is stretched from 900 frames to the song's 1200.
TEST(PartTracks, VoicesTakeTheSingerRowsAndAStereoAccompanimentBothHalves) {
  std::vector<LoadedPart> parts;
  for (int k = 0; k < 12; ++k) parts.push_back(part("Voice " + std::to_string(k), PartRole::Voice, 1, 1000, 0.1f, k == 3 ? 200 : 0));
  parts.push_back(part("Piano", PartRole::Accompaniment, 2, 900, 0.3f));
  parts.push_back(part("Full Mix", PartRole::FullMix, 2, 1000, 0.5f));
  auto tracks = tracks_of(song_of(std::move(parts)));
  ASSERT_TRUE(tracks) << tracks.error().text();
  const PartTracks& t = tracks.value();
  for (int k = 0; k < kSingerCount; ++k) EXPECT_EQ(t.names[size_t(k)], "Voice " + std::to_string(k));
  EXPECT_TRUE(noted(t, "Voice 10") && noted(t, "Voice 11")) << "the voices past ten are said to be left out";
  EXPECT_TRUE(noted(t, "Full Mix"));
  // a part placed later is padded in front, never cut
  EXPECT_EQ(t.tracks[3]->frames, 1200);
  EXPECT_EQ(at(t.tracks[3], 199), 0.0f);
  EXPECT_EQ(at(t.tracks[3], 200), 0.1f);
  // the piano's sides, and track 11 to the song's end
  EXPECT_EQ(t.tracks[kAccompanimentLeft]->channels, 1);
  EXPECT_EQ(at(t.tracks[kAccompanimentLeft], 10), 0.3f);
  EXPECT_EQ(at(t.tracks[kAccompanimentRight], 10), -0.3f);
  EXPECT_EQ(t.tracks[kAccompanimentRight]->frames, 1200);
  EXPECT_EQ(t.end_frames, 1200);
  EXPECT_EQ(t.names[kAccompanimentLeft], "Piano");
}

// Every case adds one 800-frame Alto. Track 11 must exist and run to frame 800 even with no
// backing at all, so every snapshot stays playable.
TEST(PartTracks, WhatTakesTheAccompanimentTracks) {
  struct Case {
    const char* what;
    std::vector<LoadedPart> backing;
    std::string left, right;
  };
  const Case cases[] = {
      {"a mono accompaniment plays in both, centred", {part("Piano", PartRole::Accompaniment, 1, 500, 0.2f)}, "Piano", "Piano"},
      {"two mono ones, one each",
       {part("Piano L", PartRole::Accompaniment, 1, 500, 0.2f), part("Piano R", PartRole::Accompaniment, 1, 500, 0.2f)},
       "Piano L", "Piano R"},
      {"a full mix when there is no accompaniment", {part("All", PartRole::FullMix, 2, 500, 0.2f)}, "All", "All"},
      {"nothing: a silent track 11 holds the song's end", {}, "", ""},
  };
  for (const auto& c : cases) {
    std::vector<LoadedPart> parts{part("Alto", PartRole::Voice, 1, 800, 0.1f)};
    for (const auto& b : c.backing) parts.push_back(b);
    auto tracks = tracks_of(song_of(std::move(parts)));
    ASSERT_TRUE(tracks) << c.what;
    EXPECT_EQ(tracks.value().names[kAccompanimentLeft], c.left) << c.what;
    EXPECT_EQ(tracks.value().names[kAccompanimentRight], c.right) << c.what;
    ASSERT_NE(tracks.value().tracks[kAccompanimentRight], nullptr) << c.what;
    EXPECT_EQ(tracks.value().tracks[kAccompanimentRight]->frames, 800) << c.what;
    EXPECT_TRUE(snapshot_of(tracks.value(), {}).playable()) << c.what;
  }
}

// A level of -6 dB becomes -600 hundredths. The +3 dB level is held at kVolumeMax, and a singer
// who is switched off gets kVolumeMin. The -12 practice level adds to the part's own level: -600 -
// 1200 = -1800. Names match without regard to case, and an unknown name gives -1.
TEST(PartTracks, TheSnapshotPlaysEachPartAtItsLevel) {
  std::vector<LoadedPart> parts{part("Alto", PartRole::Voice, 1, 100, 0.1f), part("Bass", PartRole::Voice, 1, 100, 0.1f)};
  parts[0].level_db = -6.0;
  parts[1].level_db = 3.0;  // above the recording: held at it
  auto tracks = tracks_of(song_of(std::move(parts)));
  ASSERT_TRUE(tracks);
  SingerChoices singers;
  singers.on[0] = singers.on[1] = true;
  const SongMixSnapshot both = snapshot_of(tracks.value(), singers);
  EXPECT_EQ(both.volume[0], -600);
  EXPECT_EQ(both.volume[1], sound::kVolumeMax);
  EXPECT_EQ(snapshot_of(tracks.value(), {}).volume[0], sound::kVolumeMin);

  // A practice level (--level, the panel) adds to the part's own.
  auto softer = SingerLevel::parse("-12");
  ASSERT_TRUE(softer);
  singers.level[0] = softer.value();
  EXPECT_EQ(snapshot_of(tracks.value(), singers).volume[0], -1800);
  EXPECT_EQ(singer_named(tracks.value(), "BASS"), 1);
  EXPECT_EQ(singer_named(tracks.value(), "Tenor"), -1);
}

// Parts whose peaks add up past full scale are mixed under the headroom the
// player plays them with, on top of each part's own level.
TEST(PartTracks, TheSnapshotMixesUnderTheSongsHeadroom) {
  // The peaks sum to 0.6 + 0.6 = 1.2, which is above full scale, so the headroom is negative and
  // is added to each part's own level.
  std::vector<LoadedPart> parts{part("Alto", PartRole::Voice, 1, 100, 0.6f), part("Bass", PartRole::Voice, 1, 100, 0.6f)};
  parts[0].level_db = -6.0;
  auto tracks = tracks_of(song_of(std::move(parts)));
  ASSERT_TRUE(tracks);
  const int32_t headroom = headroom_hundredths_db(tracks.value().summed_peak);
  ASSERT_LT(headroom, 0);
  SingerChoices singers;
  singers.on[0] = singers.on[1] = true;
  const SongMixSnapshot snapshot = snapshot_of(tracks.value(), singers);
  EXPECT_EQ(snapshot.volume[0], -600 + headroom);
  EXPECT_EQ(snapshot.volume[1], headroom);
}


// The window hands a part song's tracks to the mixer as they are: rows
// without a part are empty but no failure, and the trim (a level, the
// headroom) is in every volume playback and a save read.
TEST(PartTracks, TheMixerTakesThemWithTheirTrimAndRowsWithoutAPartAreNoFailure) {
  // Only Alto (row 0) and a mono piano, which fills both accompaniment rows, are present. Rows 1
  // to 9 reach the after hook as not loaded, yet none of them counts as a failure. The tasks are
  // queued in a deque and run here on the test's thread until done arrives or the queue runs dry.
  auto tracks = tracks_of(song_of({part("Alto", PartRole::Voice, 1, 8192, 0.5f),
                                   part("Piano", PartRole::Accompaniment, 1, 8192, 0.25f)}));
  ASSERT_TRUE(tracks);
  SongCatalogue catalogue;
  TrackMixer mixer(catalogue);
  mixer.open_offline_device();
  PreparedTracks prepared;
  prepared.tracks = tracks.value().tracks;
  // Every row gets the same trim, so every buffer's volume is expected to read -600.
  prepared.trim.fill(-600);
  std::deque<std::function<void()>> tasks;
  std::optional<LoadReport> report;
  std::vector<TrackIndex> empty;
  LoadHooks hooks;
  hooks.after = [&](TrackIndex t, const ErrorOr<void>& loaded) {
    if (!loaded) empty.push_back(t);
  };
  hooks.done = [&](const LoadReport& done) { report = done; };
  mixer.start_load(std::move(prepared), hooks, [&](std::function<void()> task) { tasks.push_back(std::move(task)); });
  while (!report && !tasks.empty()) {
    auto task = std::move(tasks.front());
    tasks.pop_front();
    task();
  }
  ASSERT_TRUE(report);
  EXPECT_TRUE(report->playable);
  EXPECT_TRUE(report->failures.empty());
  EXPECT_EQ(empty, (std::vector<TrackIndex>{1, 2, 3, 4, 5, 6, 7, 8, 9}));
  EXPECT_EQ(mixer.end_frames(), 8192);

  ASSERT_TRUE(mixer.switch_track(0, true));
  mixer.pan_singer(0, StagePosition::Left);
  EXPECT_EQ(mixer.buffer(0)->volume(), -600);
  EXPECT_EQ(mixer.buffer(kAccompanimentRight)->volume(), -600);
  // Frame 4000 lies past any ramp and before the 8192-frame end. The left channel holds Alto,
  // panned left, plus the piano, and the right channel holds the piano alone, both scaled by the
  // -6 dB gain.
  mixer.play_all();
  std::vector<float> out(2 * 4096);
  mixer.device()->render(out.data(), 4096);
  const float gain = sound::gain_from_hundredths_db(-600);
  EXPECT_NEAR(out[2 * 4000], (0.5f + 0.25f) * gain, 1e-4f);
  EXPECT_NEAR(out[2 * 4000 + 1], 0.25f * gain, 1e-4f);
  mixer.release();
}


// Summed peaks up to 1.0 need no headroom. Above that the value is 20·log10(1/peak) in hundredths
// of a dB, rounded down: 2.0 gives -6.02 dB, so -603; 1.05 gives -0.424 dB, so -43; 8.0 gives
// -18.06 dB, so -1807. Rounding down keeps the scaled sum at or below 1.
TEST(PartTracks, TheHeadroomKeepsThePeaksSumUnderFullScale) {
  struct Case {
    float summed_peak;
    int32_t hundredths_db;
  };
  for (const Case& c : {Case{0.5f, 0}, Case{1.0f, 0}, Case{1.05f, -43}, Case{2.0f, -603}, Case{8.0f, -1807}}) {
    SCOPED_TRACE(c.summed_peak);
    EXPECT_EQ(headroom_hundredths_db(c.summed_peak), c.hundredths_db);
    EXPECT_LE(c.summed_peak * sound::gain_from_hundredths_db(c.hundredths_db), 1.0f);
  }
}

}  // namespace
}  // namespace lumetta

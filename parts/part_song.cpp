/*
 * Turns a scanned song folder into a plan and then into a loaded song. plan_part_song merges the
 * name and role guesses with the manifest, gets MP3 lengths from frame headers and refuses the
 * song if it is too long or would not fit in memory. load_part_song takes that plan and decodes
 * the parts in parallel. It then picks a reference (a full mix first, else an accompaniment),
 * reduces each predominant stereo part to one side, finds offsets for unplaced parts and shifts
 * every part so the earliest starts at frame 0. manifest_for turns the loaded song back into a
 * manifest that can be saved.
 */
#include "parts/part_song.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <fstream>
#include <mutex>
#include <sstream>
#include <thread>

#include <sndfile.h>

#include "parts/alignment.h"
#include "parts/mpeg_reader.h"

namespace lumetta::parts {
namespace {

// How far apart a part and its reference may start: past the start
// differences of one recording's files.
constexpr double kMaxSearchOffsetSeconds = 4.0;

// Rounds up to whole mebibytes, so 1 byte gives "1 MB" and 1048577 bytes give "2 MB".
std::string megabytes(uint64_t bytes) { return std::to_string((bytes + (1 << 20) - 1) >> 20) + " MB"; }

std::string seconds_text(double seconds) {
  char text[32];
  std::snprintf(text, sizeof text, "%.1f s", seconds);
  return text;
}

// A single chosen side decodes to one channel; Both or no pick keeps the file's own channel count.
int output_channels(const PlannedPart& part) {
  if (part.channel && *part.channel != ChannelPick::Both) return 1;
  return part.file.channels;
}

// Runs `work(i)` for i in [0, count) on up to `threads` threads.
template <class Work>
void run_parallel(size_t count, int threads, Work work) {
  // Workers claim indices from this shared counter, so each index in [0, count) is handed out
  // exactly once, whichever thread takes it.
  std::atomic<size_t> next{0};
  auto worker = [&] {
    for (size_t i; (i = next.fetch_add(1)) < count;) work(i);
  };
  // The calling thread is one of the n workers. For example, 10 items on 4 threads start 3 extra
  // threads. With count 0, no thread starts and the caller's worker returns at once.
  const size_t n = std::min(count, size_t(std::max(1, threads)));
  std::vector<std::thread> pool;
  for (size_t t = 1; t < n; ++t) pool.emplace_back(worker);
  worker();
  for (auto& t : pool) t.join();
}

}  // namespace

uint64_t available_memory_bytes() {
  std::ifstream meminfo("/proc/meminfo");
  std::string key;
  uint64_t kilobytes = 0;
  std::string unit;
  // MemAvailable is given in kB. The loop reads key, number and unit until that key turns up; if
  // it never does, 0 (unknown) is returned.
  while (meminfo >> key >> kilobytes >> unit) {
    if (key == "MemAvailable:") {
      const uint64_t bytes = kilobytes * 1024;
      // Returns 1 rather than 0 when the reserve eats everything, because plan_part_song treats 0
      // as unknown and skips the check, while 1 makes any song too big.
      return bytes > kMemoryReserveBytes ? bytes - kMemoryReserveBytes : 1;
    }
  }
  return 0;
}

ErrorOr<SongPlan> plan_part_song(const PartSong& song, int output_rate_hz, uint64_t memory_budget_bytes) {
  SongPlan plan;
  plan.folder = song.folder;
  plan.title = song.title;
  plan.refused = song.refused;
  if (song.files.empty()) return Error::at(song.title, "holds no sound file that can be played");
  if (int(song.files.size()) > kMaxParts)
    return Error::at(song.title, "holds " + std::to_string(song.files.size()) + " parts; a song holds at most " +
                                     std::to_string(kMaxParts));

  auto manifest = read_manifest(song.folder);
  if (manifest) plan.manifest = manifest.value();
  else plan.refused.push_back(manifest.error());  // the folder opens with the guesses
  if (plan.manifest && plan.manifest->title) plan.title = *plan.manifest->title;

  std::vector<std::string> file_names;
  for (const auto& f : song.files) file_names.push_back(f.file_name);
  const std::vector<std::string> names = part_names(file_names);
  for (size_t i = 0; i < song.files.size(); ++i) {
    PlannedPart part;
    part.file = song.files[i];
    part.name = names[i];
    part.guess = guess_role(names[i], song.files[i].file_name);
    part.role = part.guess.role;
    // A mono file is fixed to Both. A stereo file left without a pick stays unset, which later
    // means the whole file, or a side found at load for a predominant part.
    if (part.file.channels == 1) part.channel = ChannelPick::Both;
    const ManifestTrack* track = plan.manifest ? plan.manifest->track_for(song.files[i].file_name) : nullptr;
    if (track) {
      if (track->name) part.name = *track->name;
      if (track->role) part.role = *track->role;
      if (track->channel) {
        // Sum is still allowed for mono; only Left or Right on a one-channel file is refused, and
        // the file then keeps Both.
        const bool side_of_mono = part.file.channels == 1 && *track->channel != ChannelPick::Both &&
                                  *track->channel != ChannelPick::Sum;
        if (side_of_mono) plan.refused.push_back(Error::at(kManifestFileName, "asks for one side of " + part.file.file_name + ", which is mono; the whole file is played"));
        else part.channel = *track->channel;
      }
      part.offset_ms = track->offset_ms;
      if (track->level_db) part.level_db = *track->level_db;
      if (track->stage) part.stage = *track->stage;
    }
    plan.parts.push_back(std::move(part));
  }

  // An MP3's length from its frame headers (a read of the file, no
  // decoding): libsndfile's estimate can be seconds short.
  for (auto& part : plan.parts) {
    if ((part.file.sndfile_format & SF_FORMAT_TYPEMASK) != SF_FORMAT_MPEG) continue;
    auto mpeg = MpegReader::open(part.file.path);
    auto frames = mpeg ? mpeg.value()->count_frames() : ErrorOr<int64_t>(mpeg.error());
    // If the file cannot be opened or its frames counted, libsndfile's estimate stays.
    if (frames) part.file.estimated_frames = frames.value();
  }
  for (const auto& part : plan.parts) {
    const double ratio = double(output_rate_hz) / part.file.sample_rate_hz;
    const double seconds = double(part.file.estimated_frames) / part.file.sample_rate_hz;
    plan.seconds = std::max(plan.seconds, seconds);
    // A predominant part is decoded whole before its side is known.
    const int channels = part.channel ? output_channels(part) : part.file.channels;
    // Frames are counted at the output rate, with slack added for short estimates. For example, a
    // 180 s stereo file at 44100 Hz played at 48000 Hz gives about 8,640,000 frames × 2 channels ×
    // 4 bytes, roughly 69 MB before the slack.
    const double frames = (double(part.file.estimated_frames) + kEstimateSlackSeconds * part.file.sample_rate_hz) * ratio;
    plan.memory_bytes += uint64_t(frames) * uint64_t(channels) * sizeof(float);
  }
  if (plan.seconds > kMaxSongSeconds)
    return Error::at(plan.title, "lasts " + std::to_string(int(plan.seconds / 60)) + " minutes; a song may last at most " +
                                     std::to_string(kMaxSongSeconds / 60));
  // A budget of 0 from the caller means the free memory. If that is unknown too, the memory check
  // is skipped.
  const uint64_t budget = memory_budget_bytes ? memory_budget_bytes : available_memory_bytes();
  if (budget && plan.memory_bytes > budget)
    return Error::at(plan.title, "needs about " + megabytes(plan.memory_bytes) + " of memory to load, and " +
                                     megabytes(budget) + " are free");
  return plan;
}

ErrorOr<LoadedSong> load_part_song(const SongPlan& plan, const LoadOptions& options) {
  LoadedSong song;
  song.folder = plan.folder;
  song.title = plan.title;
  song.sample_rate_hz = options.output_rate_hz;
  song.refused = plan.refused;

  // Decoded on all cores: decoding MP3 is most of the time a song takes.
  const size_t count = plan.parts.size();
  // One slot per part, filled only by the worker that claims index i, so no lock is needed. After
  // run_parallel, every slot holds a result.
  std::vector<std::optional<ErrorOr<DecodedPart>>> decoded(count);
  const int threads = options.threads > 0 ? options.threads : int(std::max(1u, std::thread::hardware_concurrency()));
  run_parallel(count, threads, [&](size_t i) {
    const PlannedPart& p = plan.parts[i];
    DecodeRequest request{.output_rate_hz = options.output_rate_hz,
                          .channels = p.channel.value_or(ChannelPick::Both),
                          .max_seconds = kMaxSongSeconds,
                          .cancel = options.cancel,
                          .expected_file_frames = p.file.estimated_frames};
    decoded[i] = decode_part(p.file.path, request);
  });
  // A cancelled load is no song, not a song short of the parts cut off.
  if (options.cancel && options.cancel->load()) return Error::at(plan.title, "loading was cancelled");
  for (size_t i = 0; i < count; ++i) {
    if (!decoded[i]->ok()) {
      song.refused.push_back(decoded[i]->error());
      continue;
    }
    const PlannedPart& p = plan.parts[i];
    DecodedPart d = std::move(decoded[i]->value());
    // The slot's memory is freed as each part moves out, so the decoded samples are not held
    // twice.
    decoded[i].reset();
    LoadedPart part;
    part.name = p.name;
    part.file_name = p.file.file_name;
    part.role = p.role;
    // The role counts as known if the name matched a word in the table, or if the manifest gave a
    // role for this file.
    part.role_known = p.guess.known || (plan.manifest && plan.manifest->track_for(p.file.file_name) &&
                                        plan.manifest->track_for(p.file.file_name)->role);
    // Predominant handling applies only when no channel was picked and the decoded file really has
    // two channels.
    part.predominant = p.guess.predominant && !p.channel && d.channels == 2;
    part.channel = p.channel.value_or(ChannelPick::Both);
    part.stage = p.stage;
    part.level_db = p.level_db;
    if (p.offset_ms) {
      part.offset_ms = *p.offset_ms;
      part.offset_from = OffsetFrom::Manifest;
    }
    part.channels = d.channels;
    part.frames = d.frames;
    part.peak = d.peak;
    part.samples = std::move(d.samples);
    song.parts.push_back(std::move(part));
  }
  if (song.parts.empty()) return Error::at(plan.title, "none of its files could be played");

  // The reference: a full mix, else an accompaniment the parts share.
  for (PartRole role : {PartRole::FullMix, PartRole::Accompaniment}) {
    // Every part is searched for a full mix before any accompaniment is considered, and the first
    // match wins. A predominant part is never the reference, because its other side carries the
    // rest of the song.
    for (size_t i = 0; i < song.parts.size() && song.reference < 0; ++i)
      if (song.parts[i].role == role && !song.parts[i].predominant) song.reference = int(i);
  }
  const AlignmentRequest request{.sample_rate_hz = options.output_rate_hz,
                                 .max_offset_seconds = kMaxSearchOffsetSeconds};
  auto signal_of = [](const LoadedPart& p) { return Signal(p.samples, p.channels); };

  // A predominant part keeps the side least like the rest of the song.
  for (size_t i = 0; i < song.parts.size(); ++i) {
    LoadedPart& part = song.parts[i];
    if (!part.predominant) continue;
    // Views of one interleaved stereo buffer, one per channel (index 0 is left, 1 is right).
    const Signal left(part.samples, 2, 0), right(part.samples, 2, 1);
    double left_similarity = 0.0, right_similarity = 0.0;
    auto weigh = [&](const LoadedPart& other) {
      const auto l = align_part(left, signal_of(other), request), r = align_part(right, signal_of(other), request);
      left_similarity += l ? l->similarity : 0.0;
      right_similarity += r ? r->similarity : 0.0;
    };
    // With a reference, each side is compared against it alone. Without one, similarities are
    // summed over every other part.
    if (song.reference >= 0) {
      weigh(song.parts[size_t(song.reference)]);
    } else {
      for (size_t j = 0; j < song.parts.size(); ++j)
        if (j != i) weigh(song.parts[j]);
    }
    // When the two sums cannot be told apart, no side is returned, so the left is taken and a note
    // is added.
    const auto side = side_from_similarities(left_similarity, right_similarity);
    part.side_found = side.has_value();
    part.channel = side.value_or(Side::Left) == Side::Left ? ChannelPick::Left : ChannelPick::Right;
    std::vector<float> kept(size_t(part.frames));
    const size_t side_index = part.channel == ChannelPick::Left ? 0 : 1;
    // Keeps the chosen channel as mono and recomputes the peak, since the dropped side may have
    // been louder.
    for (int64_t f = 0; f < part.frames; ++f) kept[size_t(f)] = part.samples[size_t(f) * 2 + side_index];
    part.samples = std::move(kept);
    part.channels = 1;
    part.peak = 0.0f;
    for (float s : part.samples) part.peak = std::max(part.peak, std::fabs(s));
    if (!part.side_found)
      song.notes.push_back(part.name + " (" + part.file_name + "): which side holds the part could not be told; the left is taken");
  }

  // Offsets against the reference, for parts the manifest does not place.
  if (song.reference >= 0) {
    const LoadedPart& reference = song.parts[size_t(song.reference)];
    std::vector<size_t> to_align;
    for (size_t i = 0; i < song.parts.size(); ++i)
      if (int(i) != song.reference && song.parts[i].offset_from == OffsetFrom::Start) to_align.push_back(i);
    std::vector<std::optional<Alignment>> found(to_align.size());
    run_parallel(to_align.size(), threads, [&](size_t k) {
      // Workers only read the parts and the reference and each writes its own slot, so the
      // parallel alignment shares no written state.
      found[k] = align_part(signal_of(song.parts[to_align[k]]), signal_of(reference), request);
    });
    for (size_t k = 0; k < to_align.size(); ++k) {
      LoadedPart& part = song.parts[to_align[k]];
      if (found[k] && found[k]->similarity >= kMinSimilarity) {
        // Frames are converted to milliseconds at the output rate, so 4800 frames at 48000 Hz give
        // 100 ms.
        part.offset_ms = found[k]->offset_frames * 1000.0 / options.output_rate_hz;
        part.offset_from = OffsetFrom::Found;
        part.similarity = found[k]->similarity;
      } else {
        song.notes.push_back(part.name + " (" + part.file_name + ") could not be lined up against " + reference.name +
                             "; it starts with the song");
      }
    }
  }

  // One timeline from the earliest start: nothing is cut.
  double earliest_ms = 0.0;
  // earliest_ms starts at 0, so parts only ever shift later. With offsets of -250 ms and +100 ms
  // at 48000 Hz, the parts start at frames 0 and llround(350 × 48) = 16800.
  for (const auto& p : song.parts) earliest_ms = std::min(earliest_ms, p.offset_ms);
  for (auto& p : song.parts) {
    p.start_frame = std::llround((p.offset_ms - earliest_ms) * options.output_rate_hz / 1000.0);
    song.frames = std::max(song.frames, p.end_frame());
  }
  for (const auto& p : song.parts) {
    // Every part ends at or before song.frames, so short_by is never negative. Only gaps over
    // kLengthDifferenceSeconds are reported.
    const double short_by = double(song.frames - p.end_frame()) / options.output_rate_hz;
    if (short_by > kLengthDifferenceSeconds)
      song.notes.push_back(p.name + " (" + p.file_name + ") ends " + seconds_text(short_by) +
                           " before the song does; silence follows it");
  }
  return song;
}

SongManifest manifest_for(const LoadedSong& song, const std::optional<SongManifest>& base) {
  SongManifest manifest;
  // Copying base keeps its unknown top-level fields and every other setting not overwritten below.
  if (base) manifest = *base;
  manifest.title = song.title;
  std::vector<ManifestTrack> tracks;
  for (const auto& p : song.parts) {
    ManifestTrack track;
    // Starting from the base track keeps that track's unknown fields, which are then overwritten
    // only by the known ones.
    if (const ManifestTrack* known = base ? base->track_for(p.file_name) : nullptr) track = *known;
    track.file = p.file_name;
    track.name = p.name;
    track.role = p.role;
    track.channel = p.channel;
    // Rounded to three decimals, so 12.34567 ms is written as 12.346.
    track.offset_ms = std::round(p.offset_ms * 1000.0) / 1000.0;
    track.level_db = p.level_db;
    track.stage = p.stage;
    tracks.push_back(std::move(track));
  }
  // Tracks of files that could not be read this time stay described.
  if (base)
    for (const auto& t : base->tracks) {
      bool loaded = false;
      // Tracks are matched by exact file string here, not by the normalised path that track_for
      // uses.
      for (const auto& p : song.parts) loaded = loaded || t.file == p.file_name;
      if (!loaded) tracks.push_back(t);
    }
  manifest.tracks = std::move(tracks);
  return manifest;
}

}  // namespace lumetta::parts

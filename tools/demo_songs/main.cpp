// lumetta-demo-songs: writes a complete demo data folder for the player:
// twelve WAV tracks for each song, named as the catalogue names them, and one
// lyrics file per song.
//
// Every file is written under a temporary name and renamed when complete;
// the probe file the player looks for comes last, so a folder that holds it
// holds everything asked for.
#include <algorithm>
#include <atomic>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <numbers>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "catalogue/song_catalogue.h"
#include "base/error_or.h"
#include "sound/files/sound_file_writer.h"
#include "tools/common/arguments.h"
#include "tools/demo_songs/lyrics.h"
#include "tools/demo_songs/notes_file.h"
#include "tools/demo_songs/score.h"
#include "tools/demo_songs/synth.h"

namespace fs = std::filesystem;
using namespace lumetta;

namespace {

// About the length of a short chorus: long enough to hear every voice.
constexpr double kDefaultSeconds = 20.0;
// An hour a song (318 MB a track) is beyond any benchmark and still fits a 32-bit WAV.
constexpr double kMaxSeconds = 3600.0;
// Frames rendered and written at a time: small enough to stay in cache.
constexpr int64_t kBlockFrames = 16384;
// Appended to the full final path to name its temporary file; rename_into_place later moves the
// file from that name.
constexpr std::string_view kPartSuffix = ".part";
// Beside each song's tracks: where its singers sing, for judging the player's line finder.
constexpr std::string_view kLinesSuffix = ".lines.tsv";

constexpr std::string_view kUsage =
    "Usage: lumetta-demo-songs --out DIR [--seconds N] [--songs LIST]\n"
    "\n"
    "Writes a demo data folder for the player into DIR (created if missing): for\n"
    "each song its twelve tracks (44.1 kHz, 16-bit mono WAV), its lyrics file\n"
    "(CP932, CR LF), its singers' notes (STEM.notes.csv: one row a note,\n"
    "singer,start_s,end_s,midi) and where each singer sings (STEM.lines.tsv:\n"
    "singer, first frame, one past the last). The same arguments always give\n"
    "the same bytes.\n"
    "\n"
    "  --out DIR       the folder to write\n"
    "  --seconds N     length of every song in seconds, up to 3600 (default 20)\n"
    "  --songs LIST    only these songs: numbers 0-15 or stems, comma-separated\n"
    "                  (e.g. 0,3 or song_ame,song_tok); default all 16\n"
    "  -h, --help      show this text\n"
    "  --version       show the version\n"
    "\n"
    "Example: two songs of a minute each, for a quick try of the player:\n"
    "  lumetta-demo-songs --out demo --seconds 60 --songs 0,1\n"
    "\n"
    "Exit status: 0 done, 1 failed (the reason is printed), 2 wrong command line.\n";

constexpr tools::Program kProgram{"lumetta-demo-songs", kUsage};

// songs comes out sorted and without duplicates from --songs; parse fills it with every song when
// --songs is absent.
struct Options {
  fs::path out;
  double seconds = kDefaultSeconds;
  std::vector<SongIndex> songs;
};

// from_chars must consume the whole text, so "20s" fails, and infinities or NaN are refused. The
// range is (0, 3600]; a value must also round to at least one frame, and 0.00001 s at 44100 Hz is
// 0.441 frames, which rounds to 0.
ErrorOr<double> parse_seconds(std::string_view text) {
  double value = 0.0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc() || end != text.data() + text.size() || !std::isfinite(value)) {
    return Error::at("--seconds", "not a number: \"" + std::string(text) + "\"");
  }
  if (value <= 0.0 || value > kMaxSeconds) {
    return Error::at("--seconds", "must be more than 0 and at most 3600, got " + std::string(text));
  }
  if (std::llround(value * demo::kSampleRateHz) < 1) return Error::at("--seconds", "shorter than one frame");
  return value;
}

// Splits at commas; each item is either a whole decimal number or a catalogue stem. Duplicates are
// removed after sorting, so "3,0,3" gives {0, 3}.
ErrorOr<std::vector<SongIndex>> parse_songs(std::string_view list, const SongCatalogue& catalogue) {
  std::vector<SongIndex> songs;
  while (true) {
    const size_t comma = list.find(',');
    const std::string_view item = list.substr(0, comma);
    std::optional<SongIndex> song;
    int number = 0;
    const auto [end, ec] = std::from_chars(item.data(), item.data() + item.size(), number);
    if (!item.empty() && ec == std::errc() && end == item.data() + item.size()) {
      // An out-of-range number leaves song empty; it is not looked up as a stem.
      if (number >= 0 && number < kSongCount) song = number;
    } else {
      // Every stem is compared, and a later match replaces an earlier one.
      for (SongIndex s = 0; s < kSongCount; ++s) {
        if (catalogue.stem(s) == item) song = s;
      }
    }
    if (!song) {
      return Error::at("--songs", "no song \"" + std::string(item) + "\" (use 0-15 or a stem such as song_ame)");
    }
    songs.push_back(*song);
    if (comma == std::string_view::npos) break;
    list.remove_prefix(comma + 1);
  }
  std::sort(songs.begin(), songs.end());
  songs.erase(std::unique(songs.begin(), songs.end()), songs.end());
  return songs;
}

// Only the three long names are accepted. A repeated option overwrites its earlier value, and a
// second --songs replaces the first list entirely instead of adding to it.
ErrorOr<Options> parse(std::span<char* const> args, const SongCatalogue& catalogue) {
  Options options;
  bool have_out = false;
  bool have_songs = false;
  tools::ArgumentCursor arg(args);
  while (arg.next()) {
    if (!arg.is("--out") && !arg.is("--seconds") && !arg.is("--songs"))
      return Error::of("unknown argument \"" + std::string(arg.name()) + "\"");
    // The value is taken before the options are told apart, so each accepted option consumes one,
    // inline or following.
    const std::string_view value = TRY(arg.value());
    if (arg.is("--out")) {
      if (value.empty()) return Error::at("--out", "the folder name is empty");
      options.out = fs::path(value);
      have_out = true;
    } else if (arg.is("--seconds")) {
      options.seconds = TRY(parse_seconds(value));
    } else {
      options.songs = TRY(parse_songs(value, catalogue));
      have_songs = true;
    }
  }
  if (!have_out) return Error::of("--out DIR is required");
  if (!have_songs) {
    for (SongIndex s = 0; s < kSongCount; ++s) options.songs.push_back(s);
  }
  return options;
}

// "a.wav" becomes "a.wav.part", in the same folder as the final file.
fs::path part_path(const fs::path& path) { return fs::path(path.string() + std::string(kPartSuffix)); }

// Moves the .part file over the final name; an error names the final path.
ErrorOr<void> rename_into_place(const fs::path& path) {
  std::error_code ec;
  fs::rename(part_path(path), path, ec);
  if (ec) return Error::at(path.string(), "cannot rename into place: " + ec.message());
  return {};
}

// Writes one track. The probe track goes to its ".part" name first and is
// put in place only after every other file (see main); the others go to
// their own names, replaced only once complete.
ErrorOr<void> write_track(const demo::SongScore& score, TrackIndex track, const fs::path& path) {
  sound::WriterOptions options;
  options.format = sound::FileFormat::WavPcm16;
  options.sample_rate_hz = demo::kSampleRateHz;
  options.channels = 1;
  const auto writer = TRY(sound::SoundFileWriter::create(path.string(), options));

  // Blocks are rendered in order, kBlockFrames at a time, with a shorter last block: 882000 frames
  // (20 s) is 53 full blocks and one of 13648.
  const auto renderer = demo::make_renderer(score, track);
  const demo::Fade fade(score.frames);
  std::vector<float> block(static_cast<size_t>(kBlockFrames));
  std::vector<int16_t> pcm(static_cast<size_t>(kBlockFrames));
  for (int64_t done = 0; done < score.frames;) {
    const int64_t count = std::min(kBlockFrames, score.frames - done);
    renderer->render(std::span<float>(block.data(), static_cast<size_t>(count)));
    // The fade's gain is applied only to blocks the fade touches; the others are written as
    // rendered.
    const bool fading = fade.touches(done, count);
    for (int64_t i = 0; i < count; ++i) {
      float x = block[static_cast<size_t>(i)];
      if (fading) x *= fade.gain(done + i);
      // Round half away from zero; libm's lrintf is a call per sample.
      const float scaled = std::clamp(x * 32767.0f, -32768.0f, 32767.0f);
      pcm[static_cast<size_t>(i)] = static_cast<int16_t>(scaled + (scaled < 0.0f ? -0.5f : 0.5f));
    }
    TRY(writer->write_int16(pcm.data(), count));
    done += count;
  }
  return writer->finish();
}

// Binary mode keeps CR LF bytes as given. The stream is checked after close so a failed flush is
// reported. The inner scope closes the file before the rename.
ErrorOr<void> write_text(const fs::path& path, const std::string& bytes) {
  {
    std::ofstream out(part_path(path), std::ios::binary | std::ios::trunc);
    if (!out) return Error::at(part_path(path).string(), "cannot write");
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    out.close();
    if (!out) return Error::at(part_path(path).string(), "write failed");
  }
  return rename_into_place(path);
}

// Built the same way as the notes path in main: folder path, then stem, then suffix.
fs::path lines_path(const SongCatalogue& catalogue, SongIndex s) {
  return catalogue.data_path() + catalogue.stem(s) + std::string(kLinesSuffix);
}

// Rows are tab-separated and grouped by singer in ascending order, after two comment lines and a
// header row. The spans are computed with a Fade built from score.frames, as write_track builds
// it.
std::string lines_file_text(const demo::SongScore& score) {
  std::string text = "# Where each singer sings, in frames at " + std::to_string(demo::kSampleRateHz) +
                     " Hz: the singer (0-9), the first frame\n"
                     "# of a sung stretch and one past its last (until the voice has faded 35 dB below its note).\n"
                     "singer\tstart_frame\tend_frame\n";
  const demo::Fade fade(score.frames);
  for (TrackIndex singer = 0; singer < kSingerCount; ++singer) {
    for (const demo::SungSpan& span : demo::sung_spans(score, singer, fade)) {
      text += std::to_string(singer);
      text += '\t';
      text += std::to_string(span.start_frame);
      text += '\t';
      text += std::to_string(span.end_frame);
      text += '\n';
    }
  }
  return text;
}

// score points into main's scores vector, which is complete before any Job is made and is not
// resized afterwards. error is written only by the thread that ran the job.
struct Job {
  SongIndex song;
  TrackIndex track;
  const demo::SongScore* score;
  fs::path path;
  bool probe;  // renamed only after every other file is in place
  std::optional<Error> error;
};

int fail(const Error& error) { return tools::failure(kProgram, error.text()); }

}  // namespace

int main(int argc, char** argv) {
  const std::span<char* const> args = tools::arguments_of(argc, argv);
  // Help and version are answered before parsing, so they work even beside a wrong option.
  if (const std::optional<int> answered = tools::answer_standard_request(kProgram, args)) return *answered;
  SongCatalogue catalogue;
  auto parsed = parse(args, catalogue);
  // Every parse error is a command-line error: exit 2 with the --help hint.
  if (!parsed) return tools::usage_error(kProgram, parsed.error().text());
  const Options& options = parsed.value();

  std::error_code ec;
  // An existing folder is not an error; the is_directory check catches something else at that path
  // when no error code was set.
  fs::create_directories(options.out, ec);
  if (ec || !fs::is_directory(options.out)) {
    return fail(Error::at(options.out.string(), "cannot create the folder: " +
                                                    (ec ? ec.message() : std::string("a file has that name"))));
  }
  catalogue.set_folder(options.out.string());
  // One frame count is shared by every score: 20 s at 44100 Hz is 882000.
  const int64_t frames = std::llround(options.seconds * demo::kSampleRateHz);
  // Only when song 0 is chosen is the old probe removed; remove reports no error when the file is
  // already absent.
  const bool writes_probe = std::find(options.songs.begin(), options.songs.end(), 0) != options.songs.end();
  // An old probe would vouch for a folder that is being rewritten.
  if (writes_probe) {
    fs::remove(catalogue.ProbeFile(), ec);
    if (ec) return fail(Error::at(catalogue.ProbeFile(), "cannot replace: " + ec.message()));
  }

  // Lyrics, notes and line files are written before any track, and the first failure ends the
  // program with exit 1.
  for (SongIndex s : options.songs) {
    auto bytes = demo::lyrics_file_bytes(catalogue, s);
    if (!bytes) return fail(bytes.error());
    if (auto written = write_text(catalogue.data_path() + catalogue.lyrics_file_name(s), bytes.value()); !written) {
      return fail(written.error());
    }
  }

  std::vector<demo::SongScore> scores;
  scores.reserve(options.songs.size());
  // scores is reserved and fully built here, before the jobs take pointers into it.
  for (SongIndex s : options.songs) scores.push_back(demo::compose(s, frames));
  for (const demo::SongScore& score : scores) {
    const std::string notes = catalogue.data_path() + catalogue.stem(score.song) + demo::kNotesFileSuffix;
    if (auto written = write_text(notes, demo::notes_file_text(score)); !written) return fail(written.error());
  }

  for (const demo::SongScore& score : scores) {
    if (auto written = write_text(lines_path(catalogue, score.song), lines_file_text(score)); !written) {
      return fail(written.error());
    }
  }

  std::vector<Job> jobs;
  for (const demo::SongScore& score : scores) {
    for (TrackIndex t = 0; t < kTrackCount; ++t) {
      const std::string path = catalogue.track_file_name(score.song, t);
      // A job is the probe when its path equals the catalogue's probe file; it is written under
      // its .part name and renamed only after the threads finish.
      jobs.push_back({score.song, t, &score, path, path == catalogue.ProbeFile(), std::nullopt});
    }
  }

  // Tracks are independent, so any thread may take any of them; the bytes do not depend on which.
  std::atomic<size_t> next_job{0};
  std::atomic<bool> failed{false};
  // fetch_add hands each job index to exactly one thread. Once any job fails, threads stop
  // claiming new jobs but finish the one they hold.
  auto work = [&] {
    while (!failed.load()) {
      const size_t j = next_job.fetch_add(1);
      if (j >= jobs.size()) return;
      Job& job = jobs[j];
      auto written = write_track(*job.score, job.track, job.probe ? part_path(job.path) : job.path);
      if (!written) {
        job.error = written.error();
        failed = true;
      }
    }
  };
  // The clamp turns a hardware_concurrency of 0 into 1 and never starts more threads than jobs.
  // The calling thread also works, so only thread_count - 1 threads are started.
  const size_t thread_count = std::clamp<size_t>(std::thread::hardware_concurrency(), 1, jobs.size());
  std::vector<std::thread> threads;
  for (size_t i = 1; i < thread_count; ++i) threads.emplace_back(work);
  work();
  for (std::thread& thread : threads) thread.join();

  if (failed) {
    // The .part name of every job is removed, written or not, and each recorded error is printed
    // before a single exit code 1.
    for (const Job& job : jobs) fs::remove(part_path(job.path), ec);
    for (const Job& job : jobs) {
      if (job.error) fail(*job.error);
    }
    return tools::kExitFailure;
  }
  // Reached only when every track succeeded; each probe is then renamed from its .part name.
  for (const Job& job : jobs) {
    if (!job.probe) continue;
    if (auto renamed = rename_into_place(job.path); !renamed) return fail(renamed.error());
  }
  // The song count is also printed as the lyrics count, since each chosen song got exactly one
  // lyrics file.
  std::printf("%s: %zu song%s of %g s (%zu tracks, %zu lyrics files, their singers' lines) in %s\n",
              std::string(kProgram.name).c_str(), options.songs.size(), options.songs.size() == 1 ? "" : "s", options.seconds, jobs.size(),
              options.songs.size(), options.out.c_str());
  return 0;
}

// lumetta-mix: writes the mix the player would play for a song and a choice of
// singers, as WAV, FLAC, Ogg Vorbis, Opus or MP3. It reads the tracks block by
// block as it mixes and encodes, so its memory does not grow with the song,
// and mixes with the same loops and gains as the player's engine: a WAV float
// file holds exactly what the player sends to the output.
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <utility>
#include <variant>
#include <vector>

#include "catalogue/song_catalogue.h"
#include "mixer/part_tracks.h"
#include "mixer/song_export.h"
#include "mixer/song_take.h"
#include "parts/part_folder.h"
#include "sound/files/sound_file_writer.h"
#include "sound/stretch/tempo_key.h"
#include "tools/common/arguments.h"

namespace {

namespace sound = lumetta::sound;
namespace tools = lumetta::tools;
using lumetta::Error;
using lumetta::ErrorOr;
using lumetta::StagePosition;

constexpr std::string_view kUsage =
    "Usage: lumetta-mix --data DIR --song S [--singer T=L|C|R]... [--level T=DB]... -o OUT\n"
    "                   [--pcm16] [--quality Q] [--tempo PERCENT] [--key SEMITONES]\n"
    "                   [--from TIME] [--to TIME]\n"
    "                   [--take FILE [--take-position L|C|R] [--take-level DB]]\n"
    "\n"
    "Writes the mix the player plays for song S (0-15) of the data folder DIR,\n"
    "with each singer T (0-9) named switched on at stage position L (left),\n"
    "C (centre) or R (right), and the accompaniment as always. The file runs from\n"
    "the start to the end of track 11, in stereo at 44100 Hz (Opus: 48000 Hz).\n"
    "DIR may also be a folder of part files (one song) or a folder of such\n"
    "folders (song S is the S-th, from 0); a singer is then named by number, in\n"
    "file-name order, or by the part's name (--singer Alto=L).\n"
    "Its type follows the extension of OUT: .wav (32-bit float, or 16-bit with\n"
    "--pcm16), .flac (16-bit), .ogg (Vorbis), .opus or .mp3. An existing file is\n"
    "replaced only once the new one is complete.\n"
    "\n"
    "With --tempo or --key the mix is played faster or slower with its pitch kept,\n"
    "or in another key at the same speed, as the player does it (Rubber Band, the\n"
    "same engine and options): the file lasts the part's length / tempo. At 100%\n"
    "and key 0 the file holds the mix unchanged. --from and --to save a part of the\n"
    "song; its frames are the very ones the whole song's file has there.\n"
    "\n"
    "  --data DIR         the song data folder\n"
    "  --song S           the song, 0-15 (of a folder of parts: from 0)\n"
    "  --singer T=P       switch singer T on at position P; may be repeated;\n"
    "                     in a folder of parts T may be the part's name\n"
    "  --level T=DB       hear singer T (switched on with --singer) at DB: a whole\n"
    "                     number from -40 to 0 (full, the default), or off; may be\n"
    "                     repeated, as the levels of the player's practice panel\n"
    "  -o, --output OUT   the file to write; - writes WAV to standard output\n"
    "  --pcm16            16-bit WAV instead of 32-bit float\n"
    "  --quality Q        0 (smallest) to 1 (best) for .ogg, .opus and .mp3\n"
    "  --tempo PERCENT    50 to 150 in steps of 5, as in the player window\n"
    "                     (80 plays at 80% speed); default 100\n"
    "  --key SEMITONES    -6 to +6 semitones; default 0\n"
    "  --from TIME        start the file at TIME into the song; default the start\n"
    "  --to TIME          end the file at TIME, not after the song's end; default\n"
    "                     the end. TIME is seconds (12.5) or m:ss (1:05, 1:05.5)\n"
    "  --take FILE        add a take of your own voice (the player's takes are\n"
    "                     FLAC files under ~/.local/share/Lumetta/lumetta-player/\n"
    "                     takes/) as one more singer, where it was sung on the song\n"
    "  --take-position P  the take's stage position, L, C or R; default C\n"
    "  --take-level DB    the take's level as --level's: -40 to 0, or off; default 0\n"
    "  -h, --help         show this help\n"
    "  --version          show the version\n"
    "\n"
    "Example: singers 0 and 3 on, at the left and the right, as MP3:\n"
    "  lumetta-mix --data demo --song 0 --singer 0=L --singer 3=R -o mix.mp3\n"    "Singer 2's part to learn: singer 2 full, singers 0 and 5 12 dB softer:\n"
    "  lumetta-mix --data demo --song 0 --singer 0=L --singer 2=C --singer 5=R \\\n"
    "              --level 0=-12 --level 5=-12 -o part2.flac\n"
    "The second verse, from 1:05 to 1:42.5, at 80% and a tone lower:\n"
    "  lumetta-mix --data demo --song 0 --singer 2=C --from 1:05 --to 1:42.5 \\\n"
    "              --tempo 80 --key -2 -o verse.flac\n"
    "Your take sung with singers 0 and 3, a little to the right:\n"
    "  lumetta-mix --data demo --song 0 --singer 0=L --singer 3=C \\\n"
    "              --take take.flac --take-position R --take-level -3 -o with-me.flac\n"
    "\n"
    "Exit status: 0 done, 1 failed (the reason is printed), 2 wrong command line.\n";

constexpr tools::Program kProgram{"lumetta-mix", kUsage};

// The parsed command line. song stays -1 until --song is given, which parse_arguments checks;
// named_singers are resolved only in run_parts, against the parts' names.
struct Options {
  std::string data_folder;
  int song = -1;
  lumetta::SingerChoices singers;
  // Singers named by their part's name, for a folder of parts: name and place.
  std::vector<std::pair<std::string, StagePosition>> named_singers;
  std::string output;
  sound::WriterOptions writer;
  sound::TempoKey tempo_key;
  std::optional<double> from_seconds;
  std::optional<double> to_seconds;
  std::string take;
  StagePosition take_position = StagePosition::Centre;
  lumetta::SingerLevel take_level;
};

// Accepts only text that from_chars consumes completely: "12" gives 12, "12a" and "" give none,
// and so does a leading '+', which from_chars refuses. "-3" is accepted, so callers check their
// own ranges. A number too large for int also gives none.
std::optional<int> parse_int(std::string_view text) {
  int value = 0;
  auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (error != std::errc() || end != text.data() + text.size() || text.empty()) return std::nullopt;
  return value;
}

// A time into the song: seconds ("12.5") or minutes and seconds ("1:05",
// "1:05.5"). Plain digits only: no sign, no exponent, no "inf".
std::optional<double> parse_time(std::string_view text) {
  // Digits with an optional fraction of at least one digit: "12.5" and "12" pass, but ".5", "12."
  // and "1e3" are refused before from_chars is asked.
  auto decimal = [](std::string_view digits) -> std::optional<double> {
    const size_t dot = digits.find('.');
    const std::string_view whole = digits.substr(0, dot);
    const std::string_view tenths = dot == std::string_view::npos ? std::string_view{} : digits.substr(dot + 1);
    auto all_digits = [](std::string_view s) {
      return std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
    };
    if (whole.empty() || !all_digits(whole) || !all_digits(tenths)) return std::nullopt;
    if (dot != std::string_view::npos && tenths.empty()) return std::nullopt;
    double value = 0.0;
    auto [end, error] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
    if (error != std::errc() || end != digits.data() + digits.size()) return std::nullopt;
    return value;
  };
  const size_t colon = text.find(':');
  if (colon == std::string_view::npos) return decimal(text);
  // A negative number of minutes is caught by the check below.
  const auto minutes = parse_int(text.substr(0, colon));
  const std::string_view seconds_text = text.substr(colon + 1);
  const auto seconds = decimal(seconds_text);
  // m:ss: two digits of seconds, below 60.
  if (!minutes || *minutes < 0 || !seconds || seconds_text.find('.') == 1 || seconds_text.size() < 2 ||
      (seconds_text.size() > 2 && seconds_text[2] != '.') || *seconds >= 60.0)
    return std::nullopt;
  // Example: "1:05.5" gives 1 * 60 + 5.5 = 65.5 s. The check above refuses "1:5" (one digit),
  // "1:5.5" (a dot at index 1) and "1:65" (60 s or more).
  return *minutes * 60.0 + *seconds;
}

// Formats seconds as m:ss.s. %04.1f pads the seconds to four characters, so 65.5 becomes "1:05.5"
// and 102.5 becomes "1:42.5".
std::string seconds_text(double seconds) {
  char text[32];
  std::snprintf(text, sizeof text, "%d:%04.1f", int(seconds / 60.0), std::fmod(seconds, 60.0));
  return text;
}

// Only the single letters L, C and R, in either case.
std::optional<StagePosition> parse_position(std::string_view text) {
  if (text == "L" || text == "l") return StagePosition::Left;
  if (text == "C" || text == "c") return StagePosition::Centre;
  if (text == "R" || text == "r") return StagePosition::Right;
  return std::nullopt;
}

// The options, or why the command line cannot be used.
ErrorOr<Options> parse_arguments(std::span<char* const> args) {
  // singer_named and level_named catch a numbered singer given twice, and a level given for a
  // singer that is not switched on.
  Options options;
  bool singer_named[lumetta::kSingerCount] = {};
  bool level_named[lumetta::kSingerCount] = {};
  bool pcm16 = false;
  bool take_position_named = false, take_level_named = false;
  std::optional<double> quality;
  tools::ArgumentCursor arg(args);
  while (arg.next()) {
    // --pcm16 is the only option without a value, so it is handled before a value is read.
    if (arg.is("--pcm16")) {
      TRY(arg.no_value());
      pcm16 = true;
      continue;
    }
    // Unknown names are refused before arg.value() is called, so a stray option is reported by its
    // name, not as a missing value.
    if (!arg.is("--data") && !arg.is("--song") && !arg.is("--singer") && !arg.is("--level") &&
        !arg.is("--output", "-o") && !arg.is("--quality") && !arg.is("--tempo") && !arg.is("--key") &&
        !arg.is("--from") && !arg.is("--to") && !arg.is("--take") && !arg.is("--take-position") &&
        !arg.is("--take-level"))
      return Error::of("unknown argument \"" + std::string(arg.name()) + "\"");
    const std::string_view v = TRY(arg.value());
    if (arg.is("--data")) {
      if (v.empty()) return Error::of("--data needs a folder");
      options.data_folder = std::string(v);
    } else if (arg.is("--song")) {
      // Above 15 only a folder of parts may have it: checked once the folder is known.
      auto song = parse_int(v);
      // Only negatives are refused here. The upper bound depends on the kind of folder and is
      // checked in run or run_parts.
      if (!song || *song < 0)
        return Error::of("--song must be a number from 0 to 15, not \"" + std::string(v) + "\"");
      options.song = *song;
    } else if (arg.is("--singer")) {
      // The last "=": a part's name may hold one.
      const size_t eq = v.rfind('=');
      // With no '=', eq is npos, substr(0, npos) is the whole text, and position stays empty, so
      // the text is refused below.
      auto track = parse_int(v.substr(0, eq));
      auto position = eq == std::string_view::npos ? std::nullopt : parse_position(v.substr(eq + 1));
      // Example: "Alto=L" is a name. "3x=L" starts with a digit, so it is refused below as a bad
      // number rather than taken as a name. A name containing '=' keeps everything before the last
      // one.
      if (!track && position && eq > 0 && !std::isdigit(static_cast<unsigned char>(v[0]))) {
        const std::string name(v.substr(0, eq));
        for (const auto& [named, _] : options.named_singers)
          if (named == name) return Error::of("singer " + name + " is named twice");
        options.named_singers.emplace_back(name, *position);
        continue;
      }
      if (!track || !position)
        return Error::of("--singer must be T=L, T=C or T=R with T from 0 to 9, not \"" + std::string(v) + "\"");
      if (*track < 0 || *track >= lumetta::kSingerCount)
        return Error::of("--singer " + std::string(v) + ": singers are numbered 0 to 9");
      if (singer_named[*track]) return Error::of("singer " + std::to_string(*track) + " is named twice");
      singer_named[*track] = true;
      // on and position are set together, so a singer switched on always has the position given
      // with it.
      options.singers.on[size_t(*track)] = true;
      options.singers.position[size_t(*track)] = *position;
    } else if (arg.is("--level")) {
      // Unlike --singer this splits at the first '=' and accepts only numbers; levels cannot name
      // a part.
      const size_t eq = v.find('=');
      auto track = parse_int(v.substr(0, eq));
      if (!track || eq == std::string_view::npos)
        return Error::of("--level must be T=DB with T from 0 to 9, not \"" + std::string(v) + "\"");
      if (*track < 0 || *track >= lumetta::kSingerCount)
        return Error::of("--level " + std::string(v) + ": singers are numbered 0 to 9");
      auto level = lumetta::SingerLevel::parse(v.substr(eq + 1));
      if (!level) return Error::of("--level " + std::string(v) + ": " + level.error().why);
      if (level_named[*track]) return Error::of("singer " + std::to_string(*track) + " has two levels");
      level_named[*track] = true;
      options.singers.level[size_t(*track)] = level.value();
    } else if (arg.is("--take")) {
      if (v.empty()) return Error::of("--take needs a file name");
      if (!options.take.empty()) return Error::of("--take is given twice; the mix takes one take");
      options.take = std::string(v);
    } else if (arg.is("--take-position")) {
      auto position = parse_position(v);
      if (!position) return Error::of("--take-position must be L, C or R, not \"" + std::string(v) + "\"");
      // Recorded so that a position or level given without --take can be refused once all options
      // are read.
      take_position_named = true;
      options.take_position = *position;
    } else if (arg.is("--take-level")) {
      auto level = lumetta::SingerLevel::parse(v);
      if (!level) return Error::of("--take-level " + std::string(v) + ": " + level.error().why);
      take_level_named = true;
      options.take_level = level.value();
    } else if (arg.is("--quality")) {
      double q = -1.0;
      auto [end, error] = std::from_chars(v.data(), v.data() + v.size(), q);
      // The negated range test also refuses NaN, which from_chars reads from "nan", since every
      // comparison with NaN is false.
      if (error != std::errc() || end != v.data() + v.size() || !(q >= 0.0 && q <= 1.0))
        return Error::of("--quality must be a number from 0 to 1, not \"" + std::string(v) + "\"");
      quality = q;
    } else if (arg.is("--tempo")) {
      // The window's steps, so a file made here can be played back there.
      auto tempo = parse_int(v);
      // Example: 85 passes, while 82 (not a multiple of 5) and 155 are refused.
      if (!tempo || *tempo < sound::kTempoMinPercent || *tempo > sound::kTempoMaxPercent || *tempo % 5 != 0)
        return Error::of("--tempo must be a percentage from 50 to 150 in steps of 5, not \"" + std::string(v) + "\"");
      options.tempo_key.tempo_percent = *tempo;
    } else if (arg.is("--key")) {
      // A leading '+' is stripped because parse_int refuses it, so "+2" gives 2; "-2" parses
      // directly.
      auto key = parse_int(v.starts_with('+') ? v.substr(1) : v);
      if (!key || *key < sound::kKeyMinSemitones || *key > sound::kKeyMaxSemitones)
        return Error::of("--key must be a whole number of semitones from -6 to +6, not \"" + std::string(v) + "\"");
      options.tempo_key.key_semitones = *key;
    } else if (arg.is("--from") || arg.is("--to")) {
      auto time = parse_time(v);
      if (!time)
        return Error::of(std::string(arg.name()) + " must be a time such as 12.5 (seconds) or 1:05 or 1:05.5 (m:ss), not \"" +
                         std::string(v) + "\"");
      (arg.is("--from") ? options.from_seconds : options.to_seconds) = *time;
    } else {
      // Only --output and -o are left for this branch.
      if (v.empty()) return Error::of(std::string(arg.name()) + " needs a file name");
      options.output = std::string(v);
    }
  }
  if (options.data_folder.empty()) return Error::of("--data DIR is required");
  if (options.song < 0) return Error::of("--song S is required");
  if (options.output.empty()) return Error::of("-o OUT is required");
  // Only numbered singers are checked here; levels cannot be given to named singers.
  for (int t = 0; t < lumetta::kSingerCount; ++t) {
    // A level for a singer left off would silently do nothing.
    if (level_named[t] && !singer_named[t])
      return Error::of("--level for singer " + std::to_string(t) + ", who is not switched on (add --singer " +
                       std::to_string(t) + "=L, C or R)");
  }
  // Either would silently do nothing.
  if (options.take.empty() && (take_position_named || take_level_named))
    return Error::of(std::string(take_position_named ? "--take-position" : "--take-level") +
                     " is for a take: add --take FILE");
  // Equal times are refused too, since they would give an empty file.
  if (options.from_seconds && options.to_seconds && *options.to_seconds <= *options.from_seconds)
    return Error::of("--to " + seconds_text(*options.to_seconds) + " must come after --from " +
                     seconds_text(*options.from_seconds));

  // status is asked with an error code so that an output file that does not yet exist is no error;
  // its type is then not_found, which is not a stream.
  std::error_code ec;
  const auto kind = std::filesystem::status(options.output, ec).type();
  // Example: "-o /dev/stdout" or a named pipe with no type in its name is written as WAV, while a
  // regular file must name its type.
  const bool stream = options.output == "-" || kind == std::filesystem::file_type::character ||
                      kind == std::filesystem::file_type::fifo;
  auto format = sound::format_for_extension(options.output, pcm16);
  if (!format && stream) {
    // Standard output, a device or a pipe, with no type in its name: WAV.
    options.writer.format = pcm16 ? sound::FileFormat::WavPcm16 : sound::FileFormat::WavFloat;
  } else if (!format) {
    return Error::of("cannot tell the file type of \"" + options.output +
                     "\": name it .wav, .flac, .ogg, .opus or .mp3");
  } else {
    options.writer.format = *format;
  }
  const bool wav = options.writer.format == sound::FileFormat::WavFloat ||
                   options.writer.format == sound::FileFormat::WavPcm16;
  // Checked after the format is fixed, so "-o - --pcm16" is accepted and gives 16-bit WAV on
  // standard output.
  if (pcm16 && !wav) return Error::of("--pcm16 is for .wav files");
  if (quality && !sound::format_takes_quality(options.writer.format))
    return Error::of("--quality is for .ogg, .opus and .mp3 files");
  options.writer.quality = quality;
  return options;
}

// A progress line, only where a person watches it.
class Progress {
 public:
  // Shown only when standard error is a terminal, so logs and pipes get no carriage-return lines.
  Progress() : shown_(::isatty(STDERR_FILENO) == 1) {}
  void line(const std::string& text) {
    // Repeated text is skipped, so the line is redrawn only when the whole percentage changes.
    if (!shown_ || text == last_) return;
    last_ = text;
    // The carriage return and 60-column padding overwrite the previous, possibly longer, line in
    // place.
    std::fprintf(stderr, "\r%-60s", text.c_str());
    std::fflush(stderr);
  }
  void done() {
    // Blanks the progress line and returns the cursor, so messages printed afterwards start at the
    // line's beginning.
    if (shown_ && !last_.empty()) std::fprintf(stderr, "\r%-60s\r", "");
  }

 private:
  bool shown_;
  std::string last_;
};

// The take named, placed against the song's end, into `take`. A take that
// cannot be used is a wrong command line, named with the reason; a song
// that cannot be read is left to the export, which says why.
std::optional<int> load_take(const Options& options, const lumetta::MixSources& sources, int sample_rate_hz,
                             lumetta::TakeInMix& take) {
  // Returns an exit status only when the take is refused. nullopt means go on, with `take` filled
  // if a take was named.
  if (options.take.empty()) return std::nullopt;
  const auto end = lumetta::song_end_frames(sources);
  // If the song's end cannot be found, the take is left out here; the export then reports why the
  // song cannot be read.
  if (!end) return std::nullopt;
  auto loaded = lumetta::load_take(options.take, sample_rate_hz, end.value());
  if (!loaded) return tools::usage_error(kProgram, "--take: " + loaded.error().text());
  take = lumetta::take_in_mix(std::move(loaded).value(), true, options.take_level, options.take_position);
  return std::nullopt;
}

// Writes the mix of `sources` as the options ask.
int export_mix(const Options& options, lumetta::MixSources sources, int sample_rate_hz) {
  // Stays default-constructed when no take is named, and is moved into the sources either way.
  lumetta::TakeInMix take;
  if (const auto refused = load_take(options, sources, sample_rate_hz, take)) return *refused;
  // MixSources is a variant; whichever kind it holds gets the take.
  std::visit([&](auto& kind) { kind.take = std::move(take); }, sources);
  lumetta::SaveTarget target{options.output, options.writer};
  // "-" is written through the standard-output descriptor; path then serves only as a readable
  // name in messages.
  if (options.output == "-") {
    target.path = "standard output";
    target.descriptor = STDOUT_FILENO;
  }
  lumetta::ExportRequest request{std::move(sources), target, options.tempo_key};
  if (options.from_seconds || options.to_seconds) {
    // Seconds are rounded to the nearest frame: --from 1:05.5 at 44100 Hz is 65.5 * 44100 =
    // 2888550.
    auto frames = [&](double seconds) { return std::llround(seconds * sample_rate_hz); };
    if (options.from_seconds) request.range.from_frames = frames(*options.from_seconds);
    if (options.to_seconds) request.range.to_frames = frames(*options.to_seconds);
    // A part that is not in the song is a wrong command line; a song that
    // cannot be read is left to the export, which says why.
    if (auto end = lumetta::song_end_frames(request.sources)) {
      const double song_seconds = double(end.value()) / sample_rate_hz;
      // Checked against the song's own end, so a range outside the song is refused before any
      // mixing starts.
      if (request.range.from_frames >= end.value())
        return tools::usage_error(kProgram, "--from " + seconds_text(*options.from_seconds) +
                                                " is not before the song's end at " + seconds_text(song_seconds));
      if (request.range.to_frames && *request.range.to_frames > end.value())
        return tools::usage_error(kProgram, "--to " + seconds_text(*options.to_seconds) +
                                                " is past the song's end at " + seconds_text(song_seconds));
    }
  }
  Progress progress;
  // The callback reports a whole percentage: done * 100 / total in integer arithmetic.
  auto mixed = lumetta::export_song_mix(request, [&](int64_t done, int64_t total) {
    progress.line("mixing " + std::to_string(done * 100 / total) + "%");
  });
  progress.done();
  // An export failure is exit status 1, not a command-line error.
  if (!mixed) return tools::failure(kProgram, mixed.error().text());
  return tools::kExitOk;
}

// A data folder. The song's upper bound is checked here, because a folder of parts may hold more
// songs than kSongCount.
int run(const Options& options) {
  if (options.song >= lumetta::kSongCount)
    return tools::usage_error(kProgram, "--song must be a number from 0 to 15, not \"" + std::to_string(options.song) + "\"");
  if (!options.named_singers.empty())
    return tools::usage_error(kProgram, "--singer " + options.named_singers[0].first +
                                            ": the singers of a data folder are numbered 0 to 9; names are for a folder of parts");
  lumetta::SongFiles files;
  files.data_folder = options.data_folder;
  files.song = options.song;
  files.singers = options.singers;
  // The rate is read before files is moved into export_mix.
  const int sample_rate_hz = files.sample_rate_hz;
  return export_mix(options, std::move(files), sample_rate_hz);
}

// A folder of parts: the song loaded whole (lined up, at the mix rate), its
// voices as the singers.
int run_parts(const Options& options, const lumetta::parts::PartScan& scan) {
  namespace parts = lumetta::parts;
  // Songs the scan refused are reported but do not stop the export of another song.
  for (const auto& refused : scan.refused_songs) std::fprintf(stderr, "lumetta-mix: %s\n", refused.text().c_str());
  if (size_t(options.song) >= scan.songs.size())
    return tools::usage_error(kProgram, "--song " + std::to_string(options.song) + ": " + options.data_folder + " holds " +
                                            std::to_string(scan.songs.size()) + " song(s) of parts, numbered from 0");
  // The default rate of SongFiles is used, so a folder of parts is mixed at the same rate as a
  // data folder.
  const int sample_rate_hz = lumetta::SongFiles{}.sample_rate_hz;
  auto plan = parts::plan_part_song(scan.songs[size_t(options.song)], sample_rate_hz);
  if (!plan) return tools::failure(kProgram, plan.error().text());
  auto loaded = parts::load_part_song(plan.value(), {.output_rate_hz = sample_rate_hz});
  if (!loaded) return tools::failure(kProgram, loaded.error().text());
  // Parts left out of the loaded song are reported, and the mix goes on without them.
  for (const auto& refused : loaded.value().refused)
    std::fprintf(stderr, "lumetta-mix: left out: %s\n", refused.text().c_str());
  auto tracks = lumetta::tracks_of(std::move(loaded).value());
  if (!tracks) return tools::failure(kProgram, tracks.error().text());
  for (const auto& note : tracks.value().notes) std::fprintf(stderr, "lumetta-mix: note: %s\n", note.c_str());

  lumetta::SingerChoices singers = options.singers;
  // A slot with an empty name holds no part, so a numbered singer there is refused.
  for (int t = 0; t < lumetta::kSingerCount; ++t)
    if (singers.on[size_t(t)] && tracks.value().names[size_t(t)].empty())
      return tools::usage_error(kProgram, "--singer " + std::to_string(t) + ": the song has no singer " + std::to_string(t));
  for (const auto& [name, position] : options.named_singers) {
    // A negative result means no part has that name. The error then lists the names the song does
    // have, separated by commas.
    const int t = lumetta::singer_named(tracks.value(), name);
    if (t < 0) {
      std::string known;
      for (int k = 0; k < lumetta::kSingerCount; ++k)
        if (!tracks.value().names[size_t(k)].empty()) known += (known.empty() ? "" : ", ") + tracks.value().names[size_t(k)];
      return tools::usage_error(kProgram, "--singer " + name + ": the song has no singer of that name (it has " + known + ")");
    }
    // Also catches a name that resolves to a slot already switched on by number.
    if (singers.on[size_t(t)]) return tools::usage_error(kProgram, "singer " + name + " is named twice");
    singers.on[size_t(t)] = true;
    singers.position[size_t(t)] = position;
  }
  // The note prints the summed peak in dB: a summed_peak of 2.0 is 20 * log10(2) ≈ 6.0 dB above
  // full scale. The attenuation shown comes from headroom_hundredths_db, divided by 100.
  if (const int32_t headroom = lumetta::headroom_hundredths_db(tracks.value().summed_peak); headroom != 0)
    std::fprintf(stderr,
                 "lumetta-mix: note: the parts' peaks add up to %.1f dB above full scale; every part is mixed %.2f dB "
                 "softer, as the player plays them, so the mix never clips\n",
                 20.0 * std::log10(double(tracks.value().summed_peak)), headroom / 100.0);
  return export_mix(options, lumetta::snapshot_of(tracks.value(), singers), sample_rate_hz);
}

// A folder of parts rather than a data folder: no probe file, and part songs found.
std::optional<lumetta::parts::PartScan> part_folder(const std::string& folder) {
  // The probe file marks a data folder. When the scan fails, the folder is also treated as a data
  // folder, so run reports the problem through the export.
  std::error_code error;
  if (std::filesystem::exists(std::filesystem::path(folder) / lumetta::kProbeFileName, error)) return std::nullopt;
  auto scan = lumetta::parts::scan_part_folder(folder);
  if (!scan) return std::nullopt;
  return std::move(scan).value();
}

}  // namespace

int main(int argc, char** argv) {
  const std::span<char* const> args = tools::arguments_of(argc, argv);
  if (const std::optional<int> answered = tools::answer_standard_request(kProgram, args)) return *answered;
  auto options = parse_arguments(args);
  if (!options) return tools::usage_error(kProgram, options.error().text());
  // Refused before any folder is read, so a forgotten redirect fails at once.
  if (options.value().output == "-" && ::isatty(STDOUT_FILENO) == 1)
    return tools::usage_error(kProgram, "will not write sound to a terminal; redirect standard output or name a file");
  // A folder of parts goes to run_parts; anything else is taken as a data folder.
  if (auto scan = part_folder(options.value().data_folder)) return run_parts(options.value(), *scan);
  return run(options.value());
}

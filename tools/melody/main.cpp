// lumetta-melody: the melody of one vocal track, every 10 ms, as CSV, or cut
// into notes as a Standard MIDI File.
//
// A file is written under a temporary name and renamed when complete, so an
// old file of that name survives a failure whole.
#include <unistd.h>

#include <cctype>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <string_view>

#include "base/error_or.h"
#include "tools/common/arguments.h"
#include "voice/melody.h"
#include "voice/part_notes.h"

namespace fs = std::filesystem;
using namespace lumetta;

namespace {

constexpr std::string_view kUsage =
    "Usage: lumetta-melody TRACK.wav|TAKE.flac [-o OUT.csv | -o OUT.mid]\n"
    "\n"
    "Takes the melody of one voice from a sound file (a singer's track, WAV, or\n"
    "a take, FLAC; mono or stereo, any rate from 8 kHz): its pitch every 10 ms,\n"
    "smoothed, octave errors suppressed.\n"
    "\n"
    "  -o, --output FILE  where to write it (default: CSV on standard output)\n"
    "                     FILE.csv  one line every 10 ms: time_s,hz,cents,voiced\n"
    "                               (cents: how far from the nearest note, -50 to +50;\n"
    "                               hz and cents are 0 where nothing is sung)\n"
    "                     FILE.mid  the melody cut into notes, a Standard MIDI File\n"
    "                               (format 0, 120 beats a minute), for notation software\n"
    "  -h, --help         show this text\n"
    "  --version          show the version\n"
    "\n"
    "Example: the first singer of a demo song, as notes:\n"
    "  lumetta-melody demo/song_ame00000.wav -o singer1.mid\n"
    "\n"
    "Exit status: 0 done; 1 failed while writing (the reason is printed);\n"
    "2 wrong command line, or a track that cannot give a melody (unreadable,\n"
    "not a sound file, empty, cut short, or under 8 kHz).\n";

constexpr tools::Program kProgram{"lumetta-melody", kUsage};

enum class Format { Csv, Midi };

struct Options {
  std::string input;
  std::optional<fs::path> output;  // none: standard output
  Format format = Format::Csv;
};

// Lower-cases the extension before comparing, so OUT.MID and out.Midi both give MIDI. A name with
// no extension, or any other extension, is refused with the path named.
ErrorOr<Format> format_of(const fs::path& path) {
  std::string ext = path.extension().string();
  for (char& c : ext) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  if (ext == ".csv") return Format::Csv;
  if (ext == ".mid" || ext == ".midi") return Format::Midi;
  return Error::at(path.string(), "write .csv or .mid (the name's ending chooses the format)");
}

// Walks the arguments once. A later -o replaces both the path and the format chosen by an earlier
// one, so the last -o decides.
ErrorOr<Options> parse(std::span<char* const> args) {
  Options options;
  tools::ArgumentCursor arg(args);
  while (arg.next()) {
    if (arg.is("--output", "-o")) {
      const std::string_view value = TRY(arg.value());
      // An empty name is refused here, before format_of would only complain about its missing
      // extension.
      if (value.empty()) return Error::at("--output", "the file name is empty");
      options.output = fs::path(value);
      options.format = TRY(format_of(*options.output));
    } else if (arg.name().starts_with("-") && arg.name() != "-") {
      return Error::of("unknown argument \"" + std::string(arg.name()) + "\"");
    } else if (!options.input.empty()) {
      return Error::of("one track at a time: \"" + options.input + "\" and \"" + std::string(arg.name()) + "\"");
    } else {
      options.input = std::string(arg.name());
    }
  }
  // With no track named there is nothing to read, so this is a command-line error like the others.
  if (options.input.empty()) return Error::of("which track? Name a WAV file (or a FLAC take)");
  return options;
}

// Builds the whole CSV in memory before anything is written, so a later failure leaves no
// half-written output. A voiced frame at 1.23 s on 440 Hz, exactly on a note, prints as
// 1.23,440.00,0,1, well inside the 80-byte line.
std::string csv_of(const voice::Melody& melody) {
  std::string text = "time_s,hz,cents,voiced\n";
  char line[80];
  for (const voice::PitchFrame& f : melody.frames) {
    if (f.voiced) {
      std::snprintf(line, sizeof line, "%.2f,%.2f,%.0f,1\n", f.seconds, static_cast<double>(f.hz),
                    static_cast<double>(voice::cents_from_nearest_note(f.midi)));
    } else {
      // Unvoiced frames print 0 for hz and cents and 0 for voiced, as the usage text promises.
      std::snprintf(line, sizeof line, "%.2f,0,0,0\n", f.seconds);
    }
    text += line;
  }
  return text;
}

// Writes the bytes to PATH.part and renames that over PATH only once the stream has closed without
// error, so an existing PATH is replaced whole or not at all.
ErrorOr<void> write_file(const fs::path& path, const std::string& bytes) {
  const fs::path part = path.string() + ".part";
  {
    std::ofstream out(part, std::ios::binary | std::ios::trunc);
    if (!out) return Error::at(path.string(), "cannot write there");
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    // Closing before the check makes a failure to flush buffered bytes show up in the stream's
    // state, not just a failed open or write.
    out.close();
    if (!out) {
      std::error_code ignored;
      // Errors from the removal are ignored: the message the user needs is the failed write.
      fs::remove(part, ignored);
      return Error::at(path.string(), "writing failed (is the disk full?)");
    }
  }
  std::error_code ec;
  // rename replaces an existing file of that name in one step.
  fs::rename(part, path, ec);
  if (ec) {
    fs::remove(part, ec);
    return Error::at(path.string(), "cannot put the file in place: " + ec.message());
  }
  return {};
}

}  // namespace

int main(int argc, char** argv) {
  const std::span<char* const> args = tools::arguments_of(argc, argv);
  // --help and --version are answered before parsing, so they work even beside arguments parse
  // would refuse.
  if (const std::optional<int> answered = tools::answer_standard_request(kProgram, args)) return *answered;
  auto parsed = parse(args);
  if (!parsed) return tools::usage_error(kProgram, parsed.error().text());
  const Options& options = parsed.value();

  // A track that cannot give a melody is a wrong argument, like a missing one.
  auto melody = voice::melody_of_file(options.input);
  if (!melody) return tools::usage_error(kProgram, melody.error().text());
  // A short file still gives a melody, but it is refused as a bad argument, which exits with
  // status 2 as the usage text says.
  if (melody.value().cut_short) {
    return tools::usage_error(kProgram, options.input + ": the file is cut short (it holds less sound than its header says)");
  }

  // For MIDI the 10 ms frames are first cut into notes, and those notes are encoded; CSV keeps
  // every frame.
  const std::string bytes = options.format == Format::Csv
                                ? csv_of(melody.value())
                                : voice::standard_midi_file(voice::notes_of_melody(melody.value().frames));
  if (!options.output) {
    // Both the byte count and the flush are checked, since buffered output can fail only when it
    // is flushed; either failure exits with status 1.
    if (std::fwrite(bytes.data(), 1, bytes.size(), stdout) != bytes.size() || std::fflush(stdout) != 0) {
      return tools::failure(kProgram, "standard output: writing failed");
    }
    return tools::kExitOk;
  }
  // The output file is written only after the melody was found, so a bad track leaves any existing
  // file untouched.
  if (auto written = write_file(*options.output, bytes); !written) return tools::failure(kProgram, written.error().text());
  return tools::kExitOk;
}

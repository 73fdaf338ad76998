// lumetta-mix: writes the mix the player would play for a song and a choice of
// singers, as a WAV file. It loads and mixes through the same track mixer and
// sound layer as the player, pulling the output offline instead of from a
// sound card, so the file holds exactly what the player sends to the output.
#include <sndfile.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <charconv>
#include <condition_variable>
#include <deque>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <thread>
#include <variant>
#include <vector>

#include "catalogue/song_catalogue.h"
#include "mixer/track_mixer.h"

namespace {

namespace sound = lumetta::sound;
using lumetta::StagePosition;

// Bad arguments exit with 2, failures while working with 1 (as most tools do).
constexpr int kExitUsage = 2;
constexpr int kExitFailure = 1;

// Frames mixed per call: a whole number of the player's 256-frame periods,
// big enough that per-call work vanishes and small enough to stay in cache.
// The mix does not depend on it: the engine ramps and clocks frame by frame.
constexpr int64_t kBlockFrames = 256 * 64;

constexpr std::string_view kUsage =
    "Usage: lumetta-mix --data DIR --song S [--singer T=L|C|R]... -o OUT.wav [--pcm16]\n"
    "\n"
    "Writes the mix the player plays for song S (0-15) of the data folder DIR,\n"
    "with each singer T (0-9) named switched on at stage position L (left),\n"
    "C (centre) or R (right), and the accompaniment as always. The file runs from\n"
    "the start to the end of track 11, in stereo at 44100 Hz, as 32-bit float\n"
    "(16-bit with --pcm16).\n"
    "\n"
    "  --data DIR        the song data folder\n"
    "  --song S          the song, 0-15\n"
    "  --singer T=P      switch singer T on at position P; may be repeated\n"
    "  -o, --output FILE the WAV file to write\n"
    "  --pcm16           write 16-bit PCM instead of 32-bit float\n"
    "  -h, --help        show this help\n";

struct SingerChoice {
  lumetta::TrackIndex track = 0;
  StagePosition position = StagePosition::Centre;
};

struct Options {
  std::string data_folder;
  int song = -1;
  std::vector<SingerChoice> singers;
  std::string output;
  bool pcm16 = false;
  bool help = false;
};

struct UsageError {
  std::string text;
};

std::optional<int> parse_int(std::string_view text) {
  int value = 0;
  auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (error != std::errc() || end != text.data() + text.size() || text.empty()) return std::nullopt;
  return value;
}

std::optional<StagePosition> parse_position(std::string_view text) {
  if (text == "L" || text == "l") return StagePosition::Left;
  if (text == "C" || text == "c") return StagePosition::Centre;
  if (text == "R" || text == "r") return StagePosition::Right;
  return std::nullopt;
}

// Returns the options, or the reason the command line cannot be used.
std::variant<Options, UsageError> parse_arguments(const std::vector<std::string_view>& args) {
  Options options;
  bool singer_named[lumetta::kSingerCount] = {};
  for (size_t i = 0; i < args.size(); ++i) {
    const std::string_view arg = args[i];
    auto value = [&]() -> std::optional<std::string_view> {
      if (i + 1 >= args.size()) return std::nullopt;
      return args[++i];
    };
    if (arg == "-h" || arg == "--help") {
      options.help = true;
      return options;
    } else if (arg == "--pcm16") {
      options.pcm16 = true;
    } else if (arg == "--data") {
      auto v = value();
      if (!v || v->empty()) return UsageError{"--data needs a folder"};
      options.data_folder = std::string(*v);
    } else if (arg == "--song") {
      auto v = value();
      if (!v) return UsageError{"--song needs a number from 0 to 15"};
      auto song = parse_int(*v);
      if (!song || *song < 0 || *song >= lumetta::kSongCount)
        return UsageError{"--song must be a number from 0 to 15, not \"" + std::string(*v) + "\""};
      options.song = *song;
    } else if (arg == "--singer") {
      auto v = value();
      if (!v) return UsageError{"--singer needs T=L, T=C or T=R"};
      const size_t eq = v->find('=');
      auto track = parse_int(v->substr(0, eq));
      auto position = eq == std::string_view::npos ? std::nullopt : parse_position(v->substr(eq + 1));
      if (!track || !position)
        return UsageError{"--singer must be T=L, T=C or T=R with T from 0 to 9, not \"" + std::string(*v) + "\""};
      if (*track < 0 || *track >= lumetta::kSingerCount)
        return UsageError{"--singer " + std::string(*v) + ": singers are numbered 0 to 9"};
      if (singer_named[*track]) return UsageError{"singer " + std::to_string(*track) + " is named twice"};
      singer_named[*track] = true;
      options.singers.push_back({*track, *position});
    } else if (arg == "-o" || arg == "--output") {
      auto v = value();
      if (!v || v->empty()) return UsageError{std::string(arg) + " needs a file name"};
      options.output = std::string(*v);
    } else {
      return UsageError{"unknown argument \"" + std::string(arg) + "\""};
    }
  }
  if (options.data_folder.empty()) return UsageError{"--data DIR is required"};
  if (options.song < 0) return UsageError{"--song S is required"};
  if (options.output.empty()) return UsageError{"-o OUT.wav is required"};
  return options;
}

struct SndfileCloser {
  void operator()(SNDFILE* file) const { sf_close(file); }
};

// Writes the mix as it comes, block by block.
class WavWriter {
 public:
  bool open(const std::string& path, bool pcm16, int rate_hz) {
    SF_INFO info{};
    info.samplerate = rate_hz;
    info.channels = 2;
    info.format = SF_FORMAT_WAV | (pcm16 ? SF_FORMAT_PCM_16 : SF_FORMAT_FLOAT);
    file_.reset(sf_open(path.c_str(), SFM_WRITE, &info));
    pcm16_ = pcm16;
    if (!file_) return false;
    // The peak chunk carries the time of writing: without it, the same mix
    // gives the same file byte for byte.
    sf_command(file_.get(), SFC_SET_ADD_PEAK_CHUNK, nullptr, SF_FALSE);
    return true;
  }

  bool write(const float* stereo, int64_t frames) {
    if (!pcm16_) return sf_writef_float(file_.get(), stereo, frames) == frames;
    // The inverse of how 16-bit tracks are read (sample / 32768): a single
    // track at full level comes out as the very samples it went in with.
    // Rounded to nearest, ties to even; the mix never leaves [-1, 1].
    shorts_.resize(size_t(frames) * 2);
    int16_t* __restrict out = shorts_.data();
    for (size_t i = 0; i < shorts_.size(); ++i)
      out[i] = int16_t(std::lrint(std::clamp(stereo[i] * 32768.0f, -32768.0f, 32767.0f)));
    return sf_writef_short(file_.get(), shorts_.data(), frames) == frames;
  }

  bool close() {
    SNDFILE* file = file_.release();
    return file && sf_close(file) == 0;
  }

 private:
  std::unique_ptr<SNDFILE, SndfileCloser> file_;
  std::vector<int16_t> shorts_;
  bool pcm16_ = false;
};

// Writes blocks on a thread of its own while the next ones are mixed: the
// conversion and the copy into the file cost about as much as the mixing.
// Holds at most kBlocksInFlight blocks, so memory stays flat.
class BlockWriter {
 public:
  static constexpr int kBlocksInFlight = 3;

  BlockWriter(WavWriter& writer, int64_t block_frames) : writer_(writer) {
    for (auto& block : blocks_) block.samples.resize(size_t(block_frames) * 2);
    for (int i = 0; i < kBlocksInFlight; ++i) free_.push_back(i);
    thread_ = std::thread([this] { work(); });
  }
  ~BlockWriter() { finish(); }

  // A block to mix into, once the writer has given one back; null after a write failed.
  float* next_block() {
    std::unique_lock lock(mutex_);
    changed_.wait(lock, [&] { return !free_.empty() || failed_; });
    if (failed_) return nullptr;
    current_ = free_.front();
    free_.pop_front();
    return blocks_[current_].samples.data();
  }
  // Queues the block last handed out, `frames` frames of it.
  void submit(int64_t frames) {
    std::lock_guard lock(mutex_);
    blocks_[current_].frames = frames;
    full_.push_back(current_);
    changed_.notify_all();
  }
  // Waits until every queued block is written; false when one could not be.
  bool finish() {
    {
      std::lock_guard lock(mutex_);
      done_ = true;
      changed_.notify_all();
    }
    if (thread_.joinable()) thread_.join();
    return !failed_;
  }

 private:
  struct Block {
    std::vector<float> samples;
    int64_t frames = 0;
  };

  void work() {
    for (;;) {
      int index = 0;
      {
        std::unique_lock lock(mutex_);
        changed_.wait(lock, [&] { return !full_.empty() || done_; });
        if (full_.empty()) return;
        index = full_.front();
        full_.pop_front();
      }
      const bool written = writer_.write(blocks_[index].samples.data(), blocks_[index].frames);
      std::lock_guard lock(mutex_);
      free_.push_back(index);
      if (!written) failed_ = true;
      changed_.notify_all();
      if (failed_) return;
    }
  }

  WavWriter& writer_;
  std::array<Block, kBlocksInFlight> blocks_;
  std::mutex mutex_;
  std::condition_variable changed_;
  std::deque<int> free_, full_;
  int current_ = 0;
  bool done_ = false;
  bool failed_ = false;
  std::thread thread_;
};

// A progress line, only where a person watches it.
class Progress {
 public:
  Progress() : shown_(::isatty(STDERR_FILENO) == 1) {}
  void line(const std::string& text) {
    if (!shown_ || text == last_) return;
    last_ = text;
    std::fprintf(stderr, "\r%-60s", text.c_str());
    std::fflush(stderr);
  }
  void done() {
    if (shown_ && !last_.empty()) std::fprintf(stderr, "\r%-60s\r", "");
  }

 private:
  bool shown_;
  std::string last_;
};

int fail(const std::string& text) {
  std::fprintf(stderr, "lumetta-mix: %s\n", text.c_str());
  return kExitFailure;
}

int run(const Options& options) {
  std::error_code error;
  if (!std::filesystem::is_directory(options.data_folder, error))
    return fail("data folder \"" + options.data_folder + "\" does not exist or is not a folder");

  lumetta::SongCatalogue catalogue;
  catalogue.fill();
  catalogue.DataPath = lumetta::data_path_from_folder(options.data_folder);
  lumetta::TrackMixer mixer(catalogue);
  mixer.open_offline_device();

  Progress progress;
  lumetta::LoadHooks hooks;
  hooks.before = [&](lumetta::TrackIndex t) {
    progress.line("loading track " + std::to_string(t + 1) + " of " + std::to_string(lumetta::kTrackCount));
  };
  const lumetta::LoadReport report = mixer.load_song(options.song, hooks);
  if (!report.failures.empty()) {
    progress.done();
    std::string text = "song " + std::to_string(options.song) + " could not be loaded:";
    for (const auto& failure : report.failures)
      text += "\n  track " + std::to_string(failure.track) + " (" + failure.file + "): " + failure.reason;
    return fail(text);
  }
  // The player sets levels before Play, while every buffer is stopped: they
  // apply at once, with no ramp, and so they do here.
  for (const SingerChoice& singer : options.singers) {
    mixer.switch_track(singer.track, true);
    mixer.pan_singer(singer.track, singer.position);
  }

  sound::SoundDevice& device = *mixer.device();
  const int64_t song_frames = mixer.buffer(lumetta::kAccompanimentRight)->data().frames;
  WavWriter writer;
  if (!writer.open(options.output, options.pcm16, device.mix_rate_hz()))
    return fail("cannot write \"" + options.output + "\": " + sf_strerror(nullptr));
  auto abandon = [&](const std::string& text) {
    writer.close();
    // A half-written file is no mix; but a device named as the output stays.
    if (std::filesystem::is_regular_file(options.output, error)) std::filesystem::remove(options.output, error);
    return fail(text);
  };

  BlockWriter blocks(writer, kBlockFrames);
  mixer.play_all();
  int64_t mixed = 0;
  while (mixed < song_frames) {
    float* block = blocks.next_block();
    if (!block) break;
    device.render(block, kBlockFrames);
    const bool ended = mixer.poll().ended;
    // The end of track 11 is the end of the song; its last block is cut there.
    const int64_t frames = std::min(kBlockFrames, song_frames - mixed);
    blocks.submit(frames);
    mixed += frames;
    if (ended) break;
    progress.line("mixing " + std::to_string(mixed * 100 / song_frames) + "%");
  }
  mixer.stop_all();
  progress.done();
  if (!blocks.finish()) return abandon("cannot write \"" + options.output + "\": " + sf_strerror(nullptr));
  if (!writer.close()) return abandon("cannot finish \"" + options.output + "\": " + sf_strerror(nullptr));
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string_view> args(argv + 1, argv + argc);
  auto parsed = parse_arguments(args);
  if (auto* usage = std::get_if<UsageError>(&parsed)) {
    std::fprintf(stderr, "lumetta-mix: %s\nTry 'lumetta-mix --help'.\n", usage->text.c_str());
    return kExitUsage;
  }
  const Options& options = std::get<Options>(parsed);
  if (options.help) {
    std::fputs(kUsage.data(), stdout);
    return 0;
  }
  return run(options);
}

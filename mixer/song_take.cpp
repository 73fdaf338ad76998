#include "mixer/song_take.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstring>
#include <filesystem>
#include <vector>

#include "parts/part_decoder.h"
#include "sound/stretch/offline_stretch.h"

namespace lumetta {
namespace {

constexpr std::string_view kPrefix = "lumetta take: song_frame=";
constexpr std::string_view kRateField = " rate=";
constexpr std::string_view kTempoField = " tempo=";
constexpr std::string_view kKeyField = " key=";

template <class Number>
std::optional<Number> number_of(std::string_view text) {
  Number value{};
  auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (error != std::errc() || end != text.data() + text.size() || text.empty()) return std::nullopt;
  return value;
}

// The tempo as a factor in the fewest digits that read back to the same
// percent (0.8, 1.25): a person reading the tag sees what they set.
std::string tempo_text(int tempo_percent) {
  char text[32];
  const auto [end, error] = std::to_chars(text, text + sizeof text, tempo_percent / 100.0);
  return std::string(text, error == std::errc() ? end : text);
}

// The factor back to whole percent, the only tempos the player offers; a
// factor between two of them was not written by it.
std::optional<int> tempo_percent_of(std::string_view text) {
  const auto factor = number_of<double>(text);
  if (!factor || !std::isfinite(*factor)) return std::nullopt;
  const double percent = *factor * 100.0;
  // Far below a percent, far above a double's rounding of a two-digit decimal.
  constexpr double kWholePercentSlack = 1e-6;
  if (std::abs(percent - std::round(percent)) > kWholePercentSlack || std::abs(percent) > 1e6) return std::nullopt;
  return int(std::lround(percent));
}

// The text between `field` and the next field (or the end); nothing when absent.
std::optional<std::string_view> field_of(std::string_view fields, std::string_view field) {
  const size_t at = fields.find(field);
  if (at == std::string_view::npos) return std::nullopt;
  fields.remove_prefix(at + field.size());
  return fields.substr(0, fields.find(' '));
}

// A whole mono take as the offline stretcher's input and output.
class TakeInput final : public sound::OfflineInput {
 public:
  explicit TakeInput(const std::vector<float>& samples) : samples_(samples) {}
  ErrorOr<void> rewind() override {
    at_ = 0;
    return {};
  }
  ErrorOr<int64_t> read(float* out, int64_t frames) override {
    const int64_t run = std::min<int64_t>(frames, int64_t(samples_.size()) - at_);
    std::copy_n(samples_.begin() + at_, run, out);
    at_ += run;
    return run;
  }

 private:
  const std::vector<float>& samples_;
  int64_t at_ = 0;
};
// Rubber Band's offline output comes to the input's length times the ratio
// give or take a few frames: cut or padded with silence at the end, the take
// covers exactly the song frames it was sung over.
class TakeSink final : public sound::OfflineSink {
 public:
  explicit TakeSink(int64_t frames) : frames_(frames) { samples_.reserve(size_t(frames)); }
  ErrorOr<void> write(const float* interleaved, int64_t frames) override {
    const int64_t run = std::min(frames, frames_ - int64_t(samples_.size()));
    samples_.insert(samples_.end(), interleaved, interleaved + std::max<int64_t>(run, 0));
    return {};
  }
  std::vector<float> take() && {
    samples_.resize(size_t(frames_), 0.0f);
    return std::move(samples_);
  }

 private:
  const int64_t frames_;
  std::vector<float> samples_;
};

// A take sung at `sung_at` as it would have been sung at the song's own tempo
// and key: `tempo` times as long, `key` semitones the other way.
ErrorOr<std::vector<float>> back_to_song(const std::vector<float>& sung, sound::TempoKey sung_at, int rate_hz,
                                         const std::string& name) {
  const sound::StretchRatios back{sung_at.tempo(), 1.0 / sung_at.pitch_scale(), 1};
  TakeInput input(sung);
  TakeSink sink(std::llround(double(sung.size()) * back.time_ratio));
  // The player's engine: on a mono voice offline the faster one costs no
  // less here, and it moves a note's start by more than 5 ms and lets it ring
  // past its end, where the finer one keeps both within 2 ms.
  if (auto stretched = sound::stretch_offline_by(input, sink, back, rate_hz, sound::kStretchEngine); !stretched)
    return Error::at(name, "cannot be turned back to the song's tempo and key: " + stretched.error().text());
  return std::move(sink).take();
}

}  // namespace

std::string take_comment(const TakePlace& place) {
  std::string text =
      std::string(kPrefix) + std::to_string(place.song_frame) + std::string(kRateField) + std::to_string(place.rate_hz);
  // The song's own tempo and key go unwritten: such a tag is the one every
  // take carried before, which an older player still places.
  if (!place.sung_at.is_identity())
    text += std::string(kTempoField) + tempo_text(place.sung_at.tempo_percent) + std::string(kKeyField) +
            std::to_string(place.sung_at.key_semitones);
  return text;
}

std::optional<TakePlace> take_place_of(std::string_view comment) {
  if (!comment.starts_with(kPrefix)) return std::nullopt;
  comment.remove_prefix(kPrefix.size());
  // The fields in the order written, each once, nothing else beside them.
  const auto frame_text = comment.substr(0, comment.find(' '));
  const auto rate_text = field_of(comment, kRateField);
  const auto tempo_field = field_of(comment, kTempoField);
  const auto key_field = field_of(comment, kKeyField);
  std::string expected = std::string(frame_text);
  if (rate_text) expected += std::string(kRateField) + std::string(*rate_text);
  if (tempo_field) expected += std::string(kTempoField) + std::string(*tempo_field);
  if (key_field) expected += std::string(kKeyField) + std::string(*key_field);
  if (!rate_text || expected != comment) return std::nullopt;

  const auto frame = number_of<int64_t>(frame_text);
  const auto rate = number_of<int>(*rate_text);
  // A day of song at any rate a sound card has: beyond that the tag is damaged.
  if (!frame || !rate || *frame < 0 || *rate < 1000 || *rate > 768000 || *frame > int64_t(*rate) * 86400)
    return std::nullopt;
  sound::TempoKey sung_at;
  if (tempo_field) {
    const auto percent = tempo_percent_of(*tempo_field);
    if (!percent) return std::nullopt;
    sung_at.tempo_percent = *percent;
  }
  if (key_field) {
    const auto key = number_of<int>(*key_field);
    if (!key) return std::nullopt;
    sung_at.key_semitones = *key;
  }
  if (!sung_at.in_range()) return std::nullopt;
  return TakePlace{*frame, *rate, sung_at};
}

ErrorOr<std::shared_ptr<const sound::SampleData>> load_take(const std::string& path, int mix_rate_hz,
                                                            int64_t song_end_frames) {
  const std::string name = std::filesystem::path(path).filename().string();
  parts::DecodeRequest request;
  request.output_rate_hz = mix_rate_hz;
  request.channels = parts::ChannelPick::Both;
  // A take is sung over one song: no longer than the longest song holds.
  request.max_seconds = 20 * 60;
  parts::DecodedPart part = TRY(parts::decode_part(path, request));
  int64_t start = 0;
  const auto place = take_place_of(part.comment);
  if (place) start = std::llround(double(place->song_frame) * mix_rate_hz / place->rate_hz);
  if (start >= song_end_frames)
    return Error::at(name, "lies past the song's end (it starts " + std::to_string(start / mix_rate_hz) +
                               " s in, the song lasts " + std::to_string(song_end_frames / mix_rate_hz) + " s)");
  // To mono in place: frame i's sum reads frames i and on only.
  std::vector<float>& voice = part.samples;
  for (int64_t i = 0; i < part.frames; ++i) {
    float sum = 0.0f;
    for (int c = 0; c < part.channels; ++c) sum += voice[size_t(i * part.channels + c)];
    voice[size_t(i)] = part.channels == 1 ? sum : sum / float(part.channels);
  }
  voice.resize(size_t(part.frames));
  if (place && !place->sung_at.is_identity()) voice = TRY(back_to_song(voice, place->sung_at, mix_rate_hz, name));

  const int64_t kept = std::min(int64_t(voice.size()), song_end_frames - start);
  auto data = std::make_shared<sound::SampleData>();
  data->file_name = path;
  data->type = sound::SampleType::Float32;
  data->channels = 1;
  data->frames = start + kept;
  data->float_samples = std::make_unique<float[]>(size_t(data->frames));
  float* out = data->float_samples.get();
  std::fill(out, out + start, 0.0f);
  std::copy_n(voice.begin(), kept, out + start);
  // Positions are told in the song's units: the take is held as the song's time.
  data->file_sample_rate_hz = mix_rate_hz;
  data->file_frames = data->frames;
  data->file_bytes_per_frame = 4;
  return std::shared_ptr<const sound::SampleData>(std::move(data));
}

}  // namespace lumetta

#include "mixer/song_take.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstring>
#include <filesystem>

#include "parts/part_decoder.h"

namespace lumetta {
namespace {

constexpr std::string_view kPrefix = "lumetta take: song_frame=";
constexpr std::string_view kRateField = " rate=";

template <class Number>
std::optional<Number> number_of(std::string_view text) {
  Number value{};
  auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (error != std::errc() || end != text.data() + text.size() || text.empty()) return std::nullopt;
  return value;
}

}  // namespace

std::string take_comment(const TakePlace& place) {
  return std::string(kPrefix) + std::to_string(place.song_frame) + std::string(kRateField) + std::to_string(place.rate_hz);
}

std::optional<TakePlace> take_place_of(std::string_view comment) {
  if (!comment.starts_with(kPrefix)) return std::nullopt;
  comment.remove_prefix(kPrefix.size());
  const size_t rate_at = comment.find(kRateField);
  if (rate_at == std::string_view::npos) return std::nullopt;
  const auto frame = number_of<int64_t>(comment.substr(0, rate_at));
  const auto rate = number_of<int>(comment.substr(rate_at + kRateField.size()));
  // A day of song at any rate a sound card has: beyond that the tag is damaged.
  if (!frame || !rate || *frame < 0 || *rate < 1000 || *rate > 768000 || *frame > int64_t(*rate) * 86400)
    return std::nullopt;
  return TakePlace{*frame, *rate};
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
  if (const auto place = take_place_of(part.comment))
    start = std::llround(double(place->song_frame) * mix_rate_hz / place->rate_hz);
  if (start >= song_end_frames)
    return Error::at(name, "lies past the song's end (it starts " + std::to_string(start / mix_rate_hz) +
                               " s in, the song lasts " + std::to_string(song_end_frames / mix_rate_hz) + " s)");
  const int64_t kept = std::min(part.frames, song_end_frames - start);
  auto data = std::make_shared<sound::SampleData>();
  data->file_name = path;
  data->type = sound::SampleType::Float32;
  data->channels = 1;
  data->frames = start + kept;
  data->float_samples = std::make_unique<float[]>(size_t(data->frames));
  float* out = data->float_samples.get();
  std::fill(out, out + start, 0.0f);
  const float* in = part.samples.data();
  for (int64_t i = 0; i < kept; ++i) {
    float sum = 0.0f;
    for (int c = 0; c < part.channels; ++c) sum += in[size_t(i * part.channels + c)];
    out[start + i] = part.channels == 1 ? sum : sum / float(part.channels);
  }
  // Positions are told in the song's units: the take is held as the song's time.
  data->file_sample_rate_hz = mix_rate_hz;
  data->file_frames = data->frames;
  data->file_bytes_per_frame = 4;
  return std::shared_ptr<const sound::SampleData>(std::move(data));
}

}  // namespace lumetta

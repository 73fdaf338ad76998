#include "mixer/track_mixer.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <thread>

namespace lumetta {
namespace {

// How often a waiting load hands control back to the window, so the window
// stays responsive while a slow disk delivers a track.
constexpr auto kWaitSlice = std::chrono::milliseconds(15);

}  // namespace

// Decodes the twelve files of one song on worker threads, in track order,
// ahead of the caller who takes them one by one.
struct TrackMixer::LoadJob {
  std::array<std::string, kTrackCount> files;
  TrackDecoder decoder;
  sound::DecodeOptions options;
  std::atomic<bool> cancel{false};
  std::atomic<int> next_track{0};
  std::mutex mutex;
  std::condition_variable ready;
  std::array<std::optional<ErrorOr<std::shared_ptr<const sound::SampleData>>>, kTrackCount> results;
  std::vector<std::thread> workers;

  void work() {
    for (int t; !cancel.load() && (t = next_track.fetch_add(1)) < kTrackCount;) {
      auto decoded = decoder(files[t], options);
      std::lock_guard lock(mutex);
      results[t].emplace(std::move(decoded));
      ready.notify_all();
    }
  }

  void start() {
    // Decoding a WAV file is mostly reading it: two workers keep both the
    // disk and the cores busy; more only compete for the same bandwidth.
    const unsigned count = std::clamp(std::thread::hardware_concurrency(), 1u, 2u);
    options.cancel = &cancel;
    for (unsigned i = 0; i < count; ++i) workers.emplace_back([this] { work(); });
  }

  // Waits for track t; returns nothing when the slice ran out first.
  std::optional<ErrorOr<std::shared_ptr<const sound::SampleData>>> take(TrackIndex t) {
    std::unique_lock lock(mutex);
    if (!ready.wait_for(lock, kWaitSlice, [&] { return results[t].has_value(); })) return std::nullopt;
    auto result = std::move(results[t]);
    results[t].reset();
    return result;
  }

  void stop() {
    cancel.store(true);
    for (auto& worker : workers)
      if (worker.joinable()) worker.join();
  }

  ~LoadJob() { stop(); }
};

TrackMixer::TrackMixer(const SongCatalogue& catalogue, TrackDecoder decoder)
    : catalogue_(catalogue), decoder_(std::move(decoder)) {}

TrackMixer::~TrackMixer() { release(); }

ErrorOr<void> TrackMixer::open_device(const sound::DeviceOptions& options) {
  auto device = sound::SoundDevice::open_output(options);
  BufferDesc_.flags = kBufferDescFlags;
  if (!device) return device.error();
  device_ = std::move(device.value());
  return {};
}

void TrackMixer::open_offline_device(const sound::DeviceOptions& options) {
  device_ = sound::SoundDevice::open_offline(options);
  BufferDesc_.flags = kBufferDescFlags;
}

void TrackMixer::cancel_running_load() {
  ++load_generation_;
  if (running_load_) running_load_->cancel.store(true);
}

LoadReport TrackMixer::load_song(SongIndex s, const LoadHooks& hooks) {
  cancel_running_load();
  const uint64_t generation = load_generation_;
  auto superseded = [&] { return load_generation_ != generation; };

  // The old song goes first and whole: no track of it can end up beside the
  // new one, and memory never holds two songs at once.
  if (device_) device_->stop_group(raw_buffers(), true);
  for (auto& buffer : TrackBuffers_) buffer.reset();
  BufferCaps_ = {};
  PlayCursors_ = {};

  auto job = std::make_shared<LoadJob>();
  job->decoder = decoder_;
  for (TrackIndex t = 0; t < kTrackCount; ++t) job->files[t] = catalogue_.track_file_name(s, t);
  if (device_) {
    job->options.mix_rate_hz = device_->mix_rate_hz();
    job->start();
  }
  running_load_ = job;

  LoadReport report;
  auto abandon = [&] {
    job->stop();
    report.abandoned = true;
    return report;
  };

  for (TrackIndex t = 0; t < kTrackCount; ++t) {
    TrackFiles_[t] = job->files[t];
    if (hooks.before) hooks.before(t);
    if (superseded()) return abandon();

    std::optional<ErrorOr<std::shared_ptr<const sound::SampleData>>> decoded;
    if (device_) {
      while (!(decoded = job->take(t))) {
        if (hooks.waiting) hooks.waiting();
        if (superseded()) return abandon();
      }
    }
    if (decoded && decoded->ok()) {
      TrackBuffers_[t] = device_->create_buffer(std::move(decoded->value()));
    } else {
      TrackBuffers_[t].reset();
      report.failures.push_back(
          {t, job->files[t], decoded ? decoded->error().why : std::string("there is no sound device")});
    }

    if (hooks.after) hooks.after(t);
    if (superseded()) return abandon();
    if (TrackBuffers_[t]) (void)TrackBuffers_[t]->set_volume(VolumeOff);
  }
  job->stop();
  running_load_.reset();

  for (TrackIndex t : {kAccompanimentLeft, kAccompanimentRight}) switch_track(t, true);
  if (TrackBuffers_[kAccompanimentLeft]) (void)TrackBuffers_[kAccompanimentLeft]->set_pan(PanLeft);
  if (TrackBuffers_[kAccompanimentRight]) (void)TrackBuffers_[kAccompanimentRight]->set_pan(PanRight);

  if (const auto& reference = TrackBuffers_[kAccompanimentRight]) {
    BufferCaps_.buffer_bytes = reference->buffer_bytes();
    report.playable = true;
  }
  return report;
}

void TrackMixer::switch_track(TrackIndex t, bool on) {
  if (t < 0 || t >= kTrackCount || !TrackBuffers_[t]) return;
  (void)TrackBuffers_[t]->set_volume(on ? VolumeOn : VolumeOff);
}

void TrackMixer::pan_singer(TrackIndex t, StagePosition position) {
  if (t < 0 || t >= kSingerCount || !TrackBuffers_[t]) return;
  (void)TrackBuffers_[t]->set_pan(kStagePan[static_cast<size_t>(position)]);
}

std::array<sound::SoundBuffer*, kTrackCount> TrackMixer::raw_buffers() const {
  std::array<sound::SoundBuffer*, kTrackCount> buffers{};
  std::transform(TrackBuffers_.begin(), TrackBuffers_.end(), buffers.begin(), [](const auto& b) { return b.get(); });
  return buffers;
}

void TrackMixer::play_all() {
  if (device_) device_->play_group(raw_buffers());
}

void TrackMixer::stop_all() {
  if (device_) device_->stop_group(raw_buffers(), true);
}

PollResult TrackMixer::poll() {
  const auto& reference = TrackBuffers_[kAccompanimentRight];
  // Without track 11 there is no song to follow: report its end, so a
  // caller waiting for it is never left waiting.
  if (!reference) return {PlayCursors_.play_cursor_bytes, true};
  PollResult result;
  if (reference->reached_end()) {
    result = {BufferCaps_.buffer_bytes, true};
  } else {
    result.play_cursor_bytes = reference->current_position_bytes();
    result.ended = result.play_cursor_bytes >= BufferCaps_.buffer_bytes;
  }
  PlayCursors_.play_cursor_bytes = result.play_cursor_bytes;
  return result;
}

void TrackMixer::release() {
  cancel_running_load();
  if (running_load_) {
    running_load_->stop();
    running_load_.reset();
  }
  for (auto& buffer : TrackBuffers_) buffer.reset();
  device_.reset();
}

bool TrackMixer::has_buffer(TrackIndex t) const { return t >= 0 && t < kTrackCount && TrackBuffers_[t]; }

const sound::SoundBuffer* TrackMixer::buffer(TrackIndex t) const {
  return has_buffer(t) ? TrackBuffers_[t].get() : nullptr;
}

}  // namespace lumetta

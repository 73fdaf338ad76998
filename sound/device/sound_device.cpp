#include "sound/device/sound_device.h"

#include <algorithm>
#include <cassert>
#include <chrono>
#include <cmath>
#include <limits>
#include <vector>

#include "sound/engine/mix_engine.h"
#include "sound/stretch/mix_stretch.h"

namespace lumetta::sound {

// ---- SoundDevice ----

// What the output pulls: the engine, and the stretcher once there is one.
struct SoundDevice::MixPath {
  MixPath(std::shared_ptr<MixEngine> engine, int sample_rate_hz)
      : engine(std::move(engine)), sample_rate_hz(sample_rate_hz) {}
  // The render side's one entry. Each pull is noted (a seqlock of atomics:
  // the render side never waits) so the owner can tell which output frame
  // was handed over at a moment of the steady clock.
  bool pull(float* out, int64_t frames) {
    const int64_t at_ns = std::chrono::duration_cast<std::chrono::nanoseconds>(
                              std::chrono::steady_clock::now().time_since_epoch()).count();
    StretchedMix* through = stretch.load(std::memory_order_acquire);
    const bool sounding = through ? through->render(out, frames) : engine->render(out, frames);
    note_pull(at_ns, frames);
    return sounding;
  }

  // The output's pace: a pull hands its first frame over when it runs, and
  // scheduling only ever makes a pull late, so the earliest line through
  // the pulls (each one's time less its first frame's) is the pace itself.
  // Taken over the last second or less, in two half-second spans: a line
  // that old has not drifted with the device's clock, and the bursts of a
  // stream just opened have left it.
  void note_pull(int64_t at_ns, int64_t frames) {
    constexpr int64_t kSpanNs = 500'000'000;
    const int64_t line_ns = at_ns - int64_t(double(pulled_frames) * 1e9 / sample_rate_hz);
    if (at_ns - span_start_ns >= kSpanNs) {
      earlier_span_line_ns = span_line_ns;
      span_line_ns = line_ns;
      span_start_ns = at_ns;
    } else {
      span_line_ns = std::min(span_line_ns, line_ns);
    }
    pulled_frames += frames;
    const uint64_t seq = mark_seq.load(std::memory_order_relaxed);
    mark_seq.store(seq + 1, std::memory_order_relaxed);
    std::atomic_thread_fence(std::memory_order_release);
    mark_ns.store(at_ns, std::memory_order_relaxed);
    mark_line_ns.store(std::min(span_line_ns, earlier_span_line_ns), std::memory_order_relaxed);
    mark_pulled.store(pulled_frames, std::memory_order_relaxed);
    mark_rendered.store(engine->frames_rendered(), std::memory_order_relaxed);
    mark_seq.store(seq + 2, std::memory_order_release);
  }

  const std::shared_ptr<MixEngine> engine;
  const int sample_rate_hz;
  // Made on the owner's thread at the first tempo or key, published to the
  // render side through `stretch`, and kept as long as anything may pull;
  // it goes (its run-ahead thread joined) before the engine it pulls.
  std::unique_ptr<StretchedMix> owned;
  std::atomic<StretchedMix*> stretch{nullptr};
  // The render side's own: output frames pulled so far, and the pace's line
  // in the span under way and the one before.
  int64_t pulled_frames = 0;
  int64_t span_start_ns = 0;
  int64_t span_line_ns = std::numeric_limits<int64_t>::max();
  int64_t earlier_span_line_ns = std::numeric_limits<int64_t>::max();
  // What the owner reads (SoundDevice::last_pull): mark_seq is odd while
  // they are written.
  std::atomic<uint64_t> mark_seq{0};
  std::atomic<int64_t> mark_ns{0};
  std::atomic<int64_t> mark_line_ns{0};
  std::atomic<int64_t> mark_pulled{0};
  std::atomic<int64_t> mark_rendered{0};
};

SoundDevice::SoundDevice(const DeviceOptions& options)
    : options_(options),
      engine_(std::make_shared<MixEngine>(int(std::lround(options.ramp_ms * options.mix_rate_hz / 1000.0)))),
      path_(std::make_shared<MixPath>(engine_, options.mix_rate_hz)) {}

SoundDevice::~SoundDevice() {
  // Stopping the output waits for the mix in progress; after it, no thread
  // mixes, unless its manager was left behind in the output library, which
  // keeps the engine alive through the mix.
  output_.reset();
}

std::shared_ptr<SoundDevice> SoundDevice::open_offline(const DeviceOptions& options) {
  return std::shared_ptr<SoundDevice>(new SoundDevice(options));
}

std::shared_ptr<SoundDevice> SoundDevice::open_output(const DeviceOptions& options) {
  DeviceOptions chosen = options;
  chosen.buffer_ms = buffer_ms_from_environment(options.buffer_ms);
  std::shared_ptr<SoundDevice> device(new SoundDevice(chosen));
  device->start_output(make_sdl_backend(device->output_settings()));
  return device;
}

std::shared_ptr<SoundDevice> SoundDevice::open_output(const DeviceOptions& options,
                                                      std::unique_ptr<OutputBackend> backend) {
  std::shared_ptr<SoundDevice> device(new SoundDevice(options));
  device->start_output(std::move(backend));
  return device;
}

OutputSettings SoundDevice::output_settings() const {
  OutputSettings settings;
  settings.mix_rate_hz = options_.mix_rate_hz;
  settings.period_frames = options_.period_frames;
  settings.buffer_ms = options_.buffer_ms;
  settings.timings = options_.output_timings;
  return settings;
}

void SoundDevice::start_output(std::unique_ptr<OutputBackend> backend) {
  // The mix holds what it pulls through: an output whose manager was left
  // behind in the output library can still reach it after this device is gone.
  output_ = std::make_shared<AudioOutput>([path = path_](float* out, int64_t frames) { return path->pull(out, frames); },
                                          output_settings(), std::move(backend));
}

void SoundDevice::follow(const SoundBuffer* reference) {
  engine_->set_position_reference(reference ? reference->voice_ : nullptr);
}

void SoundDevice::set_tempo_key(TempoKey tempo_key) {
  assert(tempo_key.in_range());  // kept there where a person's input enters
  if (!path_->owned) {
    if (tempo_key.is_identity()) return;
    path_->owned = std::make_unique<StretchedMix>(*path_->engine, options_.mix_rate_hz, /*run_ahead=*/!stretches_in_pull());
    path_->owned->set(tempo_key);
    // Release: the stretcher is whole before the render side can take it.
    path_->stretch.store(path_->owned.get(), std::memory_order_release);
    return;
  }
  path_->owned->set(tempo_key);
}

bool SoundDevice::stretches_in_pull() const {
  // Offline, render() drives the stretcher: the output stays deterministic.
  if (!output_) return true;
  // A sound server keeps the output's buffer (buffer_ms) queued in front of
  // the mix, so a burst of the finer engine inside the callback is absorbed
  // there, and running 20 ms ahead would only add those 20 ms to every
  // change heard. Measured at 80 %/+2 on PulseAudio (a 30 ms stream
  // buffer): a singer heard after 93 ms rather than 110, and 4 dropouts in
  // 60 s of 20 ms stalls rather than 9 to 11. On PipeWire, whose PulseAudio
  // front end SDL also names "pulseaudio" and which gives a 10 ms buffer,
  // the singer is heard after 103 ms rather than 121, at the price of more
  // dropouts under stalls (22 rather than 10): SDL tells the two apart by
  // nothing, and the change heard sooner was chosen. A device that holds two
  // periods and no more (ALSA, and the silent clock, whose next output may
  // be one) keeps the run-ahead thread.
  return output_->driver_name() == "pulseaudio";
}

TempoKey SoundDevice::tempo_key() const { return path_->owned ? path_->owned->wanted() : TempoKey{}; }

bool SoundDevice::follows_stretcher() const { return path_->owned && path_->owned->rendered(); }

int64_t SoundDevice::heard_song_frame() const { return path_->owned ? path_->owned->heard_song_frame() : 0; }
bool SoundDevice::is_silent() const {
  const OutputState state = output_state();
  return state == OutputState::Lost || state == OutputState::Silent;
}

std::string SoundDevice::fallback_reason() const { return output_ ? output_->fallback_reason() : std::string(); }

std::string SoundDevice::driver_name() const {
  if (!output_) return "offline";
  return is_silent() ? "silent clock" : output_->driver_name();
}

int SoundDevice::period_frames() const {
  if (!output_ || is_silent()) return options_.period_frames;
  return output_->period_frames();
}

OutputState SoundDevice::output_state() const { return output_ ? output_->state() : OutputState::Silent; }

uint64_t SoundDevice::output_state_changes() const { return output_ ? output_->state_changes() : 0; }

bool SoundDevice::wait_for_first_output_try(std::chrono::milliseconds limit) const {
  return !output_ || output_->wait_for_first_try(limit);
}

void SoundDevice::set_output_status_callback(std::function<void(OutputState)> callback) {
  if (output_) output_->set_status_callback(std::move(callback));
}

int SoundDevice::ramp_frames() const { return engine_->ramp_frames(); }

ErrorOr<std::shared_ptr<SoundBuffer>> SoundDevice::create_buffer_from_file(const std::string& path) {
  return create_buffer(TRY(decode_wav_file(path, DecodeOptions{options_.mix_rate_hz, nullptr})));
}

std::shared_ptr<SoundBuffer> SoundDevice::create_buffer(std::shared_ptr<const SampleData> data) {
  return std::shared_ptr<SoundBuffer>(new SoundBuffer(engine_, output_, std::move(data)));
}

std::vector<Command> SoundDevice::group_commands(std::span<SoundBuffer* const> buffers, CommandKind kind,
                                                 int64_t position_frames) const {
  std::vector<Command> batch;
  for (SoundBuffer* buffer : buffers)
    if (buffer) batch.push_back(engine_->command(*buffer->voice_, kind, position_frames));
  return batch;
}

void SoundDevice::play_group(std::span<SoundBuffer* const> buffers) {
  engine_->send(group_commands(buffers, Command::Kind::Play));
  // After the changes are sent: whichever pull comes first starts them all.
  if (output_) output_->wake();
}

void SoundDevice::stop_group(std::span<SoundBuffer* const> buffers, bool rewind) {
  engine_->send(group_commands(buffers, rewind ? Command::Kind::StopAndRewind : Command::Kind::Stop));
}

void SoundDevice::seek_group(std::span<SoundBuffer* const> buffers, int64_t position_frames, bool play) {
  std::vector<Command> batch = group_commands(buffers, Command::Kind::Seek, std::max<int64_t>(position_frames, 0));
  if (play) {
    const std::vector<Command> resume = group_commands(buffers, Command::Kind::Resume);
    batch.insert(batch.end(), resume.begin(), resume.end());
  }
  engine_->send(batch);
  if (play && output_) output_->wake();
}

void SoundDevice::resume_group(std::span<SoundBuffer* const> buffers) {
  engine_->send(group_commands(buffers, Command::Kind::Resume));
  if (output_) output_->wake();
}

void SoundDevice::play_group_after(std::span<SoundBuffer* const> buffers, int64_t position_frames,
                                   int64_t delay_frames, SoundBuffer* lead) {
  // Stopped first, so the delayed Resume finds every buffer stopped and
  // whatever played fades out from where it was.
  std::vector<Command> batch = group_commands(buffers, Command::Kind::Stop);
  const std::vector<Command> seek = group_commands(buffers, Command::Kind::Seek, std::max<int64_t>(position_frames, 0));
  std::vector<Command> resume = group_commands(buffers, Command::Kind::Resume);
  for (Command& command : resume) command.delay_frames = std::max<int64_t>(delay_frames, 0);
  batch.insert(batch.end(), seek.begin(), seek.end());
  batch.insert(batch.end(), resume.begin(), resume.end());
  if (lead) {
    // From its very first sample, which a count-in's clicks make silence:
    // no fade-in to bend its first click.
    batch.push_back(engine_->command(*lead->voice_, Command::Kind::StopAndRewind));
    batch.push_back(engine_->command(*lead->voice_, Command::Kind::Play));
  }
  engine_->send(batch);
  if (output_) output_->wake();
}

void SoundDevice::finish_group(std::span<SoundBuffer* const> buffers) {
  engine_->send(group_commands(buffers, Command::Kind::Finish));
}

void SoundDevice::join_song(SoundBuffer& buffer, const SoundBuffer& reference) {
  const Command join = engine_->join_command(*buffer.voice_, engine_->state(*reference.voice_));
  engine_->send(std::span(&join, 1));
}

void SoundDevice::set_loop(std::span<SoundBuffer* const> buffers, const SoundBuffer& reference, int64_t start_frames,
                           int64_t end_frames) {
  std::vector<Command> batch;
  for (SoundBuffer* buffer : buffers)
    if (buffer && buffer != &reference) batch.push_back(engine_->loop_command(*buffer->voice_, start_frames, end_frames, false));
  // Last, so every member already knows the loop when the reference names it.
  batch.push_back(engine_->loop_command(*reference.voice_, start_frames, end_frames, true));
  engine_->send(batch);
}

bool SoundDevice::render(float* out, int64_t frames) {
  if (!is_offline()) {
    std::fill(out, out + frames * 2, 0.0f);
    return false;
  }
  return path_->pull(out, frames);
}

int64_t SoundDevice::frames_rendered() const { return engine_->frames_rendered(); }

std::optional<SoundDevice::PullMark> SoundDevice::last_pull() const {
  // A pull lasts microseconds: a read that met one being noted tries again.
  for (int attempt = 0; attempt < 4; ++attempt) {
    const uint64_t before = path_->mark_seq.load(std::memory_order_acquire);
    if (before == 0) return std::nullopt;
    PullMark mark;
    mark.steady_ns = path_->mark_ns.load(std::memory_order_relaxed);
    mark.pace_line_ns = path_->mark_line_ns.load(std::memory_order_relaxed);
    mark.frames_pulled = path_->mark_pulled.load(std::memory_order_relaxed);
    mark.frames_rendered_after = path_->mark_rendered.load(std::memory_order_relaxed);
    std::atomic_thread_fence(std::memory_order_acquire);
    if (before % 2 == 0 && path_->mark_seq.load(std::memory_order_relaxed) == before) return mark;
  }
  return std::nullopt;
}

// ---- SoundBuffer ----

SoundBuffer::SoundBuffer(std::shared_ptr<MixEngine> engine, std::weak_ptr<AudioOutput> output,
                         std::shared_ptr<const SampleData> data)
    : engine_(std::move(engine)), output_(std::move(output)), data_(std::move(data)), voice_(engine_->add(data_)) {}

SoundBuffer::~SoundBuffer() {
  // Out of the mix at once; the engine frees the voice once no render holds it.
  engine_->remove(voice_);
}

void SoundBuffer::send(Command::Kind kind, int64_t position_frames) {
  const Command command = engine_->command(*voice_, kind, position_frames);
  engine_->send({&command, 1});
}

void SoundBuffer::play() {
  send(Command::Kind::Play);
  if (auto output = output_.lock()) output->wake();
}

void SoundBuffer::stop() { send(Command::Kind::Stop); }

ErrorOr<void> SoundBuffer::set_current_position(uint64_t position_bytes) {
  const uint64_t file_frame = position_bytes / uint64_t(data_->file_bytes_per_frame);
  if (file_frame >= uint64_t(data_->file_frames))
    return Error::at(data_->file_name, "position " + std::to_string(position_bytes) + " is past the end");
  send(Command::Kind::SetPosition, int64_t(file_frame) * data_->frames / data_->file_frames);
  return {};
}

uint64_t SoundBuffer::current_position_bytes() const {
  engine_->tidy();
  const int64_t mix_frame = engine_->state(*voice_).position_frames;
  const int64_t file_frame = mix_frame * data_->file_frames / data_->frames;
  return uint64_t(file_frame) * uint64_t(data_->file_bytes_per_frame);
}

ErrorOr<void> SoundBuffer::set_volume(int32_t hundredths_db) {
  if (hundredths_db < kVolumeMin || hundredths_db > kVolumeMax)
    return Error::at(data_->file_name, "volume " + std::to_string(hundredths_db) + " is out of range");
  volume_ = hundredths_db;
  apply_levels();
  return {};
}

ErrorOr<void> SoundBuffer::set_pan(int32_t hundredths_db) {
  if (hundredths_db < kPanLeft || hundredths_db > kPanRight)
    return Error::at(data_->file_name, "pan " + std::to_string(hundredths_db) + " is out of range");
  pan_ = hundredths_db;
  apply_levels();
  return {};
}

void SoundBuffer::apply_levels() {
  const Command command = engine_->command(*voice_, Command::Kind::SetGain, 0, stereo_gain(volume_, pan_));
  engine_->send({&command, 1});
}

int64_t SoundBuffer::current_position_frames() const {
  engine_->tidy();
  return engine_->state(*voice_).position_frames;
}

bool SoundBuffer::is_playing() const {
  engine_->tidy();
  return engine_->state(*voice_).playing;
}

bool SoundBuffer::reached_end() const {
  engine_->tidy();
  return engine_->state(*voice_).reached_end;
}

}  // namespace lumetta::sound

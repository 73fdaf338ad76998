/*
 * Wraps one SDL output device, or an offline one with no SDL at all, around a shared MixEngine,
 * and hands out SoundBuffers that are voices added to that engine. Playback, stop, position and
 * level changes become Commands passed to the engine through send(), while queries call tidy() and
 * then read the voice's state. SDL's audio thread renders through sdl_callback, and an offline
 * device renders only when its caller calls render(). Volume and pan arrive in hundredths of a dB
 * and are turned into linear stereo gains.
 */
#include "sound/sound_library.h"

#include <SDL.h>

#include <algorithm>
#include <cmath>
#include <vector>

#include "sound/mix_engine.h"

namespace lumetta::sound {

// At or below kVolumeMin the result is 0, at 0 dB or above it is 1, and between them it is
// 10^(h/2000); for example -600 gives 10^-0.3, about 0.501.
float gain_from_hundredths_db(int32_t hundredths_db) {
  if (hundredths_db <= kVolumeMin) return 0.0f;
  if (hundredths_db >= 0) return 1.0f;
  return float(std::pow(10.0, double(hundredths_db) / 2000.0));
}

// A positive pan lowers only the left channel by pan, and a negative pan lowers only the right
// channel by its size; volume -300 with pan 500 gives left -800 (about 0.398) and right -300
// (about 0.708).
StereoGain stereo_gain(int32_t volume, int32_t pan) {
  return {gain_from_hundredths_db(volume - std::max(pan, 0)), gain_from_hundredths_db(volume + std::min(pan, 0))};
}

// ---- SoundDevice ----

SoundDevice::SoundDevice(const DeviceOptions& options)
    : options_(options),
      engine_(std::make_shared<MixEngine>(int(std::lround(options.ramp_ms * options.mix_rate_hz / 1000.0)))),
      period_frames_(options.period_frames) {}

SoundDevice::~SoundDevice() {
  // Closing waits for a running callback to return; after it, no thread mixes.
  if (sdl_device_ != 0) SDL_CloseAudioDevice(sdl_device_);
  // This quits the subsystem only when this device's own init succeeded, so each successful init
  // is balanced by exactly one quit.
  if (sdl_initialised_) SDL_QuitSubSystem(SDL_INIT_AUDIO);
}

// No SDL device is opened here, so the engine advances only when the caller calls render().
std::shared_ptr<SoundDevice> SoundDevice::open_offline(const DeviceOptions& options) {
  return std::shared_ptr<SoundDevice>(new SoundDevice(options));
}

// This fails only when both the normal driver and the dummy driver refuse to open.
ErrorOr<std::shared_ptr<SoundDevice>> SoundDevice::open_output(const DeviceOptions& options) {
  std::shared_ptr<SoundDevice> device(new SoundDevice(options));
  if (auto opened = device->open_sdl(); !opened) return opened.error();
  return device;
}

// The callback runs on SDL's audio thread with the engine's raw pointer as userdata, and it turns
// the byte count into stereo float frames; for example, 4096 bytes becomes 512 frames.
void SoundDevice::sdl_callback(void* user, uint8_t* stream, int len_bytes) {
  auto* engine = static_cast<MixEngine*>(user);
  engine->render(reinterpret_cast<float*>(stream), len_bytes / int(2 * sizeof(float)));
}

ErrorOr<void> SoundDevice::open_sdl() {
  // A failed open undoes the init before returning, so the dummy retry starts from a clean
  // subsystem.
  auto try_open = [this]() -> bool {
    if (SDL_InitSubSystem(SDL_INIT_AUDIO) != 0) return false;
    sdl_initialised_ = true;
    SDL_AudioSpec want{};
    want.freq = options_.mix_rate_hz;
    want.format = AUDIO_F32SYS;
    want.channels = 2;
    want.samples = Uint16(options_.period_frames);
    want.callback = &SoundDevice::sdl_callback;
    want.userdata = engine_.get();
    SDL_AudioSpec have{};
    // No changes allowed: SDL converts to whatever the hardware wants, and
    // our mix rate and period stay what we asked for.
    sdl_device_ = SDL_OpenAudioDevice(nullptr, 0, &want, &have, 0);
    if (sdl_device_ == 0) {
      SDL_QuitSubSystem(SDL_INIT_AUDIO);
      sdl_initialised_ = false;
      return false;
    }
    // The device keeps the period size that SDL reports back.
    period_frames_ = have.samples;
    const char* driver = SDL_GetCurrentAudioDriver();
    driver_name_ = driver ? driver : "unknown";
    return true;
  };

  if (!try_open()) {
    // No usable output (no sound card): play on in silence through SDL's
    // dummy driver, so positions and the end of a song still move in real time.
    fallback_reason_ = SDL_GetError();
    if (fallback_reason_.empty()) fallback_reason_ = "no sound output could be opened";
    SDL_SetHintWithPriority(SDL_HINT_AUDIODRIVER, "dummy", SDL_HINT_OVERRIDE);
    const bool opened = try_open();
    // The dummy hint applies only to the retry, so later opens still look for real hardware.
    SDL_ResetHint(SDL_HINT_AUDIODRIVER);
    if (!opened) return Error::at("sound output", std::string("could not be opened: ") + SDL_GetError());
    silent_ = true;
  } else {
    // The device also counts as silent when SDL picked the dummy driver by itself.
    silent_ = driver_name_ == "dummy";
  }
  // Callbacks begin only after this unpause.
  SDL_PauseAudioDevice(sdl_device_, 0);
  return {};
}

int SoundDevice::ramp_frames() const { return engine_->ramp_frames(); }

ErrorOr<std::shared_ptr<SoundBuffer>> SoundDevice::create_buffer_from_file(const std::string& path) {
  auto data = decode_wav_file(path, DecodeOptions{options_.mix_rate_hz, nullptr});
  if (!data) return data.error();
  return create_buffer(std::move(data.value()));
}

std::shared_ptr<SoundBuffer> SoundDevice::create_buffer(std::shared_ptr<const SampleData> data) {
  return std::shared_ptr<SoundBuffer>(new SoundBuffer(engine_, std::move(data)));
}

// Null entries are skipped, and all the commands go to the engine in one send() call.
void SoundDevice::play_group(std::span<SoundBuffer* const> buffers) {
  std::vector<Command> batch;
  for (SoundBuffer* buffer : buffers)
    if (buffer) batch.push_back(engine_->command(*buffer->voice_, Command::Kind::Play));
  engine_->send(batch);
}

void SoundDevice::stop_group(std::span<SoundBuffer* const> buffers, bool rewind) {
  const auto kind = rewind ? Command::Kind::StopAndRewind : Command::Kind::Stop;
  std::vector<Command> batch;
  for (SoundBuffer* buffer : buffers)
    if (buffer) batch.push_back(engine_->command(*buffer->voice_, kind));
  engine_->send(batch);
}

// On a live device SDL's thread owns rendering, so this call only zeroes `out` and returns false.
bool SoundDevice::render(float* out, int64_t frames) {
  if (!is_offline()) {
    std::fill(out, out + frames * 2, 0.0f);
    return false;
  }
  return engine_->render(out, frames);
}

int64_t SoundDevice::frames_rendered() const { return engine_->frames_rendered(); }

// ---- SoundBuffer ----

SoundBuffer::SoundBuffer(std::shared_ptr<MixEngine> engine, std::shared_ptr<const SampleData> data)
    : engine_(std::move(engine)), data_(std::move(data)), voice_(engine_->add(data_)) {}

SoundBuffer::~SoundBuffer() {
  // Out of the mix at once; the engine frees the voice once no render holds it.
  engine_->remove(voice_);
}

void SoundBuffer::send(Command::Kind kind, int64_t position_frames) {
  const Command command = engine_->command(*voice_, kind, position_frames);
  engine_->send({&command, 1});
}

void SoundBuffer::play() { send(Command::Kind::Play); }

void SoundBuffer::stop() { send(Command::Kind::Stop); }

ErrorOr<void> SoundBuffer::set_current_position(uint64_t position_bytes) {
  // Integer division rounds a byte offset inside a frame down to that frame, and the file frame is
  // then scaled to mix frames; with 44100 file frames, 48000 mix frames and file frame 22050, the
  // result is mix frame 24000.
  const uint64_t file_frame = position_bytes / uint64_t(data_->file_bytes_per_frame);
  if (file_frame >= uint64_t(data_->file_frames))
    return Error::at(data_->file_name, "position " + std::to_string(position_bytes) + " is past the end");
  send(Command::Kind::SetPosition, int64_t(file_frame) * data_->frames / data_->file_frames);
  return {};
}

uint64_t SoundBuffer::current_position_bytes() const {
  engine_->tidy();
  const int64_t mix_frame = engine_->state(*voice_).position_frames;
  // This reverses the mapping in set_current_position, truncating toward zero.
  const int64_t file_frame = mix_frame * data_->file_frames / data_->frames;
  return uint64_t(file_frame) * uint64_t(data_->file_bytes_per_frame);
}

ErrorOr<void> SoundBuffer::set_volume(int32_t hundredths_db) {
  // An out-of-range value leaves volume_ as it was and sends nothing.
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

// Volume and pan are combined here on every change, so either setter sends the complete gain.
void SoundBuffer::apply_levels() {
  const Command command = engine_->command(*voice_, Command::Kind::SetGain, 0, stereo_gain(volume_, pan_));
  engine_->send({&command, 1});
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

#include "mixer/track_mixer.h"

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <optional>
#include <thread>

#include "mixer/song_time.h"

namespace lumetta {

using Decoded = ErrorOr<std::shared_ptr<const sound::SampleData>>;

// One song's load: its twelve files decoded on worker threads, in track
// order, ahead of the owner's thread, which takes them one posted task at a
// time.
struct TrackMixer::LoadJob {
  TrackMixer* mixer = nullptr;
  std::weak_ptr<LoadJob> self;
  std::array<std::string, kTrackCount> files;
  TrackDecoder decoder;
  sound::DecodeOptions options;
  LoadHooks hooks;
  PostToOwner post;

  // Set with `cancelled`; the decoder and the workers read it between steps.
  std::atomic<bool> cancel{false};
  std::atomic<int> next_to_decode{0};
  std::atomic<size_t> workers_done{0};
  std::vector<std::thread> workers;

  std::mutex mutex;
  // Guarded by mutex. Once cancelled, nothing more is posted.
  bool cancelled = false;
  int next_to_take = 0;  // kTrackCount: the tracks are all taken, the end is next
  bool step_posted = false;
  std::array<std::optional<Decoded>, kTrackCount> results;

  // Owner's thread only.
  LoadReport report;

  void work() {
    for (int t; !cancel.load() && (t = next_to_decode.fetch_add(1)) < kTrackCount;) {
      Decoded decoded = decoder(files[t], options);
      std::lock_guard lock(mutex);
      results[t].emplace(std::move(decoded));
      post_next_step();
    }
    workers_done.fetch_add(1);
  }

  void start() {
    // Decoding a WAV file is mostly reading it: two workers keep both the
    // disk and the cores busy; more only compete for the same bandwidth.
    const unsigned count = std::clamp(std::thread::hardware_concurrency(), 1u, 2u);
    options.cancel = &cancel;
    for (unsigned i = 0; i < count; ++i) workers.emplace_back([this] { work(); });
  }

  // Posts the owner's next step once it can run, one at a time, so the
  // owner's own events run between two tracks. The caller holds mutex.
  void post_next_step() {
    if (cancelled || step_posted) return;
    if (next_to_take < kTrackCount && !results[next_to_take]) return;
    step_posted = true;
    post([weak = self] {
      if (auto job = weak.lock()) job->run_step();
    });
  }

  // The owner's thread: takes the next track, or ends the load.
  void run_step() {
    std::optional<Decoded> decoded;
    TrackIndex t = 0;
    {
      std::lock_guard lock(mutex);
      if (cancelled) return;
      step_posted = false;
      t = next_to_take++;
      if (t < kTrackCount) decoded = std::move(results[t]);
    }
    if (t >= kTrackCount) {
      mixer->finish_load(*this);
      return;
    }
    mixer->take_track(*this, t, std::move(*decoded));
    std::lock_guard lock(mutex);
    post_next_step();
  }

  void mark_cancelled() {
    {
      std::lock_guard lock(mutex);
      cancelled = true;
    }
    cancel.store(true);
  }

  bool workers_finished() const { return workers_done.load() == workers.size(); }

  void join() {
    for (auto& worker : workers)
      if (worker.joinable()) worker.join();
  }

  ~LoadJob() {
    mark_cancelled();
    join();
  }
};

TrackMixer::TrackMixer(const SongCatalogue& catalogue, TrackDecoder decoder)
    : catalogue_(catalogue), decoder_(std::move(decoder)) {}

TrackMixer::~TrackMixer() {
  release();
  reap_retired_loads(/*wait=*/true);
}

void TrackMixer::open_device(const sound::DeviceOptions& options) {
  device_ = sound::SoundDevice::open_output(options);
  take_device();
}

void TrackMixer::open_device(const sound::DeviceOptions& options, std::unique_ptr<sound::OutputBackend> backend) {
  device_ = sound::SoundDevice::open_output(options, std::move(backend));
  take_device();
}

void TrackMixer::open_offline_device(const sound::DeviceOptions& options) {
  device_ = sound::SoundDevice::open_offline(options);
  take_device();
}

void TrackMixer::take_device() {
  if (!tempo_key_.is_identity()) device_->set_tempo_key(tempo_key_);
}

void TrackMixer::cancel_load() {
  if (!running_load_) return;
  running_load_->mark_cancelled();
  // Its workers may still be in a decode; nobody waits for them here.
  retired_loads_.push_back(std::move(running_load_));
  running_load_.reset();
}

void TrackMixer::reap_retired_loads(bool wait) {
  std::erase_if(retired_loads_, [wait](const std::shared_ptr<LoadJob>& job) {
    if (!wait && !job->workers_finished()) return false;
    job->join();
    return true;
  });
}

void TrackMixer::drop_song() {
  cancel_load();
  reap_retired_loads(/*wait=*/false);
  // The old song goes first and whole: no track of it can end up beside the
  // new one, and memory never holds two songs at once.
  if (device_) device_->stop_group(raw_buffers(), true);
  silence_clicks();
  for (auto& buffer : buffers_) buffer.reset();
  // A take is sung over one song.
  take_.reset();
  retired_take_.reset();
  end_position_bytes_ = 0;
  last_play_cursor_bytes_ = 0;
  // The engine's loop named the old tracks' voices: it ends with them.
  paused_ = false;
  loop_.reset();
  loop_start_awaiting_end_.reset();
}

std::shared_ptr<TrackMixer::LoadJob> TrackMixer::begin_load(LoadHooks hooks, PostToOwner post) {
  drop_song();
  trim_.fill(0);
  auto job = std::make_shared<LoadJob>();
  job->mixer = this;
  job->self = job;
  job->decoder = decoder_;
  job->hooks = std::move(hooks);
  job->post = std::move(post);
  running_load_ = job;
  return job;
}

void TrackMixer::start_load(SongIndex s, LoadHooks hooks, PostToOwner post) {
  auto job = begin_load(std::move(hooks), std::move(post));
  for (TrackIndex t = 0; t < kTrackCount; ++t) job->files[t] = catalogue_.track_file_name(s, t);
  if (device_) {
    job->options.mix_rate_hz = device_->mix_rate_hz();
    job->start();
  } else {
    std::lock_guard lock(job->mutex);
    for (auto& result : job->results) result.emplace(Error::of("there is no sound device"));
    job->post_next_step();
  }
}

void TrackMixer::start_load(PreparedTracks tracks, LoadHooks hooks, PostToOwner post) {
  auto job = begin_load(std::move(hooks), std::move(post));
  job->files = std::move(tracks.files);
  for (int32_t& trim : tracks.trim) trim = std::clamp(trim, sound::kVolumeMin, sound::kVolumeMax);
  trim_ = tracks.trim;
  // Nothing to decode: every track is ready, taken one posted task at a time.
  std::lock_guard lock(job->mutex);
  for (TrackIndex t = 0; t < kTrackCount; ++t) {
    // A row without a part stays no failure, device or not.
    if (device_ || !tracks.tracks[t]) job->results[t].emplace(std::move(tracks.tracks[t]));
    else job->results[t].emplace(Error::of("there is no sound device"));
  }
  job->post_next_step();
}

void TrackMixer::take_track(LoadJob& job, TrackIndex t, Decoded decoded) {
  auto superseded = [&] { return running_load_.get() != &job; };
  track_files_[t] = job.files[t];
  if (job.hooks.before) job.hooks.before(t);
  if (superseded()) return;

  ErrorOr<void> loaded;
  if (decoded.ok() && !decoded.value()) {
    // No part of the song: an empty row, not a failure.
    buffers_[t].reset();
    loaded = Error::at(job.files[t], "the song has no part here");
  } else if (decoded.ok() && device_) {
    if (const sound::SampleData& data = *decoded.value(); data.cut_short())
      job.report.cut_short.push_back({t, job.files[t], data.declared_bytes, data.present_bytes});
    buffers_[t] = device_->create_buffer(std::move(decoded.value()));
    if (t == kAccompanimentRight) device_->follow(buffers_[t].get());
  } else {
    // A track that failed is emptied, never left from the song before.
    buffers_[t].reset();
    const std::string why = decoded.ok() ? std::string("there is no sound device") : decoded.error().why;
    job.report.failures.push_back({t, job.files[t], why});
    loaded = Error::at(job.files[t], why);
  }
  if (job.hooks.after) job.hooks.after(t, loaded);
  if (superseded()) return;
  // In range by construction: it cannot fail.
  on_[static_cast<size_t>(t)] = false;
  if (buffers_[t]) (void)buffers_[t]->set_volume(sound::kVolumeMin);
}

void TrackMixer::finish_load(LoadJob& job) {
  // Every track is decoded: the workers are done or about to return.
  job.join();
  auto keep_alive = std::move(running_load_);
  running_load_.reset();

  levels_ = SingerLevels{};
  // A missing accompaniment track was reported as it failed.
  for (TrackIndex t : {kAccompanimentLeft, kAccompanimentRight}) (void)switch_track(t, true);
  if (buffers_[kAccompanimentLeft]) (void)buffers_[kAccompanimentLeft]->set_pan(sound::kPanLeft);
  if (buffers_[kAccompanimentRight]) (void)buffers_[kAccompanimentRight]->set_pan(sound::kPanRight);
  if (const auto& reference = buffers_[kAccompanimentRight]) {
    end_position_bytes_ = reference->buffer_bytes();
    job.report.playable = true;
  }
  if (job.hooks.done) job.hooks.done(job.report);
}

LoadReport TrackMixer::load_song(SongIndex s, LoadHooks hooks) {
  // This thread is the owner: the posted steps queue here, and run here.
  struct Queue {
    std::mutex mutex;
    std::condition_variable ready;
    std::deque<std::function<void()>> tasks;
  };
  auto queue = std::make_shared<Queue>();
  std::optional<LoadReport> finished;
  hooks.done = [&finished, done = std::move(hooks.done)](const LoadReport& report) {
    finished = report;
    if (done) done(report);
  };
  start_load(s, std::move(hooks), [queue](std::function<void()> task) {
    std::lock_guard lock(queue->mutex);
    queue->tasks.push_back(std::move(task));
    queue->ready.notify_one();
  });
  const std::shared_ptr<LoadJob> job = running_load_;
  while (!finished && running_load_ == job) {
    std::function<void()> task;
    {
      std::unique_lock lock(queue->mutex);
      queue->ready.wait(lock, [&] { return !queue->tasks.empty(); });
      task = std::move(queue->tasks.front());
      queue->tasks.pop_front();
    }
    task();
  }
  if (finished) return *finished;
  LoadReport abandoned = job->report;
  abandoned.abandoned = true;
  return abandoned;
}

ErrorOr<void> TrackMixer::switch_track(TrackIndex t, bool on) {
  if (t < 0 || t >= kTrackCount) return Error::of("there is no track " + std::to_string(t));
  if (!buffers_[t]) return Error::at(track_files_[t], "the track has no sound loaded");
  on_[static_cast<size_t>(t)] = on;
  return buffers_[t]->set_volume(volume_of(t));
}

int32_t TrackMixer::volume_of(TrackIndex t) const {
  if (!on_[static_cast<size_t>(t)]) return sound::kVolumeMin;
  const int32_t volume = t < kSingerCount ? levels_[static_cast<size_t>(t)].volume() : sound::kVolumeMax;
  if (volume <= sound::kVolumeMin) return sound::kVolumeMin;
  return std::max(sound::kVolumeMin, volume + trim_[static_cast<size_t>(t)]);
}

void TrackMixer::set_singer_level(TrackIndex t, SingerLevel level) {
  if (t < 0 || t >= kSingerCount) return;
  levels_[static_cast<size_t>(t)] = level;
  // In range by construction: it cannot fail.
  if (buffers_[t]) (void)buffers_[t]->set_volume(volume_of(t));
}

void TrackMixer::focus_singer(TrackIndex t, int soft_db) {
  if (t < 0 || t >= kSingerCount) return;
  std::array<bool, kSingerCount> on{};
  std::copy_n(on_.begin(), kSingerCount, on.begin());
  const SingerLevels focused = focus_levels(levels_, on, t, soft_db);
  for (TrackIndex s = 0; s < kSingerCount; ++s) set_singer_level(s, focused[static_cast<size_t>(s)]);
}

void TrackMixer::pan_singer(TrackIndex t, StagePosition position) {
  if (t < 0 || t >= kSingerCount || !buffers_[t]) return;
  (void)buffers_[t]->set_pan(kStagePan[static_cast<size_t>(position)]);
}

std::array<sound::SoundBuffer*, kTrackCount + 1> TrackMixer::raw_buffers() const {
  std::array<sound::SoundBuffer*, kTrackCount + 1> buffers{};
  std::transform(buffers_.begin(), buffers_.end(), buffers.begin(), [](const auto& b) { return b.get(); });
  buffers[kTrackCount] = take_.get();
  return buffers;
}

bool TrackMixer::set_take(std::shared_ptr<const sound::SampleData> take) {
  const sound::SoundBuffer* reference = buffer(kAccompanimentRight);
  clear_take();
  retired_take_.reset();
  if (!device_ || !reference || !take || is_loading()) return false;
  // Made last, so the engine sums it after the twelve, in the order the
  // offline mix adds it: a saved mix stays the very samples played.
  take_ = device_->create_buffer(std::move(take));
  apply_take_levels();
  device_->join_song(*take_, *reference);
  return true;
}

void TrackMixer::clear_take() {
  if (!take_) return;
  // A buffer dropped leaves the mix at once: stopped first, it fades out
  // over one ramp, and it is dropped at the next change of take.
  sound::SoundBuffer* stopping = take_.get();
  if (device_) device_->stop_group(std::span(&stopping, 1), false);
  retired_take_ = std::move(take_);
}

void TrackMixer::switch_take(bool on) {
  take_on_ = on;
  apply_take_levels();
}

void TrackMixer::set_take_level(SingerLevel level) {
  take_level_ = level;
  apply_take_levels();
}

void TrackMixer::pan_take(StagePosition position) {
  take_position_ = position;
  apply_take_levels();
}

void TrackMixer::apply_take_levels() {
  if (!take_) return;
  // In range by construction: neither can fail.
  (void)take_->set_volume(take_on_ ? take_level_.volume() : sound::kVolumeMin);
  (void)take_->set_pan(kStagePan[static_cast<size_t>(take_position_)]);
}

void TrackMixer::play_all() {
  if (paused_) return resume();
  if (device_) device_->play_group(raw_buffers());
}

void TrackMixer::stop_all() {
  paused_ = false;
  if (device_) device_->stop_group(raw_buffers(), true);
  silence_clicks();
}

void TrackMixer::silence_clicks() {
  if (!device_ || !clicks_) return;
  sound::SoundBuffer* clicks = clicks_.get();
  device_->stop_group({&clicks, 1}, true);
}

void TrackMixer::play_after_count_in(int64_t frame, std::span<const float> clicks) {
  const sound::SoundBuffer* reference = buffer(kAccompanimentRight);
  if (!device_ || !reference || clicks.size() < 2) return;
  const auto lead_frames = int64_t(clicks.size() / 2);
  const bool same = clicks_ && clicks_->frames() == lead_frames &&
                    std::equal(clicks.begin(), clicks.end(), clicks_->data().float_samples.get());
  if (!same) {
    // The clicks before fade out (they may be sounding) and are dropped only
    // at the next change, long after.
    silence_clicks();
    old_clicks_ = std::move(clicks_);
    auto data = std::make_shared<sound::SampleData>();
    data->file_name = "count-in";
    data->type = sound::SampleType::Float32;
    data->channels = 2;
    data->frames = data->file_frames = lead_frames;
    data->file_sample_rate_hz = device_->mix_rate_hz();
    data->file_bytes_per_frame = 2 * int(sizeof(float));
    data->float_samples = std::make_unique<float[]>(clicks.size());
    std::copy(clicks.begin(), clicks.end(), data->float_samples.get());
    clicks_ = device_->create_buffer(std::move(data));
  }
  paused_ = false;
  moved_while_paused_ = false;
  device_->play_group_after(raw_buffers(), std::clamp<int64_t>(frame, 0, reference->frames() - 1), lead_frames,
                            clicks_.get());
}

std::optional<int64_t> TrackMixer::heard_frame() const {
  const sound::SoundBuffer* reference = buffer(kAccompanimentRight);
  if (!device_ || !reference || !device_->follows_stretcher()) return std::nullopt;
  // Stopped, rewound or paused, the cursor set is the position: the window
  // shows a seek made then at once, whether or not anything pulls the mix.
  const bool ended = reference->reached_end();
  // Paused, what was played before the pause is still heard for the
  // stretcher's delay: the position catches up with the cursor rather than
  // leap to it (and back, at a resume within the delay).
  const bool pausing = paused_ && !moved_while_paused_;
  if (!ended && !reference->is_playing() && !pausing) return std::nullopt;
  const int64_t heard = std::clamp<int64_t>(device_->heard_song_frame(), 0, reference->frames());
  // Played to its end in the engine, the song ends when its last frame is heard.
  if (ended && heard >= reference->frames()) return std::nullopt;
  if (!ended && !reference->is_playing()) return std::min(heard, reference->current_position_frames());
  return heard;
}

int64_t TrackMixer::position_frames() const {
  const sound::SoundBuffer* reference = buffer(kAccompanimentRight);
  if (!reference) return 0;
  if (const auto heard = heard_frame()) return *heard;
  return reference->reached_end() ? reference->frames() : reference->current_position_frames();
}

std::optional<int64_t> TrackMixer::song_frame_handed_at(int64_t steady_ns) const {
  // A pull further back than this is no steady pace: the output stalled, or
  // the song is not being pulled at all.
  constexpr int64_t kFreshPullNs = 200'000'000;
  const sound::SoundBuffer* reference = buffer(kAccompanimentRight);
  if (!device_ || !reference || !reference->is_playing() || paused_ || !tempo_key_.is_identity()) return std::nullopt;
  for (int attempt = 0; attempt < 4; ++attempt) {
    const int64_t rendered = device_->frames_rendered();
    const int64_t cursor = reference->current_position_frames();
    const std::optional<sound::SoundDevice::PullMark> mark = device_->last_pull();
    // The cursor read between two pulls belongs to the one noted.
    if (!mark || mark->frames_rendered_after != rendered || device_->frames_rendered() != rendered) continue;
    const int64_t since_ns = steady_ns - mark->steady_ns;
    if (since_ns < -kFreshPullNs || since_ns > kFreshPullNs) return std::nullopt;
    // At 100 % one output frame is one song frame: the cursor stands at the
    // output frame last pulled, and the pace says how far from it the frame
    // handed at steady_ns lies.
    const double handed_frame = double(steady_ns - mark->pace_line_ns) * device_->mix_rate_hz() / 1e9;
    return std::max<int64_t>(0, cursor - mark->frames_pulled + std::llround(handed_frame));
  }
  return std::nullopt;
}

int64_t TrackMixer::end_frames() const {
  const sound::SoundBuffer* reference = buffer(kAccompanimentRight);
  return reference ? reference->frames() : 0;
}

int TrackMixer::sample_rate_hz() const { return device_ ? device_->mix_rate_hz() : 0; }

int64_t TrackMixer::seek_to_frame(int64_t frame) {
  const sound::SoundBuffer* reference = buffer(kAccompanimentRight);
  if (!device_ || !reference) return 0;
  if (frame >= reference->frames()) {
    paused_ = false;
    device_->finish_group(raw_buffers());
    return reference->frames();
  }
  moved_while_paused_ = paused_;
  const bool playing = reference->is_playing();
  // seek_group clamps a frame before the start to 0.
  device_->seek_group(raw_buffers(), frame, playing);
  // The cursor as sent (the engine's until the render side has it).
  const int64_t landed = reference->current_position_frames();
  // Playing, the engine wraps a head beyond B to A before the next frame is heard.
  if (playing && loop_ && landed >= loop_->b_frame) return loop_->a_frame;
  return landed;
}

void TrackMixer::pause() {
  const sound::SoundBuffer* reference = buffer(kAccompanimentRight);
  if (!device_ || !reference || !reference->is_playing()) return;
  device_->stop_group(raw_buffers(), false);
  silence_clicks();
  paused_ = true;
  moved_while_paused_ = false;
}

void TrackMixer::resume() {
  if (!paused_) return;
  paused_ = false;
  if (device_) device_->resume_group(raw_buffers());
}

LoopAnswer TrackMixer::set_loop(int64_t a_frame, int64_t b_frame) {
  const sound::SoundBuffer* reference = buffer(kAccompanimentRight);
  if (!device_ || !reference) return {LoopRefusal::NoSong, "no song is loaded to loop"};
  const int rate = device_->mix_rate_hz();
  auto time = [rate](int64_t frame) { return minutes_seconds_tenths(frame, rate); };
  if (a_frame < 0) return {LoopRefusal::StartsBeforeSong, "the loop cannot start before the song does"};
  if (b_frame <= a_frame)
    return {LoopRefusal::EndNotAfterStart,
            "the loop's end (" + time(b_frame) + ") must come after its start (" + time(a_frame) + ")"};
  if (b_frame > reference->frames())
    return {LoopRefusal::EndPastSong, "the loop's end (" + time(b_frame) + ") is past the end of the song (" +
                                          time(reference->frames()) + ")"};
  if (double(b_frame - a_frame) < kShortestLoopSeconds * rate)
    return {LoopRefusal::TooShort, "a loop must last at least " + std::to_string(int(kShortestLoopSeconds * 1000)) +
                                       " ms; this one lasts " + std::to_string((b_frame - a_frame) * 1000 / rate) +
                                       " ms"};
  loop_ = LoopRange{a_frame, b_frame};
  loop_start_awaiting_end_.reset();
  device_->set_loop(raw_buffers(), *reference, a_frame, b_frame);
  return {};
}

LoopAnswer TrackMixer::set_loop_start(int64_t frame) {
  if (loop_) return set_loop(frame, loop_->b_frame);
  if (!buffer(kAccompanimentRight)) return {LoopRefusal::NoSong, "no song is loaded to loop"};
  if (frame < 0) return {LoopRefusal::StartsBeforeSong, "the loop cannot start before the song does"};
  loop_start_awaiting_end_ = frame;
  return {};
}

LoopAnswer TrackMixer::set_loop_end(int64_t frame) {
  if (loop_) return set_loop(loop_->a_frame, frame);
  if (!loop_start_awaiting_end_) return {LoopRefusal::NoStart, "the loop has no start yet"};
  return set_loop(*loop_start_awaiting_end_, frame);
}

void TrackMixer::clear_loop() {
  const sound::SoundBuffer* reference = buffer(kAccompanimentRight);
  loop_.reset();
  loop_start_awaiting_end_.reset();
  if (device_ && reference) device_->set_loop(raw_buffers(), *reference, 0, 0);
}

void TrackMixer::set_tempo_key(sound::TempoKey tempo_key) {
  tempo_key_ = tempo_key;
  if (device_) device_->set_tempo_key(tempo_key_);
}

PollResult TrackMixer::poll() {
  const auto& reference = buffers_[kAccompanimentRight];
  // Without track 11 there is no song to follow: report its end, so a
  // caller waiting for it is never left waiting.
  if (!reference) return {last_play_cursor_bytes_, true};
  PollResult result;
  if (const auto heard = heard_frame()) {
    const sound::SampleData& data = reference->data();
    const int64_t file_frame = *heard * data.file_frames / std::max<int64_t>(data.frames, 1);
    result.play_cursor_bytes = uint64_t(file_frame) * uint64_t(data.file_bytes_per_frame);
    result.ended = false;
  } else if (reference->reached_end()) {
    result = {end_position_bytes_, true};
  } else {
    result.play_cursor_bytes = reference->current_position_bytes();
    result.ended = result.play_cursor_bytes >= end_position_bytes_;
  }
  last_play_cursor_bytes_ = result.play_cursor_bytes;
  return result;
}

void TrackMixer::release() {
  cancel_load();
  reap_retired_loads(/*wait=*/false);
  take_.reset();
  retired_take_.reset();
  for (auto& buffer : buffers_) buffer.reset();
  clicks_.reset();
  old_clicks_.reset();
  device_.reset();
}

bool TrackMixer::has_buffer(TrackIndex t) const { return t >= 0 && t < kTrackCount && buffers_[t]; }

double TrackMixer::seconds_at(uint64_t position_bytes) const {
  const sound::SoundBuffer* reference = buffer(kAccompanimentRight);
  if (!reference) return 0.0;
  const sound::SampleData& data = reference->data();
  if (data.file_bytes_per_frame <= 0 || data.file_sample_rate_hz <= 0) return 0.0;
  return double(position_bytes / uint64_t(data.file_bytes_per_frame)) / double(data.file_sample_rate_hz);
}

const sound::SoundBuffer* TrackMixer::buffer(TrackIndex t) const {
  return has_buffer(t) ? buffers_[t].get() : nullptr;
}

}  // namespace lumetta

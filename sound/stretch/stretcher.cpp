#include "sound/stretch/stretcher.h"

#include <rubberband/RubberBandStretcher.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cerrno>
#include <cmath>
#include <cstring>
#include <ctime>

#include "sound/stretch/rubber_band_options.h"

namespace lumetta::sound {

using RubberBand::RubberBandStretcher;

// ---------------------------------------------------------------- real time

TempoKeyStretcher::TempoKeyStretcher(MixSource& source, int sample_rate_hz, StretchEngine engine)
    : source_(source),
      sample_rate_hz_(sample_rate_hz),
      engine_(engine),
      crossfade_frames_(std::max<int64_t>(1, std::llround(kCrossfadeMs * sample_rate_hz / 1000.0))),
      rb_(std::make_unique<RubberBandStretcher>(size_t(sample_rate_hz), 2,
                                                RubberBandStretcher::OptionProcessRealTime | stretcher_options(engine))),
      ring_(size_t(kInputRingFrames) * 2),
      ring_song_(size_t(kInputRingFrames)),
      pull_buf_(size_t(kBlockFrames) * 2),
      fade_buf_(size_t(kBlockFrames) * 2),
      tail_(size_t(crossfade_frames_) * 2) {
  for (auto& p : planar_) p.assign(size_t(kBlockFrames), 0.0f);
  rb_->setMaxProcessSize(size_t(kBlockFrames));
  // Sizes every internal buffer for the widest ratios now, not on the render thread.
  for (const TempoKey extreme : {TempoKey{kTempoMinPercent, kKeyMinSemitones}, TempoKey{kTempoMaxPercent, kKeyMaxSemitones}}) {
    rb_->setTimeRatio(extreme.time_ratio());
    rb_->setPitchScale(extreme.pitch_scale());
  }
  rb_->reset();
}

TempoKeyStretcher::~TempoKeyStretcher() = default;

void TempoKeyStretcher::set(TempoKey wanted) { wanted_ = wanted; }

void TempoKeyStretcher::reset() {
  restart_pending_ = true;
  restart_frame_ = pulled_;
  restart();
}

int64_t TempoKeyStretcher::song_frame_of(int64_t stream_frame) const {
  if (stream_frame >= pulled_ || stream_frame < pulled_ - kInputRingFrames)
    return next_song_frame_ + (stream_frame - pulled_);
  return ring_song_[size_t(stream_frame & (kInputRingFrames - 1))];
}

int64_t TempoKeyStretcher::heard_stream_frame() const {
  return stretching_ ? int64_t(std::floor(heard_stretched_)) : read_;
}

void TempoKeyStretcher::ensure_pulled(int64_t upto) {
  while (pulled_ < upto && !restart_pending_) {
    const int64_t frames = std::min(upto - pulled_, kBlockFrames);
    const MixBlock block = source_.pull(pull_buf_.data(), frames);
    if (block.restart) {
      restart_pending_ = true;
      restart_frame_ = pulled_;
    }
    for (int64_t i = 0; i < frames;) {
      const int64_t at = (pulled_ + i) & (kInputRingFrames - 1);
      const int64_t run = std::min(frames - i, kInputRingFrames - at);
      std::memcpy(&ring_[size_t(at) * 2], &pull_buf_[size_t(i) * 2], size_t(run) * 2 * sizeof(float));
      for (int64_t k = 0; k < run; ++k) ring_song_[size_t(at + k)] = block.song_frame_at(i + k);
      i += run;
    }
    pulled_ += frames;
    next_song_frame_ = block.song_frame_at(frames);
  }
}

int64_t TempoKeyStretcher::direct_out(float* out, int64_t frames) {
  int64_t done = 0;
  while (done < frames) {
    const int64_t limit = restart_pending_ ? restart_frame_ : INT64_MAX;
    if (read_ >= limit) break;
    if (read_ >= pulled_) {
      // Just in time: only what this call still needs.
      ensure_pulled(read_ + (frames - done));
      continue;
    }
    const int64_t at = read_ & (kInputRingFrames - 1);
    const int64_t run = std::min({frames - done, pulled_ - read_, limit - read_, kInputRingFrames - at});
    std::memcpy(out + done * 2, &ring_[size_t(at) * 2], size_t(run) * 2 * sizeof(float));
    read_ += run;
    done += run;
  }
  return done;
}

// Gives Rubber Band `frames` input frames from the ring (or silence), deinterleaved.
void TempoKeyStretcher::feed(int64_t from, int64_t frames, bool silence) {
  float* planar[2] = {planar_[0].data(), planar_[1].data()};
  for (int64_t i = 0; i < frames; ++i) {
    const int64_t frame = from + i;
    if (silence || frame < history_from_ || frame < pulled_ - kInputRingFrames || frame >= pulled_) {
      planar[0][i] = planar[1][i] = 0.0f;
    } else {
      const float* in = &ring_[size_t(frame & (kInputRingFrames - 1)) * 2];
      planar[0][i] = in[0];
      planar[1][i] = in[1];
    }
  }
  rb_->process(planar, size_t(frames), false);
}

int64_t TempoKeyStretcher::stretched_out(float* out, int64_t frames) {
  float* planar[2] = {planar_[0].data(), planar_[1].data()};
  int64_t done = 0;
  while (done < frames) {
    const int available = rb_->available();
    if (available > 0) {
      if (drop_left_ > 0) {
        const int64_t drop = std::min({int64_t(available), drop_left_, kBlockFrames});
        rb_->retrieve(planar, size_t(drop));
        drop_left_ -= drop;
        continue;
      }
      const int64_t run = std::min({int64_t(available), frames - done, kBlockFrames});
      const int64_t got = int64_t(rb_->retrieve(planar, size_t(run)));
      for (int64_t i = 0; i < got; ++i) {
        out[(done + i) * 2] = planar[0][i];
        out[(done + i) * 2 + 1] = planar[1][i];
      }
      done += got;
      heard_stretched_ += double(got) * current_.tempo();
      continue;
    }
    // Rubber Band says how much input its next hop needs; give it that, so
    // the input pulled ahead stays as small as it can be.
    int64_t want = std::clamp<int64_t>(int64_t(rb_->getSamplesRequired()), 1, kBlockFrames);
    ensure_pulled(fed_ + want);
    const int64_t limit = restart_pending_ ? std::min(restart_frame_, pulled_) : pulled_;
    want = std::min(want, limit - fed_);
    if (want <= 0) break;  // the old stream ends here
    feed(fed_, want, false);
    fed_ += want;
  }
  return done;
}

void TempoKeyStretcher::start_stretcher(bool prime_from_history) {
  rb_->reset();
  rb_->setTimeRatio(current_.time_ratio());
  rb_->setPitchScale(current_.pitch_scale());
  const int64_t pad = int64_t(rb_->getPreferredStartPad());
  drop_left_ = int64_t(rb_->getStartDelay());
  fed_ = read_;
  for (int64_t done = 0; done < pad;) {
    const int64_t run = std::min(pad - done, kBlockFrames);
    feed(fed_ - pad + done, run, !prime_from_history);
    done += run;
  }
  heard_stretched_ = double(read_);
}

void TempoKeyStretcher::apply_wanted() {
  if (!stretching_) {
    if (wanted_.is_identity()) return;
    current_ = wanted_;
    stretching_ = true;
    start_stretcher(true);
    fade_left_ = crossfade_frames_;
    fade_done_ = 0;
    return;
  }
  if (wanted_.is_identity()) {
    // The direct path takes over from the frame being heard; the source
    // waits while it plays what was pulled ahead.
    read_ = std::clamp(int64_t(std::floor(heard_stretched_)), std::max(history_from_, pulled_ - kInputRingFrames),
                       pulled_);
    stretching_ = false;
    fade_left_ = crossfade_frames_;
    fade_done_ = 0;
    return;
  }
  if (wanted_ != current_) {
    current_ = wanted_;
    rb_->setTimeRatio(current_.time_ratio());
    rb_->setPitchScale(current_.pitch_scale());
  }
}

// The frames of the old stream that would have been heard next.
void TempoKeyStretcher::capture_tail() {
  tail_frames_ = tail_done_ = 0;
  const bool from_stretcher = stretching_ || fade_left_ > 0;
  if (!from_stretcher) {
    const int64_t limit = restart_pending_ ? restart_frame_ : pulled_;
    const int64_t frames = std::clamp<int64_t>(limit - read_, 0, crossfade_frames_);
    for (int64_t i = 0; i < frames; ++i) {
      const float* in = &ring_[size_t((read_ + i) & (kInputRingFrames - 1)) * 2];
      tail_[size_t(i) * 2] = in[0];
      tail_[size_t(i) * 2 + 1] = in[1];
    }
    tail_frames_ = frames;
    return;
  }
  if (drop_left_ > 0) return;  // nothing of it heard yet
  float* planar[2] = {planar_[0].data(), planar_[1].data()};
  // Silence pushes out what Rubber Band holds; a few hops give a fade's worth.
  for (int tries = 0; tail_frames_ < crossfade_frames_ && tries < 8;) {
    const int available = rb_->available();
    if (available <= 0) {
      const int64_t want = std::clamp<int64_t>(int64_t(rb_->getSamplesRequired()), 256, kBlockFrames);
      feed(0, want, true);
      ++tries;
      continue;
    }
    const int64_t got =
        int64_t(rb_->retrieve(planar, size_t(std::min<int64_t>(available, crossfade_frames_ - tail_frames_))));
    for (int64_t i = 0; i < got; ++i) {
      tail_[size_t(tail_frames_ + i) * 2] = planar[0][i];
      tail_[size_t(tail_frames_ + i) * 2 + 1] = planar[1][i];
    }
    tail_frames_ += got;
  }
}

void TempoKeyStretcher::restart() {
  capture_tail();
  restart_pending_ = false;
  fade_left_ = fade_done_ = 0;
  read_ = fed_ = history_from_ = restart_frame_;
  stretching_ = !wanted_.is_identity();
  if (stretching_) {
    current_ = wanted_;
    start_stretcher(false);
  }
}

void TempoKeyStretcher::apply_tail(float* out, int64_t frames) {
  for (int64_t i = 0; i < frames && tail_done_ < tail_frames_; ++i, ++tail_done_) {
    const float g = (float(tail_done_) + 0.5f) / float(tail_frames_);
    out[i * 2] = out[i * 2] * g + tail_[size_t(tail_done_) * 2] * (1.0f - g);
    out[i * 2 + 1] = out[i * 2 + 1] * g + tail_[size_t(tail_done_) * 2 + 1] * (1.0f - g);
  }
}

int64_t TempoKeyStretcher::render_segment(float* out, int64_t frames) {
  if (fade_left_ == 0) return stretching_ ? stretched_out(out, frames) : direct_out(out, frames);
  frames = std::min(frames, fade_left_);
  const int64_t stretched = stretched_out(fade_buf_.data(), frames);
  const int64_t done = direct_out(out, stretched);
  for (int64_t i = 0; i < done; ++i) {
    const float in = (float(fade_done_ + i) + 0.5f) / float(crossfade_frames_);
    const float g = stretching_ ? in : 1.0f - in;  // the stretched path's share
    out[i * 2] = out[i * 2] * (1.0f - g) + fade_buf_[size_t(i) * 2] * g;
    out[i * 2 + 1] = out[i * 2 + 1] * (1.0f - g) + fade_buf_[size_t(i) * 2 + 1] * g;
  }
  fade_done_ += done;
  fade_left_ -= done;
  return done;
}

void TempoKeyStretcher::render(float* out, int64_t frames) {
  while (frames > 0) {
    if (fade_left_ == 0) apply_wanted();
    const int64_t done = render_segment(out, std::min(frames, kBlockFrames));
    apply_tail(out, done);
    out += done * 2;
    frames -= done;
    if (done == 0) {
      if (!restart_pending_) {
        // Rubber Band gave nothing for the input it asked for: not expected,
        // but the render thread must not spin.
        std::fill(out, out + frames * 2, 0.0f);
        break;
      }
      restart();
    }
  }
  heard_song_frame_.store(song_frame_of(heard_stream_frame()), std::memory_order_release);
}

// ---------------------------------------------------------------- run ahead

namespace {
int64_t power_of_two_above(int64_t n) {
  int64_t p = 1;
  while (p <= n) p <<= 1;
  return p;
}
}  // namespace

RunAheadStretcher::RunAheadStretcher(MixSource& source, int sample_rate_hz, StretchEngine engine)
    : stretcher_(source, sample_rate_hz, engine),
      ahead_frames_(std::llround(kRunAheadMs * sample_rate_hz / 1000.0)),
      ring_frames_(power_of_two_above(ahead_frames_)),
      ring_(size_t(ring_frames_) * 2),
      ring_song_(size_t(ring_frames_)) {
  sem_init(&posts_, 0, 0);
}

RunAheadStretcher::~RunAheadStretcher() {
  quit_.store(true, std::memory_order_release);
  sem_post(&posts_);
  // Joined outside the lock: a worker on its way out takes it once more.
  std::thread worker;
  {
    std::lock_guard lock(lifecycle_);
    worker = std::move(worker_);
  }
  if (worker.joinable()) worker.join();
  sem_destroy(&posts_);
}

void RunAheadStretcher::set(TempoKey wanted) {
  wanted_.store(wanted);
  if (!wanted.is_identity()) {
    std::lock_guard lock(lifecycle_);
    if (!worker_running_) {
      // The last worker, if any, has left or is on its last lines.
      if (worker_.joinable()) worker_.join();
      worker_running_ = true;
      worker_ = std::thread([this] { worker_main(); });
    }
  }
  // The worker takes the setting up now, or leaves, even while no callback
  // comes to wake it (nothing plays).
  sem_post(&posts_);
}

bool RunAheadStretcher::has_worker() const {
  std::lock_guard lock(lifecycle_);
  return worker_running_;
}

void RunAheadStretcher::wait_for_post() {
  while (sem_wait(&posts_) != 0 && errno == EINTR) {
  }
}

// The owner of the stretcher only (the callback while Direct, else the worker).
void RunAheadStretcher::fill(int64_t frames) {
  uint64_t w = written_.load(std::memory_order_relaxed);
  while (frames > 0) {
    const int64_t at = int64_t(w) & (ring_frames_ - 1);
    const int64_t run = std::min({frames, kPieceFrames, ring_frames_ - at});
    const int64_t from = stretcher_.heard_song_frame();
    stretcher_.render(&ring_[size_t(at) * 2], run);
    const int64_t to = stretcher_.heard_song_frame();
    // A seek or a loop wrap inside the piece shows from its start: 128
    // frames early at most, rather than a sweep through the song between.
    const bool jumped = to < from || to - from > 2 * run;
    for (int64_t i = 0; i < run; ++i) ring_song_[size_t(at + i)] = jumped ? to : from + (to - from) * (i + 1) / run;
    w += uint64_t(run);
    frames -= run;
    written_.store(w, std::memory_order_release);
  }
}

int64_t RunAheadStretcher::copy_out(float* out, int64_t frames) {
  uint64_t r = read_.load(std::memory_order_relaxed);
  const uint64_t w = written_.load(std::memory_order_acquire);
  const int64_t take = std::min<int64_t>(frames, int64_t(w - r));
  for (int64_t done = 0; done < take;) {
    const int64_t at = int64_t(r) & (ring_frames_ - 1);
    const int64_t run = std::min(take - done, ring_frames_ - at);
    std::memcpy(out + done * 2, &ring_[size_t(at) * 2], size_t(run) * 2 * sizeof(float));
    done += run;
    r += uint64_t(run);
  }
  if (take > 0) heard_song_frame_.store(ring_song_[size_t(int64_t(r - 1) & (ring_frames_ - 1))], std::memory_order_release);
  read_.store(r, std::memory_order_release);
  return take;
}

void RunAheadStretcher::render(float* out, int64_t frames) {
  render_period(out, frames);
  // The worker refills what this took, or takes the stretcher over.
  if (state_.load(std::memory_order_relaxed) == State::Ahead) sem_post(&posts_);
}

void RunAheadStretcher::render_period(float* out, int64_t frames) {
  State state = state_.load(std::memory_order_acquire);
  if (state != State::Direct) {
    const int64_t done = copy_out(out, frames);
    out += done * 2;
    frames -= done;
    if (frames == 0) return;
    if (state == State::Ahead || (state = state_.load(std::memory_order_acquire)) == State::Ahead) {
      // After a stall the output asks for a burst the ring cannot hold. The
      // stretcher, when the worker is not inside it, makes the rest here
      // (the rest of the server's buffer covers the time it takes); only
      // while the worker is inside a piece is the rest silence.
      if (!stretcher_busy_.exchange(true, std::memory_order_acquire)) {
        const int64_t more = copy_out(out, frames);  // what the worker wrote meanwhile
        out += more * 2;
        frames -= more;
        if (frames > 0 && state_.load(std::memory_order_acquire) == State::Ahead) {
          own_stretcher();
          stretcher_.render(out, frames);
          heard_song_frame_.store(stretcher_.heard_song_frame(), std::memory_order_release);
          made_in_callback_frames_.fetch_add(frames, std::memory_order_relaxed);
          frames = 0;
        }
        stretcher_busy_.store(false, std::memory_order_release);
        if (frames == 0) return;
      }
      underrun_frames_.fetch_add(frames, std::memory_order_relaxed);
      std::fill(out, out + frames * 2, 0.0f);
      return;
    }
    // Draining, and the ring is played out: the stretcher is this thread's again.
    const int64_t more = copy_out(out, frames);  // what the worker wrote before handing it back
    out += more * 2;
    frames -= more;
    state_.store(State::Direct, std::memory_order_relaxed);
  }
  const TempoKey wanted = wanted_.load();
  stretcher_.render(out, frames);
  heard_song_frame_.store(stretcher_.heard_song_frame(), std::memory_order_release);
  if (!wanted.is_identity()) {
    // Hand over to the worker with the ring full of the direct path's next
    // frames, so the change (the costly priming) happens there.
    fill(ahead_frames_ - int64_t(written_.load(std::memory_order_relaxed) - read_.load(std::memory_order_relaxed)));
    state_.store(State::Ahead, std::memory_order_release);
  }
}

// Whoever holds the stretcher takes up the setting asked for. True when it
// is to leave the path.
bool RunAheadStretcher::own_stretcher() {
  const TempoKey wanted = wanted_.load();
  stretcher_.set(wanted);
  return wanted.is_identity() && !stretcher_.in_path();
}

void RunAheadStretcher::worker_main() {
  // The worker feeds the callback: it runs at the priority SDL gives its
  // audio thread (the highest nice a process may take), so other programs
  // busy on every core do not leave the callback an empty ring. Where the
  // system does not allow it the worker runs as it is.
  setpriority(PRIO_PROCESS, id_t(gettid()), -20);
  // After the callback made frames itself, the worker keeps out until no
  // callback has come for this long: a burst's callbacks come microseconds
  // apart, and a piece taken in the middle of one would leave the next silent.
  constexpr auto kBurstOver = std::chrono::microseconds(1000);
  while (!quit_.load(std::memory_order_acquire)) {
    if (state_.load(std::memory_order_acquire) != State::Ahead) {
      // Until the callback hands the stretcher over (it posts then).
      wait_for_post();
      continue;
    }
    // The callback is making a burst's rest itself: it posts when it is done.
    if (stretcher_busy_.exchange(true, std::memory_order_acquire)) {
      wait_for_post();
      continue;
    }
    if (const int64_t made = made_in_callback_frames_.load(std::memory_order_relaxed); made != made_seen_) {
      made_seen_ = made;
      stretcher_busy_.store(false, std::memory_order_release);
      // The one wait with a limit, and only after a burst: a post within it
      // means the burst goes on; none, that it is over.
      timespec until{};
      clock_gettime(CLOCK_MONOTONIC, &until);
      until.tv_nsec += std::chrono::nanoseconds(kBurstOver).count();
      if (until.tv_nsec >= 1'000'000'000) {
        until.tv_sec += 1;
        until.tv_nsec -= 1'000'000'000;
      }
      while (sem_clockwait(&posts_, CLOCK_MONOTONIC, &until) != 0 && errno == EINTR) {
      }
      continue;
    }
    if (own_stretcher()) {
      state_.store(State::Draining, std::memory_order_release);
      stretcher_busy_.store(false, std::memory_order_release);
      // Out of the path: the thread ends, unless a new setting came in
      // since own_stretcher() looked (set() stores it before it takes the
      // lock, so one of the two sees the other).
      std::lock_guard lock(lifecycle_);
      if (wanted_.load().is_identity()) {
        worker_running_ = false;
        return;
      }
      continue;
    }
    // To the last frame, a piece at a time, so that a burst finds all of it.
    const int64_t held =
        int64_t(written_.load(std::memory_order_relaxed) - read_.load(std::memory_order_acquire));
    const int64_t room = ahead_frames_ - held;
    if (room > 0) fill(std::min(room, kPieceFrames));
    stretcher_busy_.store(false, std::memory_order_release);
    // Full: until the callback has taken some.
    if (room <= kPieceFrames) wait_for_post();
  }
}

}  // namespace lumetta::sound

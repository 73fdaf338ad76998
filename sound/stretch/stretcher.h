// Tempo and key for the stereo mix: one Rubber Band stretcher on the mix
// after the tracks are summed, so the tracks stay sample-locked whatever the
// tempo (the offline counterpart the export uses is offline_stretch.h).
//
// Real time (TempoKeyStretcher)
// -----------------------------
// The stretcher pulls the mix from a MixSource and hands out output frames on
// demand. Every frame pulled goes through an input ring (with the song frame
// it came from), so both paths read the same input:
//
//   source --pull--> input ring --+--> direct path (a copy) --------+--> out
//                                 +--> Rubber Band (pad, drop delay) +
//
// - At 100 % and key 0 only the direct path runs: the output is the mix,
//   bit for bit, pulled just in time (no latency of its own).
// - Going in: the stretcher is reset at the direct path's read frame R and
//   primed with the frames just before R (the start pad, taken from the ring
//   instead of silence, so it starts mid-stream and not with a fade-in), its
//   start delay is dropped, and the two paths are crossfaded over
//   kCrossfadeMs. Both start at R, so the position does not jump. The
//   stretcher pulls its lookahead from the source; the direct path reads it
//   from the ring meanwhile.
// - Going out: the direct path starts at the frame being heard from the
//   stretcher (which lies behind what was pulled by the stretcher's delay),
//   and the two are crossfaded. The direct path then plays what the ring
//   still holds before it pulls again: the source waits those few tens of
//   milliseconds, and the latency is back to none without a frame skipped.
// - A restart (a seek, a reset()): what either path still holds is dropped;
//   the next frames of the old stream that were about to be heard fade out
//   over the first frames of the new one (the "tail"), and the stretcher is
//   padded with silence and its delay dropped again. In the direct path with
//   nothing held (the usual seek at 100 %) there is no tail: the output stays
//   the source's own, bit for bit (the mix engine makes its own crossfade).
//   A loop wrap the source makes by itself needs no restart: the stream it
//   gives is continuous, and the position still follows the song frames the
//   source reports.
// - Position: output frame n after a (re)start at input frame R is input
//   frame R + n * tempo (the tempo in force as it came out); the song frame
//   heard is looked up in the ring, so a seek or a loop wrap inside the
//   stretcher's delay shows when it is heard, not when it was pulled.
//
// Threads: one thread, the render thread, calls everything on a
// TempoKeyStretcher (set(), reset(), render()), and the source's pull() is
// called from inside render(). heard_song_frame() may be read from any
// thread. render() takes no lock, allocates nothing and does no I/O: every
// buffer is sized at construction and Rubber Band's largest process block is
// set before its first use.
//
// Run ahead (RunAheadStretcher)
// -----------------------------
// The finer engine does its work in bursts (a 256-frame pull costs 0.8 ms on
// average and some milliseconds now and then, and a restart processes its
// pad and delay at once). RunAheadStretcher moves that work to a thread of
// its own that keeps a lock-free single-producer single-consumer ring of
// output at most kRunAheadMs ahead; the device callback only copies from it.
// At 100 % and key 0 the callback drives the stretcher itself (it is then a
// copy), so the latency there stays that of the direct path:
// - Direct: the callback owns the stretcher and renders from it.
// - Going in (a tempo or key other than 100 %/0 set): the callback renders
//   its period and fills the ring with the next frames of the direct path
//   (cheap), then hands the stretcher to the worker, which makes the change
//   (the costly priming) while the callback plays what the ring holds.
// - Ahead: the worker applies settings and restarts and keeps the ring full
//   to the last frame; the callback copies. After the program was stopped
//   for a moment (a stall) the output asks for its whole server buffer's
//   worth at once, more than the ring holds: then the callback makes the
//   rest from the stretcher itself, if the worker is not inside it (one
//   atomic flag, tried, never waited for), the server's buffer covering the
//   time it takes. Only when the worker is inside it is the rest silence.
//   Once the worker finds the stretcher out of the path again it hands it
//   back (Draining) and its thread ends; the callback plays the ring empty
//   and renders directly from where the ring ends.
// - The worker never polls: it sleeps on a semaphore that the callback
//   posts once per period while it runs ahead (and set() posts, so a
//   setting is taken up while nothing plays), and it exists only while a
//   setting other than 100 %/0 is wanted or the stretcher is still in the
//   path: a player back at 100 %/0 keeps no thread of it, and one stopped
//   at another tempo keeps one asleep.
// Ownership passes through one atomic state with release/acquire, so the
// stretcher is only ever used by one thread at a time.
//
#pragma once

#include <semaphore.h>

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "sound/stretch/tempo_key.h"

namespace RubberBand {
class RubberBandStretcher;
}

namespace lumetta::sound {

// Where the stretcher takes the mix from.
struct MixBlock {
  int64_t song_frame = 0;  // the song frame of the block's first frame
  // The block does not follow on from the last one and what the stretcher
  // holds of the old stream should not be heard (a seek). A loop wrap made
  // with a crossfade of its own is a continuous stream: leave it false.
  bool restart = false;
  // The song stands still (paused, stopped): every frame of the block is
  // song_frame, so a position read inside it never runs on and back.
  bool still = false;
  // A loop wrapped inside the block: from frame wrap_at of it on, the song
  // frames count on from wrap_to. -1: no wrap.
  int64_t wrap_at = -1;
  int64_t wrap_to = 0;

  // The song frame of frame i of the block (i == its length: the one after it).
  int64_t song_frame_at(int64_t i) const {
    if (still) return song_frame;
    return wrap_at >= 0 && i >= wrap_at ? wrap_to + (i - wrap_at) : song_frame + i;
  }
};
class MixSource {
 public:
  virtual ~MixSource() = default;
  // The next `frames` frames of the mix into `out`, interleaved stereo.
  // Called on the thread that renders the stretcher; must not block.
  virtual MixBlock pull(float* out, int64_t frames) = 0;
};

class TempoKeyStretcher {
 public:
  // Between the two paths: long enough that the stretched and the direct
  // signal, not in phase, blend without a click; short enough to feel instant.
  static constexpr double kCrossfadeMs = 10.0;
  // The most frames pulled from the source in one call, and the largest
  // block Rubber Band is given; its start pad (2048 for the finer engine)
  // goes in blocks of this size too.
  static constexpr int64_t kBlockFrames = 2048;
  // The input ring: the stretcher's delay in input frames at 150 % (about
  // 3000 for the finer engine) plus its start pad plus a block, with room.
  static constexpr int64_t kInputRingFrames = 1 << 15;

  TempoKeyStretcher(MixSource& source, int sample_rate_hz, StretchEngine engine);
  ~TempoKeyStretcher();
  TempoKeyStretcher(const TempoKeyStretcher&) = delete;
  TempoKeyStretcher& operator=(const TempoKeyStretcher&) = delete;

  // ---- Render thread ----
  // Takes effect at the next render(): a change within the stretched path at
  // once (Rubber Band ramps it), going in or out of the path with a
  // crossfade. A change asked for during a crossfade waits for its end.
  void set(TempoKey wanted);
  TempoKey wanted() const { return wanted_; }
  // Drops what the stretcher holds (a seek): the next frames heard are the
  // source's next ones, after a short fade from the old.
  void reset();
  // The next `frames` output frames, interleaved stereo.
  void render(float* out, int64_t frames);
  // The stretched path is in use (also while fading in or out of it).
  bool in_path() const { return stretching_ || fade_left_ > 0; }
  // Input frames pulled from the source so far.
  int64_t frames_pulled() const { return pulled_; }
  // How far the pulled input runs ahead of what is heard, in input frames.
  int64_t frames_ahead() const { return pulled_ - heard_stream_frame(); }

  // ---- Any thread ----
  // The song frame being heard at the end of the last render().
  int64_t heard_song_frame() const { return heard_song_frame_.load(std::memory_order_acquire); }

 private:
  enum class Fade { ToStretched, ToDirect };
  int64_t render_segment(float* out, int64_t frames);
  int64_t direct_out(float* out, int64_t frames);
  int64_t stretched_out(float* out, int64_t frames);
  void ensure_pulled(int64_t upto);
  void apply_wanted();
  void start_stretcher(bool prime_from_history);
  void restart();
  void capture_tail();
  void apply_tail(float* out, int64_t frames);
  void feed(int64_t from, int64_t frames, bool silence);
  int64_t heard_stream_frame() const;
  int64_t song_frame_of(int64_t stream_frame) const;

  MixSource& source_;
  const int sample_rate_hz_;
  const StretchEngine engine_;
  const int64_t crossfade_frames_;
  std::unique_ptr<RubberBand::RubberBandStretcher> rb_;

  TempoKey wanted_;
  TempoKey current_;       // what the stretcher runs at while in the path
  bool stretching_ = false;  // the stretched path is the one being moved to or in use
  int64_t fade_left_ = 0;
  int64_t fade_done_ = 0;

  // Stream frames: every frame pulled gets the next number, across seeks.
  int64_t pulled_ = 0;        // pulled so far
  int64_t read_ = 0;          // direct path: the next frame it plays
  int64_t fed_ = 0;           // stretched path: the next frame Rubber Band is given
  double heard_stretched_ = 0;  // stretched path: the frame its next output frame stands for
  int64_t drop_left_ = 0;     // start delay still to drop
  int64_t history_from_ = 0;  // frames before this belong to another stream (before a restart)
  bool restart_pending_ = false;
  int64_t restart_frame_ = 0;
  int64_t next_song_frame_ = 0;  // the song frame after the last one pulled

  std::vector<float> ring_;           // interleaved, kInputRingFrames
  std::vector<int64_t> ring_song_;    // song frame of each ring frame
  std::vector<float> pull_buf_;       // interleaved, kBlockFrames
  std::vector<float> fade_buf_;       // interleaved, kBlockFrames
  std::vector<float> planar_[2];      // Rubber Band's in and out blocks, kBlockFrames each
  std::vector<float> tail_;           // interleaved, crossfade_frames_
  int64_t tail_frames_ = 0;
  int64_t tail_done_ = 0;

  std::atomic<int64_t> heard_song_frame_{0};
};

class RunAheadStretcher {
 public:
  // The most the ring holds: what it adds to the latency while stretching.
  static constexpr double kRunAheadMs = 20.0;
  // The worker renders into the ring in pieces of this size; each gets the
  // position heard at its start and end.
  static constexpr int64_t kPieceFrames = 128;

  RunAheadStretcher(MixSource& source, int sample_rate_hz, StretchEngine engine);
  ~RunAheadStretcher();
  RunAheadStretcher(const RunAheadStretcher&) = delete;
  RunAheadStretcher& operator=(const RunAheadStretcher&) = delete;

  // ---- Any thread but the callback ----
  // Taken up by whichever thread owns the stretcher at its next piece. A
  // setting other than 100 %/0 starts the worker when none runs (it left
  // when the stretcher last left the path), so this may wait a moment for
  // a worker on its way out and make a thread: never the callback's call.
  void set(TempoKey wanted);
  TempoKey wanted() const { return wanted_.load(); }

  // ---- The callback thread ----
  // Never waits: frames the worker has not made in time are silence
  // (counted). While the worker runs ahead it wakes it once per call, with
  // a post that neither locks nor waits.
  void render(float* out, int64_t frames);

  // ---- Any thread ----
  int64_t heard_song_frame() const { return heard_song_frame_.load(std::memory_order_acquire); }
  int64_t underrun_frames() const { return underrun_frames_.load(std::memory_order_relaxed); }
  // Frames the callback made itself when the ring fell short (after a stall).
  int64_t made_in_callback_frames() const { return made_in_callback_frames_.load(std::memory_order_relaxed); }
  // True while the worker renders (the stretcher is in the path).
  bool running_ahead() const { return state_.load(std::memory_order_acquire) != State::Direct; }
  int64_t ahead_frames() const { return ahead_frames_; }
  // Whether the worker thread exists: from the first setting other than
  // 100 %/0 until the stretcher has left the path again.
  bool has_worker() const;

 private:
  enum class State : int { Direct, Ahead, Draining };
  void render_period(float* out, int64_t frames);
  void worker_main();
  // The worker's one wait: until the callback (or set(), or the end) posts.
  void wait_for_post();
  // Renders `frames` into the ring from the stretcher; the caller owns it.
  void fill(int64_t frames);
  int64_t copy_out(float* out, int64_t frames);
  bool own_stretcher();

  TempoKeyStretcher stretcher_;
  const int64_t ahead_frames_;
  const int64_t ring_frames_;  // a power of two above ahead_frames_
  std::vector<float> ring_;
  std::vector<int64_t> ring_song_;
  alignas(64) std::atomic<uint64_t> written_{0};
  alignas(64) std::atomic<uint64_t> read_{0};
  alignas(64) std::atomic<State> state_{State::Direct};
  AtomicTempoKey wanted_;
  std::atomic<int64_t> heard_song_frame_{0};
  std::atomic<int64_t> underrun_frames_{0};
  std::atomic<int64_t> made_in_callback_frames_{0};
  int64_t made_seen_ = 0;  // the worker's last look at the above
  // While Ahead: set by whichever of the worker and the callback is inside
  // the stretcher. The callback only ever tries it, never waits for it.
  alignas(64) std::atomic<bool> stretcher_busy_{false};
  std::atomic<bool> quit_{false};
  // The worker sleeps on this until the callback has taken frames from the
  // ring: a counting semaphore, because sem_post never blocks, takes no lock
  // and is safe even in a signal handler (an atomic add, and a futex wake
  // only when the worker sleeps), where a condition variable's notify wants
  // the waiter's mutex held to be sure not to be missed.
  sem_t posts_;
  // Who starts and who ends the worker: set() and the worker on its way out.
  mutable std::mutex lifecycle_;
  bool worker_running_ = false;  // guarded by lifecycle_
  std::thread worker_;            // guarded by lifecycle_
};

}  // namespace lumetta::sound

// The mixing core shared by the output callback and offline rendering.
// Internal to sound/ (the layers above never see it); see
// sound/device/sound_device.h for the thread rules.
//
// Two sides meet here. The control side (the GUI thread) owns the voices and
// never touches what the callback mixes with: it sends commands through a
// wait-free queue and publishes the list of voices by swapping a pointer.
// The render side (whichever single thread drives the output) applies the
// commands at the start of a period, mixes, and publishes each voice's
// cursor and flags through atomics. Neither side ever waits for the other.
#pragma once

#include <algorithm>
#include <array>
#include <atomic>
#include <cstdint>
#include <deque>
#include <memory>
#include <span>
#include <vector>

#include "sound/engine/gain.h"
#include "sound/engine/mix_kernels.h"

namespace lumetta::sound {

// A level that glides to its target in equal steps over a number of frames:
// every level change, and the fade-out after a stop, is one of these.
class Ramp {
 public:
  explicit Ramp(float value = 1.0f) : start_(value), target_(value) {}

  // Takes the value at once, ending any glide.
  void jump_to(float value) {
    start_ = target_ = value;
    step_ = 0.0f;
    done_ = frames_ = 0;
  }
  // Glides from where it stands now to `target` over `frames` frames.
  void glide_to(float target, int frames) {
    if (frames <= 0) return jump_to(target);
    start_ = value();
    target_ = target;
    step_ = (target - start_) / float(frames);
    done_ = 0;
    frames_ = frames;
  }
  bool moving() const { return done_ < frames_; }
  int frames_left() const { return frames_ - done_; }
  float value() const { return at(done_); }
  float target() const { return target_; }
  // Frame k of the glide, worked out from its start (so no error builds up);
  // the last frame is exactly the target.
  float at(int64_t k) const { return k >= frames_ ? target_ : k == 0 ? start_ : start_ + step_ * float(k); }
  // The glide as add_gliding() takes it, and how far along it is.
  GainGlide glide() const { return {start_, step_}; }
  int done() const { return done_; }
  // Moves on one frame and gives its value; only while moving().
  float next() {
    ++done_;
    return value();
  }
  void advance(int64_t frames) { done_ = int(std::min<int64_t>(frames_, done_ + frames)); }

 private:
  float start_;
  float target_;
  float step_ = 0.0f;
  int done_ = 0;
  int frames_ = 0;
};

// Where a voice reads and how loud: the playing cursor, and the fade-out a
// stop leaves behind, are both one of these.
struct PlayHead {
  int64_t position_frames = 0;  // in mix-rate frames
  Ramp gain[2];                 // left, right; always moved together
};

// What the GUI thread sees of a voice.
struct VoiceState {
  int64_t position_frames = 0;
  bool playing = false;
  bool reached_end = false;
};

// One buffer as the engine holds it. Made and freed by the control side; the
// render side reaches it only through the published voice list.
struct Voice {
  Voice(uint64_t id, uint32_t slot, std::shared_ptr<const SampleData> data)
      : id(id), slot(slot), data(std::move(data)) {}

  // Fixed for life.
  const uint64_t id;    // never reused: a stale command cannot reach a newer voice
  const uint32_t slot;  // index in the voice list's lookup table; reused
  const std::shared_ptr<const SampleData> data;

  // Render side only, once the voice is published; a cache line of its own,
  // so the GUI thread reading the fields above never takes it from the render side.
  alignas(64) PlayHead head;
  // What was playing at the last stops, seeks and loop wraps, falling to
  // silence. Two, so a wrap and a seek within one ramp both fade out; a
  // third takes the place of the quieter one.
  PlayHead fades[2];
  bool playing = false;
  bool reached_end = false;
  bool looped = false;  // wraps with the loop's reference (MixEngine::render)
  // Playing, but silent and still for this many more frames: a Resume sent
  // with a delay (a count-in) waits here, and then fades in on its frame.
  int64_t start_in_frames = 0;
  uint64_t applied_seq = 0;  // the last command applied

  // Render side writes, control side reads.
  alignas(64) std::atomic<uint64_t> published_state{0};  // see pack_state() in mix_engine.cpp
  std::atomic<uint64_t> published_seq{0};                // applied_seq as of published_state

  // Control side only.
  alignas(64) uint64_t sent_seq = 0;  // the last command that moves the cursor or play state
  // The state those commands leave, shown until the render side has applied them.
  VoiceState expected;
  bool expects_position = false;  // a pending command set the cursor; else the published one stands
  // Batches still waiting on this side (numbered as MixEngine counts them)
  // holding this voice's last level, last position, and last play or stop.
  static constexpr uint64_t kNone = UINT64_MAX;
  uint64_t waiting_gain = kNone;
  uint64_t waiting_position = kNone;
  uint64_t waiting_play_state = kNone;
};

// A change for one voice, applied by the render side at the start of a period.
//   Seek      moves the cursor; a playing voice crossfades from the old
//             place to the new over one ramp.
//   Resume    plays on from the cursor, fading in over one ramp (after a
//             Stop that kept the cursor); a voice that played to its end
//             stays stopped. With delay_frames, a stopped voice plays but
//             stands silent and still for that many frames from the start
//             of the period the command is applied in, then fades in there;
//             a stop ends the wait, a seek moves where it ends.
//   Finish    as playing to the end: a playing voice fades out, the cursor
//             goes back to 0 and reached_end is set.
//   SetLoop   makes the voice a member of the loop [position_frames,
//             loop_end_frames), or of none when the end is not after the
//             start; the command flagged loop_reference names the voice
//             whose cursor says when all members wrap.
//   Join      puts a voice added in mid-song in step with the position
//             reference: its cursor, whether it plays and whether it loops
//             become the reference's at the start of the period, so it is
//             sample-locked to the song; one that starts playing fades in.
enum class CommandKind : uint8_t { Play, Stop, StopAndRewind, SetPosition, SetGain, Seek, Resume, Finish, SetLoop, Join };
struct Command {
  using Kind = CommandKind;
  Kind kind = Kind::Play;
  uint32_t slot = 0;
  uint64_t voice_id = 0;
  uint64_t seq = 0;
  int64_t position_frames = 0;  // SetPosition, Seek; SetLoop: the loop's start
  StereoGain gain;              // SetGain
  int64_t loop_end_frames = 0;  // SetLoop
  bool loop_reference = false;  // SetLoop
  int64_t delay_frames = 0;     // Resume
};

// Single producer, single consumer, fixed capacity, no allocation after
// construction. A batch of commands becomes visible all at once.
class CommandQueue {
 public:
  // Far more than a window sends between two periods, and all of what a
  // tool or test sets up before its first render; a burst beyond it (the
  // output held off while the GUI thread floods) waits on the control side,
  // coalesced (see MixEngine::send), and a period never takes more than this.
  static constexpr uint64_t kCapacity = 4096;

  // Producer: all of `batch` or nothing.
  bool try_push(std::span<const Command> batch);
  // Consumer: where the published commands end. Whatever the producer wrote
  // before publishing them (such as the voice list they name) is visible after.
  uint64_t published() const { return tail_.load(std::memory_order_acquire); }
  // Consumer: calls `apply` for each command up to `end` (from published()), in order.
  template <class Apply>
  void drain(uint64_t end, Apply&& apply) {
    uint64_t head = head_.load(std::memory_order_relaxed);
    for (; head != end; ++head) apply(slots_[head % kCapacity]);
    head_.store(head, std::memory_order_release);
  }

 private:
  alignas(64) std::atomic<uint64_t> head_{0};  // next to read; consumer writes
  alignas(64) std::atomic<uint64_t> tail_{0};  // next to write; producer writes
  uint64_t head_seen_ = 0;                     // producer's last look at head_
  alignas(64) std::array<Command, kCapacity> slots_{};
};

// The voices as the render side sees them: immutable once published.
struct VoiceList {
  std::vector<Voice*> in_order;  // the order they were added: the order they are summed
  std::vector<Voice*> by_slot;   // slot -> voice, or null
};

class MixEngine {
 public:
  explicit MixEngine(int ramp_frames);
  // No render may run any more (the output is closed).
  ~MixEngine();
  MixEngine(const MixEngine&) = delete;
  MixEngine& operator=(const MixEngine&) = delete;

  int ramp_frames() const { return ramp_frames_; }

  // ---- Control side (the GUI thread) ----
  // A stopped voice at position 0, full level, last in summing order.
  Voice* add(std::shared_ptr<const SampleData> data);
  // Out of the list at once; freed on this thread once no render can hold it.
  void remove(Voice* voice);
  // Sends changes applied together at the start of one period, so a group
  // starts or stops on one and the same output frame. Never waits: when the
  // queue is full, they are kept here, in order, and sent as room comes.
  // While they wait, a newer level or position for a voice takes the place
  // of the older one (unless a play or stop of that voice lies between), so
  // what waits stays small and none of its effect is lost.
  void send(std::span<const Command> batch);
  // One command for one voice, for send(): numbers it, and records what the
  // voice will look like once it is applied, for state() to show meanwhile.
  Command command(Voice& voice, Command::Kind kind, int64_t position_frames = 0, StereoGain gain = {});
  // A SetLoop command: `voice` wraps to `start_frames` when the reference
  // reaches `end_frames`; no loop when end_frames <= start_frames.
  Command loop_command(Voice& voice, int64_t start_frames, int64_t end_frames, bool reference);
  // A Join command: `voice` takes the position reference's place; until the
  // render side has it, state() shows `reference_now` (the reference's state()).
  Command join_command(Voice& voice, const VoiceState& reference_now);
  // The voice as it will be once every change sent so far is applied.
  VoiceState state(const Voice& voice) const;
  // The voice as the render side last left it.
  VoiceState published(const Voice& voice) const;
  // Sends what waits for room and frees what no render can hold any more.
  // Every control-side call does this; it never waits either.
  void tidy();
  // Changes kept on this side for want of room in the queue.
  size_t waiting_commands() const;
  // The voice whose cursor stands for the song's position (track 11); null
  // for none. What a stretcher after the mix is told each block is its frame.
  void set_position_reference(const Voice* voice);

  // ---- Render side ----
  // Applies the changes sent so far, then mixes the next `frames` frames of
  // every playing voice into `out` (interleaved stereo), saturating at full
  // scale. True while any voice played or faded out during the period;
  // false when it was silence and nothing is left playing. Takes no lock,
  // allocates and frees nothing.
  bool render(float* out, int64_t frames);

  // After render(), on the render side: the song frame the period started at
  // (the position reference's cursor once the period's changes were
  // applied; its end once it played to its end), and how many cursor moves
  // (seeks, rewinds, finishes) have been applied so far. A loop wrap is not
  // a move: the stream it makes is continuous.
  int64_t block_song_frame() const { return block_song_frame_; }
  // Whether the song frames count on through the period (false paused, stopped or ended).
  bool block_song_moves() const { return block_song_moves_; }
  // Where the loop wrapped inside the period: from this frame of it on, the
  // song frames count on from block_wrap_song_frame() (the loop's start);
  // -1 when it did not. A loop shorter than a period wraps more than once:
  // this is the last wrap (the player's loops last half a second at least).
  int64_t block_wrap_offset() const { return block_wrap_offset_; }
  int64_t block_wrap_song_frame() const { return loop_start_frames_; }
  uint64_t position_moves() const { return position_moves_; }

  static constexpr int64_t kChunkFrames = kMixChunkFrames;
  int64_t frames_rendered() const { return frames_rendered_.load(std::memory_order_acquire); }

 private:
  struct Retired {
    uint64_t epoch;  // render_epoch_ when it was taken out
    std::unique_ptr<const VoiceList> list;
    std::unique_ptr<Voice> voice;
  };
  void publish(std::unique_ptr<VoiceList> list, std::unique_ptr<Voice> removed);
  void flush_waiting();
  void keep_waiting(std::span<const Command> batch);
  Voice* find(const Command& command) const;
  void free_retired();
  void apply(const VoiceList& list, const Command& command);
  // Render side.
  void mix_segment(const VoiceList& list, float* left, float* right, int64_t frames);
  Voice* loop_reference(const VoiceList& list) const;
  const Voice* position_reference(const VoiceList& list) const;
  void join(Voice& voice, const Voice* leader);
  // `at`: the frame of the period where the members wrap.
  // `song_reference`: the voice whose place is the song's this block.
  void wrap(const VoiceList& list, int64_t at, const Voice* song_reference);
  void move_head(Voice& voice, int64_t position_frames);
  void fade_out(Voice& voice);

  const int ramp_frames_;

  // Control side.
  std::vector<std::unique_ptr<Voice>> voices_;
  std::unique_ptr<const VoiceList> list_owned_;
  std::vector<uint32_t> free_slots_;
  uint32_t next_slot_ = 0;
  uint64_t next_voice_id_ = 1;
  uint64_t next_seq_ = 1;
  std::deque<std::vector<Command>> waiting_;
  uint64_t waiting_sent_ = 0;  // batches sent from waiting_ so far: the number of its front
  std::vector<Retired> retired_;

  // Shared.
  CommandQueue queue_;
  std::atomic<const VoiceList*> list_{nullptr};
  // Odd while a render runs: what it took from list_ is then in use.
  alignas(64) std::atomic<uint64_t> render_epoch_{0};
  // Apart from the epoch: the GUI thread reads this clock all the time.
  alignas(64) std::atomic<int64_t> frames_rendered_{0};

  // Control side writes, render side reads: the position reference's slot
  // and id in one word (see set_position_reference()).
  alignas(64) std::atomic<uint64_t> position_reference_{0};
  // Render side.
  int64_t block_song_frame_ = 0;
  bool block_song_moves_ = true;
  int64_t block_frames_ = 0;
  int64_t block_wrap_offset_ = -1;
  uint64_t position_moves_ = 0;

  // Render side: the loop, as the last SetLoop with loop_reference left it.
  int64_t loop_start_frames_ = 0;
  int64_t loop_end_frames_ = 0;  // no loop while not after the start
  uint32_t loop_reference_slot_ = 0;
  uint64_t loop_reference_id_ = 0;  // 0: no reference (voice ids start at 1)

  // Render side: one chunk's sums, a row per channel. The rows are padded by a
  // cache line so the two never sit a multiple of 4 KiB apart, where loads
  // from one wait on stores to the other.
  alignas(64) float sums_[2][kChunkFrames + 16];
};

}  // namespace lumetta::sound

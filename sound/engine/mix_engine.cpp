#include "sound/engine/mix_engine.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <type_traits>

#include "sound/engine/mix_kernels.h"

namespace lumetta::sound {
namespace {

template <class Sample>
const Sample* samples_of(const SampleData& data) {
  if constexpr (std::is_same_v<Sample, int16_t>) return data.int16_samples.get();
  else return data.float_samples.get();
}

// A voice's cursor and flags in one word, so the GUI thread never sees the
// cursor of one period with the flags of another.
constexpr uint64_t kPlayingBit = 1;
constexpr uint64_t kReachedEndBit = 2;
constexpr int kStateShift = 2;

uint64_t pack_state(int64_t position_frames, bool playing, bool reached_end) {
  return uint64_t(position_frames) << kStateShift | (playing ? kPlayingBit : 0) | (reached_end ? kReachedEndBit : 0);
}

// The position reference as slot and id: a slot fits in 20 bits (voices by
// the dozen), an id in the rest; 0 is none, as ids start at 1.
constexpr int kReferenceSlotBits = 20;

VoiceState unpack_state(uint64_t packed) {
  return {int64_t(packed >> kStateShift), (packed & kPlayingBit) != 0, (packed & kReachedEndBit) != 0};
}

// The sums of one chunk, one row per output channel. Each voice adds into both
// rows in voice order, so every output sample is the same sum, in the same
// order and with the same rounding, whatever the chunk or period size.
struct Sums {
  float* __restrict left;
  float* __restrict right;
};

// Mixes up to `frames` frames of one head into the sums and moves it on;
// returns how many frames the data still had. While its ramps move, the
// gains glide frame by frame; at steady levels it is the same loop as every
// other mix.
template <class Sample, int Channels>
int64_t mix_head(const SampleData& data, PlayHead& head, Sums sums, int64_t frames) {
  const int64_t n = std::clamp<int64_t>(data.frames - head.position_frames, 0, frames);
  const Sample* src = samples_of<Sample>(data) + head.position_frames * Channels;
  auto from = [&](int64_t i) { return KernelSource{data.type, Channels, src + i * Channels}; };
  int64_t i = 0;
  if (head.gain[0].moving() && n > 0) {
    // Both sides glide together; the last frame of a glide lands on the target exactly.
    Ramp& left = head.gain[0];
    Ramp& right = head.gain[1];
    const int64_t gliding = std::min<int64_t>(n, left.frames_left());
    const int64_t by_formula = gliding == left.frames_left() ? gliding - 1 : gliding;
    add_gliding(from(0), sums.left, sums.right, by_formula, left.glide(), right.glide(), left.done() + 1);
    left.advance(by_formula);
    right.advance(by_formula);
    if (by_formula < gliding) {
      const float l = float(src[by_formula * Channels]) * kSampleScale<Sample>;
      const float r = float(src[by_formula * Channels + Channels - 1]) * kSampleScale<Sample>;
      sums.left[by_formula] += l * left.next();
      sums.right[by_formula] += r * right.next();
    }
    i = gliding;
  }
  // A muted head still advances: it stays in step with the others.
  if (i < n) add_steady(from(i), sums.left + i, sums.right + i, n - i, head.gain[0].value(), head.gain[1].value());
  head.position_frames += n;
  return n;
}

// The end of the data is handled once every voice has mixed its frames, so
// a loop that ends where the data ends wraps rather than stops.
template <class Sample, int Channels>
void mix_playing(Voice& voice, Sums sums, int64_t frames) {
  mix_head<Sample, Channels>(*voice.data, voice.head, sums, frames);
}

void end_if_done(Voice& voice) {
  if (voice.playing && voice.head.position_frames >= voice.data->frames) {
    // Played once to the end: stop, and the cursor goes back to the start.
    voice.playing = false;
    voice.head.position_frames = 0;
    voice.reached_end = true;
  }
}

bool moving(const PlayHead& fade) { return fade.gain[0].moving(); }

template <class Sample, int Channels>
void mix_fade(Voice& voice, Sums sums, int64_t frames) {
  for (PlayHead& fade : voice.fades) {
    if (!moving(fade)) continue;
    const int64_t n = mix_head<Sample, Channels>(*voice.data, fade, sums, frames);
    // A fade that runs into the end of the data is over.
    if (n < frames || fade.position_frames >= voice.data->frames) {
      fade.gain[0].jump_to(0.0f);
      fade.gain[1].jump_to(0.0f);
    }
  }
}

struct MixFunctions {
  void (*playing)(Voice&, Sums, int64_t);
  void (*fade)(Voice&, Sums, int64_t);
};

template <class Sample, int Channels>
constexpr MixFunctions kMixFunctions = {mix_playing<Sample, Channels>, mix_fade<Sample, Channels>};

const MixFunctions& mix_functions_for(const SampleData& data) {
  const bool stereo = data.channels == 2;
  if (data.type == SampleType::Int16) return stereo ? kMixFunctions<int16_t, 2> : kMixFunctions<int16_t, 1>;
  return stereo ? kMixFunctions<float, 2> : kMixFunctions<float, 1>;
}

bool fading(const Voice& voice) { return moving(voice.fades[0]) || moving(voice.fades[1]); }

bool audible(const PlayHead& head) { return head.gain[0].value() != 0.0f || head.gain[1].value() != 0.0f; }

// The head's level glides up from silence to where it was going, both sides
// together: what starts in mid-song never clicks.
void fade_in(PlayHead& head, int ramp_frames) {
  const float left = head.gain[0].target(), right = head.gain[1].target();
  head.gain[0].jump_to(0.0f);
  head.gain[1].jump_to(0.0f);
  if (left == 0.0f && right == 0.0f) return;
  head.gain[0].glide_to(left, ramp_frames);
  head.gain[1].glide_to(right, ramp_frames);
}

}  // namespace

// ---- CommandQueue ----

bool CommandQueue::try_push(std::span<const Command> batch) {
  const uint64_t tail = tail_.load(std::memory_order_relaxed);
  const uint64_t count = batch.size();
  if (tail + count - head_seen_ > kCapacity) {
    // Acquire: the consumer is done with the slots it has passed.
    head_seen_ = head_.load(std::memory_order_acquire);
    if (tail + count - head_seen_ > kCapacity) return false;
  }
  for (uint64_t i = 0; i < count; ++i) slots_[(tail + i) % kCapacity] = batch[i];
  // One store publishes the whole batch.
  tail_.store(tail + count, std::memory_order_release);
  return true;
}

// ---- MixEngine: control side ----

MixEngine::MixEngine(int ramp_frames) : ramp_frames_(std::max(ramp_frames, 1)) {
  // The render side always finds a list, if an empty one.
  list_owned_ = std::make_unique<VoiceList>();
  list_.store(list_owned_.get(), std::memory_order_seq_cst);
}

MixEngine::~MixEngine() { list_.store(nullptr, std::memory_order_relaxed); }

Voice* MixEngine::add(std::shared_ptr<const SampleData> data) {
  tidy();
  uint32_t slot = next_slot_;
  if (free_slots_.empty()) ++next_slot_;
  else slot = free_slots_.back(), free_slots_.pop_back();
  auto voice = std::make_unique<Voice>(next_voice_id_++, slot, std::move(data));
  Voice* added = voice.get();
  auto list = std::make_unique<VoiceList>(*list_owned_);
  list->in_order.push_back(added);
  if (list->by_slot.size() <= slot) list->by_slot.resize(slot + 1, nullptr);
  list->by_slot[slot] = added;
  voices_.push_back(std::move(voice));
  publish(std::move(list), nullptr);
  return added;
}

void MixEngine::remove(Voice* voice) {
  const auto owned = std::find_if(voices_.begin(), voices_.end(), [&](const auto& v) { return v.get() == voice; });
  if (owned == voices_.end()) return;
  std::unique_ptr<Voice> removed = std::move(*owned);
  voices_.erase(owned);
  auto list = std::make_unique<VoiceList>(*list_owned_);
  std::erase(list->in_order, voice);
  list->by_slot[voice->slot] = nullptr;
  // The slot may serve a new voice at once: commands still queued for this
  // one carry its id, which the new voice does not have.
  free_slots_.push_back(voice->slot);
  publish(std::move(list), std::move(removed));
}

void MixEngine::publish(std::unique_ptr<VoiceList> list, std::unique_ptr<Voice> removed) {
  std::unique_ptr<const VoiceList> old = std::move(list_owned_);
  list_owned_ = std::move(list);
  // Sequentially consistent with render()'s epoch increment and list load:
  // if the epoch read here is even, no render holds the old list, and the
  // next one to start is sure to take the new one.
  list_.store(list_owned_.get(), std::memory_order_seq_cst);
  const uint64_t epoch = render_epoch_.load(std::memory_order_seq_cst);
  retired_.push_back({epoch, std::move(old), std::move(removed)});
  free_retired();
}

void MixEngine::free_retired() {
  if (retired_.empty()) return;
  // Acquire: whatever the render that held them did is done before they go.
  const uint64_t now = render_epoch_.load(std::memory_order_acquire);
  std::erase_if(retired_, [&](const Retired& r) { return r.epoch % 2 == 0 || now != r.epoch; });
}

Command MixEngine::command(Voice& voice, Command::Kind kind, int64_t position_frames, StereoGain gain) {
  Command command{kind, voice.slot, voice.id, next_seq_++, position_frames, gain};
  if (kind == Command::Kind::SetGain || kind == Command::Kind::SetLoop) return command;
  // What the voice will look like, built on what it looks like now.
  const bool pending = voice.published_seq.load(std::memory_order_acquire) < voice.sent_seq;
  if (!pending) voice.expects_position = false;
  VoiceState next = state(voice);
  switch (kind) {
    case Command::Kind::Play:
      next.playing = true;
      next.reached_end = false;
      break;
    case Command::Kind::Stop:
      next.playing = false;
      break;
    case Command::Kind::StopAndRewind:
      next = {0, false, false};
      voice.expects_position = true;
      break;
    case Command::Kind::SetPosition:
    case Command::Kind::Seek:
      next.position_frames = position_frames;
      next.reached_end = false;
      voice.expects_position = true;
      break;
    case Command::Kind::Resume:
      // A voice that played to its end stays where it is.
      if (!next.reached_end) next.playing = true;
      break;
    case Command::Kind::Finish:
      next = {0, false, true};
      voice.expects_position = true;
      break;
    case Command::Kind::SetGain:
    case Command::Kind::SetLoop:
    case Command::Kind::Join:
      break;
  }
  voice.expected = next;
  voice.sent_seq = command.seq;
  return command;
}

Command MixEngine::loop_command(Voice& voice, int64_t start_frames, int64_t end_frames, bool reference) {
  Command command = this->command(voice, Command::Kind::SetLoop, start_frames);
  command.loop_end_frames = end_frames;
  command.loop_reference = reference;
  return command;
}

Command MixEngine::join_command(Voice& voice, const VoiceState& reference_now) {
  Command command = this->command(voice, Command::Kind::Join);
  voice.expected = reference_now;
  voice.expects_position = true;
  return command;
}

VoiceState MixEngine::published(const Voice& voice) const {
  return unpack_state(voice.published_state.load(std::memory_order_relaxed));
}

VoiceState MixEngine::state(const Voice& voice) const {
  // Acquire: the state read next is at least the one published with this number.
  const uint64_t seen = voice.published_seq.load(std::memory_order_acquire);
  const VoiceState published = this->published(voice);
  if (seen >= voice.sent_seq) return published;
  VoiceState expected = voice.expected;
  // Until the render side has it, a cursor nobody set keeps moving as it does.
  if (!voice.expects_position) expected.position_frames = published.position_frames;
  return expected;
}

void MixEngine::send(std::span<const Command> batch) {
  tidy();
  if (batch.empty()) return;
  if (waiting_.empty() && queue_.try_push(batch)) return;
  // Full: keep them here, in order, rather than wait or drop one. A batch
  // larger than the whole queue (never, with tracks by the dozen) goes in parts.
  for (size_t done = 0; done < batch.size(); done += CommandQueue::kCapacity)
    keep_waiting(batch.subspan(done, std::min<size_t>(CommandQueue::kCapacity, batch.size() - done)));
  flush_waiting();
}

Voice* MixEngine::find(const Command& command) const {
  const auto& by_slot = list_owned_->by_slot;
  Voice* voice = command.slot < by_slot.size() ? by_slot[command.slot] : nullptr;
  return voice && voice->id == command.voice_id ? voice : nullptr;
}

void MixEngine::keep_waiting(std::span<const Command> batch) {
  const uint64_t number = waiting_sent_ + waiting_.size();
  auto still_waiting = [&](uint64_t n) { return n != Voice::kNone && n >= waiting_sent_; };
  if (batch.size() == 1) {
    const Command& command = batch.front();
    Voice* voice = find(command);
    const bool level = command.kind == Command::Kind::SetGain;
    if (voice && (level || command.kind == Command::Kind::SetPosition)) {
      // A level or a cursor commutes with everything but a play or stop of
      // its own voice: the newer one may stand in the older one's place.
      const uint64_t older = level ? voice->waiting_gain : voice->waiting_position;
      if (still_waiting(older) && !(still_waiting(voice->waiting_play_state) && voice->waiting_play_state > older)) {
        waiting_[older - waiting_sent_].front() = command;
        return;
      }
      (level ? voice->waiting_gain : voice->waiting_position) = number;
      waiting_.emplace_back(batch.begin(), batch.end());
      return;
    }
  }
  // A group seek waiting last, with nothing after it, gives way to a newer
  // seek of the same voices: the newer one would move every cursor again
  // before a single frame was heard from the older.
  auto seeks_only = [](std::span<const Command> commands) {
    return std::all_of(commands.begin(), commands.end(), [](const Command& c) {
      return c.kind == Command::Kind::Seek || c.kind == Command::Kind::Resume;
    });
  };
  if (!waiting_.empty() && seeks_only(batch) && seeks_only(waiting_.back()) && waiting_.back().size() == batch.size() &&
      std::equal(batch.begin(), batch.end(), waiting_.back().begin(), [](const Command& a, const Command& b) {
        return a.kind == b.kind && a.slot == b.slot && a.voice_id == b.voice_id;
      })) {
    std::copy(batch.begin(), batch.end(), waiting_.back().begin());
    return;
  }
  for (const Command& command : batch)
    if (Voice* voice = find(command); voice && command.kind != Command::Kind::SetGain &&
                                      command.kind != Command::Kind::SetPosition)
      voice->waiting_play_state = number;
  waiting_.emplace_back(batch.begin(), batch.end());
}

void MixEngine::flush_waiting() {
  while (!waiting_.empty() && queue_.try_push(waiting_.front())) {
    waiting_.pop_front();
    ++waiting_sent_;
  }
}

void MixEngine::tidy() {
  flush_waiting();
  free_retired();
}

void MixEngine::set_position_reference(const Voice* voice) {
  const uint64_t packed = voice ? voice->id << kReferenceSlotBits | voice->slot : 0;
  position_reference_.store(packed, std::memory_order_release);
}

size_t MixEngine::waiting_commands() const {
  size_t count = 0;
  for (const auto& batch : waiting_) count += batch.size();
  return count;
}

// ---- MixEngine: render side ----

void MixEngine::apply(const VoiceList& list, const Command& command) {
  if (command.slot >= list.by_slot.size()) return;
  Voice* voice = list.by_slot[command.slot];
  // Removed since it was sent (and the slot perhaps taken by another voice).
  if (!voice || voice->id != command.voice_id) return;
  if (command.kind == Command::Kind::SetPosition || command.kind == Command::Kind::Seek ||
      command.kind == Command::Kind::StopAndRewind || command.kind == Command::Kind::Finish)
    ++position_moves_;
  switch (command.kind) {
    case Command::Kind::Play:
      if (!voice->playing) {
        voice->playing = true;
        voice->reached_end = false;
      }
      break;
    case Command::Kind::Stop:
    case Command::Kind::StopAndRewind:
    case Command::Kind::Finish:
      // What was playing fades out from where it was, while the cursor
      // already stands where the stop leaves it.
      if (voice->playing) fade_out(*voice);
      voice->playing = false;
      voice->start_in_frames = 0;
      // A fade-in cut short by the stop is not taken up again by the next
      // Play, which starts at the level set, as it always has.
      for (Ramp& gain : voice->head.gain) gain.jump_to(gain.target());
      if (command.kind != Command::Kind::Stop) {
        voice->head.position_frames = 0;
        voice->reached_end = command.kind == Command::Kind::Finish;
      }
      break;
    case Command::Kind::SetPosition:
      voice->head.position_frames = command.position_frames;
      voice->reached_end = false;
      break;
    case Command::Kind::Seek:
      if (voice->playing) move_head(*voice, command.position_frames);
      else voice->head.position_frames = command.position_frames;
      voice->reached_end = false;
      break;
    case Command::Kind::Resume:
      if (!voice->playing && !voice->reached_end) {
        voice->playing = true;
        voice->start_in_frames = std::max<int64_t>(command.delay_frames, 0);
        fade_in(voice->head, ramp_frames_);
      }
      break;
    case Command::Kind::SetLoop:
      voice->looped = command.loop_end_frames > command.position_frames;
      if (command.loop_reference) {
        loop_start_frames_ = command.position_frames;
        loop_end_frames_ = command.loop_end_frames;
        loop_reference_slot_ = voice->slot;
        loop_reference_id_ = voice->looped ? voice->id : 0;
      }
      break;
    case Command::Kind::SetGain: {
      Ramp* gain = voice->head.gain;
      // A silent voice takes a new level at once; a playing one glides to it,
      // both sides together, so they share one count of frames left.
      if (!voice->playing) {
        gain[0].jump_to(command.gain.left);
        gain[1].jump_to(command.gain.right);
      } else if (command.gain.left != gain[0].target() || command.gain.right != gain[1].target()) {
        gain[0].glide_to(command.gain.left, ramp_frames_);
        gain[1].glide_to(command.gain.right, ramp_frames_);
      }
      break;
    }
    case Command::Kind::Join:
      join(*voice, position_reference(list));
      break;
  }
  voice->applied_seq = command.seq;
}

void MixEngine::join(Voice& voice, const Voice* leader) {
  if (!leader || leader == &voice) return;
  if (voice.playing && !leader->playing) fade_out(voice);
  const bool starts = leader->playing && !voice.playing;
  voice.playing = leader->playing;
  voice.reached_end = false;
  voice.looped = leader->looped;
  // Joined during a count-in, it waits with the song and comes in on its frame.
  voice.start_in_frames = leader->playing ? leader->start_in_frames : 0;
  // Past the voice's own data it ends at once, as a track cut short does
  // (a loop brings it back with the others).
  voice.head.position_frames = leader->reached_end ? 0 : leader->head.position_frames;
  if (starts) fade_in(voice.head, ramp_frames_);
}

const Voice* MixEngine::position_reference(const VoiceList& list) const {
  const uint64_t packed = position_reference_.load(std::memory_order_acquire);
  if (packed == 0) return nullptr;
  const uint64_t slot = packed & ((uint64_t(1) << kReferenceSlotBits) - 1);
  if (slot < list.by_slot.size() && list.by_slot[slot] && list.by_slot[slot]->id == packed >> kReferenceSlotBits)
    return list.by_slot[slot];
  return nullptr;
}

void MixEngine::fade_out(Voice& voice) {
  if (!audible(voice.head)) return;
  // A free fade, else the quieter of the two: it has the least left to lose.
  PlayHead* fade = &voice.fades[0];
  if (moving(voice.fades[0])) {
    fade = &voice.fades[1];
    if (moving(voice.fades[1]) && std::abs(voice.fades[0].gain[0].value()) + std::abs(voice.fades[0].gain[1].value()) <
                                      std::abs(voice.fades[1].gain[0].value()) + std::abs(voice.fades[1].gain[1].value()))
      fade = &voice.fades[0];
  }
  fade->position_frames = voice.head.position_frames;
  for (int c = 0; c < 2; ++c) {
    fade->gain[c].jump_to(voice.head.gain[c].value());
    fade->gain[c].glide_to(0.0f, ramp_frames_);
  }
}

void MixEngine::move_head(Voice& voice, int64_t position_frames) {
  // The old place fades out while the new one fades in: a crossfade of one ramp.
  fade_out(voice);
  voice.head.position_frames = position_frames;
  fade_in(voice.head, ramp_frames_);
}

Voice* MixEngine::loop_reference(const VoiceList& list) const {
  if (loop_reference_id_ == 0 || loop_reference_slot_ >= list.by_slot.size()) return nullptr;
  Voice* reference = list.by_slot[loop_reference_slot_];
  return reference && reference->id == loop_reference_id_ && reference->looped && reference->playing ? reference
                                                                                                : nullptr;
}

void MixEngine::wrap(const VoiceList& list, int64_t at, const Voice* song_reference) {
  for (Voice* voice : list.in_order) {
    if (!voice->looped) continue;
    if (voice == song_reference && voice->playing) {
      // The song's position jumps back here: the stretcher after the mix
      // counts its frames on from the loop's start from this frame on.
      block_wrap_offset_ = at;
    }
    if (voice->playing) {
      move_head(*voice, loop_start_frames_);
    } else if (voice->reached_end) {
      // A member that ran out of data before the loop's end (a track cut
      // short) comes back with the others.
      voice->playing = true;
      voice->reached_end = false;
      voice->head.position_frames = loop_start_frames_;
      fade_in(voice->head, ramp_frames_);
    }
  }
}

void MixEngine::mix_segment(const VoiceList& list, float* left, float* right, int64_t frames) {
  const Sums sums{left, right};
  for (Voice* voice : list.in_order) {
    if (!voice->playing && !fading(*voice)) continue;
    const MixFunctions& mix = mix_functions_for(*voice->data);
    if (fading(*voice)) mix.fade(*voice, sums, frames);
    if (!voice->playing) continue;
    // A delayed start comes in on its own frame of the segment; until then
    // the voice neither sounds nor moves.
    const int64_t wait = std::min(voice->start_in_frames, frames);
    voice->start_in_frames -= wait;
    if (wait < frames) mix.playing(*voice, {left + wait, right + wait}, frames - wait);
  }
}

bool MixEngine::render(float* out, int64_t frames) {
  // Odd from here: the list taken below stays alive until the matching increment.
  render_epoch_.fetch_add(1, std::memory_order_seq_cst);
  const uint64_t commands_end = queue_.published();
  // After published(): the list holds every voice those commands name.
  const VoiceList& list = *list_.load(std::memory_order_seq_cst);
  queue_.drain(commands_end, [&](const Command& command) { apply(list, command); });

  // The song frame this period starts at; without a reference (none set, or
  // removed), the last one carried on.
  const Voice* reference = position_reference(list);
  block_song_frame_ = !reference               ? block_song_frame_ + block_frames_
                      : reference->reached_end ? reference->data->frames
                                               : reference->head.position_frames;
  // Paused or stopped, the cursor stands where the stop left it (what fades
  // out is heard as that frame): every frame of the period is that one.
  // So too while it waits the whole period for a delayed start; a start
  // inside the period counts from the period's first frame, at most a
  // period early.
  block_song_moves_ =
      !reference || (!reference->reached_end && reference->playing && reference->start_in_frames < frames);
  block_frames_ = frames;
  block_wrap_offset_ = -1;

  bool sounding = false;
  for (const Voice* voice : list.in_order) sounding = sounding || voice->playing || fading(*voice);

  for (int64_t done = 0; done < frames; done += kChunkFrames) {
    const int64_t chunk = std::min(kChunkFrames, frames - done);
    std::memset(sums_[0], 0, size_t(chunk) * sizeof(float));
    std::memset(sums_[1], 0, size_t(chunk) * sizeof(float));
    // A loop splits the chunk where its reference reaches the loop's end:
    // every member wraps on that frame, and the rest of the chunk follows
    // on from the loop's start. Whole frames throughout: no drift.
    for (int64_t at = 0; sounding && at < chunk;) {
      int64_t segment = chunk - at;
      if (const Voice* looping = loop_reference(list)) {
        // Set while beyond its end (or moved there): back to the start at once.
        if (looping->head.position_frames >= loop_end_frames_) wrap(list, done + at, reference);
        segment = std::min(segment, loop_end_frames_ - looping->head.position_frames);
      }
      mix_segment(list, sums_[0] + at, sums_[1] + at, segment);
      at += segment;
      if (const Voice* looping = loop_reference(list); looping && looping->head.position_frames >= loop_end_frames_)
        wrap(list, done + at, reference);
      for (Voice* voice : list.in_order) end_if_done(*voice);
    }
    interleave_clamped(sums_[0], sums_[1], out + 2 * done, chunk);
  }

  for (Voice* voice : list.in_order) {
    voice->published_state.store(pack_state(voice->head.position_frames, voice->playing, voice->reached_end),
                                 std::memory_order_relaxed);
    // Release: the state above is visible with this number.
    voice->published_seq.store(voice->applied_seq, std::memory_order_release);
  }
  frames_rendered_.fetch_add(frames, std::memory_order_release);
  render_epoch_.fetch_add(1, std::memory_order_release);
  return sounding;
}

}  // namespace lumetta::sound

// A lock-free ring of samples from one writer thread to one reader thread:
// the capture callback writes, whoever draws the trace or writes the take
// reads. Neither side takes a lock or allocates; a writer that finds the ring
// full drops what does not fit and counts it.
#pragma once

#include <algorithm>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>

namespace lumetta::voice {

class SampleRing {
 public:
  // Capacity is rounded up to a power of two.
  explicit SampleRing(size_t capacity) {
    size_t size = 1;
    while (size < capacity) size <<= 1;
    buffer_ = std::make_unique<float[]>(size);
    mask_ = size - 1;
  }

  size_t capacity() const { return mask_ + 1; }

  // Writer side. Returns how many were written; the rest is counted as dropped.
  size_t write(const float* samples, size_t count) {
    const uint64_t head = head_.load(std::memory_order_relaxed);
    const uint64_t tail = tail_.load(std::memory_order_acquire);
    const size_t room = capacity() - static_cast<size_t>(head - tail);
    const size_t n = std::min(room, count);
    for (size_t i = 0; i < n; ++i) buffer_[(head + i) & mask_] = samples[i];
    head_.store(head + n, std::memory_order_release);
    if (n < count) dropped_.fetch_add(count - n, std::memory_order_relaxed);
    return n;
  }

  // Reader side. Returns how many were read.
  size_t read(float* out, size_t max) {
    const uint64_t tail = tail_.load(std::memory_order_relaxed);
    const uint64_t head = head_.load(std::memory_order_acquire);
    const size_t n = std::min(max, static_cast<size_t>(head - tail));
    for (size_t i = 0; i < n; ++i) out[i] = buffer_[(tail + i) & mask_];
    tail_.store(tail + n, std::memory_order_release);
    return n;
  }

  size_t available() const {
    return static_cast<size_t>(head_.load(std::memory_order_acquire) - tail_.load(std::memory_order_acquire));
  }
  uint64_t written() const { return head_.load(std::memory_order_acquire); }
  // Reader side: the ring position of the next sample read().
  uint64_t read_position() const { return tail_.load(std::memory_order_relaxed); }
  uint64_t dropped() const { return dropped_.load(std::memory_order_relaxed); }

 private:
  std::unique_ptr<float[]> buffer_;
  size_t mask_ = 0;
  std::atomic<uint64_t> head_{0};  // total written
  std::atomic<uint64_t> tail_{0};  // total read
  std::atomic<uint64_t> dropped_{0};
};

}  // namespace lumetta::voice

// Feeds arbitrary bytes to the track decoder, the way a hostile data folder
// would: every input must end in a buffer or a readable error, never a crash,
// a hang or an allocation the file's size cannot back.
#include <sys/mman.h>
#include <unistd.h>

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <span>
#include <string>

#include "sound/files/wav_decoder.h"

namespace {

using lumetta::sound::SampleData;
using lumetta::sound::SampleType;

// The most a decoded track may grow per byte of file: 8 samples per byte for
// the densest compressed encoding, times the widest rate conversion (1000 Hz
// up to the 44.1 kHz mix rate, rounded up), times 4 bytes per float sample.
constexpr uint64_t kMaxMemoryPerFileByte = 8 * 45 * 4;
// Filter delay and rounding of the rate conversion.
constexpr uint64_t kMemorySlackBytes = 1 << 16;

[[noreturn]] void fail(const char* what) {
  std::fprintf(stderr, "fuzz_track_load: %s\n", what);
  std::abort();
}

void check_result(const lumetta::ErrorOr<std::shared_ptr<const SampleData>>& result, size_t size) {
  if (!result) {
    if (result.error().why.empty()) fail("an error without a reason");
    return;
  }
  const SampleData& data = *result.value();
  if (data.channels < 1 || data.channels > 2) fail("a buffer with an impossible channel count");
  if (data.frames <= 0 || data.file_frames <= 0) fail("a buffer with no frames");
  if ((data.type == SampleType::Int16) != bool(data.int16_samples)) fail("samples missing for the type");
  if (data.memory_bytes() > uint64_t(size) * kMaxMemoryPerFileByte + kMemorySlackBytes)
    fail("decoded more than the file's size can back");
  // Touch every sample: ASan then sees any buffer shorter than frames say.
  double sum = 0;
  const int64_t samples = data.frames * data.channels;
  if (data.type == SampleType::Int16) {
    for (int64_t i = 0; i < samples; ++i) sum += data.int16_samples[i];
  } else {
    for (int64_t i = 0; i < samples; ++i) {
      if (!std::isfinite(data.float_samples[i])) fail("a sample that is not a finite number");
      sum += data.float_samples[i];
    }
  }
  if (!std::isfinite(sum)) fail("samples add up to no number");
}

// The same bytes through a real file descriptor (an in-memory file, so the
// fuzzer does not wear the disk) must be as safe as from memory. The results
// may differ: libsndfile walks chunks with seeks, and whether a seek far past
// the end fails depends on the file system.
void check_file_path(const uint8_t* bytes, size_t size) {
  int fd = memfd_create("fuzz.wav", MFD_CLOEXEC);
  if (fd < 0) return;
  if (size && ::write(fd, bytes, size) != ssize_t(size)) {
    ::close(fd);
    return;
  }
  auto from_file = lumetta::sound::decode_wav_file("/proc/self/fd/" + std::to_string(fd));
  ::close(fd);
  check_result(from_file, size);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* bytes, size_t size) {
  auto view = std::span(reinterpret_cast<const std::byte*>(bytes), size);
  auto result = lumetta::sound::decode_wav_bytes(view, "fuzz.wav");
  check_result(result, size);
  // Opening a real file costs more: take that road for one input in eight.
  if (size > 0 && bytes[size - 1] % 8 == 0) check_file_path(bytes, size);
  return 0;
}

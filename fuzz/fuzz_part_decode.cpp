// Feeds arbitrary bytes to the decoding of a part file, as any file in a
// part folder would be: through libsndfile for most formats and libmpg123
// for MP3, then soxr to another rate. Every input must be refused with a
// reason or decoded to finite samples of the length it reports.
#include <sys/mman.h>
#include <unistd.h>

#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "parts/part_decoder.h"
#include "parts/part_folder.h"

namespace {

[[noreturn]] void fail(const char* what) {
  std::fprintf(stderr, "fuzz_part_decode: %s\n", what);
  std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* bytes, size_t size) {
  // A file in memory with a name, as the decoder opens files by name.
  const int fd = memfd_create("part", 0);
  if (fd < 0) return 0;
  if (::write(fd, bytes, size) != ssize_t(size)) {
    ::close(fd);
    return 0;
  }
  const std::string path = "/proc/self/fd/" + std::to_string(fd);
  auto probed = lumetta::parts::probe_part_file(path);
  if (!probed && probed.error().why.empty()) fail("refused without a reason");
  // A short limit keeps each input quick; the rate differs from most files'.
  auto part = lumetta::parts::decode_part(path, {.output_rate_hz = 48000, .max_seconds = 20});
  if (part) {
    const auto& p = part.value();
    if (p.channels < 1 || p.channels > 2) fail("a part of neither one nor two channels");
    if (int64_t(p.samples.size()) != p.frames * p.channels) fail("samples and frames disagree");
    for (float s : p.samples)
      if (!std::isfinite(s) || std::fabs(s) > 8.0f) fail("a sample past what the mix takes");
  } else if (part.error().why.empty()) {
    fail("refused without a reason");
  }
  ::close(fd);
  return 0;
}

// Compares two stereo WAV files sample by sample, in units of one 16-bit step,
// so a mix made by another program can be checked against ours before their
// times are compared. Prints "name value" lines; exits 1 when the files
// cannot be read.
#include <sndfile.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <vector>

namespace {

bool read_all(const char* path, SF_INFO& info, std::vector<double>& samples) {
  SNDFILE* in = sf_open(path, SFM_READ, &info);
  if (!in) {
    std::fprintf(stderr, "%s: %s\n", path, sf_strerror(nullptr));
    return false;
  }
  samples.resize(size_t(info.frames) * size_t(info.channels));
  // Read as double without normalisation's 0x7FFF: 16-bit samples come back as
  // sample / 32768, the scale the mixer itself uses.
  sf_command(in, SFC_SET_NORM_DOUBLE, nullptr, SF_TRUE);
  const sf_count_t got = sf_readf_double(in, samples.data(), info.frames);
  sf_close(in);
  return got == info.frames;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: lumetta-bench-compare A.wav B.wav\n");
    return 2;
  }
  SF_INFO a_info{}, b_info{};
  std::vector<double> a, b;
  if (!read_all(argv[1], a_info, a) || !read_all(argv[2], b_info, b)) return 1;
  double max_diff = 0, peak_a = 0;
  const size_t n = std::min(a.size(), b.size());
  for (size_t i = 0; i < n; ++i) {
    max_diff = std::max(max_diff, std::abs(a[i] - b[i]));
    peak_a = std::max(peak_a, std::abs(a[i]));
  }
  std::printf("frames_a %lld\nframes_b %lld\n", (long long)a_info.frames, (long long)b_info.frames);
  std::printf("channels_a %d\nchannels_b %d\n", a_info.channels, b_info.channels);
  std::printf("rate_a %d\nrate_b %d\n", a_info.samplerate, b_info.samplerate);
  std::printf("max_diff_lsb16 %.4f\n", max_diff * 32768.0);
  std::printf("peak_a %.6f\n", peak_a);
  return 0;
}

#include "parts/alignment.h"

#include <algorithm>
#include <cmath>
#include <complex>
#include <numbers>
#include <vector>

namespace lumetta::parts {
namespace {

using Complex = std::complex<float>;

// The search runs on a copy brought down to about this rate: 6 kHz keeps a
// voice's fundamentals and first harmonics, which is where parts and a mix
// share most, and is fine enough (0.17 ms a sample) for the peak to be
// refined at the full rate with a few lags either side.
constexpr int kSearchRateHz = 6000;
// How much of a part is matched: long enough to hold several phrases, so a
// repeated bar cannot win, and short enough that with the search reach
// either side it fits a transform of 2^17 points.
constexpr double kWindowSeconds = 12.0;
// The stretch matched again at the full rate around the coarse peak: a few
// seconds settle the last sample; the coarse search already chose the peak.
constexpr double kRefineSeconds = 4.0;
// Two sides of a predominant file must differ at least this much in
// similarity before one is called the part's.
constexpr double kMinSideDifference = 0.08;

// An in-place iterative radix-2 transform. The sizes here are powers of two
// by choice and a handful of transforms of 2^18 points are all a song needs,
// so a library's planner and wider radices would buy little.
void fft(std::vector<Complex>& a, bool inverse) {
  const size_t n = a.size();
  for (size_t i = 1, j = 0; i < n; ++i) {
    size_t bit = n >> 1;
    for (; j & bit; bit >>= 1) j ^= bit;
    j ^= bit;
    if (i < j) std::swap(a[i], a[j]);
  }
  // Each stage's forward twiddles side by side (stage of length L at L/2 - 1),
  // so a stage reads its own in order; kept per thread for the last size,
  // since every part of a song is searched at the same size.
  thread_local std::vector<Complex> twiddles;
  thread_local size_t twiddles_for = 0;
  if (twiddles_for != n) {
    twiddles.assign(n, Complex());
    for (size_t length = 2; length <= n; length <<= 1)
      for (size_t k = 0; k < length / 2; ++k) {
        const double angle = -2.0 * std::numbers::pi * double(k) / double(length);
        twiddles[length / 2 - 1 + k] = Complex(float(std::cos(angle)), float(std::sin(angle)));
      }
    twiddles_for = n;
  }
  const float sign = inverse ? -1.0f : 1.0f;
  for (size_t length = 2; length <= n; length <<= 1) {
    const size_t half = length / 2;
    const Complex* w = twiddles.data() + half - 1;
    for (size_t start = 0; start < n; start += length) {
      Complex* lo = a.data() + start;
      Complex* hi = lo + half;
      for (size_t k = 0; k < half; ++k) {
        // Written out: std::complex's product checks for infinities on every call.
        const float wr = w[k].real(), wi = sign * w[k].imag();
        const float hr = hi[k].real(), hi_ = hi[k].imag();
        const Complex v(hr * wr - hi_ * wi, hr * wi + hi_ * wr);
        const Complex u = lo[k];
        lo[k] = u + v;
        hi[k] = u - v;
      }
    }
  }
}

size_t next_power_of_two(size_t n) {
  size_t p = 1;
  while (p < n) p <<= 1;
  return p;
}

// Averages of `factor` samples from `from` on, `count` of them; zeros outside.
std::vector<float> decimate(const Signal& x, int64_t from, int64_t count, int factor) {
  std::vector<float> out(size_t(std::max<int64_t>(count, 0)), 0.0f);
  for (int64_t i = 0; i < count; ++i) {
    const int64_t first = from + i * factor;
    float sum = 0.0f;
    for (int k = 0; k < factor; ++k) {
      const int64_t at = first + k;
      if (at >= 0 && at < x.frames()) sum += x.at(at);
    }
    out[size_t(i)] = sum / float(factor);
  }
  return out;
}

// The start of the `window`-frame stretch of `x` that carries the most
// energy, looked for in steps of `step` frames (sampled sparsely: it only
// has to find where the part sings).
int64_t loudest_window(const Signal& x, int64_t window, int64_t step) {
  const int64_t n = x.frames();
  if (n <= window) return 0;
  const int64_t blocks = n / step;
  std::vector<double> energy(size_t(blocks), 0.0);
  // One sample in 61 is plenty to weigh a block, and skips most cache lines.
  constexpr int64_t kStride = 61;
  for (int64_t b = 0; b < blocks; ++b)
    for (int64_t i = b * step; i < (b + 1) * step; i += kStride) energy[size_t(b)] += double(x.at(i)) * x.at(i);
  const int64_t per_window = std::max<int64_t>(1, window / step);
  double best = -1.0, running = 0.0;
  int64_t best_block = 0;
  for (int64_t b = 0; b < blocks; ++b) {
    running += energy[size_t(b)];
    if (b >= per_window) running -= energy[size_t(b - per_window)];
    if (b + 1 >= per_window && running > best) {
      best = running;
      best_block = b + 1 - per_window;
    }
  }
  return best_block * step;
}

double dot_at(const Signal& part, int64_t part_from, int64_t count, const Signal& ref, int64_t ref_from,
              double* ref_energy = nullptr) {
  // Only where both have frames.
  const int64_t first = std::max<int64_t>({0, -ref_from, -part_from});
  const int64_t last = std::min<int64_t>({count, ref.frames() - ref_from, part.frames() - part_from});
  double sum = 0.0, energy = 0.0;
  for (int64_t i = first; i < last; ++i) {
    const float r = ref.at(ref_from + i);
    sum += double(part.at(part_from + i)) * r;
    energy += double(r) * r;
  }
  if (ref_energy) *ref_energy = energy;
  return sum;
}

// Where the peak of three neighbouring values lies between them.
double parabola_peak(double before, double at, double after) {
  const double curve = before - 2.0 * at + after;
  if (curve >= 0.0) return 0.0;
  return std::clamp(0.5 * (before - after) / curve, -0.5, 0.5);
}

}  // namespace

std::optional<Alignment> align_part(const Signal& part, const Signal& reference, const AlignmentRequest& request) {
  const int factor = std::max(1, int(std::lround(double(request.sample_rate_hz) / kSearchRateHz)));
  const double search_rate_hz = double(request.sample_rate_hz) / factor;
  const int64_t window = std::min<int64_t>(part.frames(), int64_t(kWindowSeconds * request.sample_rate_hz));
  if (window < request.sample_rate_hz / 4 || reference.frames() == 0) return std::nullopt;
  const int64_t part_from = loudest_window(part, window, request.sample_rate_hz / 2);

  // At the search rate: the part's window, and the reference from max_offset
  // before the window to max_offset after it.
  const int64_t reach = int64_t(std::ceil(request.max_offset_seconds * search_rate_hz));
  const int64_t window_search = window / factor;
  const std::vector<float> p = decimate(part, part_from, window_search, factor);
  const std::vector<float> r = decimate(reference, part_from - reach * factor, window_search + 2 * reach, factor);
  const size_t n = next_power_of_two(r.size());
  // Both real signals in one complex transform: z = p + i r.
  std::vector<Complex> z(n);
  for (size_t i = 0; i < p.size(); ++i) z[i].real(p[i]);
  for (size_t i = 0; i < r.size(); ++i) z[i].imag(r[i]);
  fft(z, false);
  // The spectra of p and r parted again, and conj(P) R formed in place: bins
  // k and n - k are read before either is written.
  auto product_at = [](Complex zk, Complex zn_conj) {
    const Complex pk = 0.5f * (zk + zn_conj);                  // transform of p
    const Complex rk = Complex(0.0f, -0.5f) * (zk - zn_conj);  // transform of r
    return std::conj(pk) * rk;
  };
  for (size_t k = 0; k <= n / 2; ++k) {
    const size_t m = (n - k) % n;
    const Complex zk = z[k], zm = z[m];
    z[k] = product_at(zk, std::conj(zm));
    z[m] = product_at(zm, std::conj(zk));
  }
  std::vector<Complex>& product = z;
  fft(product, true);
  // product[j] / n = sum over m of p[m] r[m + j]: p shifted by j - reach.
  int64_t best = -1;
  float best_value = 0.0f;
  for (int64_t j = 0; j <= 2 * reach && j < int64_t(n); ++j) {
    const float v = product[size_t(j)].real();
    if (best < 0 || v > best_value) {
      best = j;
      best_value = v;
    }
  }
  if (best < 0 || best_value <= 0.0f) return std::nullopt;
  const int64_t coarse = (best - reach) * factor;  // in frames at the full rate

  // Refined at the full rate, around the coarse peak, on the middle of the window.
  const int64_t refine = std::min<int64_t>(window, int64_t(kRefineSeconds * request.sample_rate_hz));
  const int64_t refine_from = part_from + (window - refine) / 2;
  double best_dot = -1e300, before = 0.0, after = 0.0, best_energy = 0.0;
  int64_t fine = coarse;
  std::vector<double> dots;
  for (int64_t o = coarse - factor; o <= coarse + factor; ++o) {
    double energy = 0.0;
    dots.push_back(dot_at(part, refine_from, refine, reference, refine_from + o, &energy));
    if (dots.back() > best_dot) {
      best_dot = dots.back();
      fine = o;
      best_energy = energy;
    }
  }
  const size_t at = size_t(fine - (coarse - factor));
  before = at > 0 ? dots[at - 1] : best_dot;
  after = at + 1 < dots.size() ? dots[at + 1] : best_dot;
  double part_energy = 0.0;
  for (int64_t i = refine_from; i < refine_from + refine; ++i) part_energy += double(part.at(i)) * part.at(i);
  if (part_energy <= 0.0 || best_energy <= 0.0) return std::nullopt;
  Alignment found;
  // The part's frame part_from lines up with the reference's frame
  // part_from + fine: its start lies `fine` frames after the reference's.
  found.offset_frames = double(fine) + parabola_peak(before, best_dot, after);
  found.similarity = best_dot / std::sqrt(part_energy * best_energy);
  return found;
}

std::optional<Side> predominant_side(std::span<const float> left, std::span<const float> right,
                                     const Signal& others, const AlignmentRequest& request) {
  const auto l = align_part(left, others, request), r = align_part(right, others, request);
  return side_from_similarities(l ? l->similarity : 0.0, r ? r->similarity : 0.0);
}

std::optional<Side> side_from_similarities(double left_similarity, double right_similarity) {
  if (std::fabs(left_similarity - right_similarity) < kMinSideDifference) return std::nullopt;
  return left_similarity < right_similarity ? Side::Left : Side::Right;
}

}  // namespace lumetta::parts

// The line finder on the demo songs, whose generator writes where each singer
// really sings (STEM.lines.tsv), with and without a noise floor, and on hard
// cases made here: breaths, a held note fading out, a one-syllable line.
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <fstream>
#include <map>
#include <memory>
#include <numbers>
#include <sstream>
#include <string>
#include <vector>

#include "catalogue/song_catalogue.h"
#include "practice/line_finder.h"
#include "tests/support/wav_fixture.h"

namespace fs = std::filesystem;
using lumetta::kSingerCount;
using lumetta::kSongCount;
using lumetta::practice::find_lines;
using lumetta::practice::SungLine;
using lumetta::practice::TrackView;
using lumetta::testing::TempDir;

namespace {

constexpr int kRateHz = 44100;
constexpr int64_t kToleranceFrames = kRateHz * 50 / 1000;
// Long enough for a few lines of every song, the slow ballad's too.
constexpr const char* kDemoSeconds = "45";
// The demo songs fade out over their last two seconds.
constexpr double kFadeOutSeconds = 2.0;

int64_t frames_of(double seconds) { return std::llround(seconds * kRateHz); }

// Where every singer of one song sings, from the generator's file.
std::map<int, std::vector<SungLine>> read_truth(const fs::path& path) {
  std::map<int, std::vector<SungLine>> truth;
  std::ifstream in(path);
  std::string row;
  while (std::getline(in, row)) {
    if (row.empty() || row[0] == '#' || row.rfind("singer", 0) == 0) continue;
    std::istringstream fields(row);
    int singer = 0;
    SungLine line;
    fields >> singer >> line.start_frame >> line.end_frame;
    truth[singer].push_back(line);
  }
  return truth;
}

constexpr size_t kMissesShown = 200000;

struct Score {
  int truth_lines = 0;
  int matched = 0;         // found with both ends within the tolerance
  int found_in_silence = 0;  // found lines that touch no true line
  std::string misses;      // the first few, for the failure message
};

// The spans of one singer (where it sings, from the generator) and the lines
// found on its track. A true line is the spans joined across every gap
// shorter than the finder's bridge. It is found when a found line starts and
// ends within the tolerance of a span's start and end and joins what the true
// line joins; a gap within the tolerance of the bridge itself may go either
// way, as an end measured that much off would take it.
void judge(const std::vector<SungLine>& spans, const std::vector<SungLine>& found, const std::string& what,
           int64_t judged_until_frame, Score& score) {
  const int64_t bridge = std::llround(lumetta::practice::LineFinderOptions{}.bridge_ms * kRateHz / 1000.0);
  const size_t n = spans.size();
  const auto gap = [&](size_t i) { return spans[i + 1].start_frame - spans[i].end_frame; };
  const auto must_join = [&](size_t i) { return gap(i) < bridge - kToleranceFrames; };
  const auto must_split = [&](size_t i) { return gap(i) >= bridge + kToleranceFrames; };
  const auto near = [](int64_t a, int64_t b) { return std::llabs(a - b) <= kToleranceFrames; };

  // Each found line read as spans first..last, when it is a right reading.
  std::vector<std::pair<size_t, size_t>> readings;
  for (const SungLine& f : found) {
    for (size_t first = 0; first < n; ++first) {
      if (!near(f.start_frame, spans[first].start_frame) || (first > 0 && must_join(first - 1))) continue;
      for (size_t last = first; last < n; ++last) {
        if (near(f.end_frame, spans[last].end_frame) && (last + 1 == n || !must_join(last))) {
          readings.emplace_back(first, last);
        }
        if (last + 1 < n && must_split(last)) break;
      }
    }
  }
  for (size_t first = 0; first < n;) {
    size_t last = first;
    while (last + 1 < n && gap(last) < bridge) ++last;
    if (spans[last].end_frame > judged_until_frame) break;
    ++score.truth_lines;
    const bool hit = std::any_of(readings.begin(), readings.end(),
                                 [&](const auto& r) { return r.first <= last && first <= r.second; });
    if (hit) {
      ++score.matched;
    } else if (score.misses.size() < kMissesShown) {
      // The found line that overlaps it most tells how it was missed.
      const SungLine* nearest = nullptr;
      int64_t most = 0;
      for (const SungLine& f : found) {
        const int64_t overlap = std::min(f.end_frame, spans[last].end_frame) -
                                std::max(f.start_frame, spans[first].start_frame);
        if (overlap > most) most = overlap, nearest = &f;
      }
      score.misses += what + " missed " + std::to_string(spans[first].start_frame) + "-" +
                      std::to_string(spans[last].end_frame);
      score.misses += nearest ? ", nearest found " + std::to_string(nearest->start_frame) + "-" +
                                    std::to_string(nearest->end_frame) + "\n"
                              : ", nothing found there\n";
    }
    first = last + 1;
  }
  for (const SungLine& f : found) {
    bool touches = false;
    for (const SungLine& t : spans) touches = touches || (f.start_frame < t.end_frame && t.start_frame < f.end_frame);
    if (!touches) {
      ++score.found_in_silence;
      score.misses += what + " found in silence " + std::to_string(f.start_frame) + "-" +
                      std::to_string(f.end_frame) + "\n";
    }
  }
}

// Deterministic white noise with an RMS of `dbfs`.
class Noise {
 public:
  explicit Noise(double dbfs) : rms_(static_cast<float>(std::pow(10.0, dbfs / 20.0))) {}
  float next() {
    state_ ^= state_ << 13;
    state_ ^= state_ >> 17;
    state_ ^= state_ << 5;
    // Uniform in [-1, 1) has an RMS of 1/sqrt(3).
    return rms_ * std::sqrt(3.0f) * static_cast<float>(static_cast<int32_t>(state_)) * (1.0f / 2147483648.0f);
  }

 private:
  float rms_;
  uint32_t state_ = 0x9E3779B9u;
};

std::vector<SungLine> lines_of(const std::vector<float>& samples) {
  return find_lines(TrackView::of_float(samples.data(), 1, static_cast<int64_t>(samples.size()), kRateHz));
}

class DemoLines : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    folder_ = std::make_unique<TempDir>();
    const std::string command = std::string("'") + DEMO_SONGS_BIN + "' --out '" + folder_->str() +
                                "' --seconds " + kDemoSeconds + " >/dev/null 2>&1";
    const int status = std::system(command.c_str());
    generated_ = WIFEXITED(status) && WEXITSTATUS(status) == 0;
    catalogue_.set_folder(folder_->str());
  }
  static void TearDownTestSuite() { folder_.reset(); }
  void SetUp() override { ASSERT_TRUE(generated_) << "lumetta-demo-songs failed"; }

  // Every singer of every song, each track as read from its file with `noise` added.
  static Score judge_all(double noise_dbfs) {
    Score score;
    for (int s = 0; s < kSongCount; ++s) {
      const auto truth = read_truth(catalogue_.data_path() + catalogue_.stem(s) + ".lines.tsv");
      for (int singer = 0; singer < kSingerCount; ++singer) {
        auto track = lumetta::testing::read_sound_file(catalogue_.track_file_name(s, singer));
        if (!track) {
          ADD_FAILURE() << "cannot read " << catalogue_.track_file_name(s, singer);
          continue;
        }
        std::vector<SungLine> found;
        if (std::isfinite(noise_dbfs)) {
          Noise noise(noise_dbfs);
          for (float& x : track->floats) x += noise.next();
          found = lines_of(track->floats);
        } else {
          found = find_lines(TrackView::of_int16(track->shorts.data(), 1, track->info.frames, kRateHz));
        }
        // Under a noise floor the song's fade-out takes the last line below the
        // noise before the clean track ends it: where it ends there is the noise's call.
        const int64_t frames = static_cast<int64_t>(track->info.frames);
        const int64_t judged_until = std::isfinite(noise_dbfs) ? frames - frames_of(kFadeOutSeconds) : frames;
        const auto it = truth.find(singer);
        judge(it == truth.end() ? std::vector<SungLine>{} : it->second, found,
              catalogue_.stem(s) + " singer " + std::to_string(singer), judged_until, score);
      }
    }
    return score;
  }

  static inline std::unique_ptr<TempDir> folder_;
  static inline bool generated_ = false;
  static inline lumetta::SongCatalogue catalogue_;
};

TEST_F(DemoLines, EverySingersLinesAreFoundWithBothEndsWithin50ms) {
  for (const double noise_dbfs : {-HUGE_VAL, -60.0}) {
    SCOPED_TRACE("noise floor " + std::to_string(noise_dbfs) + " dBFS");
    const Score score = judge_all(noise_dbfs);
    ASSERT_GT(score.truth_lines, 16 * kSingerCount);  // the truth files hold every song's lines
    std::printf("noise floor %g dBFS: %d of %d lines found\n", noise_dbfs, score.matched, score.truth_lines);
    EXPECT_GE(score.matched, std::ceil(0.95 * score.truth_lines))
        << score.matched << " of " << score.truth_lines << " lines\n" << score.misses;
    EXPECT_EQ(score.found_in_silence, 0) << score.misses;
  }
}

// ---- Hard cases, made here ----

// A sung tone: a voice-like note (a few harmonics) at `dbfs` RMS with 10 ms ramps.
void sing(std::vector<float>& track, double from_s, double to_s, double dbfs, double hz = 220.0) {
  const int64_t first = frames_of(from_s), last = frames_of(to_s), ramp = frames_of(0.01);
  const double amplitude = std::pow(10.0, dbfs / 20.0) * std::sqrt(2.0) / std::sqrt(1.0 + 0.25 + 0.0625);
  for (int64_t i = first; i < last && i < static_cast<int64_t>(track.size()); ++i) {
    const double t = static_cast<double>(i) / kRateHz;
    const double edge = std::min({1.0, static_cast<double>(i - first) / ramp, static_cast<double>(last - i) / ramp});
    const double w = 2.0 * std::numbers::pi * hz * t;
    track[static_cast<size_t>(i)] += static_cast<float>(edge * amplitude * (std::sin(w) + 0.5 * std::sin(2 * w) + 0.25 * std::sin(3 * w)));
  }
}

void breathe(std::vector<float>& track, double from_s, double to_s, double dbfs) {
  Noise noise(dbfs);
  for (int64_t i = frames_of(from_s); i < frames_of(to_s); ++i) track[static_cast<size_t>(i)] += noise.next();
}

struct HardCase {
  const char* name;
  std::function<void(std::vector<float>&)> make;
  std::vector<std::pair<double, double>> lines;  // seconds
  double tolerance_s = 0.05;
};

TEST(LineFinderHardCases, FindsWhatASingerWouldCallALine) {
  const std::vector<HardCase> cases = {
      {"two lines with a breath between them, 28 dB below the voice",
       [](auto& t) {
         sing(t, 1.0, 3.0, -16);
         breathe(t, 3.15, 3.55, -44);
         sing(t, 3.7, 6.0, -16);
       },
       {{1.0, 3.0}, {3.7, 6.0}}},
      {"syllables with short gaps are one line",
       [](auto& t) {
         for (double at = 1.0; at < 4.0; at += 0.5) sing(t, at, at + 0.35, -18);
       },
       {{1.0, 3.85}}},
      {"a one-syllable line among long ones",
       [](auto& t) {
         sing(t, 1.0, 3.0, -16);
         sing(t, 4.0, 4.18, -18);
         sing(t, 5.0, 7.0, -16);
       },
       {{1.0, 3.0}, {4.0, 4.18}, {5.0, 7.0}}},
      {"a held note fading out over two seconds is followed to 30 dB down",
       [](auto& t) {
         sing(t, 1.0, 2.0, -16);
         // -16 dBFS falling 30 dB a second (linear in dB), from 2 s on.
         const int64_t first = frames_of(2.0);
         std::vector<float> held(t.size(), 0.0f);
         sing(held, 2.0, 4.0, -16);
         for (int64_t i = first; i < frames_of(4.0); ++i) {
           held[static_cast<size_t>(i)] *= static_cast<float>(std::pow(10.0, -30.0 * (i - first) / kRateHz / 20.0));
           t[static_cast<size_t>(i)] += held[static_cast<size_t>(i)];
         }
       },
       // The gate closes 38 dB below the sung level: at about 3.27 s.
       {{1.0, 3.27}}, 0.1},
      {"a click in silence is no line",
       [](auto& t) {
         sing(t, 1.0, 2.0, -16);
         sing(t, 4.0, 4.01, -6);
       },
       {{1.0, 2.0}}},
      {"a muted intro, then a noise floor at -50 dBFS the lines end in",
       [](auto& t) {
         breathe(t, 1.0, 8.0, -50);
         sing(t, 2.0, 3.0, -16);
         sing(t, 5.0, 6.0, -16);
       },
       {{2.0, 3.0}, {5.0, 6.0}}},
      {"a quiet recording is read as a loud one is",
       [](auto& t) {
         sing(t, 1.0, 2.5, -46);
         sing(t, 3.0, 4.0, -46);
       },
       {{1.0, 2.5}, {3.0, 4.0}}},
  };
  for (const HardCase& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<float> track(static_cast<size_t>(frames_of(8.0)), 0.0f);
    c.make(track);
    const std::vector<SungLine> found = lines_of(track);
    ASSERT_EQ(found.size(), c.lines.size());
    for (size_t i = 0; i < found.size(); ++i) {
      EXPECT_NEAR(static_cast<double>(found[i].start_frame) / kRateHz, c.lines[i].first, c.tolerance_s) << i;
      EXPECT_NEAR(static_cast<double>(found[i].end_frame) / kRateHz, c.lines[i].second, c.tolerance_s) << i;
    }
  }
}

TEST(LineFinderHardCases, SilenceNoiseAndEmptyTracksHaveNoLines) {
  std::vector<float> noise(static_cast<size_t>(frames_of(5.0)));
  Noise floor(-60.0);
  for (float& x : noise) x = floor.next();
  std::vector<float> silence(static_cast<size_t>(frames_of(5.0)), 0.0f);
  for (const std::vector<float>* track : {&noise, &silence}) EXPECT_TRUE(lines_of(*track).empty());
  EXPECT_TRUE(find_lines(TrackView::of_int16(nullptr, 1, 0, kRateHz)).empty());
}

TEST(LineFinderHardCases, StereoAndFloatTracksGiveTheLinesOfTheirMonoSum) {
  std::vector<float> mono(static_cast<size_t>(frames_of(4.0)), 0.0f);
  sing(mono, 0.5, 1.5, -16);
  sing(mono, 2.0, 3.0, -16);
  std::vector<float> stereo;
  std::vector<int16_t> shorts;
  for (float x : mono) {
    stereo.insert(stereo.end(), {x, x});
    shorts.push_back(static_cast<int16_t>(std::lround(x * 32767.0f)));
  }
  const auto expected = lines_of(mono);
  ASSERT_EQ(expected.size(), 2u);
  EXPECT_EQ(find_lines(TrackView::of_float(stereo.data(), 2, static_cast<int64_t>(mono.size()), kRateHz)), expected);
  EXPECT_EQ(find_lines(TrackView::of_int16(shorts.data(), 1, static_cast<int64_t>(mono.size()), kRateHz)), expected);
}

}  // namespace

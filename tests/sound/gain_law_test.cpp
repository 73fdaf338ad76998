#include <gtest/gtest.h>

#include <cmath>

#include "sound/device/sound_device.h"

namespace lumetta::sound {
namespace {

double to_db(float gain) { return gain <= 0.0f ? -HUGE_VAL : 20.0 * std::log10(double(gain)); }

struct LawCase {
  int32_t volume;
  int32_t pan;
  double left_db;   // -inf for silence
  double right_db;
};

// Volume and pan add in dB, and pan attenuates only the far channel.
TEST(SoundGainLaw, VolumeAndPanAddPerChannel) {
  const double silent = -HUGE_VAL;
  const LawCase cases[] = {
      {0, 0, 0.0, 0.0},
      {-600, 0, -6.0, -6.0},
      {0, -2173, 0.0, -21.73},
      {0, 2173, -21.73, 0.0},
      {-1000, -500, -10.0, -15.0},
      {-1000, 500, -15.0, -10.0},
      {0, -10000, 0.0, silent},
      {0, 10000, silent, 0.0},
      {-10000, 0, silent, silent},
      {-5000, 6000, silent, -50.0},  // the sum reaches the floor: silence
  };
  for (const auto& c : cases) {
    const StereoGain gain = stereo_gain(c.volume, c.pan);
    SCOPED_TRACE(testing::Message() << "volume " << c.volume << " pan " << c.pan);
    if (std::isinf(c.left_db)) {
      EXPECT_EQ(gain.left, 0.0f);
    } else {
      EXPECT_NEAR(to_db(gain.left), c.left_db, 0.01);
    }
    if (std::isinf(c.right_db)) {
      EXPECT_EQ(gain.right, 0.0f);
    } else {
      EXPECT_NEAR(to_db(gain.right), c.right_db, 0.01);
    }
  }
}

}  // namespace
}  // namespace lumetta::sound

// The melody taken from the demo songs' vocal tracks, judged against the
// notes their generator wrote beside them: the truth a real recording lacks.
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "tests/support/wav_fixture.h"
#include "voice/melody.h"
#include "voice/note_truth.h"

namespace lumetta::voice {
namespace {

// A note's start and end are judged to this: a sung note takes some tens of
// milliseconds to speak, and its release sounds on after it is let go.
constexpr double kEdgeSeconds = 0.100;


class DemoMelody : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    folder_ = new testing::TempDir();
    const std::string command = std::string(DEMO_SONGS_BIN) + " --out '" + folder_->str() +
                                "' --seconds 20 --songs song_ame,song_hnb,song_obe,song_tok >/dev/null 2>&1";
    exit_code_ = std::system(command.c_str());
  }
  static void TearDownTestSuite() {
    delete folder_;
    folder_ = nullptr;
  }
  static inline testing::TempDir* folder_ = nullptr;
  static inline int exit_code_ = -1;
};

TEST_F(DemoMelody, EverySingersMelodyFollowsTheNotesTheGeneratorWrote) {
  ASSERT_EQ(exit_code_, 0);
  for (const char* stem : {"song_ame", "song_hnb", "song_obe", "song_tok"}) {
    auto notes = synthetic::read_notes_file((folder_->path() / (std::string(stem) + ".notes.csv")).string());
    ASSERT_TRUE(notes) << notes.error().text();
    for (int singer = 0; singer < 10; ++singer) {
      char name[64];
      std::snprintf(name, sizeof name, "%s000%02d.wav", stem, singer);
      SCOPED_TRACE(name);
      auto melody = melody_of_file((folder_->path() / name).string());
      ASSERT_TRUE(melody) << melody.error().text();
      const auto& frames = melody.value().frames;
      const auto j = synthetic::judge(frames, synthetic::truth_of_notes(notes.value(), singer, frames.size(), kEdgeSeconds));
      EXPECT_GT(j.judged_frames, 200);
      EXPECT_GE(1.0 - j.over_50_cents, 0.97);
      EXPECT_GE(j.voicing_recall, 0.95);
      EXPECT_GE(j.voicing_precision, 0.95);
    }
  }
}

}  // namespace
}  // namespace lumetta::voice

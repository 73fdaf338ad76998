/*
 * Tests RoundTripStore, which keeps one round trip in milliseconds for each pair of output and
 * microphone names in a tab-separated text file with a header line. A store is loaded, changed
 * with set, and written with save; loading again shows what was kept. Malformed files must be
 * refused with the file's path and the bad line in the error, and a save that cannot be completed
 * must name where it failed and leave the earlier file as it was.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "tests/support/wav_fixture.h"
#include "voice/round_trip_store.h"

namespace lumetta::voice {
namespace {

namespace fs = std::filesystem;

void write_text(const fs::path& file, const std::string& text) {
  std::ofstream out(file, std::ios::binary);
  out << text;
}

TEST(RoundTripStore, KeepsOneRoundTripPerPairOfDevicesAcrossSaves) {
  testing::TempDir dir;
  // The lumetta folder does not exist yet; the save below must succeed anyway.
  const fs::path file = dir.path() / "lumetta" / "round-trips.txt";
  auto store = RoundTripStore::load(file);
  ASSERT_TRUE(store.ok()) << store.error().text();
  // A store loaded from a file that does not exist is empty.
  EXPECT_FALSE(store.value().round_trip_ms({}).has_value());

  // A tab in a device name cannot stand in a tab-separated line; after reloading, both the tab and
  // the space spelling find this entry.
  const DevicePair usb{"Built-in Audio Analog Stereo", "USB Microphone\tMono"};
  store.value().set({}, 34.25);
  store.value().set(usb, 187.5);
  store.value().set({"Built-in Audio Analog Stereo", ""}, 60.0);
  // Setting the same pair again replaces the value, so 181.125 comes back, not 187.5.
  store.value().set(usb, 181.125);  // measured again: the new one counts
  ASSERT_TRUE(store.value().save().ok());
  // The save writes through a ".part" file beside the target and leaves none behind when it
  // succeeds.
  EXPECT_FALSE(fs::exists(file.string() + ".part"));

  auto again = RoundTripStore::load(file);
  ASSERT_TRUE(again.ok()) << again.error().text();
  EXPECT_EQ(again.value().round_trip_ms({}), 34.25);
  EXPECT_EQ(again.value().round_trip_ms(usb), 181.125);
  EXPECT_EQ(again.value().round_trip_ms({"Built-in Audio Analog Stereo", "USB Microphone Mono"}), 181.125);
  EXPECT_EQ(again.value().round_trip_ms({"Built-in Audio Analog Stereo", ""}), 60.0);
  // Entries are keyed on both names, so matching the microphone alone finds nothing.
  EXPECT_FALSE(again.value().round_trip_ms({"", "USB Microphone Mono"}).has_value());
}

TEST(RoundTripStore, RefusesAFileThatIsNotItsOwnByNameAndLine) {
  struct Case {
    const char* what;
    const char* text;
    const char* says;
  };
  const Case cases[] = {
      {"empty", "", "is not a file of round trips"},
      {"another file", "[General]\nvolume=3\n", "is not a file of round trips"},
      {"no device names", "lumetta round trips 1\n34.5\n", "line 2"},
      {"one device name", "lumetta round trips 1\n34.5\tout\n", "line 2"},
      {"not a number", "lumetta round trips 1\n12.0\ta\tb\nfast\tout\tmic\n", "line 3"},
      {"number and text", "lumetta round trips 1\n34.5ms\tout\tmic\n", "line 2"},
      {"negative", "lumetta round trips 1\n-3\tout\tmic\n", "line 2"},
      {"too long for a room", "lumetta round trips 1\n5000\tout\tmic\n", "line 2"},
      {"not finite", "lumetta round trips 1\nnan\tout\tmic\n", "line 2"},
  };
  testing::TempDir dir;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const fs::path file = dir.path() / "round-trips.txt";
    write_text(file, c.text);
    auto store = RoundTripStore::load(file);
    ASSERT_FALSE(store.ok());
    const std::string text = store.error().text();
    // Every refusal names the file it read as well as the reason.
    EXPECT_NE(text.find(file.string()), std::string::npos) << text;
    EXPECT_NE(text.find(c.says), std::string::npos) << text;
  }
}

// Root ignores permissions, so what stands in the way here is a folder
// where the file being written should go, and a plain file where a folder
// should be.
TEST(RoundTripStore, SaysWhereItCannotSaveAndKeepsTheOldFile) {
  testing::TempDir dir;
  const fs::path file = dir.path() / "round-trips.txt";
  write_text(file, "lumetta round trips 1\n34.5000\tout\tmic\n");
  auto store = RoundTripStore::load(file);
  ASSERT_TRUE(store.ok()) << store.error().text();
  store.value().set({"out", "mic"}, 99.0);
  // A folder in the place of the ".part" file makes writing it fail.
  fs::create_directories(file.string() + ".part");
  auto saved = store.value().save();
  ASSERT_FALSE(saved.ok());
  EXPECT_NE(saved.error().text().find("round-trips.txt.part"), std::string::npos) << saved.error().text();
  auto old = RoundTripStore::load(file);
  ASSERT_TRUE(old.ok()) << old.error().text();
  // The failed save left the earlier value of 34.5 in place.
  EXPECT_EQ(old.value().round_trip_ms({"out", "mic"}), 34.5);

  write_text(dir.path() / "plain", "x");
  // Loading a path under a plain file still succeeds; only the save fails, naming the file that
  // blocks the folder.
  auto under_file = RoundTripStore::load(dir.path() / "plain" / "round-trips.txt");
  ASSERT_TRUE(under_file.ok()) << under_file.error().text();
  under_file.value().set({}, 40.0);
  saved = under_file.value().save();
  ASSERT_FALSE(saved.ok());
  EXPECT_NE(saved.error().text().find("plain"), std::string::npos) << saved.error().text();
}

}  // namespace
}  // namespace lumetta::voice

// The round trips measured by the calibration (calibration.h), one per pair
// of devices: a loudspeaker and a microphone keep their round trip until
// they change, so it is measured once and used for every take and trace
// after. A small text file, in a folder the window layer chooses:
//
//   lumetta round trips 1
//   <round trip ms>\t<output device>\t<microphone>
//
// An empty device name stands for the system's default. Names are stored
// with their tabs and line ends turned into spaces.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "base/error_or.h"

namespace lumetta::voice {

struct DevicePair {
  std::string output;
  std::string microphone;
};

class RoundTripStore {
 public:
  // A file that is not there yet is an empty store; one that cannot be read
  // or is not this file is refused, naming the file and the line.
  static ErrorOr<RoundTripStore> load(const std::filesystem::path& file);

  std::optional<double> round_trip_ms(const DevicePair& pair) const;
  // A new measure replaces the pair's old one.
  void set(const DevicePair& pair, double round_trip_ms);

  // Written beside the file and renamed over it: a crash while saving leaves
  // the old file whole.
  ErrorOr<void> save() const;

  const std::filesystem::path& file() const { return file_; }

 private:
  struct Entry {
    DevicePair pair;
    double round_trip_ms = 0.0;
  };
  std::filesystem::path file_;
  std::vector<Entry> entries_;
};

}  // namespace lumetta::voice

// A take of your own voice as a thirteenth track beside the twelve: its file
// (a FLAC the practice panel recorded, voice/take_recorder.h, or any sound
// file libsndfile reads) decoded whole to mono at the mix rate and placed on
// the song's time, so the engine plays it in lockstep with the tracks and the
// offline mix adds it as one more track (song_export.h).
//
// Where a take lies on the song travels in the file itself, as its comment
// tag ("lumetta take: song_frame=N rate=R tempo=T key=K", written before its
// first sample): the song frame, at rate R, of its first frame, and the tempo
// (a factor: 0.8 for 80 %) and key (semitones) the song was heard at while it
// was sung. A singer sings with what they hear, so such a take runs 1/T as
// long as the song frames it covers and sounds K semitones off the song; it
// is turned back to the song's own tempo and key when loaded, and from there
// on follows the player's tempo and key as every track does. A tag without
// tempo and key (every take before they were written, and any sung at 100 %
// and key 0) is the song's own; a file without a tag lies at the song's
// start.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/error_or.h"
#include "sound/engine/sample_data.h"
#include "sound/stretch/tempo_key.h"

namespace lumetta {

struct TakePlace {
  int64_t song_frame = 0;  // where the take's first frame is heard, in frames at rate_hz
  int rate_hz = 0;
  sound::TempoKey sung_at{};  // what was heard while it was sung; in range
  friend bool operator==(const TakePlace&, const TakePlace&) = default;
};
std::string take_comment(const TakePlace& place);
// Nothing when the text is not a take's placement (or names an impossible
// one: a tempo or key the player cannot set among them).
std::optional<TakePlace> take_place_of(std::string_view comment);

// The take as a track: silence up to its place, then its samples (a stereo
// take summed to mono; another rate converted, as parts are; one sung at
// another tempo or key stretched back to the song's by the offline stretcher,
// 3 to 5 s of CPU for a take of three minutes: load it on a worker), cut at
// the song's end. Refused, naming the file and why, when it cannot be read,
// holds no sound, or lies wholly past the song's end.
ErrorOr<std::shared_ptr<const sound::SampleData>> load_take(const std::string& path, int mix_rate_hz,
                                                            int64_t song_end_frames);

}  // namespace lumetta

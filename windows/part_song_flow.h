// The player window with a folder of part files (parts/part_song.h) in
// place of a data folder: the song list lists the songs found, a chosen song
// is planned, decoded and lined up on a worker thread (MP3s take seconds;
// the window stays live and is told by a queued call), and its parts are
// then handed to the mixer as the twelve tracks (mixer/part_tracks.h)
// through the window's own load hooks, so everything after a load (switching,
// placing, levels, loop, tempo, key, lines, saving) is the data folder's.
//
// The voices' names replace the singers' on the rows (their boxes, the
// rows' and stage buttons' accessible names, the tooltips, the practice
// panel's lanes); rows without a part are disabled and read （なし）.
//
// Headroom: the parts' peaks added up may pass full scale when all are on.
// The song is then played that much softer, every track by the same trim
// in the mixer's volumes (TrackMixer::start_load's PreparedTracks::trim),
// which the save reads back from the buffers: the file holds what is heard.
// The label HeadroomLabel and the load's words say how much.
#pragma once

#include <QObject>
#include <QString>
#include <array>
#include <atomic>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "mixer/part_tracks.h"
#include "mixer/track_mixer.h"
#include "parts/part_song.h"
#include "windows/player_layout.h"
#include "windows/session.h"

class QAction;
class QLabel;
class QPushButton;
class QWidget;

namespace lumetta {

// The songs of `folder` that hold a part to play, in name order: none when
// it is no folder of part files (a folder with no sound in it, or whose
// sound files none can be played). `refused`, when given, gets the song
// folders left out and why (more parts than a song may hold).
std::vector<parts::PartSong> playable_part_songs(const std::string& folder, std::vector<Error>* refused = nullptr);

// What a part was loaded as: the guesses the import dialog shows, and what
// the manifest is written from.
struct PartGuess {
  std::string name;
  std::string file_name;
  parts::PartRole role = parts::PartRole::Voice;
  bool role_known = false;
  bool predominant = false;
  parts::ChannelPick channel = parts::ChannelPick::Both;
  parts::StagePlace stage = parts::StagePlace::Centre;
  double level_db = 0.0;
  double offset_ms = 0.0;
  parts::OffsetFrom offset_from = parts::OffsetFrom::Start;
  double found_offset_ms = 0.0;  // the offset found against the reference, when offset_from is Found
  bool offset_found = false;
  int channels = 1;
};

// A part song as loaded, less its sound: what the window and the dialog show.
struct PartSongInfo {
  std::filesystem::path folder;
  std::string title;
  std::vector<PartGuess> parts;
  std::optional<parts::SongManifest> manifest;  // as read, to be written back with its unknown fields
  std::array<std::string, kTrackCount> names;   // the part on each track; empty for none
  int32_t headroom_hundredths_db = 0;
  std::vector<std::string> notes;  // refused files, parts left out, lengths that differ
};

class PartSongFlow : public QObject {
  Q_OBJECT

 public:
  PartSongFlow(Session& session, const PlayerControls& controls, QWidget* window);
  // A decode still running is cancelled and waited for.
  ~PartSongFlow() override;

  // Drops the song loaded, then plans, decodes and lines up song s on a
  // worker; once done, its tracks go to the mixer with `hooks` (whose
  // `done` also gets the files that could not be read as failures).
  // A newer start or cancel() drops this one.
  void start(SongIndex s, LoadHooks hooks);
  void cancel();
  // From start() until the tracks are handed to the mixer.
  bool decoding() const { return decoding_; }

  // The song loaded last (or being loaded), once decoded.
  const std::optional<PartSongInfo>& song() const { return song_; }
  // What track t plays, as the load log names it.
  QString track_name(TrackIndex t) const;
  // Words for the text box once loaded: the notes and the headroom.
  QString load_notes() const;

  QLabel* headroom_label() const { return headroom_label_; }  // [HeadroomLabel]
  // Opens "check this import" (part_import_dialog.h) on the song loaded: the
  // button [PartImportButton], the action [PartImportAction] and its key.
  QPushButton* import_button() const { return import_button_; }
  QAction* import_action() const { return import_action_; }
  void open_import_dialog();

 signals:
  // The song's parts are named on the rows (before the mixer takes its tracks).
  void named();
  // Something for a screen reader (the window's Announcer).
  void said(const QString& text);
  // The import dialog wrote the song's manifest: loaded again, it is heard.
  void manifest_saved();

 private:
  struct Job;
  struct Result;
  void on_decoded(int serial, std::shared_ptr<Result> result);
  void name_rows();
  void reap(bool wait);

  Session& session_;
  const PlayerControls& controls_;
  QWidget* window_;
  QLabel* headroom_label_ = nullptr;
  QPushButton* import_button_ = nullptr;
  QAction* import_action_ = nullptr;
  LoadHooks hooks_;
  int serial_ = 0;
  bool decoding_ = false;
  std::optional<PartSongInfo> song_;
  std::vector<std::shared_ptr<Job>> jobs_;
};

}  // namespace lumetta

// The player window's state table, and choosing a song as a user does.
#pragma once

#include <functional>
#include <ostream>

#include "windows/player_window.h"

namespace lumetta::testing {

// The enabled states the window's state table speaks of.
struct WindowState {
  bool song_list = false;       // Combo1
  bool play_button = false;     // Command1
  bool stop_button = false;     // Command2
  bool position_timer = false;  // Timer1 running
  bool operator==(const WindowState&) const = default;
};

std::ostream& operator<<(std::ostream& out, const WindowState& s);

WindowState window_state(const PlayerWindow& window);

inline constexpr WindowState kNoSongYet{true, false, false, false};
inline constexpr WindowState kLoading{true, false, false, false};
inline constexpr WindowState kPlaying{false, false, true, true};
// A song without track 11 loads, but cannot be played.
constexpr WindowState stopped(bool playable = true) { return {true, playable, false, false}; }
inline constexpr WindowState kStopped = stopped();

// Runs the event loop until `done()` holds, checking after every event;
// false when `timeout_ms` passed first.
bool run_events_until(const std::function<bool()>& done, int timeout_ms = 30000);

// Chooses song s from the list as a user does, and runs the event loop until
// the load it starts is over (or was cancelled, by a later choice or a close).
void choose_song(PlayerWindow& window, int s);

}  // namespace lumetta::testing

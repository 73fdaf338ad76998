// SDL's audio subsystem is one per process: whoever inits, opens, closes or
// quits it (the output's manager, a microphone's) takes this lock around the
// call, so that no two of them do at once.
#pragma once

#include <mutex>

namespace lumetta::sound {

std::mutex& sdl_audio_mutex();

}  // namespace lumetta::sound

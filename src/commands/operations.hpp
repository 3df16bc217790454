#pragma once

// Pacing of the batch feedback and close commands.

#include <chrono>

namespace qelto_tools_lib::commands {

// The wait before every item of a batch run (the first included, none after the last).
inline constexpr std::chrono::milliseconds BATCH_PAUSE{200};

// How a batch run waits; the default sleeps the calling worker for the given time. Tests install
// their own to see where the pauses fall (and to skip the waiting); nullptr puts the sleep back.
// Swap it only while no batch runs.
using BatchPause = void (*)(std::chrono::milliseconds);
void set_batch_pause(BatchPause pause);

}  // namespace qelto_tools_lib::commands

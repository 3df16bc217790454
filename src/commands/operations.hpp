#pragma once

// Pacing of the batch feedback and close commands, and the connections of their runs.

#include <chrono>

namespace qelto_tools_lib::commands {

// The wait before every item of a batch run (the first included, none after the last).
inline constexpr std::chrono::milliseconds BATCH_PAUSE{200};

// How a batch run waits; the default sleeps the calling worker for the given time. Tests install
// their own to see where the pauses fall (and to skip the waiting); nullptr puts the sleep back.
// Swap it only while no batch runs.
using BatchPause = void (*)(std::chrono::milliseconds);
void set_batch_pause(BatchPause pause);

// Whether the requests of a batch run share their connections (the default). The latency
// benchmark turns it off to compare with runs that open a connection per request. Swap it only
// while no batch runs.
void set_run_connection_reuse(bool on);

}  // namespace qelto_tools_lib::commands

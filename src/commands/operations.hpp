#pragma once

// Pacing and cancelling of the batch feedback and close commands, and the connections of their
// runs.

#include <chrono>
#include <cstdint>

namespace qelto_tools_lib::commands {

// The wait before every item of a batch run (the first included, none after the last).
inline constexpr std::chrono::milliseconds BATCH_PAUSE{200};

// A batch run's view of cancel_batch: whether it was called since the run started.
class BatchCancel {
 public:
  BatchCancel();  // for a run that starts now: earlier calls do not count
  bool requested() const;
  // Waits up to `d` on the calling thread, cut short when cancel_batch is called (at once when it
  // already was). True when the run is cancelled.
  bool wait(std::chrono::milliseconds d) const;

 private:
  std::uint64_t since_;
};

// How a batch run waits before an item; the default is `cancel.wait(d)`. Tests install their own
// to see where the pauses fall (and to skip the waiting); nullptr puts the default back. Swap it
// only while no batch runs.
using BatchPause = void (*)(std::chrono::milliseconds d, const BatchCancel& cancel);
void set_batch_pause(BatchPause pause);

// Whether the requests of a batch run share their connections (the default). The latency
// benchmark turns it off to compare with runs that open a connection per request. Swap it only
// while no batch runs.
void set_run_connection_reuse(bool on);

}  // namespace qelto_tools_lib::commands

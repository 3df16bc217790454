#pragma once

// Pacing and cancelling of the batch feedback and close commands, the connections of their
// runs, and what the process's feedback and close commands are doing when the window is to end.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string_view>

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

// The answer of a feedback or close command while another one works on the same user's table
// (in this process, another window or another machine): nothing is sent.
inline constexpr std::string_view TABLE_BUSY = "另一个操作正在处理工单，请稍后再试";
// The answer of one that comes after the window was asked to end.
inline constexpr std::string_view ENDING = "程序正在退出，未发送";

// The feedback and close commands of this process at one moment.
struct InFlight {
  std::size_t commands = 0;  // running, single and batch
  std::size_t batches = 0;   // batch runs whose items are known
  std::size_t done = 0;      // items those runs have handled
  std::size_t total = 0;     // items of those runs
};
InFlight in_flight();

// From now on every feedback or close command answers ENDING at once, and every batch run going
// on stops before its next item (the item under way finishes its step and its mark). The process
// may end once in_flight().commands is 0. resume_commands() takes it back (a restart that failed).
void stop_for_exit();
void resume_commands();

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

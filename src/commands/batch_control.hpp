#pragma once

// What the feedback and close commands of one context are doing: which ones run, how far their
// batch runs are, and whether they are asked to stop (cancel_batch, or the window's end).

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <map>
#include <mutex>

namespace qelto_tools_lib::commands {

// The feedback and close commands at one moment.
struct InFlight {
  std::size_t commands = 0;  // running, single and batch
  std::size_t batches = 0;   // batch runs whose items are known
  std::size_t done = 0;      // items those runs have handled
  std::size_t total = 0;     // items of those runs
};

class BatchControl;

// A batch run's view of the cancels: whether cancel() was called since the run started (or the
// commands were stopped for the end of the process).
class BatchCancel {
 public:
  explicit BatchCancel(BatchControl& control);  // for a run that starts now
  bool requested() const;
  // Waits up to `d` on the calling thread, cut short by a cancel (at once when there already was
  // one). True when the run is cancelled.
  bool wait(std::chrono::milliseconds d) const;

 private:
  BatchControl* control_;
  std::uint64_t since_;
};

class BatchControl {
 public:
  // One feedback or close command, counted for as long as it lives; not admitted once the
  // commands are stopped.
  class Running {
   public:
    explicit Running(BatchControl& control);
    Running(Running&& o) noexcept;
    Running& operator=(Running&&) = delete;
    ~Running();

    explicit operator bool() const { return control_ != nullptr; }

    // The command is batch run `id` over `total` items, `done` of them handled so far.
    void progress(std::uint64_t id, std::size_t done, std::size_t total);

   private:
    BatchControl* control_;  // null when not admitted (or moved from)
    std::uint64_t batch_ = 0;
  };

  // Asks every batch run going on to stop before its next item.
  void cancel();

  InFlight in_flight() const;

  // From now on no feedback or close command is admitted, and every batch run going on stops
  // before its next item (the item under way finishes its step and its mark). resume() takes it
  // back (a restart that failed).
  void stop();
  void resume();

  // A number for a batch run's events, unique within this control.
  std::uint64_t next_run_id();

 private:
  friend class BatchCancel;
  struct Progress {
    std::size_t done = 0;
    std::size_t total = 0;
  };

  bool stopped(std::uint64_t since) const { return cancels_ != since || stopping_; }

  mutable std::mutex mutex_;
  std::condition_variable cv_;
  std::uint64_t cancels_ = 0;  // calls of cancel() so far
  bool stopping_ = false;
  std::size_t running_ = 0;
  std::map<std::uint64_t, Progress> batches_;  // by run
  std::uint64_t next_run_ = 1;
};

}  // namespace qelto_tools_lib::commands

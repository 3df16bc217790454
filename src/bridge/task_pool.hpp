#pragma once

#include <expected>
#include <functional>
#include <memory>
#include <string>

namespace qelto_tools_lib::bridge {

// A pool of worker threads for command tasks. A task goes to an idle worker, or to a new one
// while fewer than the ceiling are alive, so overlapping calls all make progress however long
// each one blocks; beyond the ceiling tasks wait and start in the order they came. Workers idle
// for a while end on their own.
class TaskPool {
 public:
  // The ceiling on live workers. Every command task may hold a store connection (and an HTTP
  // transfer) for as long as it blocks: 32 keeps a burst of calls well inside a PostgreSQL
  // server's connection slots (100 by default, shared with every other user of that server) and
  // bounds the threads' stacks, while a batch that holds a worker for minutes still leaves 31
  // for the short commands.
  static constexpr int MAX_WORKERS = 32;

  // Starts a detached thread that runs `body`; the error is the reason when none can be started.
  using StartThread = std::function<std::expected<void, std::string>(std::function<void()> body)>;
  static std::expected<void, std::string> start_detached_thread(std::function<void()> body);

  explicit TaskPool(int max_workers = MAX_WORKERS, StartThread start = start_detached_thread);
  ~TaskPool();  // does not wait for running tasks; idle workers end
  TaskPool(const TaskPool&) = delete;
  TaskPool& operator=(const TaskPool&) = delete;

  // Queues the task. Fails at once, and drops the task, when no worker is alive and none can be
  // started: nothing would ever run it.
  std::expected<void, std::string> submit(std::function<void()> task);

  struct State;  // shared with the workers, which may outlive the pool object

 private:
  std::shared_ptr<State> state_;
  int max_workers_;
  StartThread start_;
};

}  // namespace qelto_tools_lib::bridge

#pragma once

#include <functional>
#include <memory>

namespace qelto_tools_lib::bridge {

// An elastic pool of worker threads for command tasks. A task never waits for a free worker:
// when no idle worker can take it, a new one is started, so overlapping calls all make progress
// however long each one blocks. Workers idle for a while end on their own.
class TaskPool {
 public:
  TaskPool();
  ~TaskPool();  // does not wait for running tasks; idle workers end
  TaskPool(const TaskPool&) = delete;
  TaskPool& operator=(const TaskPool&) = delete;

  void submit(std::function<void()> task);

  // Workers alive right now (for tests).
  int workers() const;

  struct State;  // shared with the workers, which may outlive the pool object

 private:
  std::shared_ptr<State> state_;
};

}  // namespace qelto_tools_lib::bridge

#pragma once

// Counts the worker threads of a task pool that are alive: a thread starter for the pool that
// starts them as the program does (or as `start` does) and counts each from its start to its end.

#include <atomic>
#include <functional>
#include <memory>
#include <utility>

#include "bridge/task_pool.hpp"

namespace qelto_test {

class LiveWorkers {
 public:
  using TaskPool = qelto_tools_lib::bridge::TaskPool;

  TaskPool::StartThread starter(TaskPool::StartThread start = TaskPool::start_detached_thread) {
    return [alive = alive_, start = std::move(start)](std::function<void()> body) {
      ++*alive;
      auto started = start([alive, body = std::move(body)] {
        body();
        --*alive;
      });
      if (!started) --*alive;
      return started;
    };
  }

  int count() const { return alive_->load(); }

 private:
  // Shared with the threads, which may outlive this counter.
  std::shared_ptr<std::atomic<int>> alive_ = std::make_shared<std::atomic<int>>(0);
};

}  // namespace qelto_test

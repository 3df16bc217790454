#include "bridge/task_pool.hpp"

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <deque>
#include <mutex>
#include <thread>

namespace qelto_tools_lib::bridge {

namespace {
constexpr auto IDLE_LIMIT = std::chrono::seconds(60);
}

struct TaskPool::State {
  std::mutex mutex;
  std::condition_variable ready;
  std::deque<std::function<void()>> queue;
  int waiting = 0;  // workers blocked in wait, or woken and not yet holding the lock
  int alive = 0;
  bool stopping = false;
};

namespace {

void work(const std::shared_ptr<TaskPool::State>& s) {
  std::unique_lock lock(s->mutex);
  for (;;) {
    ++s->waiting;
    const bool has_task =
        s->ready.wait_for(lock, IDLE_LIMIT, [&] { return s->stopping || !s->queue.empty(); });
    --s->waiting;
    if (!has_task || s->queue.empty()) break;
    auto task = std::move(s->queue.front());
    s->queue.pop_front();
    lock.unlock();
    try {
      task();
    } catch (...) {
      // Tasks report their own failures; nothing may end a worker.
    }
    task = nullptr;
    lock.lock();
  }
  --s->alive;
}

}  // namespace

TaskPool::TaskPool() : state_(std::make_shared<State>()) {}

TaskPool::~TaskPool() {
  std::lock_guard lock(state_->mutex);
  state_->stopping = true;
  state_->ready.notify_all();
}

void TaskPool::submit(std::function<void()> task) {
  std::unique_lock lock(state_->mutex);
  state_->queue.push_back(std::move(task));
  // Every queued task needs a worker of its own that will look at the queue: one still waiting,
  // or a new one.
  if (state_->waiting >= static_cast<int>(state_->queue.size())) {
    state_->ready.notify_one();
    return;
  }
  ++state_->alive;
  lock.unlock();
  try {
    std::thread(work, state_).detach();
  } catch (const std::system_error&) {
    // No thread to be had: the task stays queued for the next worker that comes free.
    std::lock_guard relock(state_->mutex);
    --state_->alive;
    std::fputs("task pool: unable to start a worker thread\n", stderr);
  }
}

int TaskPool::workers() const {
  std::lock_guard lock(state_->mutex);
  return state_->alive;
}

}  // namespace qelto_tools_lib::bridge

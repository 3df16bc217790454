#include "bridge/task_pool.hpp"

#include <chrono>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <system_error>
#include <thread>

#include "console/console.hpp"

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

// A worker leaves only with the queue empty (or the pool gone), so a queued task always has a
// live worker to take it.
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

std::expected<void, std::string> TaskPool::start_detached_thread(std::function<void()> body) {
  try {
    std::thread(std::move(body)).detach();
    return {};
  } catch (const std::system_error& e) {
    return std::unexpected(std::string(e.what()));
  }
}

TaskPool::TaskPool(int max_workers, StartThread start)
    : state_(std::make_shared<State>()), max_workers_(max_workers), start_(std::move(start)) {}

TaskPool::~TaskPool() {
  std::lock_guard lock(state_->mutex);
  state_->stopping = true;
  state_->ready.notify_all();
}

std::expected<void, std::string> TaskPool::submit(std::function<void()> task) {
  // The whole decision, starting a worker included, is made under the lock: a new worker waits
  // for it before it looks at the queue, and no other submit sees a worker that may not come.
  std::lock_guard lock(state_->mutex);
  // Every queued task needs a worker of its own that will look at the queue: one still waiting,
  // a new one, or past the ceiling the first one that comes free.
  if (state_->waiting > static_cast<int>(state_->queue.size()) || state_->alive >= max_workers_) {
    state_->queue.push_back(std::move(task));
    state_->ready.notify_one();
    return {};
  }
  auto started = start_([s = state_] { work(s); });
  if (!started) {
    if (state_->alive == 0) {
      return std::unexpected("no worker thread could be started: " + started.error());
    }
    console::err("task pool: unable to start a worker thread ({}); the task waits for a busy one",
                 started.error());
  } else {
    ++state_->alive;
  }
  state_->queue.push_back(std::move(task));
  return {};
}

}  // namespace qelto_tools_lib::bridge

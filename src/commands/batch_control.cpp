#include "commands/batch_control.hpp"

#include <utility>

namespace qelto_tools_lib::commands {

BatchCancel::BatchCancel(BatchControl& control) : control_(&control) {
  const std::lock_guard lock(control.mutex_);
  since_ = control.cancels_;
}

bool BatchCancel::requested() const {
  const std::lock_guard lock(control_->mutex_);
  return control_->stopped(since_);
}

bool BatchCancel::wait(std::chrono::milliseconds d) const {
  std::unique_lock lock(control_->mutex_);
  return control_->cv_.wait_for(lock, d, [this] { return control_->stopped(since_); });
}

BatchControl::Running::Running(BatchControl& control) : control_(&control) {
  const std::lock_guard lock(control.mutex_);
  if (control.stopping_) {
    control_ = nullptr;
  } else {
    ++control.running_;
  }
}

BatchControl::Running::Running(Running&& o) noexcept
    : control_(std::exchange(o.control_, nullptr)), batch_(std::exchange(o.batch_, 0)) {}

BatchControl::Running::~Running() {
  if (control_ == nullptr) return;
  const std::lock_guard lock(control_->mutex_);
  --control_->running_;
  if (batch_ != 0) control_->batches_.erase(batch_);
}

void BatchControl::Running::progress(std::uint64_t id, std::size_t done, std::size_t total) {
  const std::lock_guard lock(control_->mutex_);
  batch_ = id;
  control_->batches_[id] = {done, total};
}

void BatchControl::cancel() {
  {
    const std::lock_guard lock(mutex_);
    ++cancels_;
  }
  cv_.notify_all();
}

InFlight BatchControl::in_flight() const {
  const std::lock_guard lock(mutex_);
  InFlight now{.commands = running_, .batches = batches_.size()};
  for (const auto& [id, b] : batches_) {
    now.done += b.done;
    now.total += b.total;
  }
  return now;
}

void BatchControl::stop() {
  {
    const std::lock_guard lock(mutex_);
    stopping_ = true;
  }
  cv_.notify_all();
}

void BatchControl::resume() {
  const std::lock_guard lock(mutex_);
  stopping_ = false;
}

std::uint64_t BatchControl::next_run_id() {
  const std::lock_guard lock(mutex_);
  return next_run_++;
}

}  // namespace qelto_tools_lib::commands

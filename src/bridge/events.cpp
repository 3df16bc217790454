#include "bridge/events.hpp"

#include <atomic>

#include "bridge/dispatcher.hpp"

namespace qelto_tools_lib::bridge {

namespace {

// Read and written on the main thread only.
EventReceiver& receiver() {
  static EventReceiver r;
  return r;
}

// Read by emitting threads, so that an event nobody takes costs one load.
std::atomic<bool> RECEIVED{false};

}  // namespace

void set_event_receiver(EventReceiver r) {
  RECEIVED.store(static_cast<bool>(r));
  receiver() = std::move(r);
}

bool events_received() {
  return RECEIVED.load(std::memory_order_relaxed);
}

void post_event(std::string name, const Json& payload) {
  std::string text = payload.dump(-1, ' ', false, Json::error_handler_t::replace);
  // The same queue as the answers: an event emitted before a command returns reaches the page
  // before that command's answer.
  post_to_main([name = std::move(name), text = std::move(text)] {
    if (const EventReceiver& r = receiver()) r(name, text);
  });
}

}  // namespace qelto_tools_lib::bridge

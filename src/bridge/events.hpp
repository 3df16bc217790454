#pragma once

// Events from the native side to the page: a name and a JSON payload, one way. Any thread may
// emit; the receiver (the web view's delivery, or a test's) gets them on the main thread in the
// order they were emitted, behind the answers already handed to the main thread. Payloads are
// for the page to show: never a secret, a cookie or a token.

#include <atomic>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "bridge/command.hpp"

namespace qelto_tools_lib::bridge {

// Takes one event on the main thread: its name and its payload as JSON text.
using EventReceiver = std::function<void(const std::string& name, const std::string& payload)>;

// Where the events of one set of commands go: the web view's delivery sets the receiver.
class EventChannel {
 public:
  EventChannel();

  // Sets (or, with nullptr, removes) the receiver. Main thread only. Events already emitted and
  // not yet delivered go to the receiver that is set when they arrive.
  void set_receiver(EventReceiver receiver);

  // Whether a receiver is set; without one, emitting does nothing at all.
  bool received() const { return state_->received.load(std::memory_order_relaxed); }

  // Hands the event to the main thread. Invalid UTF-8 in the payload's texts becomes U+FFFD.
  void post(std::string name, const Json& payload) const;

  // Emits `name` with the payload `make_payload()` builds, which is only built when a receiver
  // is set.
  template <typename MakePayload>
  void emit(std::string_view name, MakePayload&& make_payload) const {
    if (received()) post(std::string(name), make_payload());
  }

 private:
  struct State {
    EventReceiver receiver;  // read and written on the main thread only
    // Read by emitting threads, so that an event nobody takes costs one load.
    std::atomic<bool> received{false};
  };
  // Shared with the deliveries on their way: those still reach the receiver set when they
  // arrive, after the channel is gone too.
  std::shared_ptr<State> state_;
};

}  // namespace qelto_tools_lib::bridge

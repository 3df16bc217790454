#pragma once

// Events from the native side to the page: a name and a JSON payload, one way. Any thread may
// emit; the receiver (the web view's delivery, or a test's) gets them on the main thread in the
// order they were emitted, behind the answers already handed to the main thread. Payloads are
// for the page to show: never a secret, a cookie or a token.

#include <functional>
#include <string>
#include <string_view>

#include "bridge/command.hpp"

namespace qelto_tools_lib::bridge {

// Takes one event on the main thread: its name and its payload as JSON text.
using EventReceiver = std::function<void(const std::string& name, const std::string& payload)>;

// Sets (or, with nullptr, removes) the receiver. Main thread only. Events already emitted and
// not yet delivered go to the receiver that is set when they arrive.
void set_event_receiver(EventReceiver receiver);

// Whether a receiver is set; without one, emitting does nothing at all.
bool events_received();

// Hands the event to the main thread. Invalid UTF-8 in the payload's texts becomes U+FFFD.
void post_event(std::string name, const Json& payload);

// Emits `name` with the payload `make_payload()` builds, which is only built when a receiver is
// set.
template <typename MakePayload>
void emit_event(std::string_view name, MakePayload&& make_payload) {
  if (events_received()) post_event(std::string(name), make_payload());
}

}  // namespace qelto_tools_lib::bridge

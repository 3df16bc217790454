#include "bridge/events.hpp"

#include "bridge/dispatcher.hpp"

namespace qelto_tools_lib::bridge {

EventChannel::EventChannel() : state_(std::make_shared<State>()) {}

void EventChannel::set_receiver(EventReceiver r) {
  state_->received.store(static_cast<bool>(r));
  state_->receiver = std::move(r);
}

void EventChannel::post(std::string name, const Json& payload) const {
  std::string text = payload.dump(-1, ' ', false, Json::error_handler_t::replace);
  // The same queue as the answers: an event emitted before a command returns reaches the page
  // before that command's answer.
  post_to_main([state = state_, name = std::move(name), text = std::move(text)] {
    if (const EventReceiver& r = state->receiver) r(name, text);
  });
}

}  // namespace qelto_tools_lib::bridge

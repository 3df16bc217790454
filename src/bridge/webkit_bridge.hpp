#pragma once

#include <webkit2/webkit2.h>

#include <functional>
#include <string>
#include <string_view>

#include "bridge/dispatcher.hpp"
#include "bridge/events.hpp"

namespace qelto_tools_lib::bridge {

// Name of the script-message handler that carries page calls.
inline constexpr const char* MESSAGE_HANDLER = "qelto";

// Connects `dispatcher` to the page: registers the script-message handler with replies on
// `manager` and injects, into the top frame of documents matching `origin_pattern` only, the
// script that defines window.__QELTO__.invoke(cmd, args, options) and
// window.__QELTO__.listen(name, handler) -> stop, with the dispatcher's key built in.
// `dispatcher` must outlive `manager`.
void install_bridge(WebKitUserContentManager* manager, Dispatcher& dispatcher,
                    const std::string& origin_pattern);

// Makes `view` the receiver of the events of `events`: each one is handed to the listeners of
// the page in the view's main frame (with `key`, which the page's script checks), and only while
// `is_own_page` holds for the view's address. `view` must live for the rest of the process.
void install_event_delivery(WebKitWebView* view, EventChannel& events, const std::string& key,
                            std::function<bool(std::string_view uri)> is_own_page);

}  // namespace qelto_tools_lib::bridge

#pragma once

#include <webkit2/webkit2.h>

#include <string>

#include "bridge/dispatcher.hpp"

namespace qelto_tools_lib::bridge {

// Name of the script-message handler that carries page calls.
inline constexpr const char* MESSAGE_HANDLER = "qelto";

// Connects `dispatcher` to the page: registers the script-message handler with replies on
// `manager` and injects, into the top frame of documents matching `origin_pattern` only, the
// script that defines window.__QELTO__.invoke(cmd, args, options) with `key` built in.
// `dispatcher` must outlive `manager`.
void install_bridge(WebKitUserContentManager* manager, Dispatcher& dispatcher,
                    const std::string& key, const std::string& origin_pattern);

}  // namespace qelto_tools_lib::bridge

#pragma once

#include <webkit2/webkit2.h>

#include <string_view>

#include "app/context.hpp"
#include "bridge/dispatcher.hpp"
#include "bridge/events.hpp"

namespace qelto_tools_lib::app {

// The page origin: a private scheme answered from the compiled-in assets.
inline constexpr const char* SCHEME = "qelto";
inline constexpr const char* ORIGIN = "qelto://app/";

// Whether `uri` belongs to the page origin.
bool is_page_origin(std::string_view uri);

// Hands an http, https, mailto or tel address to the desktop's default handler, without waiting
// for it: a launch that fails is reported on standard error once the main loop has run. Anything
// else is refused: false.
bool open_external(std::string_view uri);

// Builds the web view of the window: an ephemeral web context with the page scheme, the command
// bridge wired to `dispatcher`, the events of `events` delivered to the page, navigation kept on
// the page origin, and WebDriver control when `automation` is set. `ctx`, `dispatcher` and
// `events` must outlive the view. Does not load anything.
WebKitWebView* create_web_view(const AppContext& ctx, bridge::Dispatcher& dispatcher,
                               bridge::EventChannel& events, bool automation);

}  // namespace qelto_tools_lib::app

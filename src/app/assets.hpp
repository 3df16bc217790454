#pragma once

// The page origin: how a request path of the private scheme maps to a compiled-in asset, and the
// content type each asset is served with. Pure functions, so they can be tested without WebKit.

#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace qelto_tools_lib::app {

// Percent-decodes `s` (a '%' not followed by two hex digits stays as it is) and replaces byte
// sequences that are not valid UTF-8 with U+FFFD, one per maximal invalid subpart.
std::string percent_decode_lossy(std::string_view s);

// Maps a request path to the key of the asset that answers it, or nothing when even
// "index.html" is missing. `exists` tells whether a key names an asset.
std::optional<std::string> resolve_asset(std::string_view request_path,
                                         const std::function<bool(const std::string&)>& exists);

// Content type by file extension; "application/octet-stream" for an unknown one.
std::string_view content_type_for(std::string_view key);

}  // namespace qelto_tools_lib::app

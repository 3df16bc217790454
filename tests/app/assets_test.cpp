/*
 * Checks the path from a request to an asset: the lookup that turns a request path into a key, the
 * percent decoding, and the content type chosen from the key's extension. The lookup asks a
 * predicate whether a key exists, so a fixed set of names stands in for real assets. Cases sit in
 * tables and are checked with EXPECT, so one failing row does not hide the others.
 */
#include "app/assets.hpp"

#include <gtest/gtest.h>

#include <set>
#include <string>

namespace qelto_tools_lib::app {
namespace {

// The last key holds a real U+FFFD, so that a path with an undecodable byte has something to match
// after decoding.
const std::set<std::string> ASSETS = {
    "index.html",
    "assets/index-Bx1a2b3c.js",
    "assets/index-D4e5f6g7.css",
    "vite.svg",
    "logo.svg",
    "docs/index.html",
    "\xE6\x96\x87\xE6\xA1\xA3.html",  // 文档.html
    "a b.txt",
    "\xEF\xBF\xBD.txt",  // U+FFFD.txt
};

std::optional<std::string> lookup(std::string_view path) {
  return resolve_asset(path, [](const std::string& k) { return ASSETS.contains(k); });
}

// A path with no asset of its own can still match with ".html" added, or as a folder with its
// index.html; "/docs" finds docs/index.html that way. What matches nothing, such as "/login", gets
// the root index.html.
TEST(AssetLookup, MapsRequestPathsToAssets) {
  struct Case {
    std::string_view path;
    std::string_view key;
  } cases[] = {
      {"", "index.html"},
      {"/", "index.html"},
      {"/index.html", "index.html"},
      {"/login", "index.html"},
      {"/login/", "index.html"},
      {"/workorder", "index.html"},
      {"/assets/index-Bx1a2b3c.js", "assets/index-Bx1a2b3c.js"},
      {"/assets/index-D4e5f6g7.css", "assets/index-D4e5f6g7.css"},
      {"/vite.svg", "vite.svg"},
      {"/vite.svg/", "vite.svg"},  // only the one trailing "/" is dropped
      {"/docs", "docs/index.html"},
      {"/docs/", "docs/index.html"},
      {"/a%20b.txt", "a b.txt"},
      {"/assets/index%2DBx1a2b3c.js", "assets/index-Bx1a2b3c.js"},
      {"/%E6%96%87%E6%A1%A3", "\xE6\x96\x87\xE6\xA1\xA3.html"},  // decoded, then ".html"
      {"/%FF.txt", "\xEF\xBF\xBD.txt"},  // invalid UTF-8 became U+FFFD before the lookup
      {"/%FF%FE", "index.html"},
      {"/no/such/thing", "index.html"},
      {"//", "index.html"},
  };
  for (const auto& c : cases) EXPECT_EQ(lookup(c.path), std::string(c.key)) << c.path;
}

// The root index.html is itself looked up and not taken for granted: with only app.js present,
// "/app.js" still resolves but "/" gives nothing.
TEST(AssetLookup, NothingAnswersWithoutTheSkeleton) {
  EXPECT_EQ(resolve_asset("/login", [](const std::string&) { return false; }), std::nullopt);
  const auto only_script = [](const std::string& k) { return k == "app.js"; };
  EXPECT_EQ(resolve_asset("/app.js", only_script), "app.js");
  EXPECT_EQ(resolve_asset("/", only_script), std::nullopt);
}

// The number of replacements follows how far a sequence could still be valid. E2 82 is a good
// start cut short, so it yields one. After ED the byte A0 is not allowed, nor is 90 after F4, and
// C0 cannot start a sequence, so in those rows each byte is replaced alone.
TEST(AssetLookup, PercentDecodingReplacesInvalidUtf8) {
  const std::string fffd = "\xEF\xBF\xBD";
  struct Case {
    std::string_view in;
    std::string out;
  } cases[] = {
      {"plain/path", "plain/path"},
      {"a%2Fb", "a/b"},
      {"%e2%82%ac", "\xE2\x82\xAC"},  // lower-case hex
      {"%zz%4", "%zz%4"},             // not an escape: kept as it is
      {"100%", "100%"},
      {"%FF", fffd},
      {"x%E2%82y", "x" + fffd + "y"},               // truncated sequence: one replacement
      {"%ED%A0%80", fffd + fffd + fffd},            // encoded surrogate
      {"%C0%AF", fffd + fffd},                      // overlong
      {"%F4%90%80%80", fffd + fffd + fffd + fffd},  // above U+10FFFF
      {"\xE6\x96\x87", "\xE6\x96\x87"},             // raw UTF-8 passes
      {"%F0%9F%98%80", "\xF0\x9F\x98\x80"},
  };
  for (const auto& c : cases) EXPECT_EQ(percent_decode_lossy(c.in), c.out) << c.in;
}

// The extension is compared without regard to case, and only the last path segment counts: in
// "assets.d/file" the dot belongs to the folder, so the general type is given.
TEST(AssetLookup, ContentTypesByExtension) {
  struct Case {
    std::string_view key;
    std::string_view type;
  } cases[] = {
      {"index.html", "text/html"},
      {"assets/index-Bx1a2b3c.js", "text/javascript"},
      {"assets/index-D4e5f6g7.css", "text/css"},
      {"vite.svg", "image/svg+xml"},
      {"LOGO.SVG", "image/svg+xml"},
      {"favicon.ico", "image/x-icon"},
      {"assets/font.woff2", "font/woff2"},
      {"README", "application/octet-stream"},
      {"assets.d/file", "application/octet-stream"},
      {"data.bin", "application/octet-stream"},
  };
  for (const auto& c : cases) EXPECT_EQ(content_type_for(c.key), c.type) << c.key;
}

}  // namespace
}  // namespace qelto_tools_lib::app

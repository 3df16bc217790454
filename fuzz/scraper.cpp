// The scraping operations on arbitrary HTML: the edit link, the configuration link, the token,
// the list page's detail ids and the dashboard's inner HTML.

#include <cstdint>
#include <string_view>

#include "html_scraper/html_scraper.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view page(reinterpret_cast<const char*>(data), size);
  (void)html_scraper::find_edit_link(page);
  (void)html_scraper::find_qelto_config_link(page);
  (void)html_scraper::find_token(page);
  (void)html_scraper::find_detail_ids(page);
  (void)html_scraper::first_inner_html(page, "span.username");
  return 0;
}

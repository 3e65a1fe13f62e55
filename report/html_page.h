// The HTML report's own style and script (report/html/page.css and
// page.js, built into the program), and the SHA-256 of each, by which the
// page's content security policy allows them and nothing else.
#ifndef PLATTERHUNT_REPORT_HTML_PAGE_H_
#define PLATTERHUNT_REPORT_HTML_PAGE_H_

#include <string_view>

struct html_asset {
  std::string_view text;
  std::string_view sha256_base64;  // of `text`, as a policy names it
};

html_asset html_page_style();
html_asset html_page_script();

#endif  // PLATTERHUNT_REPORT_HTML_PAGE_H_

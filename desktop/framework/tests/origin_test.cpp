/*
 * Tests origin_of and app_url. origin_of reduces a URL to its lowercased scheme, host and any
 * explicit port, dropping user info, path, query and fragment; schemes without a host and
 * unparseable text give null. app_url joins a path under the app origin with a single slash.
 */
#include "framework/origin.h"

#include <gtest/gtest.h>

namespace quillon::framework {
namespace {

TEST(FrameworkOriginOf, Cases) {
  struct Case {
    const char* url;
    const char* origin;
  };
  // A scheme must start with a letter, so the 1a case yields null.
  const Case cases[] = {
      {"quillon://app/index.html", "quillon://app"},
      {"quillon://app", "quillon://app"},
      {"QUILLON://App/x?y#z", "quillon://app"},
      {"quillon://app.evil/index.html", "quillon://app.evil"},
      {"quillon://evil@app/index.html", "quillon://app"},
      {"quillon://app:80/", "quillon://app:80"},
      {"https://example.com/a/b", "https://example.com"},
      {"http://127.0.0.1:1420/", "http://127.0.0.1:1420"},
      {"about:blank", "null"},
      {"about:srcdoc", "null"},
      {"data:text/html,<p>", "null"},
      {"file:///etc/passwd", "null"},
      {"index.html", "null"},
      {"", "null"},
      {"1a://host/", "null"},
  };
  for (const auto& c : cases) EXPECT_EQ(origin_of(c.url), c.origin) << c.url;
}

TEST(FrameworkAppUrl, JoinsPathUnderTheAppOrigin) {
  EXPECT_EQ(app_url("index.html"), "quillon://app/index.html");
  EXPECT_EQ(app_url("/assets/a.js"), "quillon://app/assets/a.js");
  EXPECT_EQ(app_url(""), "quillon://app/");
}

}  // namespace
}  // namespace quillon::framework

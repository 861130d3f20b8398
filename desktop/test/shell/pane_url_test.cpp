/*
 * Pins the rules by which an address typed for a browser pane is normalised, refused or allowed.
 * ParsePaneUrl gives either the serialised address or an error text, and PaneMayNavigate gives a
 * plain yes or no on the same kind of input. The last test covers helpers beside the parser, which
 * clamp the pane rectangle, format numbers and shorten addresses for the log.
 */
#include "browser/pane_url.h"

#include <gtest/gtest.h>

#include <cmath>

namespace app_lib::browser {
namespace {

TEST(PaneUrlTest, SerialisesValidAddresses) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"http://localhost:8080", "http://localhost:8080/"},
      {"HTTPS://Example.COM:443/a/./b/../c?q=1 2#frag ment",
       "https://example.com/a/c?q=1%202#frag%20ment"},
      {"  http://127.0.0.1:80/x  ", "http://127.0.0.1/x"},
      {"http://0x7f.1/", "http://127.0.0.1/"},
      {"http://[::1]:3000/p", "http://[::1]:3000/p"},
      {"https://bücher.example/", "https://xn--bcher-kva.example/"},
      {"http:\\\\host\\a\\b", "http://host/a/b"},
      {"http://user:pw@host/", "http://user:pw@host/"},
      {"about:blank", "about:blank"},
  };
  // The second case shows several steps at once: scheme and host become lower case, the default
  // port 443 goes, /a/./b/../c shrinks to /a/c and spaces become %20. In 0x7f.1 the first part is
  // 127 and the last part fills the remaining three bytes, giving 127.0.0.1.
  for (const auto& [in, want] : cases) {
    auto r = ParsePaneUrl(in);
    ASSERT_TRUE(r.ok()) << in << ": " << r.error().what();
    EXPECT_EQ(*r, want) << in;
  }
}

TEST(PaneUrlTest, ReasonsOfTheParser) {
  // The numeric cases lie outside their ranges: a port ends at 65535 and an IPv4 part at 255. In
  // a%20b the escape decodes to a space, which a host may not contain.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"docs/index.html", "relative URL without a base"},
      {"", "relative URL without a base"},
      {"http://", "empty host"},
      {"http://host:99999/", "invalid port number"},
      {"http://host:8x/", "invalid port number"},
      {"http://1.2.3.256/", "invalid IPv4 address"},
      {"http://1.2.3.4.5/", "invalid IPv4 address"},
      {"http://[::1/", "invalid IPv6 address"},
      {"http://[12345::]/", "invalid IPv6 address"},
      {"http://a<b/", "invalid domain character"},
      {"http://a%20b/", "invalid domain character"},
  };
  for (const auto& [in, want] : cases) {
    auto r = ParsePaneUrl(in);
    ASSERT_FALSE(r.ok()) << in << " parsed as " << *r;
    EXPECT_EQ(r.error().what(), want) << in;
  }
}

TEST(PaneUrlTest, OnlyWebAddressesReachAPane) {
  // localhost:8080 without a scheme in front is refused here because localhost is read as the
  // scheme. about:config shows that about:blank is allowed as a whole address, not as a scheme.
  for (const char* in :
       {"zxapp://localhost/index.html", "file:///etc/passwd", "javascript:alert(1)",
        "data:text/html,x", "zephranox://open", "about:config", "localhost:8080"}) {
    auto r = ParsePaneUrl(in);
    ASSERT_FALSE(r.ok()) << in;
    EXPECT_EQ(r.error().what(), "only http, https and about:blank can be opened in a browser pane")
        << in;
    EXPECT_FALSE(PaneMayNavigate(in)) << in;
  }
  EXPECT_TRUE(PaneMayNavigate("https://example.com/"));
  EXPECT_TRUE(PaneMayNavigate("HTTP://example.com/"));
  EXPECT_TRUE(PaneMayNavigate("about:blank"));
}

}  // namespace
}  // namespace app_lib::browser

namespace app_lib::browser {
namespace {

TEST(PaneGeometryTest, ClampsAndFormats) {
  // Positions are held within 32767 either way, while a negative or NaN size becomes 0.
  PaneRect r = Clamp({1e300, -1e300, -5, std::nan("")});
  EXPECT_EQ(r.x, 32767);
  EXPECT_EQ(r.y, -32767);
  EXPECT_EQ(r.width, 0);
  EXPECT_EQ(r.height, 0);
  // A far negative position inside the range is kept, and so is a fractional size.
  PaneRect hidden = Clamp({-10000, -10000, 640.5, 480});
  EXPECT_EQ(hidden.x, -10000);
  EXPECT_EQ(hidden.width, 640.5);
  EXPECT_EQ(Shortest(10), "10");
  EXPECT_EQ(Shortest(10.5), "10.5");
  EXPECT_EQ(Shortest(-3), "-3");
  EXPECT_EQ(Shortest(1.25 * 100), "125");
  // The query and the fragment are both cut, so the code and the token stay out of the log text.
  EXPECT_EQ(ForLog("https://h/cb?code=secret#token=x"), "https://h/cb");
}

}  // namespace
}  // namespace app_lib::browser

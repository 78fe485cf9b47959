/*
 * Exercises the HTTP client from its pure helpers up to a whole request. URL splitting, proxy
 * choice, reason phrases and address literals are called directly with fixed inputs, and the proxy
 * rules read a map in place of the process environment. The request test pins a host name to an
 * address and refuses it in the connection check, so the outcome depends on neither name lookup
 * nor a server.
 */
#include "http_client/http_client.hpp"

#include <gtest/gtest.h>

#include <map>

namespace torvex {
namespace {

TEST(UrlParts, AuthorityAndHost) {
  struct Case {
    const char* url;
    const char* authority;
    const char* host;
  } cases[] = {
      {"http://example.org/a.png", "example.org", "example.org"},
      {"https://u:p@example.org:8443/x?y#z", "example.org:8443", "example.org"},
      {"http://[::1]:80/", "[::1]:80", "::1"},
      {"http://host:99999/", "host:99999", "host:99999"},
      {"http://host:+81", "host:+81", "host"},
      {"http://host?q=1", "host", "host"},
      {"no-scheme", "", ""},
  };
  // The authority loses user info but keeps port and brackets; the host loses those too. A port is
  // cut off only if it is a usable number: 99999 is above 65535 and stays part of the host, while
  // +81 is accepted.
  for (const auto& c : cases) {
    EXPECT_EQ(url_authority(c.url), c.authority) << c.url;
    EXPECT_EQ(url_host(c.url), c.host) << c.url;
  }
}

TEST(Proxy, FromTheStandardVariables) {
  std::map<std::string, std::string> env;
  // Captures the map by reference, so each assignment below affects the calls after it. The steps
  // build on each other and cannot be reordered.
  auto lookup = [&](const char* name) -> std::optional<std::string> {
    auto it = env.find(name);
    if (it == env.end()) return std::nullopt;
    return it->second;
  };
  EXPECT_FALSE(proxy_for_url_with("http://a.test/", lookup));
  env["HTTP_PROXY"] = "http://upper:1";
  EXPECT_EQ(proxy_for_url_with("http://a.test/", lookup), "http://upper:1");
  EXPECT_FALSE(proxy_for_url_with("https://a.test/", lookup));
  // The lower-case name wins while the upper-case one is still set.
  env["http_proxy"] = "http://lower:1";
  EXPECT_EQ(proxy_for_url_with("http://a.test/", lookup), "http://lower:1");
  env["ALL_PROXY"] = "socks5://all:1";
  EXPECT_EQ(proxy_for_url_with("https://a.test/", lookup), "socks5://all:1");
  env["https_proxy"] = "";  // empty counts as unset
  EXPECT_EQ(proxy_for_url_with("https://a.test/", lookup), "socks5://all:1");
  // The entry with a leading dot covers a.test itself and its subdomains. It does not cover
  // ba.test, which merely ends in the same letters.
  env["NO_PROXY"] = "other.test, .a.test";
  EXPECT_FALSE(proxy_for_url_with("http://a.test/", lookup));
  EXPECT_FALSE(proxy_for_url_with("http://img.a.test/", lookup));
  EXPECT_EQ(proxy_for_url_with("http://ba.test/", lookup), "http://lower:1");
  env["no_proxy"] = "*";
  EXPECT_FALSE(proxy_for_url_with("http://ba.test/", lookup));
}

TEST(Reasons, RedirectPhrases) {
  EXPECT_EQ(http_reason_phrase(302), "Found");
  EXPECT_EQ(http_reason_phrase(301), "Moved Permanently");
  EXPECT_EQ(http_reason_phrase(308), "Permanent Redirect");
  EXPECT_FALSE(http_reason_phrase(399));
}

TEST(Addresses, LiteralsRoundTrip) {
  for (const char* text : {"10.0.0.5", "::1", "2001:db8::7", "::ffff:1.2.3.4"}) {
    auto a = parse_ip_literal(text);
    ASSERT_TRUE(a) << text;
    // Holds because the inputs are already in the form the formatter writes, with zeros compressed
    // and the mapped IPv4 tail dotted.
    EXPECT_EQ(format_ip(*a), text);
  }
  EXPECT_FALSE(parse_ip_literal("example.org"));
  EXPECT_FALSE(parse_ip_literal("[::1]"));
}

TEST(Get, RefusedConnectionReportsTheCheck) {
  HttpGetOptions o;
  o.connect_check = [](std::string_view authority, const IpAddress& a) -> Result<void> {
    return fail("{} via {} refused", authority, format_ip(a));
  };
  // The pin reads host, port, address. Its port 80 matches the URL, which names none and so uses
  // the http default.
  o.resolve_pins = {"pinned.test:80:192.0.2.1"};
  auto r = http_get("http://pinned.test/x", o);
  ASSERT_FALSE(r);
  // The refusal comes before any response, so the error is not marked as one from the body.
  EXPECT_FALSE(r.error().in_body);
  EXPECT_EQ(r.error().error.message(), "pinned.test via 192.0.2.1 refused");
  auto ftp = http_get("ftp://pinned.test/x", o);
  ASSERT_FALSE(ftp);
}

}  // namespace
}  // namespace torvex

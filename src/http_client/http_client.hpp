// A small HTTP GET client over libcurl (TLS through OpenSSL, certificates
// verified): one easy handle per call, nothing shared between calls. The
// caller decides time-outs, redirects, the proxy and a body limit, and may
// check every address a connection is about to use (redirect targets
// included), so that a caller can keep requests away from private networks
// even when a name changes its answer between a lookup and the connection.
//
//   HttpGetOptions o;
//   o.connect_check = [](std::string_view authority, const IpAddress& a) -> Result<void> { ... };
//   auto r = http_get("https://example.org/x.png", o);
//   if (!r) ... r.error().in_body, r.error().error
#pragma once

#include <array>
#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"

namespace torvex {

// An IPv4 (4 bytes used) or IPv6 (16 bytes) address.
struct IpAddress {
  bool v6 = false;
  std::array<std::uint8_t, 16> bytes{};
  static IpAddress ipv4(std::uint8_t a, std::uint8_t b, std::uint8_t c, std::uint8_t d) {
    IpAddress r;
    r.bytes = {a, b, c, d};
    return r;
  }
  bool operator==(const IpAddress&) const = default;
};

// A literal IPv4 ("10.0.0.1") or IPv6 ("::1", without brackets) address.
std::optional<IpAddress> parse_ip_literal(std::string_view text);
std::string format_ip(const IpAddress& a);
// The system resolver's answer for a host (literals are taken as they are),
// in its order; an error with the system's message when the lookup fails.
Result<std::vector<IpAddress>> resolve_host(const std::string& host);

struct HttpGetOptions {
  std::uint32_t connect_timeout_ms = 10'000;
  std::uint32_t total_timeout_ms = 30'000;  // name lookup to the body's last byte, redirects included
  std::uint32_t max_redirects = 10;         // 0: none followed (a 3xx answer is returned)
  std::optional<std::string> proxy;         // "host:port" or a URL; none: a direct connection
  std::uint64_t body_limit = UINT64_MAX;    // bytes of the decoded body
  // curl's resolve list ("host:port:address"): names answered without a lookup.
  std::vector<std::string> resolve_pins;
  // Called before every direct connection (never for the proxy) with the
  // authority of the URL being fetched and the address about to be used; an
  // error refuses the connection and becomes the cause of the call's error.
  std::function<Result<void>(std::string_view authority, const IpAddress& address)> connect_check;
  std::vector<std::string> headers;  // extra request headers, "Name: value"

  // ---- Further settings of http_request (http_get keeps their defaults) ----
  std::string method = "GET";              // "GET" or "POST"
  std::optional<std::string> post_body;    // POST: the request body, sent as it is
  // A PEM file of trusted certificate authorities in place of the system's
  // store (tests pass their own authority). Verification is always on.
  std::optional<std::string> ca_file;
  // Schemes a redirect may lead to ("http,https", or "https" alone).
  std::string redirect_protocols = "http,https";
  // A status from 400 to 599 fails the call; off: it is returned as an answer.
  bool fail_on_status = true;
  // 0 means no limit for these three (total_timeout_ms above keeps its
  // meaning for http_get; http_request treats 0 there as no limit too).
  std::uint32_t head_timeout_ms = 0;  // until the final answer's head has arrived
  std::uint32_t read_timeout_ms = 0;  // longest wait for the next bytes of the answer
  std::optional<std::string> user_agent;
  // Streaming: called once with the final answer's status and head fields
  // (names as sent) before any body byte; false stops the call there (no
  // error, HttpResponse::stopped set).
  std::function<bool(long status, const std::vector<std::pair<std::string, std::string>>& fields)> on_head;
  // Streaming: takes the body's bytes as they arrive instead of collecting
  // them; false stops the call (no error, HttpResponse::stopped set).
  std::function<bool(std::span<const std::uint8_t> bytes)> on_body;
};

struct HttpResponse {
  long status = 0;
  std::vector<std::uint8_t> body;  // empty when on_body took the bytes
  std::vector<std::pair<std::string, std::string>> fields;  // the final answer's head fields
  bool stopped = false;  // a streaming callback ended the call early
};

// Why a GET failed: the exchange (connection, TLS, time-out, refused address,
// too many redirects, a status from 400 to 599) or, once the answer's body
// had begun, the reading of the body (also a body past the limit).
struct HttpFailure {
  bool in_body = false;
  Error error;
};

// Only http and https, for the URL and every redirect.
std::expected<HttpResponse, HttpFailure> http_get(const std::string& url, const HttpGetOptions& options);
// GET or POST with every setting of HttpGetOptions (the same client).
std::expected<HttpResponse, HttpFailure> http_request(const std::string& url, const HttpGetOptions& options);
// The value of a head field, the name compared without regard to case.
const std::string* http_field(const std::vector<std::pair<std::string, std::string>>& fields, std::string_view name);

// "host" or "host:port" as written in the URL's authority (user information
// dropped, brackets of an IPv6 literal kept); empty when the URL has none.
std::string url_authority(std::string_view url);
// The host of the URL's authority, IPv6 brackets removed.
std::string url_host(std::string_view url);

// The proxy the standard environment variables give for a URL: for https
// HTTPS_PROXY, for http HTTP_PROXY, then ALL_PROXY (each in lower case
// first, then upper case; empty values count as unset); none when NO_PROXY
// (a comma list of names, "*" for every host, a name also matching its
// subdomains) holds the URL's host.
std::optional<std::string> proxy_for_url(std::string_view url);
// The same from a lookup function (for tests).
std::optional<std::string> proxy_for_url_with(std::string_view url,
                                              const std::function<std::optional<std::string>(const char*)>& env);

// The standard reason phrase of an HTTP status, or none.
std::optional<std::string_view> http_reason_phrase(long status);

}  // namespace torvex

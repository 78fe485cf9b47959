// Image sources: an image reference (a base64 data URL, an http(s) address or
// a file path) turned into an 8-bit RGB picture. Web addresses are kept away
// from the machine itself and from private networks: the host is looked up
// and refused when an address is not public, and every connection the HTTP
// client opens (redirect targets included) is checked again on the very
// address it uses. PNG, JPEG and WebP are decoded.
//
//   DecodedImage img = fetch_image_bytes("data:image/png;base64,iVBOR...").value();
#pragma once

#include <cstdint>
#include <functional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"
#include "http_client/http_client.hpp"

namespace torvex {

// Rows top to bottom, pixels left to right, each R, G, B.
struct DecodedImage {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::vector<std::uint8_t> pixels;  // width x height x 3
};

inline constexpr std::uint64_t kImageBodyLimit = 10'485'760;       // bytes of one fetched image
inline constexpr std::uint64_t kImagePixelLimit = 536'870'912;     // bytes of one decoded picture

// How a fetch judges and reaches addresses; the defaults are the program's.
// Tests swap the classifier and pin names to addresses (curl's resolve list,
// which the host check honours too).
struct FetchPolicy {
  std::function<bool(const IpAddress&)> is_public;  // empty: is_public_address
  std::vector<std::string> resolve_pins;            // "host:port:address"
  std::uint32_t total_timeout_ms = 30'000;          // the whole exchange
};

Result<DecodedImage> fetch_image_bytes(std::string_view reference);
Result<DecodedImage> fetch_image_bytes_with(std::string_view reference, const FetchPolicy& policy);

// PNG, JPEG or WebP by the signature of the bytes.
Result<DecodedImage> decode_image_bytes(std::span<const std::uint8_t> bytes);
// The format by the file name's extension alone (png/apng, jpg/jpeg/jfif, webp; any case).
Result<DecodedImage> decode_image_file(const std::string& path);

// The payload of a "data:" URL (the reference with its prefix).
Result<std::vector<std::uint8_t>> decode_data_url(std::string_view reference);
// Strict standard base64: padding required and canonical, no white space.
Result<std::vector<std::uint8_t>> decode_base64(std::string_view text);

Result<void> check_image_url(std::string_view url);
Result<void> check_image_url_with(std::string_view url, const FetchPolicy& policy);

// False for loopback, private, link-local, shared, multicast and reserved
// ranges (IPv4-mapped, 6to4 and NAT64 IPv6 forms judged by their IPv4 part).
bool is_public_address(const IpAddress& a);

// The host the URL check looks up: the authority without user information,
// an IPv6 literal without brackets, a valid port (digits, optional "+",
// 0..65535) cut off; an invalid port stays part of the host.
std::string image_url_host(std::string_view url);

// Whether TORVEX_ALLOW_PRIVATE_IMAGE_URLS is exactly "1".
bool private_image_urls_allowed();

}  // namespace torvex

/*
 * Loads a picture from a data URL, a web address or a file path and hands its bytes to the format
 * decoders. Web references pass an address check before the request, and the same judgement is
 * attached to the HTTP client so that it runs again for each direct connection. FetchPolicy
 * supplies the pins, the time-out and optionally the judgement itself. Downloaded and inline bytes
 * are recognised by their signature, files by their extension.
 */
#include "image/image_source.hpp"

#include <cerrno>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>

#include "base/run_env.hpp"
#include "image/image_decode.hpp"

namespace torvex {
namespace {

int base64_value(char c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == '+') return 62;
  if (c == '/') return 63;
  return -1;
}

bool is_public_v4(std::uint8_t a, std::uint8_t b, std::uint8_t c) {
  if (a == 0 || a == 10 || a == 127 || a >= 224) return false;
  if (a == 100 && b >= 64 && b <= 127) return false;
  if (a == 169 && b == 254) return false;
  if (a == 172 && b >= 16 && b <= 31) return false;
  if (a == 192 && b == 0 && c == 0) return false;
  if (a == 192 && b == 168) return false;
  if (a == 198 && (b == 18 || b == 19)) return false;  // benchmarking networks
  return true;
}

// An IPv4-mapped IPv6 address as its IPv4 address.
IpAddress unmap(const IpAddress& a) {
  if (!a.v6) return a;
  for (int i = 0; i < 10; ++i)
    if (a.bytes[i] != 0) return a;
  if (a.bytes[10] != 0xff || a.bytes[11] != 0xff) return a;
  return IpAddress::ipv4(a.bytes[12], a.bytes[13], a.bytes[14], a.bytes[15]);
}

// The addresses a pin gives for a host ("host:port:addr[,addr]"), any port.
std::optional<std::vector<IpAddress>> pinned(const std::vector<std::string>& pins, std::string_view host) {
  // The first pin whose host matches exactly decides; later pins for that host are not merged in.
  for (std::string_view pin : pins) {
    const std::size_t c1 = pin.find(':');
    if (c1 == std::string_view::npos || pin.substr(0, c1) != host) continue;
    const std::size_t c2 = pin.find(':', c1 + 1);
    if (c2 == std::string_view::npos) continue;
    std::vector<IpAddress> out;
    std::string_view list = pin.substr(c2 + 1);
    while (!list.empty()) {
      const std::size_t comma = list.find(',');
      std::string_view one = list.substr(0, comma);
      if (one.starts_with('[') && one.ends_with(']')) one = one.substr(1, one.size() - 2);
      // Entries that are not address literals are skipped, so the result may be an empty list,
      // which is distinct from nullopt for a host without a pin.
      if (auto a = parse_ip_literal(one)) out.push_back(*a);
      if (comma == std::string_view::npos) break;
      list.remove_prefix(comma + 1);
    }
    return out;
  }
  return std::nullopt;
}

// Unmapping first means that a policy's own predicate sees an IPv4 address in its plain form,
// whichever way it was written.
bool judged_public(const FetchPolicy& policy, const IpAddress& a) {
  const IpAddress u = unmap(a);
  return policy.is_public ? policy.is_public(u) : is_public_address(u);
}

std::string lower_ascii(std::string_view s) {
  std::string out(s);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

Result<DecodedImage> fetch_web(std::string_view reference, const FetchPolicy& policy) {
  // Refuses a bad address before any request is made. The connection check below judges again,
  // because the name may resolve differently by then.
  TRY(check_image_url_with(reference, policy));
  const std::string url(reference);
  HttpGetOptions o;
  o.proxy = proxy_for_url(url);
  // The connection check is not called for a proxy, so redirect targets would go unjudged there;
  // none are followed in that case.
  o.max_redirects = o.proxy ? 0 : 10;
  o.body_limit = kImageBodyLimit;
  o.total_timeout_ms = policy.total_timeout_ms;
  o.resolve_pins = policy.resolve_pins;
  o.connect_check = [&policy](std::string_view authority, const IpAddress& a) -> Result<void> {
    if (private_image_urls_allowed() || judged_public(policy, a)) return {};
    return fail(Error(fmt::format("{} resolves to a private or loopback address", authority), ErrorKind::Io));
  };
  auto got = http_get(url, o);
  if (!got) {
    // Keeps a failure while reading the body apart from one in reaching the server, so the message
    // tells which stage failed.
    if (got.error().in_body) return fail(std::move(got.error().error).context("read image body"));
    return fail(std::move(got.error().error).context(fmt::format("fetch {}", reference)));
  }
  // With redirects off, a 3xx comes back as an ordinary answer. Its body is not the picture, so it
  // is reported here instead of being decoded.
  if (got->status >= 300 && got->status <= 399) {
    const auto phrase = http_reason_phrase(got->status);
    return fail(
        "image URL {} redirects ({} {}); redirects are not followed through a proxy, give the address it redirects to",
        reference, got->status, phrase ? *phrase : std::string_view("<unknown status code>"));
  }
  return decode_image_bytes(got->body);
}

}  // namespace

// Only the exact value "1" lifts the address checks; an unset switch or any other value leaves
// them on.
bool private_image_urls_allowed() {
  const auto v = run_switch("TORVEX_ALLOW_PRIVATE_IMAGE_URLS");
  return v && *v == "1";
}

// IPv6 forms that carry an IPv4 address are judged by that address, because traffic to them can
// end up there. The remaining prefixes are refused by range.
bool is_public_address(const IpAddress& a) {
  const auto& b = a.bytes;
  if (!a.v6) return is_public_v4(b[0], b[1], b[2]);
  auto zero = [&](int from, int to) {
    for (int i = from; i < to; ++i)
      if (b[i] != 0) return false;
    return true;
  };
  if (zero(0, 10) && b[10] == 0xff && b[11] == 0xff) return is_public_v4(b[12], b[13], b[14]);
  if (b[0] == 0x20 && b[1] == 0x02) return is_public_v4(b[2], b[3], b[4]);
  // The well-known NAT64 prefix 64:ff9b::/96 holds it in the last four bytes, so 64:ff9b::7f00:1
  // is judged as 127.0.0.1.
  if (b[0] == 0x00 && b[1] == 0x64 && b[2] == 0xff && b[3] == 0x9b && zero(4, 12)) return is_public_v4(b[12], b[13], b[14]);
  // Local-use NAT64 (64:ff9b:1::/48) reaches whatever the site maps it to.
  if (b[0] == 0x00 && b[1] == 0x64 && b[2] == 0xff && b[3] == 0x9b && b[4] == 0x00 && b[5] == 0x01) return false;
  // ::/96, the unspecified and loopback addresses and the old IPv4-compatible form.
  if (zero(0, 12)) return false;
  // Multicast, ff00::/8.
  if (b[0] == 0xff) return false;
  // Link-local, fe80::/10: the mask keeps the top two bits of the second byte, so 0x80 to 0xbf
  // match.
  if (b[0] == 0xfe && (b[1] & 0xc0) == 0x80) return false;
  // Unique local, fc00::/7: clearing the lowest bit makes fc and fd compare equal.
  if ((b[0] & 0xfe) == 0xfc) return false;
  return true;
}

std::string image_url_host(std::string_view url) { return url_host(url); }

Result<void> check_image_url(std::string_view url) { return check_image_url_with(url, FetchPolicy{}); }

Result<void> check_image_url_with(std::string_view url, const FetchPolicy& policy) {
  // Returns before the URL is parsed, so no name lookup takes place either.
  if (private_image_urls_allowed()) return {};
  if (url.find("://") == std::string_view::npos) return fail("image URL has no host");
  const std::string host = image_url_host(url);
  // An empty host would ask the resolver for an empty name: refused here.
  if (host.empty()) return fail("image URL has no host");
  std::vector<IpAddress> addresses;
  // A pin replaces the lookup, as it does in the HTTP client, so both work from the same answer. A
  // pin without a usable address ends in the error below, not in a lookup.
  if (auto pin = pinned(policy.resolve_pins, host)) {
    addresses = std::move(*pin);
  } else {
    addresses = TRY_CTX(resolve_host(host), fmt::format("resolve {}", host));
  }
  if (addresses.empty()) return fail("{} did not resolve", host);
  // One refused address is enough to reject the URL, since the connection could use any of them.
  for (const IpAddress& a : addresses)
    if (!judged_public(policy, a)) return fail("image URL {} resolves to a private or loopback address", url);
  return {};
}

// Strict decoding: no whitespace, full groups of four, padding only at the very end. Empty text
// gives an empty result.
Result<std::vector<std::uint8_t>> decode_base64(std::string_view text) {
  if (text.size() % 4 != 0) return fail("base64 length {} is not a multiple of 4", text.size());
  std::vector<std::uint8_t> out;
  out.reserve((text.size() + 3) / 4 * 3);
  for (std::size_t i = 0; i < text.size(); i += 4) {
    const bool last = i + 4 == text.size();
    int v[4];
    int pad = 0;
    for (int k = 0; k < 4; ++k) {
      const char c = text[i + k];
      // Padding may stand only in the last two places of the final group. Elsewhere '=' falls
      // through and is refused.
      if (c == '=' && last && k >= 2) {
        v[k] = 0;
        ++pad;
        continue;
      }
      // Nothing but '=' may follow a '=', so "TQ=A" fails here.
      if (pad > 0) return fail("invalid base64 padding at offset {}", i + k);
      v[k] = base64_value(c);
      if (v[k] < 0) return fail("invalid base64 byte {:#04x} at offset {}", static_cast<unsigned char>(c), i + k);
    }
    const std::uint32_t word = (v[0] << 18) | (v[1] << 12) | (v[2] << 6) | v[3];
    // One '=' leaves 2 unused bits and two leave 4; they must be zero so that each byte string has
    // a single spelling. "TQ==" gives 'M' (19 * 4 + 16 / 16 = 77), while "TR==" has a stray low
    // bit and is refused.
    if ((pad == 1 && (v[2] & 0x3)) || (pad == 2 && (v[1] & 0xf)))
      return fail("invalid base64: unused trailing bits are not zero");
    out.push_back(static_cast<std::uint8_t>(word >> 16));
    if (pad < 2) out.push_back(static_cast<std::uint8_t>(word >> 8));
    if (pad < 1) out.push_back(static_cast<std::uint8_t>(word));
  }
  return out;
}

Result<std::vector<std::uint8_t>> decode_data_url(std::string_view reference) {
  // Skips "data:", which the caller has already matched; shorter text would make substr throw.
  std::string_view rest = reference.substr(5);
  const std::size_t comma = rest.find(',');
  if (comma == std::string_view::npos) return fail("data URL without a comma");
  // Only the base64 marker matters here. The stated media type is ignored, as the signature
  // decides the format.
  if (rest.substr(0, comma).find(";base64") == std::string_view::npos) return fail("only base64 data URLs are supported");
  return TRY_CTX(decode_base64(rest.substr(comma + 1)), "decode data URL base64");
}

// Each length test comes before the bytes it guards. In a WebP file bytes 4 to 7 hold the RIFF
// size, which varies and is therefore not compared.
Result<DecodedImage> decode_image_bytes(std::span<const std::uint8_t> bytes) {
  static constexpr std::uint8_t png_sig[8] = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1a, '\n'};
  std::optional<ImageFormat> format;
  if (bytes.size() >= 8 && std::equal(png_sig, png_sig + 8, bytes.begin())) format = ImageFormat::Png;
  else if (bytes.size() >= 3 && bytes[0] == 0xff && bytes[1] == 0xd8 && bytes[2] == 0xff) format = ImageFormat::Jpeg;
  else if (bytes.size() >= 12 && std::equal(bytes.begin(), bytes.begin() + 4, "RIFF") &&
           std::equal(bytes.begin() + 8, bytes.begin() + 12, "WEBP"))
    format = ImageFormat::Webp;
  if (!format) return fail(Error("the image format is not PNG, JPEG or WebP").context("decode image"));
  return TRY_CTX(decode_as(*format, bytes), "decode image");
}

Result<DecodedImage> decode_image_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return fail(io_error(errno).context(fmt::format("open image {}", path)));
  // The extra parentheses keep this from being parsed as a function declaration.
  std::vector<std::uint8_t> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (in.bad()) return fail(io_error(errno).context(fmt::format("open image {}", path)));
  // Lower case makes "photo.PNG" match. The content is not sniffed, so a file with the wrong
  // extension fails in the decoder chosen by its name.
  const std::string ext = lower_ascii(std::filesystem::path(path).extension().string());
  std::optional<ImageFormat> format;
  if (ext == ".png" || ext == ".apng") format = ImageFormat::Png;
  else if (ext == ".jpg" || ext == ".jpeg" || ext == ".jfif") format = ImageFormat::Jpeg;
  else if (ext == ".webp") format = ImageFormat::Webp;
  if (!format)
    return fail(Error(fmt::format("the file extension '{}' names no PNG, JPEG or WebP picture", ext))
                    .context(fmt::format("decode image {}", path)));
  return TRY_CTX(decode_as(*format, bytes), fmt::format("decode image {}", path));
}

Result<DecodedImage> fetch_image_bytes(std::string_view reference) { return fetch_image_bytes_with(reference, FetchPolicy{}); }

// Prefixes are compared case-sensitively, and whatever matches none is opened as a local path. The
// policy applies to web references only.
Result<DecodedImage> fetch_image_bytes_with(std::string_view reference, const FetchPolicy& policy) {
  if (reference.starts_with("data:")) {
    std::vector<std::uint8_t> bytes = TRY(decode_data_url(reference));
    return decode_image_bytes(bytes);
  }
  if (reference.starts_with("http://") || reference.starts_with("https://")) return fetch_web(reference, policy);
  return decode_image_file(std::string(reference));
}

}  // namespace torvex

/*
 * Builds CORS header blocks from a process-wide origin list and decides whether Host values and
 * file names are acceptable. A request's block is computed by cors_headers, kept by
 * store_peer_cors under the peer's address, and removed by take_peer_cors when it is used. The
 * origin list is swapped as a whole through an atomic shared pointer, while the peer table is
 * guarded by its own mutex. Host checks compare names only after normalize_host has been applied
 * to both sides.
 */
#include "http/checks.hpp"

#include <atomic>
#include <memory>
#include <mutex>
#include <optional>
#include <unordered_map>

#include <fmt/format.h>

#include "base/text.hpp"

namespace torvex {

namespace {

using Origins = std::vector<std::string>;

// Holds null until set_cors_origins runs. A reader that has loaded the pointer keeps its list
// alive even if another list is stored meanwhile.
std::atomic<std::shared_ptr<const Origins>>& origins_slot() {
  static std::atomic<std::shared_ptr<const Origins>> slot;
  return slot;
}

PeerCorsTable& peer_table() {
  static PeerCorsTable table;
  return table;
}

constexpr std::size_t kPeerTableLimit = 4096;

// A decimal port of 0..65535 with an optional leading "+".
bool is_port(std::string_view s) {
  if (!s.empty() && s.front() == '+') s.remove_prefix(1);
  if (s.empty()) return false;
  unsigned v = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return false;
    v = v * 10 + static_cast<unsigned>(c - '0');
    // Checking after each digit keeps v at or below 65535 * 10 + 9 = 655359, so a long digit
    // string cannot overflow it. Leading zeros pass: "00080" is a port.
    if (v > 65535) return false;
  }
  return true;
}

}  // namespace

void set_cors_origins(std::vector<std::string> origins) {
  origins_slot().store(std::make_shared<const Origins>(std::move(origins)));
}

bool cors_enabled() {
  const auto o = origins_slot().load();
  return o && !o->empty();
}

std::string cors_headers_with(std::span<const std::string> origins, std::string_view origin,
                              std::string_view requested_headers) {
  if (origins.empty()) return {};
  std::string_view allowed;
  // A "*" anywhere in the list wins, and it applies even to a request without an Origin. Otherwise
  // the Origin must equal an entry byte for byte and is echoed back.
  for (const auto& o : origins)
    if (o == "*") allowed = "*";
  if (allowed.empty()) {
    if (origin.empty()) return {};
    for (const auto& o : origins)
      if (o == origin) allowed = origin;
    if (allowed.empty()) return {};
  }
  // The requested names are appended verbatim, so "X-A" yields "x-api-key, X-A". They must hold no
  // CR or LF, which would end the header line early; RequestReader::read_head refuses such values.
  std::string extra = requested_headers.empty() ? std::string() : fmt::format(", {}", requested_headers);
  return fmt::format(
      "Access-Control-Allow-Origin: {}\r\nAccess-Control-Allow-Methods: GET, POST, OPTIONS\r\n"
      "Access-Control-Allow-Headers: Authorization, Content-Type, x-api-key{}\r\nAccess-Control-Max-Age: 600\r\n"
      "Vary: Origin\r\n",
      allowed, extra);
}

std::string cors_headers(std::string_view origin, std::string_view requested_headers) {
  // The local pointer owns the list for as long as the span passed below refers to it.
  const auto o = origins_slot().load();
  if (!o) return {};
  return cors_headers_with(*o, origin, requested_headers);
}

void PeerCorsTable::store(const std::string& peer, std::string block) {
  std::lock_guard lock(mutex_);
  // Clearing also drops blocks not yet taken; take then returns an empty string for those peers.
  if (blocks_.size() > kPeerTableLimit) blocks_.clear();
  blocks_.insert_or_assign(peer, std::move(block));
}

std::string PeerCorsTable::take(const std::string& peer) {
  std::lock_guard lock(mutex_);
  const auto it = blocks_.find(peer);
  if (it == blocks_.end()) return {};
  // The block is moved out before the erase destroys its entry, so each stored block is handed out
  // at most once.
  std::string block = std::move(it->second);
  blocks_.erase(it);
  return block;
}

std::size_t PeerCorsTable::size() const {
  std::lock_guard lock(mutex_);
  return blocks_.size();
}

void store_peer_cors(const Socket& s, std::string_view origin) {
  std::string block = cors_headers(origin, "");
  if (block.empty()) return;
  const auto peer = peer_address_key(s);
  if (!peer) return;
  peer_table().store(*peer, std::move(block));
}

std::string take_peer_cors(const Socket& s) {
  // With CORS off this returns before the address lookup and the table's lock.
  if (!cors_enabled()) return {};
  const auto peer = peer_address_key(s);
  if (!peer) return {};
  return peer_table().take(*peer);
}

std::string normalize_host(std::string_view host) {
  host = trim_unicode_space(host);
  // Only a valid port is cut: "Example.COM.:8080" becomes "example.com" and "[::1]:80" becomes
  // "[::1]", while "[::1]" stays whole because "1]" is no port. The port must go before the dots,
  // which would otherwise not be at the end.
  if (const std::size_t colon = host.rfind(':'); colon != std::string_view::npos && is_port(host.substr(colon + 1)))
    host = host.substr(0, colon);
  while (!host.empty() && host.back() == '.') host.remove_suffix(1);
  std::string out(host);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

bool host_allowed(std::string_view host, std::string_view listen_host, std::span<const std::string> allowed) {
  const std::string h = normalize_host(host);
  // Refused before the comparisons, so an empty Host cannot match an empty listen host or an empty
  // allowed name.
  if (h.empty()) return false;
  if (h == "[::1]" || h == "localhost" || h == "127.0.0.1") return true;
  if (h == normalize_host(listen_host)) return true;
  for (const auto& name : allowed)
    if (h == normalize_host(name)) return true;
  return false;
}

bool is_valid_name_part(std::string_view name) {
  // The ban on a leading dot also rules out "." and "..", and the character set below admits no
  // path separator.
  if (name.empty() || name.size() > 255 || name.front() == '.') return false;
  for (unsigned char c : name) {
    const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
                    c == '.' || c == '_';
    if (!ok) return false;
  }
  return true;
}

}  // namespace torvex

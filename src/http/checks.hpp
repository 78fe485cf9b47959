// Origin, Host and file-name checks of the server: the CORS block of the
// --cors-origin list and the per-peer table that carries it to whichever
// thread writes the response head, the Host check of servers without keys,
// and the plain-file-name check of slot files.
#pragma once

#include <cstddef>
#include <mutex>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "http/socket.hpp"

namespace torvex {

// The process-wide --cors-origin list, set by the serve command before the
// accept thread starts; unset and empty both mean CORS is off.
void set_cors_origins(std::vector<std::string> origins);
bool cors_enabled();

// The CORS block for a request's Origin and Access-Control-Request-Headers
// values under an origin list (empty when no CORS header is due).
std::string cors_headers_with(std::span<const std::string> origins, std::string_view origin,
                              std::string_view requested_headers);
// The same under the process-wide list.
std::string cors_headers(std::string_view origin, std::string_view requested_headers);

// CORS blocks by peer address; more than 4096 entries are emptied before the
// next insertion, so it never holds more than 4097.
class PeerCorsTable {
 public:
  void store(const std::string& peer, std::string block);
  std::string take(const std::string& peer);
  std::size_t size() const;

 private:
  mutable std::mutex mutex_;
  std::unordered_map<std::string, std::string> blocks_;
};

// Stores the block of a request's Origin under the socket's peer address
// (nothing when the block is empty or there is no IP peer). A table of more
// than 4096 entries is emptied before the insertion.
void store_peer_cors(const Socket& s, std::string_view origin);
// Removes and returns the block stored for the socket's peer; empty when
// CORS is off, nothing is stored or there is no IP peer.
std::string take_peer_cors(const Socket& s);

// The comparable host name of a Host value or configured name: trimmed, a
// trailing ":port" (0..65535, optional "+") cut, trailing dots dropped,
// ASCII lower-cased.
std::string normalize_host(std::string_view host);
// Whether a Host value names this machine: a loopback name, the listen
// address, or one of the allowed names.
bool host_allowed(std::string_view host, std::string_view listen_host, std::span<const std::string> allowed);
// A plain file name: 1 to 255 bytes of ASCII letters, digits, "-", "." and
// "_", not starting with ".".
bool is_valid_name_part(std::string_view name);

}  // namespace torvex

// API keys of the server: the admin key and the named customer keys of the
// --api-keys file, the authentication of a bearer value, the per-key count
// of open requests behind --max-per-key, and the shared key set that the
// accept thread reloads when the file changes.
//
// Keys never reach a log line or an answer: identities are named "admin",
// by the customer's name, or "open" on a server without keys.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "base/error.hpp"

namespace torvex {

struct CustomerKey {
  std::string name;
  std::string key;
};

// The key set: an optional admin key and the customer keys in file order.
struct ApiKeys {
  std::optional<std::string> admin;
  std::vector<CustomerKey> customers;
};

// Keys configured: an admin key is set or the customer list is not empty.
bool keys_configured(const ApiKeys& keys);

// Who sent a request.
struct KeyIdentity {
  std::string name;  // "admin", a customer's name, or empty on an open server
  std::uint64_t key_id = 0;  // 0 for the admin and an open server
  bool is_admin = false;
};

// The name of an identity in log lines: its name, or "open" when empty.
std::string_view identity_log_name(const KeyIdentity& id);

// Reads the --api-keys file text: "name key" lines, "#" comments. Errors:
// "line {}: want `name key`", "line {}: key of {} is shorter than 16
// characters", "line {}: name or key of {} repeats" (no path; callers add it).
Result<std::vector<CustomerKey>> parse_api_keys_file(std::string_view text);

// A customer key's id: SipHash-1-3 with zero keys over the key's bytes and
// one byte 0xff; 0 becomes 1.
std::uint64_t key_id(std::string_view key);

// Authenticates an authorization value ("Bearer " and the key). The SHA-256
// digests of the bearer value and of every key are compared in time that
// does not depend on the bytes or on which key matches; the admin key wins
// over a customer key, an earlier customer key over a later one.
std::optional<KeyIdentity> check_bearer_key(const ApiKeys& keys, std::string_view authorization);

// The key set shared by the accept thread (which replaces the customer list)
// and the connection threads (which copy it under the read lock).
class KeyStore {
 public:
  explicit KeyStore(ApiKeys keys) : keys_(std::move(keys)) {}
  ApiKeys snapshot() const;
  // Runs `f` on the key set under the write lock.
  template <class F>
  auto with_write_lock(F&& f) {
    std::unique_lock lock(mutex_);
    return f(keys_);
  }

 private:
  mutable std::shared_mutex mutex_;
  ApiKeys keys_;
};

// The --api-keys file as the accept thread watches it.
struct KeyFileWatch {
  std::string path;
  std::optional<std::int64_t> last_mtime_ns;  // last modification time seen
  bool unreachable = false;                    // the last look found no file (logged)
};

using LogSink = std::function<void(std::string_view)>;

// Re-reads the key file when its modification time differs from the last
// one seen; keeps the old customer keys (with one log line saying why) when
// the file cannot be read or parsed, holds no key while no admin key is set,
// or repeats the admin key. A file that is gone (or whose metadata cannot
// be read) keeps the old keys too, logged once until it is back.
void reload_key_file_if_changed(KeyFileWatch& watch, KeyStore& store, const LogSink& log);

class KeyPermit;
class OpenRequestTable;
std::optional<KeyPermit> lookup_key_open_requests(const std::shared_ptr<OpenRequestTable>& table, std::uint64_t key_id,
                                                  std::uint64_t limit);

// Per-key count of open requests.
class OpenRequestTable : public std::enable_shared_from_this<OpenRequestTable> {
 public:
  std::size_t entries() const;
  std::uint64_t count(std::uint64_t key_id) const;

 private:
  friend class KeyPermit;
  friend std::optional<KeyPermit> lookup_key_open_requests(const std::shared_ptr<OpenRequestTable>&, std::uint64_t,
                                                           std::uint64_t);
  void release(std::uint64_t key_id);
  mutable std::mutex mutex_;
  std::unordered_map<std::uint64_t, std::uint64_t> open_;
};

// One counted open request of a key; gives its count back exactly once, when
// it is destroyed or released. Move-only.
class KeyPermit {
 public:
  KeyPermit(KeyPermit&& o) noexcept : table_(std::move(o.table_)), key_id_(o.key_id_) {}
  KeyPermit& operator=(KeyPermit&& o) noexcept;
  KeyPermit(const KeyPermit&) = delete;
  KeyPermit& operator=(const KeyPermit&) = delete;
  ~KeyPermit() { release(); }
  std::uint64_t key_id() const { return key_id_; }
  void release();

 private:
  friend std::optional<KeyPermit> lookup_key_open_requests(const std::shared_ptr<OpenRequestTable>&, std::uint64_t,
                                                           std::uint64_t);
  KeyPermit(std::shared_ptr<OpenRequestTable> table, std::uint64_t key_id) : table_(std::move(table)), key_id_(key_id) {}
  std::shared_ptr<OpenRequestTable> table_;
  std::uint64_t key_id_ = 0;
};

// A permit when the key has fewer than `limit` open requests; none otherwise.
std::optional<KeyPermit> lookup_key_open_requests(const std::shared_ptr<OpenRequestTable>& table, std::uint64_t key_id,
                                                  std::uint64_t limit);

}  // namespace torvex

/*
 * Authenticates bearer values against the admin and customer keys, reloads the customer list from
 * its file and limits open requests per key. Parsed entries reach the KeyStore only through
 * reload_key_file_if_changed, which replaces the list under the write lock, while readers work on
 * snapshot copies. check_bearer_key turns a key into an identity whose id is what OpenRequestTable
 * counts by. A KeyPermit owns one of those counts and returns it through the table's release.
 */
#include "http/keys.hpp"

#include <array>
#include <cerrno>
#include <cstring>
#include <sys/stat.h>

#include <fmt/format.h>
#include <openssl/sha.h>

#include "base/platform.hpp"
#include "base/siphash.hpp"
#include "base/text.hpp"
#include "base/utf8.hpp"

namespace torvex {

namespace {

using Digest = std::array<std::uint8_t, SHA256_DIGEST_LENGTH>;

// Hashing gives keys of different lengths digests of one size, so the comparison below runs over
// the same number of bytes for each key.
Digest digest_of(std::string_view s) {
  Digest d{};
  SHA256(reinterpret_cast<const unsigned char*>(s.data()), s.size(), d.data());
  return d;
}

// 1 when equal, 0 otherwise, over every byte.
std::uint8_t digests_equal(const Digest& a, const Digest& b) {
  // Gathers every differing bit, with no early exit. A diff of 0 wraps to 0xffffffff, whose
  // shifted low bit is 1; a diff of 5 gives 4 >> 8 = 0.
  std::uint8_t diff = 0;
  for (std::size_t i = 0; i < a.size(); ++i) diff |= static_cast<std::uint8_t>(a[i] ^ b[i]);
  // 1 when diff is 0, without a branch.
  return static_cast<std::uint8_t>((static_cast<unsigned>(diff) - 1u) >> 8) & 1u;
}

}  // namespace

bool keys_configured(const ApiKeys& keys) { return keys.admin.has_value() || !keys.customers.empty(); }

std::string_view identity_log_name(const KeyIdentity& id) { return id.name.empty() ? std::string_view("open") : id.name; }

// The first bad line rejects the whole text, so a caller gets either the complete list or an
// error. Messages carry the line number and at most the name, not the key.
Result<std::vector<CustomerKey>> parse_api_keys_file(std::string_view text) {
  std::vector<CustomerKey> out;
  std::size_t line_no = 0;
  while (!text.empty()) {
    // Counted before blank and comment lines are skipped, so the number in an error matches the
    // file.
    ++line_no;
    const std::size_t lf = text.find('\n');
    std::string_view line = text.substr(0, lf);
    text = lf == std::string_view::npos ? std::string_view() : text.substr(lf + 1);
    if (!line.empty() && line.back() == '\r' && lf != std::string_view::npos) line.remove_suffix(1);
    // A "#" cuts the line wherever it stands, so neither a name nor a key can contain one.
    if (const std::size_t hash = line.find('#'); hash != std::string_view::npos) line = line.substr(0, hash);
    line = trim_unicode_space(line);
    if (line.empty()) continue;
    const auto words = split_unicode_space(line);
    if (words.size() != 2) return fail("line {}: want `name key`", line_no);
    CustomerKey entry{std::string(words[0]), std::string(words[1])};
    if (entry.key.size() < 16) return fail("line {}: key of {} is shorter than 16 characters", line_no, escape_controls(entry.name));
    for (const auto& e : out)
      if (e.name == entry.name || e.key == entry.key) return fail("line {}: name or key of {} repeats", line_no, escape_controls(entry.name));
    out.push_back(std::move(entry));
  }
  return out;
}

std::uint64_t key_id(std::string_view key) {
  SipHasher13 h = siphash13_begin();
  siphash13_write(h, key);
  siphash13_write(h, std::string_view("\xff", 1));
  const std::uint64_t id = siphash13_finish(h);
  // Id 0 belongs to the admin and the open server in check_bearer_key, so a customer's hash of 0
  // is moved to 1.
  return id == 0 ? 1 : id;
}

std::optional<KeyIdentity> check_bearer_key(const ApiKeys& keys, std::string_view authorization) {
  // An admin key that is set but empty matches no bearer value, yet it still keeps the server from
  // counting as open below.
  const bool has_admin = keys.admin && !keys.admin->empty();
  if (!keys.admin && keys.customers.empty()) return KeyIdentity{"", 0, true};
  constexpr std::string_view prefix = "Bearer ";
  if (!authorization.starts_with(prefix)) return std::nullopt;
  const Digest given = digest_of(authorization.substr(prefix.size()));

  // Every key is compared, whatever matched before; the choice of the
  // result is made after the loop.
  std::uint8_t admin_match = 0;
  if (has_admin) admin_match = digests_equal(given, digest_of(*keys.admin));
  std::optional<std::size_t> first_customer;
  for (std::size_t i = 0; i < keys.customers.size(); ++i) {
    const auto& c = keys.customers[i];
    // Without this skip, "Bearer " followed by nothing would match an empty key.
    if (c.key.empty()) continue;
    const std::uint8_t m = digests_equal(given, digest_of(c.key));
    if (m && !first_customer) first_customer = i;
  }
  if (admin_match) return KeyIdentity{"admin", 0, true};
  if (first_customer) {
    const auto& c = keys.customers[*first_customer];
    return KeyIdentity{c.name, key_id(c.key), false};
  }
  return std::nullopt;
}

// Returns a copy, so a request keeps working with one consistent key set while a reload replaces
// the list.
ApiKeys KeyStore::snapshot() const {
  std::shared_lock lock(mutex_);
  return keys_;
}

void reload_key_file_if_changed(KeyFileWatch& watch, KeyStore& store, const LogSink& log) {
  struct stat st{};
  if (::stat(watch.path.c_str(), &st) != 0) {
    // The keys read last stay valid: said once, and read again when the
    // file is back whatever its time.
    const int e = errno;
    if (!watch.unreachable)
      log(fmt::format("{}: {}, keeping the old keys until it can be read again", watch.path, std::strerror(e)));
    watch.unreachable = true;
    watch.last_mtime_ns.reset();
    return;
  }
  watch.unreachable = false;
  const std::int64_t mtime = static_cast<std::int64_t>(st.st_mtim.tv_sec) * 1'000'000'000 + st.st_mtim.tv_nsec;
  // Tests for a different time, not a later one, so a file restored with an older timestamp is
  // read too.
  if (watch.last_mtime_ns && *watch.last_mtime_ns == mtime) return;
  // Recorded before the file is read: a file that fails to parse is reported once and tried again
  // when its time changes.
  watch.last_mtime_ns = mtime;
  // Reading and parsing happen under the write lock, so snapshot waits meanwhile. Every early
  // return leaves the keys untouched, and the line is logged after the lock is released.
  const std::string line = store.with_write_lock([&](ApiKeys& keys) -> std::string {
    auto text = read_regular_file(watch.path);
    if (!text) return fmt::format("{}: {:#}, keeping the old keys", watch.path, text.error());
    auto parsed = parse_api_keys_file(*text);
    if (!parsed) return fmt::format("{}: {:#}, keeping the old keys", watch.path, parsed.error());
    // An empty customer list without an admin key would make check_bearer_key treat the server as
    // open.
    if (parsed->empty() && !keys.admin) return fmt::format("{}: no keys, keeping the old keys", watch.path);
    if (keys.admin)
      for (const auto& c : *parsed)
        if (c.key == *keys.admin) return fmt::format("{}: the admin key is also a customer key, keeping the old keys", watch.path);
    // Counted before the move, which leaves the parsed list unspecified.
    const std::size_t n = parsed->size();
    keys.customers = std::move(*parsed);
    return fmt::format("{}: {} keys", watch.path, n);
  });
  log(line);
}

std::size_t OpenRequestTable::entries() const {
  std::lock_guard lock(mutex_);
  return open_.size();
}

std::uint64_t OpenRequestTable::count(std::uint64_t key_id) const {
  std::lock_guard lock(mutex_);
  const auto it = open_.find(key_id);
  return it == open_.end() ? 0 : it->second;
}

void OpenRequestTable::release(std::uint64_t key_id) {
  std::lock_guard lock(mutex_);
  const auto it = open_.find(key_id);
  if (it == open_.end()) return;
  // Entries are dropped at zero, so the table holds only keys that have open requests.
  if (--it->second == 0) open_.erase(it);
}

KeyPermit& KeyPermit::operator=(KeyPermit&& o) noexcept {
  if (this != &o) {
    // The count held so far is returned before the new one is taken over; without the self check,
    // assigning a permit to itself would give its count away.
    release();
    table_ = std::move(o.table_);
    key_id_ = o.key_id_;
  }
  return *this;
}

void KeyPermit::release() {
  // Moving the pointer out first leaves table_ null, so a second call, or the destructor after a
  // release, does nothing. The local pointer keeps the table alive during the call.
  if (auto table = std::move(table_)) table->release(key_id_);
}

std::optional<KeyPermit> lookup_key_open_requests(const std::shared_ptr<OpenRequestTable>& table, std::uint64_t key_id,
                                                  std::uint64_t limit) {
  {
    std::lock_guard lock(table->mutex_);
    // Creates a zero entry for an unknown key. With limit 2, requests one and two raise it to 1
    // and 2 and the third is refused; with limit 0 the fresh entry is erased again.
    auto& n = table->open_[key_id];
    if (n >= limit) {
      if (n == 0) table->open_.erase(key_id);
      return std::nullopt;
    }
    ++n;
  }
  // The count is already raised here; from now on the permit is responsible for returning it.
  return KeyPermit(table, key_id);
}

}  // namespace torvex

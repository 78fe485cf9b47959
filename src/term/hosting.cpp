/*
 * Validates the hosting values and picks the list of allowed host names. check_hosting returns at
 * the first broken rule, so one error is reported at a time. allowed_hosts takes the option's list
 * whole and turns to the environment text, through allowed_hosts_from_text, just when that list is
 * empty.
 */
#include "term/hosting.hpp"

#include <cstdlib>

#include "base/run_env.hpp"
#include "base/text.hpp"
#include "term/values.hpp"

namespace torvex {

Result<void> check_hosting(const Hosting& h, bool admin_key_set, const std::optional<KeyFileFacts>& key_file) {
  if (h.auto_unload && *h.auto_unload == 0) return fail("--auto-unload must be at least 1 second");
  if (h.parallel < 1 || h.parallel > 255) return fail("--parallel {}: 1 to 255 slots", h.parallel);
  if (key_file && key_file->holds_admin_key) return fail("the admin key is also a customer key");
  // An admin key alone is enough, so a file without keys fails only when that key is unset too.
  if (key_file && !key_file->has_keys && !admin_key_set) return fail("the key file has no keys");
  if (h.max_per_key && *h.max_per_key == 0) return fail("--max-per-key must be at least 1");
  return {};
}

std::vector<std::string> allowed_hosts_from_text(std::string_view text) {
  std::vector<std::string> out;
  for (std::string_view piece : comma_pieces(text)) {
    const std::string_view name = trim_unicode_space(piece);
    if (!name.empty()) out.emplace_back(name);
  }
  return out;
}

std::vector<std::string> allowed_hosts(const Hosting& h) {
  if (!h.allowed_hosts.empty()) return h.allowed_hosts;
  const std::optional<std::string> env = run_switch("TORVEX_ALLOWED_HOSTS");
  return env ? allowed_hosts_from_text(*env) : std::vector<std::string>{};
}

}  // namespace torvex

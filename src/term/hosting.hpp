// Start-up checks of the `serve` hosting values and the allowed host names.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"
#include "term/cli.hpp"

namespace torvex {

// What the server learned from the --api-keys file before it starts.
struct KeyFileFacts {
  bool holds_admin_key = false;  // the admin key is also listed as a customer key
  bool has_keys = false;
};

// The checks `serve` makes before it listens, in order; the first failure is
// the command's error. `admin_key_set`: --api-key or TORVEX_API_KEY is set.
Result<void> check_hosting(const Hosting& h, bool admin_key_set, const std::optional<KeyFileFacts>& key_file);

// Host names from a TORVEX_ALLOWED_HOSTS text: split at commas, each trimmed,
// empty names dropped.
std::vector<std::string> allowed_hosts_from_text(std::string_view text);
// The server's allowed host names: the option's list when given (as the comma
// split left it), else the environment variable's (unset: none).
std::vector<std::string> allowed_hosts(const Hosting& h);

}  // namespace torvex

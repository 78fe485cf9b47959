// The built-in addresses of the outside services and the certificate store
// their connections trust, as one record. The program uses the production
// record; tests pass their own (loopback addresses and a test authority).
// Certificate verification is always on.
#pragma once

#include <optional>
#include <string>

namespace torvex {

struct OutsideEndpoints {
  std::string hub;            // the model hub, "https://host"
  std::string release_api;    // the code host's API
  std::string releases_page;  // the project's releases page, shown to people
  std::optional<std::string> ca_file;  // none: the system's store
};

const OutsideEndpoints& production_endpoints();

}  // namespace torvex

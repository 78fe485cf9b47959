// Feeds arbitrary text to the MCP configuration reader. It may refuse the
// text but never crash; the servers it gives are in ascending name order,
// each with a URL when it is not a local program, their lists in ascending
// name order.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "mcp/mcp_config.hpp"

using namespace torvex;

namespace {

template <class Pairs>
bool ascending(const Pairs& pairs) {
  return std::is_sorted(pairs.begin(), pairs.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  auto servers = parse_mcp_config(std::string_view(reinterpret_cast<const char*>(data), size));
  if (!servers) return 0;
  for (std::size_t i = 0; i < servers->size(); ++i) {
    const McpServerConfig& s = (*servers)[i];
    if (i > 0 && !((*servers)[i - 1].name < s.name)) std::abort();
    if (const auto* stdio = std::get_if<McpStdioConfig>(&s.transport)) {
      if (!ascending(stdio->env)) std::abort();
    } else {
      const auto& http = std::get<McpHttpConfig>(s.transport);
      if (http.url.empty() || !ascending(http.headers)) std::abort();
    }
  }
  return 0;
}

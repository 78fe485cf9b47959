// Writes the seed corpus of the MCP configuration fuzz target: files of both
// transports and a few refused ones. Usage: fuzz_mcp_config-seeds <folder>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "seed_writer.hpp"

int main(int argc, char** argv) {
  const char* folder = torvex::seeds::corpus_folder(argc, argv);
  if (!folder) return 2;
  const std::vector<std::string> seeds = {
      R"({"mcpServers": {"files": {"command": "node", "args": ["srv.js", "-v"], "env": {"K": "v", "A": "b"}},
                        "web": {"url": "https://host/mcp", "headers": {"X-Key": "k", "Accept": "x"}}}})",
      R"({"mcpServers": {}})",
      R"({"mcpServers": {"a": {"command": ""}}})",
      R"({"mcpServers": {"a": {"url": 5}, "b": {"command": "x", "args": [1]}}})",
      R"({"servers": []})",
      "not json",
  };
  for (std::size_t i = 0; i < seeds.size(); ++i)
    if (!torvex::seeds::write_seed_file(fmt::format("{}/seed{}", folder, i), seeds[i])) return 1;
  return 0;
}

// Command lines and preset files from arbitrary bytes: the parser never
// crashes, every accepted command line reads into its record (a reading
// error would abort), and a preset text either parses or says which line.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "term/cli.hpp"
#include "term/preset.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static const torvex::args::CommandDef cli = torvex::build_cli();
  std::string_view text(reinterpret_cast<const char*>(data), size);

  // Arguments are the NUL-separated pieces.
  std::vector<std::string> args = {"pelmorotorvex"};
  size_t start = 0;
  while (start <= text.size() && args.size() < 64) {
    size_t nul = text.find('\0', start);
    if (nul == std::string_view::npos) nul = text.size();
    args.emplace_back(text.substr(start, nul - start));
    start = nul + 1;
  }
  auto m = torvex::args::parse(cli, args);
  if (m) {
    (void)torvex::read_cli_command(*m);
  } else if (m.error().text.empty()) {
    __builtin_trap();
  }

  auto entries = torvex::parse_preset_text(text);
  if (!entries && !entries.error().message().starts_with("line ")) __builtin_trap();
  return 0;
}

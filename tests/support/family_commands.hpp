// A family engine's commands through the built executable: a tiny model of
// the family written into the test's own folder, and the executable run on
// it there. The including test target defines TORVEX_EXE.
//
//   struct Fixture : test::FamilyCommands {
//     Fixture() : FamilyCommands(test::hy4_options(), "hy4.gguf") {}
//   };
//   Outcome r = f.run({"generate", "--model", f.path, "-p", "Hello"});
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "support/child_process.hpp"
#include "support/family_model.hpp"
#include "support/gguf_fixture.hpp"

namespace torvex::test {

struct FamilyCommands {
  fixture::TempDir dir;
  std::string path;
  FamilyCommands(const fixture::FamilyModelOptions& options, const std::string& file_name)
      : path(fixture::write_family_model(dir, options, file_name)) {}
  Outcome run(const std::vector<std::string>& args, const std::vector<std::string>& extra = {},
              const std::string& input = "") const {
    return run_exe(TORVEX_EXE, dir.path(), args, exe_env(dir.path(), extra), input);
  }
};

// The ids of a trace line "LABEL: [a, b, ...]" in `text`; empty when there is
// none.
inline std::vector<std::uint32_t> trace_ids(const std::string& text, const std::string& label) {
  std::vector<std::uint32_t> ids;
  const std::size_t at = text.find(label + ": [");
  if (at == std::string::npos) return ids;
  const std::size_t end = text.find(']', at);
  const std::string list = text.substr(at + label.size() + 3, end - at - label.size() - 3);
  for (std::size_t pos = 0; pos < list.size();) {
    ids.push_back(static_cast<std::uint32_t>(std::stoul(list.substr(pos))));
    pos = list.find(", ", pos);
    if (pos == std::string::npos) break;
    pos += 2;
  }
  return ids;
}

}  // namespace torvex::test

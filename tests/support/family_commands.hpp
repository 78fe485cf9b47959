// A family engine's commands through the built executable: a tiny model of
// the family written into the test's own folder, and the executable run on
// it there. The including test target defines TORVEX_EXE.
//
//   struct Fixture : test::FamilyCommands {
//     Fixture() : FamilyCommands(test::hy4_options(), "hy4.gguf") {}
//   };
//   Outcome r = f.run({"generate", "--model", f.path, "-p", "Hello"});
//   test::expect_chat_answers_lines_and_stops_at_full_context(f);
//   test::Server s = f.serve({"--alias", "m"});
#pragma once

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "support/built_paths.hpp"
#include "json/json.hpp"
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
    return run_exe(torvex::test::built(TORVEX_EXE), dir.path(), args, exe_env(dir.path(), extra), input);
  }
  // serve on a loopback port of its own over the model, `more` after
  // "--model PATH", with no PATH (nothing outside is found) and `extra` in
  // the environment.
  Server serve(const std::vector<std::string>& more = {}, const std::vector<std::string>& extra = {}) const {
    std::vector<std::string> args{"serve", "--addr", "127.0.0.1:0", "--model", path};
    args.insert(args.end(), more.begin(), more.end());
    std::vector<std::string> env{"PATH=/nonexistent"};
    env.insert(env.end(), extra.begin(), extra.end());
    return Server(torvex::test::built(TORVEX_EXE), dir.path(), args, exe_env(dir.path(), env));
  }
};

// The ids as "a,b,c", the oracles' --tokens form.
inline std::string id_list(std::span<const std::uint32_t> ids) {
  std::string out;
  for (std::uint32_t t : ids) out += fmt::format("{}{}", out.empty() ? "" : ",", t);
  return out;
}

// Whether the reference python has NumPy, which the oracles need.
inline bool reference_numpy() {
  return run_command("/usr/bin/python3 -c 'import numpy' 2>/dev/null").status == 0;
}

// The "> " prompts in a terminal chat's standard output.
inline std::size_t chat_prompts(const std::string& out) {
  std::size_t n = 0;
  for (std::size_t at = out.find("> "); at != std::string::npos; at = out.find("> ", at + 2)) ++n;
  return n;
}

// A chat on a context of 20 tokens whose first line does not leave room
// ends with the context-full line, written once.
inline void expect_chat_ends_at_full_context(const FamilyCommands& f) {
  const Outcome r = f.run({"chat", "--model", f.path, "-n", "3", "--ctx", "20"}, {}, "a fairly long first line of text\n");
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_TRUE(r.out.ends_with("context is full (20 tokens); restart the chat\n")) << r.out;
}

// A chat over piped lines, a blank one among them, shows a prompt for every
// line read and one at the end; then expect_chat_ends_at_full_context.
inline void expect_chat_answers_lines_and_stops_at_full_context(const FamilyCommands& f) {
  const Outcome r =
      f.run({"chat", "--model", f.path, "-n", "3", "--system", "Be brief."}, {}, "   \nhi there  \nagain\n");
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_GE(chat_prompts(r.out), 4u) << r.out;
  expect_chat_ends_at_full_context(f);
}

// generate refuses a prompt that encodes to no tokens.
inline void expect_generate_refuses_empty_prompt(const FamilyCommands& f) {
  const Outcome r = f.run({"generate", "--model", f.path, "--prompt", "", "-n", "4"});
  EXPECT_NE(r.status, 0);
  EXPECT_NE(r.err.find("the prompt encodes to no tokens"), std::string::npos) << r.err;
}

// generate refuses a prompt of 8 tokens on a context of 7 (a builder
// vocabulary encodes "abcdefgh" as one token a byte) with the server's
// words, before anything is written.
inline void expect_generate_refuses_long_prompt(const FamilyCommands& f) {
  const Outcome r = f.run({"generate", "--model", f.path, "--prompt", "abcdefgh", "-n", "4", "--ctx", "7"});
  EXPECT_NE(r.status, 0);
  EXPECT_NE(r.err.find("prompt is too long: 8 tokens, the limit is 7 (the request exceeds the available context size; "
                       "raise --ctx)"),
            std::string::npos)
      << r.err;
  EXPECT_TRUE(r.out.empty()) << r.out;
}

// generate with `args` on the suite's Vulkan driver (the caller skips
// without one) writes the reply of the CPU road (run with `cpu_env`), with
// the device found and nothing said about running without it.
inline void expect_vulkan_generate_matches_cpu(const FamilyCommands& f, const std::vector<std::string>& args,
                                               const std::vector<std::string>& cpu_env = {}) {
  const Outcome cpu = f.run(args, cpu_env);
  ASSERT_EQ(cpu.status, 0) << cpu.err;
  std::vector<std::string> gpu_args = args;
  gpu_args.insert(gpu_args.end(), {"--gpu", "--backend", "vulkan"});
  const Outcome gpu = f.run(gpu_args, {"TORVEX_VK_ALLOW_CPU=1"});
  ASSERT_EQ(gpu.status, 0) << gpu.err;
  EXPECT_EQ(gpu.out, cpu.out) << gpu.err;
  EXPECT_EQ(gpu.err.find("running without it"), std::string::npos) << gpu.err;
  EXPECT_NE(gpu.err.find("vulkan device 0: "), std::string::npos) << gpu.err;
}

// The record of a bench run on the CPU over prompts of `pp` tokens ("6,3":
// two lengths), two generated tokens, one repetition and `more` (such as
// "--ctx", "64"); none, with the failure added, when the run fails.
inline std::optional<JsonValue> bench_record(const FamilyCommands& f, const std::string& pp,
                                             const std::vector<std::string>& more = {}) {
  const std::string out = f.dir.file("bench.json");
  std::vector<std::string> args{"bench", "--model", f.path, "--pp", pp, "--tg", "2", "--reps", "1"};
  args.insert(args.end(), more.begin(), more.end());
  args.insert(args.end(), {"--json-out", out});
  const Outcome r = f.run(args);
  if (r.status != 0) {
    ADD_FAILURE() << "bench failed: " << r.err;
    return std::nullopt;
  }
  auto record = json_read(file_text(out));
  if (!record) {
    ADD_FAILURE() << "bench record unreadable: " << record.error().message();
    return std::nullopt;
  }
  return std::move(*record);
}

// The pinned openai client's family test against `server` for the model
// `family`, whose greedy answer to "Hello there" is `want` (written into
// `dir`); none, with the failure added, when node or the clients are not
// installed.
inline std::optional<CommandOutput> run_family_openai_client(const fixture::TempDir& dir, const Server& server,
                                                             const std::string& family, const std::string& want) {
  const std::string clients = std::string(torvex::test::built(TORVEX_SOURCE_DIR)) + "/tests/clients";
  if (run_command("command -v node").status != 0 || !std::filesystem::exists(clients + "/node_modules/openai")) {
    ADD_FAILURE() << "node or tests/clients/node_modules missing: run scripts/setup";
    return std::nullopt;
  }
  const std::string want_file = dir.file("want.txt");
  std::ofstream(want_file, std::ios::binary) << want;
  return run_command(
      fmt::format("cd '{}' && TORVEX_URL='{}' TORVEX_FAMILY={} TORVEX_FAMILY_TOOLS=1 TORVEX_WANT_FILE='{}' "
                  "node --test family_openai.test.mjs 2>&1",
                  clients, server.url(""), family, want_file));
}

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

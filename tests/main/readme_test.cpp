// The README's commands run as written: every `scripts/run` and `curl` line of
// its sh blocks and its Node.js examples, against a tiny model (MODEL.gguf in
// the README) and a server on a free port (127.0.0.1:8080 in the README).
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "support/built_paths.hpp"
#include "config/architecture.hpp"
#include "engine/families.hpp"
#include "families/families.hpp"
#include "serve/server_process.hpp"
#include "support/child_process.hpp"
#include "support/gguf_fixture.hpp"
#include "support/tiny_model.hpp"

namespace torvex {
namespace {

namespace fs = std::filesystem;

struct Snippets {
  std::vector<std::string> commands;  // sh lines, continuations joined
  std::vector<std::string> scripts;   // whole js blocks
};

Snippets readme_snippets(const std::string& text) {
  Snippets out;
  std::istringstream in(text);
  std::string line, block, pending, script;
  while (std::getline(in, line)) {
    if (line.starts_with("```")) {
      if (block.empty()) {
        block = line.substr(3).empty() ? "plain" : line.substr(3);
      } else {
        if (block == "js") out.scripts.push_back(script);
        block.clear();
        script.clear();
      }
      continue;
    }
    if (block == "js") script += line + "\n";
    if (block != "sh") continue;
    const bool more = line.ends_with("\\");
    pending += more ? line.substr(0, line.size() - 1) : line;
    if (more) continue;
    const std::size_t start = pending.find_first_not_of(' ');
    if (start != std::string::npos) {
      const std::string cmd = pending.substr(start);
      if (cmd.starts_with("scripts/run") || cmd.starts_with("curl ")) out.commands.push_back(cmd.substr(0, cmd.find("  #")));
    }
    pending.clear();
  }
  return out;
}

// Words of a command line: blanks separate, double or single quotes group.
std::vector<std::string> words(const std::string& line) {
  std::vector<std::string> out;
  std::string word;
  bool in_word = false;
  char quote = 0;
  for (char c : line) {
    if (quote) {
      if (c == quote) quote = 0;
      else word += c;
    } else if (c == '"' || c == '\'') {
      quote = c;
      in_word = true;
    } else if (c == ' ') {
      if (in_word) out.push_back(word);
      word.clear();
      in_word = false;
    } else {
      word += c;
      in_word = true;
    }
  }
  if (in_word) out.push_back(word);
  return out;
}

std::string replaced(std::string text, const std::string& from, const std::string& to) {
  for (std::size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size()))
    text.replace(at, from.size(), to);
  return text;
}

TEST(Readme, CommandsRunAsWritten) {
  const Snippets s = readme_snippets(test::file_text(std::string(torvex::test::built(TORVEX_SOURCE_DIR)) + "/README.md"));
  fixture::TempDir dir;
  const std::string model = fixture::write_tiny_model(dir, {});
  const std::vector<std::string> env = test::exe_env(dir.path());

  // The server of the serve line answers the curl lines and the examples.
  std::vector<std::string> serve_args;
  bool bare_run = false;
  for (const std::string& c : s.commands) {
    const std::vector<std::string> w = words(replaced(c, "MODEL.gguf", model));
    if (w.size() == 1) bare_run = true;
    if (w.size() > 1 && w[0] == "scripts/run" && w[1] == "serve") serve_args.assign(w.begin() + 1, w.end());
  }
  // `scripts/run` alone serves on the fixed port 8080 and opens a browser:
  // it is shown, not run here.
  EXPECT_TRUE(bare_run);
  ASSERT_FALSE(serve_args.empty()) << "the README shows no serve line";
  serve_args.insert(serve_args.end(), {"--addr", "127.0.0.1:0"});
  test::Server server(torvex::test::built(TORVEX_EXE), dir.path(), serve_args, env);
  ASSERT_NE(server.port(), 0) << server.err();
  const std::string addr = "127.0.0.1:" + std::to_string(server.port());

  int ran = 0;
  for (const std::string& c : s.commands) {
    if (c.starts_with("curl ")) {
      const std::string cmd = "curl -sS --fail --max-time 120" + replaced(c, "127.0.0.1:8080", addr).substr(4);
      const test::CommandOutput r = test::run_command(cmd);
      EXPECT_EQ(r.status, 0) << c << "\n" << r.out;
      // A chat completion (whole or streamed) or a message.
      EXPECT_TRUE(r.out.find("\"choices\"") != std::string::npos || r.out.find("\"content\"") != std::string::npos)
          << c << "\n" << r.out;
      ++ran;
      continue;
    }
    std::vector<std::string> w = words(replaced(c, "MODEL.gguf", model));
    if (w.size() < 2 || w[1] == "serve") continue;
    const std::vector<std::string> args(w.begin() + 1, w.end());
    const test::Outcome r = test::run_exe(torvex::test::built(TORVEX_EXE), dir.path(), args, env, w[1] == "chat" ? "Hello\n" : "");
    EXPECT_EQ(r.status, 0) << c << "\n" << r.err;
    EXPECT_FALSE(r.out.empty()) << c;
    ++ran;
  }
  EXPECT_GE(ran, 3);

  // The Node.js examples, with the clients' pinned packages.
  const std::string modules = std::string(torvex::test::built(TORVEX_SOURCE_DIR)) + "/tests/clients/node_modules";
  if (test::run_command("command -v node").status != 0 || !fs::exists(modules + "/openai")) {
    ADD_FAILURE() << "node or tests/clients/node_modules missing: run scripts/setup";
    return;
  }
  fs::create_directory_symlink(modules, dir.file("node_modules"));
  ASSERT_FALSE(s.scripts.empty());
  for (std::size_t i = 0; i < s.scripts.size(); ++i) {
    const std::string file = dir.file("example" + std::to_string(i) + ".mjs");
    std::ofstream(file) << replaced(s.scripts[i], "127.0.0.1:8080", addr);
    const test::CommandOutput r = test::run_command("cd '" + dir.path() + "' && node " + file + " 2>&1");
    EXPECT_EQ(r.status, 0) << s.scripts[i] << "\n" << r.out;
    EXPECT_FALSE(r.out.empty()) << s.scripts[i];
  }
}

// The cells of every row of the README's table whose header row starts with
// "| Architecture |", header and rule rows left out.
std::vector<std::vector<std::string>> family_table(const std::string& text) {
  std::vector<std::vector<std::string>> rows;
  std::istringstream in(text);
  std::string line;
  bool inside = false;
  while (std::getline(in, line)) {
    if (line.starts_with("| Architecture |")) {
      inside = true;
      continue;
    }
    if (!inside) continue;
    if (!line.starts_with("|")) break;
    if (line.starts_with("|---")) continue;
    std::vector<std::string> cells;
    std::size_t at = 1;
    for (std::size_t bar = line.find('|', at); bar != std::string::npos; bar = line.find('|', at)) {
      std::string cell = line.substr(at, bar - at);
      cell.erase(0, cell.find_first_not_of(' '));
      cell.erase(cell.find_last_not_of(' ') + 1);
      cells.push_back(cell);
      at = bar + 1;
    }
    rows.push_back(cells);
  }
  return rows;
}

// The README's family table says of each family architecture what the code's
// architecture and family tables let it run: its commands and its drafting;
// every architecture of the code is in the README and no other.
TEST(Readme, FamilyTableMatchesTheArchitectureTable) {
  const std::string text = test::file_text(std::string(torvex::test::built(TORVEX_SOURCE_DIR)) + "/README.md");
  const std::map<ArchDrafts, std::string> drafting = {
      {ArchDrafts::None, "none"},
      {ArchDrafts::NoMtp, "n-gram drafts (`--spec-type`) and a DSpark model (`--draft-model`)"},
      {ArchDrafts::OwnMtpOnce, "the file's MTP block, one token a step (`--mtp 1`)"},
      {ArchDrafts::DflashTerminal,
       "a DFlash model (`--draft-model`) in chat and generate; serve drafts from the conversation"},
  };
  const std::pair<ArchUse, const char*> commands[] = {
      {ArchUse::Generate, "generate"}, {ArchUse::Chat, "chat"},   {ArchUse::Serve, "serve"},
      {ArchUse::Bench, "bench"},       {ArchUse::Score, "score"}, {ArchUse::Perplexity, "perplexity"}};

  std::map<std::string, std::vector<std::string>> readme;  // by architecture
  for (const auto& cells : family_table(text)) {
    ASSERT_EQ(cells.size(), 6u) << cells.front();
    std::string names = cells[0];
    for (std::size_t a = names.find('`'); a != std::string::npos; a = names.find('`')) {
      const std::size_t b = names.find('`', a + 1);
      ASSERT_NE(b, std::string::npos) << cells[0];
      readme[names.substr(a + 1, b - a - 1)] = cells;
      names.erase(0, b + 1);
    }
  }
  std::size_t families = 0;
  for (const ArchitectureRow& row : architecture_rows()) {
    SCOPED_TRACE(std::string(row.name));
    if (row.engine == ArchEngine::Main) {
      EXPECT_NE(text.find(fmt::format("`{}`", row.name)), std::string::npos) << "Get a model names every one";
      EXPECT_FALSE(readme.contains(std::string(row.name)));
      continue;
    }
    if (row.engine != ArchEngine::Family) continue;
    ++families;
    ASSERT_TRUE(readme.contains(std::string(row.name))) << "no README row";
    const std::vector<std::string>& cells = readme.at(std::string(row.name));
    const FamilyEntries* entries = family_entries_of(family_entries(), row);
    ASSERT_NE(entries, nullptr);
    std::string runs;
    for (const auto& [use, name] : commands)
      if (arch_allows(row, use) && family_runs(*entries, use)) runs += (runs.empty() ? "" : ", ") + std::string(name);
    if (row.check == ArchCheck::Preflight || family_runs(*entries, ArchUse::Check)) runs += ", check";
    EXPECT_EQ(cells[1], runs);
    ASSERT_TRUE(drafting.contains(row.drafts));
    EXPECT_EQ(cells[2], drafting.at(row.drafts));
    // A family with images says so where its answers are told.
    EXPECT_EQ(cells[3].find("images") != std::string::npos, arch_allows(row, ArchUse::Images)) << cells[3];
  }
  EXPECT_EQ(families, readme.size()) << "a README row names no family architecture";
}

}  // namespace
}  // namespace torvex

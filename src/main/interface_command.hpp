// The `interface` command: a few questions on the terminal (model, mode,
// settings), the command line they make, and that command run as a child of
// this executable, whose exit status ends the process.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"
#include "term/cli.hpp"

namespace torvex {

// Writes "{question}: " or "{question} [{default}]: ", then reads one line
// from descriptor `in` a byte at a time (nothing past the line is taken);
// the trimmed line, or the default when it is empty; "no answer (end of
// input)" at the end of input.
Result<std::string> ask_question(bool color, int in, std::string_view question, std::string_view default_text);

// A whole number with an optional leading '+'.
std::optional<std::uint64_t> parse_menu_number(std::string_view text);

// The remembered model files, most recent first (existing regular files only).
std::vector<std::string> read_remembered_models(const std::string& path);
// `chosen` first, then up to 9 earlier entries that differ from it.
std::string remembered_models_text(const std::string& chosen, const std::vector<std::string>& earlier);

// A file size in the unit that shows it, five columns wide: "  1.5 GB" from
// 1 GB, "   45 MB" from 1 MB, "  900 KB" from 1 KB, else "   11 B".
std::string menu_size_text(std::uint64_t bytes);

// "chat", "--model", ... from the answers.
struct InterfaceAnswers {
  std::string model;
  int mode = 1;  // 1 chat, 2 chat page, 3 API server, 4 speed test
  bool gpu = true;
  std::string devices;  // blanks removed
  std::optional<std::uint64_t> ctx;
  std::string addr = "127.0.0.1:8080";
};
std::vector<std::string> interface_arguments(const InterfaceAnswers& a, const std::optional<std::string>& models_dir);

Result<void> run_interface(const cli::Interface& cmd);

}  // namespace torvex

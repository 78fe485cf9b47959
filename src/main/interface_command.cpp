/*
 * Asks for a model, a mode and settings, turns the answers into an argument list and runs this
 * same executable with it. The answers collect in one InterfaceAnswers, which interface_arguments
 * maps to options; that list is both shown to the user and passed to the child. Invalid answers
 * are asked again, while end of input or a failed read or write leaves through TRY, so no question
 * loop can spin on a closed input. The chosen model is remembered before the child starts, because
 * after a successful start the function ends in exit and never returns.
 */
#include "main/interface_command.hpp"

#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

#include <fmt/format.h>

#include "backend_factory/factory.hpp"
#include "base/log.hpp"
#include "base/stdout.hpp"
#include "base/platform.hpp"
#include "base/run_env.hpp"
#include "base/text.hpp"
#include "base/utf8.hpp"
#include "engine/settings.hpp"
#include "process/process.hpp"
#include "term/discovery.hpp"
#include "term/model_lists.hpp"
#include "term/paint.hpp"

// POSIX leaves the declaration of this variable to the program; it passes the current environment
// on to the child.
extern char** environ;

namespace torvex {
namespace {

namespace fs = std::filesystem;

struct MenuModel {
  std::string path;
  std::string name;
  std::uint64_t size = 0;
};

// Strips ASCII blanks at both ends only; the carriage return is among them, so a line ending in CR
// LF gives the same answer as one ending in LF.
std::string trim(std::string_view s) {
  auto space = [](char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\f' || c == '\v'; };
  while (!s.empty() && space(s.front())) s.remove_prefix(1);
  while (!s.empty() && space(s.back())) s.remove_suffix(1);
  return std::string(s);
}

void print_menu_line(bool color, std::size_t number, std::string_view label, std::string_view detail) {
  // The number is padded to two columns before it is painted; padding afterwards would count the
  // colour codes as width and break the alignment.
  std::string line = fmt::format("  {}  {}", paint(color, "36", fmt::format("{:>2}", number)), label);
  if (!detail.empty()) line += "  " + paint(color, "2", detail);
  std::fputs((line + "\n").c_str(), stdout);
}

void section(bool color, std::string_view title) { std::fputs(fmt::format("\n{}\n", paint(color, "1", title)).c_str(), stdout); }

// The models of a folder and its subfolders, down to two levels, as the
// chat page lists them: split models once under their first part with the
// parts summed, projectors left out, sorted by name.
std::vector<MenuModel> folder_models(const fs::path& folder) {
  std::vector<MenuModel> out;
  for (const LocalModel& m : list_model_files(folder)) out.push_back({m.path.string(), m.name, m.size});
  return out;
}

// Gives one spelling per file so that duplicates can be found; a path that cannot be resolved,
// such as one that no longer exists, is kept as given.
std::string canonical_or_same(const std::string& p) {
  std::error_code ec;
  fs::path c = fs::canonical(p, ec);
  return ec ? p : c.string();
}

// Quotes are for display only. The child receives its arguments as separate strings, without a
// shell.
std::string shown_argument(const std::string& a) {
  return a.find(' ') == std::string::npos ? a : fmt::format("\"{}\"", a);
}

// Quotes go first, so that '~/models' in quotes still has its leading "~/" recognised. Only that
// form is expanded, and without HOME the path stays as typed.
std::string strip_quotes_and_home(std::string p) {
  while (!p.empty() && (p.front() == '"' || p.front() == '\'')) p.erase(p.begin());
  while (!p.empty() && (p.back() == '"' || p.back() == '\'')) p.pop_back();
  if (p.starts_with("~/"))
    if (const char* home = std::getenv("HOME")) p = std::string(home) + p.substr(1);
  return p;
}

}  // namespace

// Reads the descriptor directly, without a buffer: the child inherits the same standard input, and
// bytes read ahead here would be lost to it.
Result<std::string> ask_question(bool color, int in, std::string_view question, std::string_view default_text) {
  const std::string prompt = default_text.empty()
                                 ? fmt::format("{}: ", question)
                                 : fmt::format("{} {}: ", question, paint(color, "2", fmt::format("[{}]", default_text)));
  TRY(write_stdout(prompt));
  std::string line;
  // Tells an empty line from end of input. A bare Enter sets it and selects the default; end of
  // input before the first byte is an error; a last line without a line break still counts as an
  // answer.
  bool any = false;
  for (;;) {
    char c;
    const ssize_t n = ::read(in, &c, 1);
    // A signal may interrupt the read before a byte arrives; that is no failure, so it is tried
    // again.
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return fail(io_error(errno).context("read standard input"));
    if (n == 0) break;
    any = true;
    if (c == '\n') break;
    line += c;
  }
  if (!any) return fail("no answer (end of input)");
  if (!utf8_valid(line)) return fail("the answer is not UTF-8 text");
  std::string answer = trim(line);
  return answer.empty() ? std::string(default_text) : answer;
}

// Units are decimal and the value is rounded after the unit is chosen, so 999,999,999 bytes show
// as " 1000 MB" and not as 1.0 GB.
std::string menu_size_text(std::uint64_t bytes) {
  const double b = static_cast<double>(bytes);
  if (b >= 1e9) return fmt::format("{:5.1f} GB", b / 1e9);
  if (b >= 1e6) return fmt::format("{:5.0f} MB", b / 1e6);
  if (b >= 1e3) return fmt::format("{:5.0f} KB", b / 1e3);
  return fmt::format("{:5} B", bytes);
}

std::optional<std::uint64_t> parse_menu_number(std::string_view text) {
  if (text.starts_with('+')) text.remove_prefix(1);
  // Nineteen digits are the most that always fit: 9,999,999,999,999,999,999 is below 2^64, so the
  // sum below cannot overflow. Leading zeros count toward the limit, the plus sign does not.
  if (text.empty() || text.size() > 19) return std::nullopt;
  std::uint64_t n = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    n = n * 10 + static_cast<std::uint64_t>(c - '0');
  }
  return n;
}

// A file that cannot be read gives an empty list, not an error, so the first run works without
// one.
std::vector<std::string> read_remembered_models(const std::string& path) {
  std::vector<std::string> out;
  const Result<std::string> text = read_regular_file(path);
  if (!text) return out;
  std::istringstream in(*text);
  for (std::string line; std::getline(in, line);) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    struct stat st{};
    // lstat does not follow links, so an entry that has since become a symbolic link is dropped
    // along with missing files and folders.
    if (!line.empty() && ::lstat(line.c_str(), &st) == 0 && S_ISREG(st.st_mode)) out.push_back(line);
  }
  return out;
}

// Makes at most ten lines, without a final line break. Choosing b when the list holds a, b, c
// gives b, a, c: the old b is skipped and does not use up one of the nine places.
std::string remembered_models_text(const std::string& chosen, const std::vector<std::string>& earlier) {
  std::string text = chosen;
  int kept = 0;
  for (const auto& e : earlier) {
    if (e == chosen || kept == 9) continue;
    text += "\n" + e;
    ++kept;
  }
  return text;
}

std::vector<std::string> interface_arguments(const InterfaceAnswers& a, const std::optional<std::string>& models_dir) {
  // Indexed by mode minus one, so mode must be 1 to 4. Modes 2 and 3 both run serve and differ
  // only in the --open added below.
  static constexpr const char* kSub[] = {"chat", "serve", "serve", "bench"};
  std::vector<std::string> args = {kSub[a.mode - 1], "--model", a.model};
  if (a.gpu) {
    args.push_back("--gpu");
    // Device 0 alone is left out of the command line; "0,1" or "1" is passed on.
    if (!a.devices.empty() && a.devices != "0") {
      args.push_back("--device");
      args.push_back(a.devices);
    }
  }
  if (a.ctx) {
    args.push_back("--ctx");
    args.push_back(std::to_string(*a.ctx));
  }
  if (a.mode == 2 || a.mode == 3) {
    args.push_back("--addr");
    args.push_back(a.addr);
  }
  if (a.mode == 2) args.push_back("--open");
  // Only the two serve modes get the folder, and only when the user named one; the default folder
  // is not spelled out.
  if (a.mode != 1 && a.mode != 4 && models_dir) {
    args.push_back("--models-dir");
    args.push_back(*models_dir);
  }
  return args;
}

Result<void> run_interface(const cli::Interface& cmd) {
  const bool color = stdout_color();
  const int in = STDIN_FILENO;
  TRY(write_stdout(paint(color, "1", fmt::format("PelmoroTorvex {}", kProgramVersion)) + "\n"));
  const std::string remembered_path = TRY(user_cache_dir()) + "/interface-models.txt";
  const std::vector<std::string> remembered = read_remembered_models(remembered_path);

  std::vector<MenuModel> models;
  // The first entry for a file wins. Remembered models are added before those of the folder, so
  // they keep the top of the menu, and a file found in both places appears once.
  auto add = [&](MenuModel m) {
    m.path = canonical_or_same(m.path);
    for (const auto& e : models)
      if (fs::path(e.path) == fs::path(m.path)) return;
    models.push_back(std::move(m));
  };
  for (const auto& r : remembered) {
    std::error_code ec;
    const std::uint64_t size = fs::file_size(r, ec);
    // A size that cannot be read becomes 0, and the model stays in the menu.
    add({r, fs::path(r).filename().string(), ec ? 0 : size});
  }
  for (auto& m : folder_models(cmd.models_dir ? *cmd.models_dir : TRY(default_models_dir()))) add(std::move(m));

  // One entry per CUDA device; none counts as one device, number 0.
  const std::size_t devices = std::max<std::size_t>(cuda_device_count(), 1);

  // The loop ends in two ways: a model picked by number breaks out directly, a typed file path
  // sets chosen. A typed folder does neither; its models replace the menu and the question comes
  // again.
  InterfaceAnswers a;
  for (bool chosen = false; !chosen;) {
    section(color, "Model");
    std::string answer;
    if (!models.empty()) {
      std::size_t width = 0;
      for (const auto& m : models) width = std::max(width, m.name.size());
      for (std::size_t i = 0; i < models.size(); ++i)
        print_menu_line(color, i + 1, fmt::format("{:<{}}", models[i].name, width), menu_size_text(models[i].size));
      print_menu_line(color, models.size() + 1, "another folder or .gguf file", "");
      answer = TRY(ask_question(color, in, "number", "1"));
      // An answer that is no number falls through and is taken as a path, so a path can be typed
      // straight at the number prompt. With three models, 1 to 3 pick one, 4 asks for a path, and
      // 0 or 5 is refused.
      if (auto n = parse_menu_number(answer)) {
        if (*n >= 1 && *n <= models.size()) {
          a.model = models[*n - 1].path;
          break;
        }
        if (*n == models.size() + 1) {
          answer = TRY(ask_question(color, in, "path to a folder of .gguf files or to one file", ""));
        } else {
          TRY(write_stdout(fmt::format("no model {}\n", answer)));
          continue;
        }
      }
    } else {
      answer = TRY(ask_question(color, in, "path to a folder of .gguf files or to one file", ""));
    }
    const std::string path = strip_quotes_and_home(answer);
    if (path.empty()) continue;
    std::error_code ec;
    if (fs::is_regular_file(path, ec)) {
      a.model = path;
      chosen = true;
    } else if (fs::is_directory(path, ec)) {
      std::vector<MenuModel> found = folder_models(path);
      // An empty folder leaves the present menu as it was.
      if (found.empty()) TRY(write_stdout(fmt::format("{}: no .gguf files\n", path)));
      else models = std::move(found);
    } else {
      TRY(write_stdout(fmt::format("{}: not a file or a folder\n", path)));
    }
  }

  section(color, "Mode");
  const char* modes[] = {"chat in this terminal", "chat page in the browser", "API server (OpenAI-compatible)", "speed test"};
  for (int i = 0; i < 4; ++i) print_menu_line(color, static_cast<std::size_t>(i + 1), modes[i], "");
  for (;;) {
    const std::string answer = TRY(ask_question(color, in, "number", "1"));
    const auto n = parse_menu_number(answer);
    if (n && *n >= 1 && *n <= 4) {
      a.mode = static_cast<int>(*n);
      break;
    }
    TRY(write_stdout("a number from 1 to 4\n"));
  }

  section(color, "Settings");
  // The default is what runs here: the GPU only when a back end opens one.
  const std::string_view gpu_default = query_first_device(Engine{}) ? "y" : "n";
  std::string gpu = TRY(ask_question(color, in, "run on the GPU (y/n)", gpu_default));
  // The cast to unsigned char matters: tolower is undefined for negative values other than EOF,
  // which bytes above 127 could give as plain char.
  std::transform(gpu.begin(), gpu.end(), gpu.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  // Only an answer starting with n selects the CPU; anything else means the GPU.
  a.gpu = !gpu.starts_with('n');
  if (a.gpu) {
    // The default names each device: with two of them it is "0,1", with one "0", which
    // interface_arguments then omits.
    std::string all;
    for (std::size_t i = 0; i < devices; ++i) {
      if (i) all += ',';
      all += std::to_string(i);
    }
    for (;;) {
      std::string list = TRY(ask_question(color, in, "GPUs to use, by number (such as 0,1)", all));
      list.erase(std::remove_if(list.begin(), list.end(), [](char c) { return c == ' ' || c == '\t'; }), list.end());
      bool ok = true;
      std::stringstream parts(list);
      for (std::string p; std::getline(parts, p, ',');) ok = ok && parse_menu_number(p).has_value();
      // getline yields no empty part after a final comma, so "0," would pass the loop and needs
      // its own test. "0,,1" fails in the loop, as its middle part is empty. The numbers are not
      // compared with the device count.
      if (ok && !list.ends_with(',')) {
        a.devices = list;
        break;
      }
      TRY(write_stdout("GPU numbers separated by commas, such as 0,1\n"));
    }
  }
  for (;;) {
    const std::string ctx = TRY(ask_question(color, in, "context length in tokens", "default"));
    // Enter returns the literal default text, so this word leaves ctx unset and no --ctx is
    // passed.
    if (ctx == "default") break;
    if (auto n = parse_menu_number(ctx); n && *n > 0) {
      a.ctx = *n;
      break;
    }
    TRY(write_stdout("a number of tokens, such as 8192\n"));
  }
  if (a.mode == 2 || a.mode == 3) a.addr = TRY(ask_question(color, in, "address", "127.0.0.1:8080"));

  const std::vector<std::string> args = interface_arguments(a, cmd.models_dir);

  // Remembering the choice is a convenience: any failure leaves the file alone.
  {
    std::error_code ec;
    // Resolved to an absolute path so that the entry still holds when the command is later run
    // from another folder, and so that it equals an earlier entry for the same file.
    const fs::path chosen = fs::canonical(a.model, ec);
    if (!ec) {
      fs::create_directories(fs::path(remembered_path).parent_path(), ec);
      if (!ec) {
        // Built from the list read at the start, which already lost entries whose files are gone;
        // rewriting therefore tidies the file.
        const std::string text = remembered_models_text(chosen.string(), remembered);
        (void)write_file_atomic(remembered_path, std::span<const std::uint8_t>(
                                                     reinterpret_cast<const std::uint8_t*>(text.data()), text.size()));
      }
    }
  }

  std::string shown;
  for (const auto& arg : args) {
    if (!shown.empty()) shown += ' ';
    shown += shown_argument(arg);
  }
  TRY(write_stdout(fmt::format("\n{} pelmorotorvex {}\n\n", paint(color, "2", "running:"), shown)));

  // The child stays in this process group, so that it owns the terminal as
  // this command did; Ctrl-C reaches it, and this process waits it out.
  const std::string exe = TRY(current_executable_path());
  std::vector<std::string> argv_text = {exe};
  argv_text.insert(argv_text.end(), args.begin(), args.end());
  std::vector<char*> argv;
  // These pointers refer to the strings in argv_text, which must not change or go out of scope
  // before the spawn. The list has to end in a null pointer.
  for (auto& t : argv_text) argv.push_back(t.data());
  argv.push_back(nullptr);
  // Flushes every open output stream, so the text written so far appears ahead of the child's
  // output.
  std::fflush(nullptr);
  pid_t pid = -1;
  // posix_spawn returns the error number itself and need not set errno, hence rc in the message.
  if (const int rc = posix_spawn(&pid, exe.c_str(), nullptr, nullptr, argv.data(), environ); rc != 0)
    return fail(io_error(rc).context(fmt::format("start {}", exe)));
  // Set only after the spawn: an ignored signal stays ignored across exec, so doing it earlier
  // would make the child deaf to Ctrl-C too.
  std::signal(SIGINT, SIG_IGN);
  int w = 0;
  while (::waitpid(pid, &w, 0) < 0 && errno == EINTR) {
  }
  // Passes on the child's status, or 128 plus the signal number in the shell manner: a child ended
  // by SIGINT, number 2, gives 130.
  std::exit(WIFEXITED(w) ? WEXITSTATUS(w) : 128 + WTERMSIG(w));
}

}  // namespace torvex

/*
 * Turns folders on disk into lists of models. walk collects a flat list of files, list_repo_models
 * reduces it to models, and list_model_files ties each model back to a path under its folder.
 * hub_cache_models does this once per cached repository, in the folder that snapshot_of picks, and
 * cached_model_list joins the caches found through the environment. Read failures shorten the
 * result or leave a size of 0; they are not reported.
 */
#include "term/model_lists.hpp"

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <optional>
#include <sstream>
#include <system_error>
#include <tuple>

#include "base/run_env.hpp"
#include "base/text.hpp"
#include "base/utf8.hpp"

namespace torvex {

namespace fs = std::filesystem;

namespace {

// Files below `dir`; `depth` more folder levels may be entered.
void walk(const fs::path& root, const fs::path& dir, int depth, std::vector<RepoEntry>& out) {
  std::error_code ec;
  fs::directory_iterator it(dir, ec);
  if (ec) return;
  for (const fs::directory_iterator end; it != end;) {
    const fs::path p = it->path();
    std::error_code status_ec;
    const bool folder = fs::is_directory(p, status_ec);  // follows links
    if (folder && !status_ec) {
      // Folder links are followed, so the depth limit is also what ends a link that loops back.
      // Starting from 2, a/b/x.gguf is listed and a/b/c/x.gguf is not.
      if (depth > 0) walk(root, p, depth - 1, out);
    } else {
      std::string name = utf8_sanitize(p.lexically_relative(root).generic_string());
      std::replace(name.begin(), name.end(), '\\', '/');
      std::error_code size_ec;
      const std::uintmax_t size = fs::file_size(p, size_ec);
      // A file whose size cannot be read stays in the list with size 0; a dangling link ends up
      // here too.
      out.push_back(RepoEntry{std::move(name), size_ec ? 0 : static_cast<std::uint64_t>(size)});
    }
    // This form reports an error instead of throwing; the files found so far are kept.
    it.increment(ec);
    if (ec) break;
  }
}

std::optional<std::string> env_text(const char* name) {
  const char* v = std::getenv(name);
  // An empty variable counts as unset, so callers go on to their next choice.
  if (!v || !*v) return std::nullopt;
  return std::string(v);
}

// The snapshot folder of one cached repository, if any.
std::optional<fs::path> snapshot_of(const fs::path& repo) {
  std::ifstream ref(repo / "refs" / "main", std::ios::binary);
  if (ref) {
    std::ostringstream text;
    text << ref.rdbuf();
    const std::string s = text.str();
    // White space around the ref text, such as a final line break, would otherwise become part of
    // the folder name. If the named folder does not exist, the search by time below decides.
    const fs::path named = repo / "snapshots" / fs::path(std::string(trim_unicode_space(s)));
    std::error_code ec;
    if (fs::is_directory(named, ec)) return named;
  }
  std::error_code ec;
  fs::directory_iterator it(repo / "snapshots", ec);
  if (ec) return std::nullopt;
  std::optional<fs::path> best;
  std::optional<fs::file_time_type> best_time;
  for (const fs::directory_iterator end; it != end;) {
    std::error_code time_ec;
    const fs::file_time_type t = fs::last_write_time(it->path(), time_ec);
    // With times none, 5, 5, none in iteration order, best moves to the first, second and third
    // entry and then stays.
    const std::optional<fs::file_time_type> time = time_ec ? std::nullopt : std::optional(t);
    // Later entries win ties; an unreadable time ranks below every readable one.
    if (!best || (time && (!best_time || *time >= *best_time)) || (!time && !best_time)) {
      best = it->path();
      best_time = time;
    }
    it.increment(ec);
    if (ec) break;
  }
  return best;
}

// The repository name of a cache folder name's rest: every "--" is a "/".
std::string cached_repo_name(std::string_view rest) {
  std::string out;
  for (std::size_t i = 0; i < rest.size(); ++i) {
    // Pairs are taken from the left: "a--b" gives "a/b" and "a---b" gives "a/-b".
    if (rest[i] == '-' && i + 1 < rest.size() && rest[i + 1] == '-') {
      out += '/';
      ++i;
    } else {
      out += rest[i];
    }
  }
  return out;
}

}  // namespace

std::vector<ListedModel> model_file_list(const std::vector<RepoEntry>& entries) { return list_repo_models(entries); }

std::vector<LocalModel> list_model_files(const fs::path& folder) {
  std::vector<RepoEntry> files;
  walk(folder, folder, 2, files);
  std::vector<LocalModel> out;
  for (ListedModel& m : model_file_list(files)) out.push_back(LocalModel{m.path, folder / m.path, m.size});
  // Directory iteration has no specified order, so sorting is what makes the result repeatable.
  std::sort(out.begin(), out.end(), [](const LocalModel& a, const LocalModel& b) {
    return std::tie(a.name, a.path, a.size) < std::tie(b.name, b.path, b.size);
  });
  return out;
}

std::vector<LocalModel> hub_cache_models(const fs::path& cache) {
  std::vector<LocalModel> out;
  std::error_code ec;
  fs::directory_iterator it(cache, ec);
  if (ec) return out;
  for (const fs::directory_iterator end; it != end;) {
    const std::string name = it->path().filename().string();
    if (utf8_valid(name) && name.starts_with("models--")) {
      if (const std::optional<fs::path> snapshot = snapshot_of(it->path())) {
        const std::string repo = cached_repo_name(std::string_view(name).substr(8));
        for (LocalModel& m : list_model_files(*snapshot)) {
          m.name = "hf/" + repo + "/" + m.name;
          out.push_back(std::move(m));
        }
      }
    }
    it.increment(ec);
    if (ec) break;
  }
  return out;
}

std::vector<LocalModel> cached_model_list() {
  // Without a home no cache folder is guessed (never one under the current
  // folder); the variables that name a folder outright still count.
  std::optional<std::string> home = user_home();
  if (!home) home = env_text("USERPROFILE");
  std::optional<fs::path> cache;
  if (auto xdg = env_text("XDG_CACHE_HOME")) cache = fs::path(*xdg);
  else if (home) cache = fs::path(*home) / ".cache";
  std::optional<fs::path> hub;
  // HF_HUB_CACHE is used as it stands, while HF_HOME gets "hub" added. With just a home of
  // /home/u, the folder is /home/u/.cache/huggingface/hub.
  if (auto v = env_text("HF_HUB_CACHE")) hub = fs::path(*v);
  else if (auto h = env_text("HF_HOME")) hub = fs::path(*h) / "hub";
  else if (cache) hub = *cache / "huggingface" / "hub";
  std::optional<fs::path> llama;
  if (auto v = env_text("LLAMA_CACHE")) llama = fs::path(*v);
  else if (cache) llama = *cache / "llama.cpp";
  std::vector<LocalModel> out = hub ? hub_cache_models(*hub) : std::vector<LocalModel>{};
  if (!llama) return out;
  for (LocalModel& m : list_model_files(*llama)) {
    m.name = "llama.cpp/" + m.name;
    out.push_back(std::move(m));
  }
  return out;
}

}  // namespace torvex

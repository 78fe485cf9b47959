#include "term/model_lists.hpp"

#include <algorithm>
#include <system_error>
#include <tuple>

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
      if (depth > 0) walk(root, p, depth - 1, out);
    } else {
      std::string name = utf8_sanitize(p.lexically_relative(root).generic_string());
      std::replace(name.begin(), name.end(), '\\', '/');
      std::error_code size_ec;
      const std::uintmax_t size = fs::file_size(p, size_ec);
      out.push_back(RepoEntry{std::move(name), size_ec ? 0 : static_cast<std::uint64_t>(size)});
    }
    it.increment(ec);
    if (ec) break;
  }
}

}  // namespace

std::vector<ListedModel> model_file_list(const std::vector<RepoEntry>& entries) { return list_repo_models(entries); }

std::vector<LocalModel> list_model_files(const fs::path& folder) {
  std::vector<RepoEntry> files;
  walk(folder, folder, 2, files);
  std::vector<LocalModel> out;
  for (ListedModel& m : model_file_list(files)) out.push_back(LocalModel{m.path, folder / m.path, m.size});
  std::sort(out.begin(), out.end(), [](const LocalModel& a, const LocalModel& b) {
    return std::tie(a.name, a.path, a.size) < std::tie(b.name, b.path, b.size);
  });
  return out;
}

}  // namespace torvex

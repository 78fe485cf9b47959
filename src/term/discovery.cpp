/*
 * Turns a repository's file entries into a list of loadable models, folding split GGUF sets into
 * one item with a summed size, and also steps through a local folder for GGUF files. The
 * repository path first indexes sizes by name, then a cursor in the listing advances over the
 * entries, so each call resumes where the last one stopped. The folder walk keeps its position in
 * the same way, in its directory iterator.
 */
#include "term/discovery.hpp"

#include <fmt/format.h>

#include "base/utf8.hpp"

namespace torvex {
namespace {

std::optional<std::uint32_t> five_digits(std::string_view s) {
  if (s.size() != 5) return std::nullopt;
  std::uint32_t v = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return std::nullopt;
    v = v * 10 + static_cast<std::uint32_t>(c - '0');
  }
  return v;
}

std::string_view base_name(std::string_view path) {
  size_t slash = path.rfind('/');
  return slash == std::string_view::npos ? path : path.substr(slash + 1);
}

// The hyphen or the leading position is required: "model-mmproj.gguf" matches, "xmmproj.gguf" does
// not. Case matters.
bool marks_projector(std::string_view name) {
  return name.starts_with("mmproj") || name.find("-mmproj") != std::string_view::npos ||
         name.find("mmproj-") != std::string_view::npos;
}

}  // namespace

// The stem keeps any folder prefix, so sibling parts are looked up in the same folder.
// "a/m-00001-of-00003.gguf" gives stem "a/m", part 1, count 3. Zero values and a part above the
// count pass here; callers must check ranges.
std::optional<ShardName> shard_name(std::string_view path) {
  // "-" 5 digits "-of-" 5 digits ".gguf"
  constexpr size_t kTail = 1 + 5 + 4 + 5 + 5;
  if (path.size() < kTail || !path.ends_with(".gguf")) return std::nullopt;
  std::string_view tail = path.substr(path.size() - kTail);
  if (tail[0] != '-' || tail.substr(6, 4) != "-of-") return std::nullopt;
  auto part = five_digits(tail.substr(1, 5));
  auto count = five_digits(tail.substr(10, 5));
  if (!part || !count) return std::nullopt;
  return ShardName{std::string(path.substr(0, path.size() - kTail)), *part, *count};
}

bool is_mmproj_file_name(std::string_view path) {
  std::string_view name = base_name(path);
  if (!utf8_valid(name)) return false;
  return name.size() >= 6 && marks_projector(name);
}

RepoListing make_repo_listing(const std::vector<RepoEntry>& entries) {
  RepoListing l;
  // Only a pointer is kept, so the entries must outlive the listing.
  l.entries = &entries;
  for (const auto& e : entries) l.sizes.insert_or_assign(e.path, e.size);  // a repeated name: the later size
  return l;
}

std::pair<bool, std::uint64_t> add_split_part_size(const RepoListing& listing, const ShardName& split,
                                                   std::uint64_t sum, std::uint32_t part) {
  auto it = listing.sizes.find(fmt::format("{}-{:05}-of-{:05}.gguf", split.stem, part, split.count));
  if (it == listing.sizes.end()) return {false, sum};
  // Tested before adding, because unsigned addition would wrap; an overflow counts as a failed
  // part, like a missing one.
  if (sum > UINT64_MAX - it->second) return {false, sum};
  return {true, sum + it->second};
}

std::optional<ListedModel> next_listed_model(RepoListing& listing) {
  const auto& entries = *listing.entries;
  while (listing.cursor < entries.size()) {
    const RepoEntry& e = entries[listing.cursor++];
    if (e.path.size() < 5 || !e.path.ends_with(".gguf")) continue;
    if (marks_projector(base_name(e.path))) continue;
    auto split = shard_name(e.path);
    if (!split) return ListedModel{e.path, e.size};
    // Part 1 stands for the whole set, so later parts don't produce items of their own.
    if (split->part != 1) continue;
    // A zero count would skip the loop and pass as complete with size 0. The upper bound stops a
    // name claiming 99999 parts from forcing that many lookups.
    if (split->count == 0 || split->count > entries.size()) continue;
    std::uint64_t sum = 0;
    bool complete = true;
    for (std::uint32_t i = 1; i <= split->count && complete; ++i) {
      auto [found, next] = add_split_part_size(listing, *split, sum, i);
      complete = found;
      sum = next;
    }
    if (complete) return ListedModel{e.path, sum};
  }
  return std::nullopt;
}

std::vector<ListedModel> list_repo_models(const std::vector<RepoEntry>& entries) {
  RepoListing listing = make_repo_listing(entries);
  std::vector<ListedModel> out;
  while (auto m = next_listed_model(listing)) out.push_back(std::move(*m));
  return out;
}

std::optional<std::string> next_gguf_in_dir(FolderListing& listing) {
  const std::filesystem::directory_iterator end;
  while (listing.it != end) {
    // Copied before the increment, which moves the iterator off this entry.
    std::filesystem::path path = listing.it->path();
    std::error_code ec;
    listing.it.increment(ec);
    if (ec) listing.it = end;  // the rest of the folder cannot be read
    std::string name = path.filename().string();
    if (name.empty() || name == "..") continue;
    size_t dot = name.rfind('.');
    if (dot == std::string::npos || dot == 0) continue;
    std::string_view ext = std::string_view(name).substr(dot + 1);
    if (ext.size() != 4) continue;
    bool gguf = true;
    // Setting bit 0x20 folds ASCII capitals, so "GGUF" matches too, unlike the repository listing.
    for (size_t i = 0; i < 4; ++i) gguf &= (ext[i] | 0x20) == "gguf"[i];
    if (!gguf) continue;
    if (!is_mmproj_file_name(name)) continue;
    return path.string();
  }
  return std::nullopt;
}

}  // namespace torvex

// Model-file discovery: the models of a repository file listing (split
// models summed over their parts) and the vision projector files in a folder.
#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace torvex {

// A split model part: "{stem}-{part:05}-of-{count:05}.gguf".
struct ShardName {
  std::string stem;  // folders included
  std::uint32_t part = 0;
  std::uint32_t count = 0;
};
std::optional<ShardName> shard_name(std::string_view path);

// True when a file name marks a vision projector: at least 6 bytes, starting
// with "mmproj" or holding "-mmproj" or "mmproj-" (invalid UTF-8: false).
bool is_mmproj_file_name(std::string_view path);

struct RepoEntry {
  std::string path;  // relative to the repository root, "/" between folders
  std::uint64_t size = 0;
};
struct ListedModel {
  std::string path;
  std::uint64_t size = 0;
};

// Step state over a repository listing.
struct RepoListing {
  const std::vector<RepoEntry>* entries = nullptr;
  std::size_t cursor = 0;
  std::map<std::string, std::uint64_t, std::less<>> sizes;  // path -> size
};
RepoListing make_repo_listing(const std::vector<RepoEntry>& entries);

// Adds the size of part `part` of a split model to `sum`; false when the
// part is not listed or the sum would overflow.
std::pair<bool, std::uint64_t> add_split_part_size(const RepoListing& listing, const ShardName& split,
                                                   std::uint64_t sum, std::uint32_t part);
// The next model of the listing (projectors and later parts of split models
// are passed over; a split model with a missing part is left out).
std::optional<ListedModel> next_listed_model(RepoListing& listing);
// Every listed model in listing order.
std::vector<ListedModel> list_repo_models(const std::vector<RepoEntry>& entries);

// Step state over one folder's entries.
struct FolderListing {
  std::filesystem::directory_iterator it;
};
// The full path of the next entry whose name ends in ".gguf" (any case) and
// marks a vision projector.
std::optional<std::string> next_gguf_in_dir(FolderListing& listing);

}  // namespace torvex

// The models a folder holds: every GGUF model file under it down to two
// folder levels, split models once under their first part with the parts'
// sizes summed, vision projectors left out.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "term/discovery.hpp"

namespace torvex {

// One model found on disk.
struct LocalModel {
  std::string name;             // the path relative to the listed folder, "/" between parts
  std::filesystem::path path;   // the file to open (a split model's first part)
  std::uint64_t size = 0;       // bytes; a split model's parts summed; 0 when unreadable
  bool operator==(const LocalModel&) const = default;
};

// The models of a flat list of (name, size) file entries, in input order.
std::vector<ListedModel> model_file_list(const std::vector<RepoEntry>& entries);

// The models under `folder`, sorted by name (bytes), then path, then size.
// Never fails: a folder that cannot be read gives nothing.
std::vector<LocalModel> list_model_files(const std::filesystem::path& folder);

// The models of one model-hub cache folder: each "models--{owner}--{name}"
// repository's snapshot (the one refs/main names, else the newest), named
// "hf/{owner}/{name}/{file}". Repositories in folder order. Never fails.
std::vector<LocalModel> hub_cache_models(const std::filesystem::path& cache);

// The models already in the caches of other tools, read from the
// environment at each call: the hub cache (HF_HUB_CACHE, else HF_HOME/hub,
// else the user cache's huggingface/hub) first, then the llama.cpp cache
// (LLAMA_CACHE, else the user cache's llama.cpp) with names "llama.cpp/{}".
std::vector<LocalModel> cached_model_list();

}  // namespace torvex

// Model management: the model list, loading by id or full path, the hub file
// list and the one background download, and the switch to another model
// that a chat request may ask for by its "model" member. The routes are
// installed into `ServerContext::routes` by `install_model_routes`; the
// switch into `ServerContext::model_switch`.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"
#include "json/json.hpp"
#include "serve/router.hpp"

namespace torvex {

// One listed model.
struct ModelEntry {
  std::string id;  // relative to the models folder ("/" between parts), or the whole path
  std::string path;
  std::uint8_t flag = 0;
  std::uint64_t bytes = 0;
  std::optional<std::string> error;  // why the file would not load; none when it would or was not checked
};

// True when `name` is the served name of `loaded_path` or its file stem.
bool is_current_model_name(std::string_view name, const ServerContext& ctx, std::string_view loaded_path);

// The models folder's models, then the cached models, then the loaded model
// and the models accepted by full path, each path once.
std::vector<ModelEntry> list_models(ServerContext& ctx);

// A model file given by full path: absolute, a regular file (a FIFO or
// device is refused without waiting on it), readable, starting with "GGUF";
// it is then remembered for the model list. Outside the models folder every
// refusal but the relative path is one message, whatever the cause.
Result<void> check_model_path(ServerContext& ctx, const std::string& path);

// The entry with an equal path when `path` is given, else the one with `id`.
std::optional<ModelEntry> find_model_entry(const std::vector<ModelEntry>& entries,
                                           const std::optional<std::string>& path, std::string_view id);

// The JSON of the model list, a hub file list and the download progress.
JsonValue models_json(const std::vector<ModelEntry>& entries, const Engine& options,
                      const std::optional<std::string>& loaded_path, const std::optional<std::string>& loading_path);
JsonValue hub_files_json(const std::vector<ListedModel>& files);
JsonValue download_progress_json(const DownloadProgress& p);

// The body of the download thread: runs the download and records how it ended.
void download_thread(const OutsideServices& services, std::string repo, std::string file, std::string models_dir,
                     SharedDownload& progress, const LogSink& log);

// Fills each entry's `error` through the context's `check_model`, reusing the
// result kept for a file whose size and modification time are unchanged.
// The loaded model is not checked.
void check_listed_models(ServerContext& ctx, std::vector<ModelEntry>& entries,
                         const std::optional<std::string>& loaded_path);

// The model a chat request asks to switch to, or none.
std::optional<ModelFile> requested_model_switch(ServerContext& ctx, const HttpRequest& req,
                                                const std::optional<std::string>& loaded_path);

// Installs GET/POST of /api/models, /api/load, /api/hf/files, /api/download
// and /api/download/cancel, and the model switch.
void install_model_routes(ServerContext& ctx);

}  // namespace torvex

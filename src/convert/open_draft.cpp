/*
 * Resolves an optional draft path to an open GGUF file, converting a safetensors checkpoint first
 * when needed. The path may be a folder, a .safetensors file, a .bin file or a file opened as it
 * is. A config.json beside the weights decides between DFlash and EAGLE3, which sets the output
 * name for folders and the converter to call. An output that already exists is reused unless a
 * reconvert switch is set.
 */
#include <algorithm>
#include <filesystem>

#include <fmt/format.h>

#include "base/log.hpp"
#include "base/platform.hpp"
#include "base/run_env.hpp"
#include "convert/checkpoint_config.hpp"
#include "convert/convert.hpp"
#include "gguf/model_file.hpp"
#include "json/json.hpp"

namespace torvex {

namespace fs = std::filesystem;

namespace {

// The extension of a file name: the text after the last dot, when that dot
// is not the name's first character.
std::string extension_of(const fs::path& p) {
  const std::string name = p.filename().string();
  const std::size_t dot = name.rfind('.');
  if (dot == std::string::npos || dot == 0) return {};
  return name.substr(dot + 1);
}

// The error_code overload does not throw; a path that cannot be examined counts as absent.
bool present(const fs::path& p) {
  std::error_code ec;
  return fs::exists(p, ec);
}

}  // namespace

// An unreadable or malformed config gives false rather than an error, so the caller goes on to
// treat the checkpoint as EAGLE3.
bool is_dflash_checkpoint(const std::string& config_path) {
  Result<std::string> text = read_file(config_path);
  if (!text) return false;
  Result<OrderedJson> json = json_parse_text(*text);
  if (!json || !json->is_object()) return false;
  if (json->find("dflash_config") != nullptr) return true;
  const OrderedJson* arch = json->find("architectures");
  if (arch == nullptr || !arch->is_array()) return false;
  for (const OrderedJson& e : *arch->as_array())
    if (const std::string* s = e.as_string(); s != nullptr && *s == "DFlashDraftModel") return true;
  return false;
}

Result<std::optional<GgufFile>> open_draft_model(const std::optional<std::string>& path_text) {
  // No path is a success with an empty optional, not a failure.
  if (!path_text) return std::optional<GgufFile>{};
  const fs::path path(*path_text);
  // Either switch forces conversion for both kinds, whatever its value, even "0".
  const bool reconvert = run_switch("TORVEX_DFLASH_RECONVERT").has_value() || run_switch("TORVEX_EAGLE3_RECONVERT").has_value();
  std::error_code ec;
  const bool folder = fs::is_directory(path, ec);
  const std::string ext = extension_of(path);

  std::optional<fs::path> kind_config;
  if (folder) {
    kind_config = path / "config.json";
  } else if (ext == "safetensors") {
    kind_config = path.parent_path() / "config.json";
  }
  const bool dflash = kind_config && present(*kind_config) && is_dflash_checkpoint(kind_config->string());

  std::string name = dflash ? "model-dflash-q4_0.gguf" : "model.gguf";
  // The two DFlash names differ, so a file made under one setting is not picked up under the
  // other.
  if (const std::optional<std::string> q8 = run_switch("TORVEX_DFLASH_Q8"); q8 && dflash && *q8 != "0")
    name = "model-dflash-q8_0.gguf";

  fs::path output, weights, config;
  bool source = false;
  if (folder) {
    output = path / name;
    weights = path / "model.safetensors";
    config = path / "config.json";
    source = true;
  } else if (ext == "safetensors") {
    weights = path;
    config = path.parent_path() / "config.json";
    if (dflash) {
      output = path.parent_path() / name;
    } else {
      output = path;
      output.replace_extension("gguf");
    }
    source = true;
  } else if (ext == "bin") {
    output = path.parent_path() / "model.gguf";
  } else {
    output = path;
  }

  if (folder && !present(output) && !present(weights)) {
    std::vector<fs::path> ggufs;
    for (fs::directory_iterator it(path, ec), end; !ec && it != end; it.increment(ec))
      if (extension_of(it->path()) == "gguf") ggufs.push_back(it->path());
    // Directory order is unspecified; sorting makes the choice among several GGUF files
    // repeatable.
    std::sort(ggufs.begin(), ggufs.end());
    if (!ggufs.empty()) output = ggufs.front();
  }

  // When reconversion is asked for but the weights or config are absent, an existing output is
  // opened unchanged.
  if (source && (!present(output) || reconvert) && present(weights) && present(config)) {
    logf("note: converting {} checkpoint {} -> {}", dflash ? "DFlash" : "EAGLE3", weights.string(), output.string());
    if (dflash) {
      TRY(convert_dflash_checkpoint(weights.string(), config.string(), output.string(), 40));
    } else {
      // The 48 matters only when the config lists no layer ids.
      TRY(convert_eagle3_checkpoint(weights.string(), config.string(), output.string(), 48));
    }
  }

  if (!present(output))
    return fail("{}: not found (for PyTorch .bin EAGLE3 checkpoints, convert first via tools/convert_eagle3_to_gguf.py)",
                output.string());
  return std::optional<GgufFile>(TRY(open_model_gguf(output.string())));
}

}  // namespace torvex

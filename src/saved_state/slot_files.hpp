// The server's slot actions on the GPU model: save a slot's state to a
// prompt-cache file, restore it from one, or erase it. The router accepts
// the action and resolves the file under the slot save folder; the engine
// thread runs it where it holds the model.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "base/error.hpp"
#include "json/json.hpp"
#include "saved_state/gpu_state.hpp"

namespace torvex {

struct SlotActionRequest {
  std::optional<std::string> filename;  // as the client gave it
  std::string path;                     // resolved under the slot save folder
  std::uint64_t owner_tag = 0;          // the request's, as its prefills carry
};

// "save" and "restore" with a file name act on the file; anything else
// erases the slot. Answers the JSON object for the client (members in key
// order); prints "slot {}: saved/restored {} tokens ..." on standard error.
Result<JsonValue> slot_save_restore(GpuStateServices& model, std::uint64_t slot, std::string_view action,
                                    const SlotActionRequest& request);

// The body of GpuStateServices::save_slot_to_file: switches to the slot,
// snapshots it without a budget and writes it as a one-entry prompt-cache
// file; (token count, written file size). "the slot holds no cached prompt"
// for an empty slot.
Result<std::pair<std::uint64_t, std::uint64_t>> write_slot_file(GpuStateServices& model, std::uint64_t slot,
                                                                const std::string& path);

// Reads the file's first entry into the slot under the caller's owner tag;
// the restored token count. A failed load resets the slot's sequence.
Result<std::uint64_t> load_slot_file(GpuStateServices& model, std::uint64_t slot, const std::string& path,
                                     std::uint64_t owner_tag);

}  // namespace torvex

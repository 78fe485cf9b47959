// The lookup-table blob the typed shaders read through one device buffer
// (IQ grids, the IQ2 sign table, the IQ4_NL values, the trellis codebook
// region) and the GLSL include that names each table at its offset.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace torvex::vulkan {

struct LookupTables {
  std::vector<std::uint8_t> blob;  // 50,752 bytes
  std::string include;             // the text of shaders/iq_tables.glsl
};

// This build has no trellis codebook: the "tq_lut" region holds zeros (its
// place and size stay), and trellis models are refused before they get here.
LookupTables vk_lookup_tables();

}  // namespace torvex::vulkan

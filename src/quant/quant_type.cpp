/*
 * Answers every lookup about a weight encoding from one constant table: GGUF type id to encoding
 * and back, the two names, and the block sizes. An encoding's numeric code is its index in the
 * table, so the rows must stand in the order of the enumerators. The two size columns are copied
 * into plain arrays that the inline helpers of the header read, which keeps the table itself
 * private. Lookups by encoding index directly, while the lookup by GGUF id searches the rows and
 * builds the refusal message when none matches.
 */
#include "quant/quant_type.hpp"

#include <array>

namespace torvex {

namespace {

// A block holds 2^block_log2 elements in `bytes` bytes. Q4_K has 8 and 144, so a row of 512
// elements is two blocks of 256 and takes 288 bytes.
struct Row {
  const char* enumerator;
  const char* display;
  std::int32_t ggml;  // -1: none
  std::uint8_t block_log2;
  std::uint16_t bytes;
};

// In code order.
constexpr Row kRows[kQuantTypeCount] = {
    {"F32", "F32", 0, 0, 4},
    {"F16", "F16", 1, 0, 2},
    {"BF16", "BF16", 30, 0, 2},
    {"F8E4M3", "F8_E4M3", 43, 0, 1},
    {"Q1_0", "Q1_0", 41, 7, 18},
    {"Q2_0", "Q2_0", 42, 6, 18},
    {"PQ2_0", "PQ2_0", 142, 7, 34},
    {"TQ1_0", "TQ1_0", 34, 8, 54},
    {"TQ2_0", "TQ2_0", 35, 8, 66},
    {"PTQ1_0", "PTQ1_0", 143, 7, 28},
    {"PTQ1R", "PTQ1_0R", -1, 7, 34},
    {"TQ2T", "TQ2_T", 144, 7, 34},
    {"TQK6", "TQK6", 145, 7, 26},
    {"TQK7", "TQK7", 146, 7, 30},
    {"Q4_0", "Q4_0", 2, 5, 18},
    {"Q4_1", "Q4_1", 3, 5, 20},
    {"Q5_0", "Q5_0", 6, 5, 22},
    {"Q5_1", "Q5_1", 7, 5, 24},
    {"Q8_0", "Q8_0", 8, 5, 34},
    {"Q8_1", "Q8_1", 9, 5, 36},
    {"Q8K", "Q8_K", 15, 8, 292},
    {"Q2K", "Q2_K", 10, 8, 84},
    {"Q3K", "Q3_K", 11, 8, 110},
    {"Q4K", "Q4_K", 12, 8, 144},
    {"Q5K", "Q5_K", 13, 8, 176},
    {"Q6K", "Q6_K", 14, 8, 210},
    {"IQ1S", "IQ1_S", 19, 8, 50},
    {"IQ1M", "IQ1_M", 29, 8, 56},
    {"IQ2XXS", "IQ2_XXS", 16, 8, 66},
    {"IQ2XS", "IQ2_XS", 17, 8, 74},
    {"IQ2S", "IQ2_S", 22, 8, 82},
    {"IQ3XXS", "IQ3_XXS", 18, 8, 98},
    {"IQ3S", "IQ3_S", 21, 8, 110},
    {"IQ4XS", "IQ4_XS", 23, 8, 136},
    {"IQ4NL", "IQ4_NL", 20, 5, 18},
    {"MXFP4", "MXFP4", 39, 5, 17},
    {"NVFP4", "NVFP4", 40, 6, 36},
};

// ggml names of ids 0..43 for refusal messages; nullptr prints "unknown".
constexpr std::array<const char*, 44> kGgmlNames = [] {
  std::array<const char*, 44> names{};
  // The range test drops the -1 of PTQ1_0R and the ids from 142 up, which would index past the
  // array.
  for (const Row& r : kRows)
    if (r.ggml >= 0 && r.ggml < 44) names[static_cast<std::size_t>(r.ggml)] = r.display;
  // These ids have no row because they are not weight encodings here; they are named only for the
  // message.
  names[24] = "I8";
  names[25] = "I16";
  names[26] = "I32";
  names[27] = "I64";
  names[28] = "F64";
  return names;
}();

}  // namespace

namespace quant_detail {
// The columns the inline size helpers read, as plain arrays: COLUMN(f) lists
// field f of every row.
#define COLUMN(f)                                                                                          \
  kRows[0].f, kRows[1].f, kRows[2].f, kRows[3].f, kRows[4].f, kRows[5].f, kRows[6].f, kRows[7].f,           \
      kRows[8].f, kRows[9].f, kRows[10].f, kRows[11].f, kRows[12].f, kRows[13].f, kRows[14].f, kRows[15].f, \
      kRows[16].f, kRows[17].f, kRows[18].f, kRows[19].f, kRows[20].f, kRows[21].f, kRows[22].f,            \
      kRows[23].f, kRows[24].f, kRows[25].f, kRows[26].f, kRows[27].f, kRows[28].f, kRows[29].f,            \
      kRows[30].f, kRows[31].f, kRows[32].f, kRows[33].f, kRows[34].f, kRows[35].f, kRows[36].f
// COLUMN spells out the indexes 0 to 36. Without this check a 38th encoding would compile with a
// block size and byte count of zero.
static_assert(kQuantTypeCount == 37, "COLUMN lists every row");
const std::uint8_t kBlockSizeLog2[kQuantTypeCount] = {COLUMN(block_log2)};
const std::uint16_t kBlockBytes[kQuantTypeCount] = {COLUMN(bytes)};
#undef COLUMN
}  // namespace quant_detail

Result<QuantType> quant_type_from_ggml(std::uint32_t id) {
  // The sign test comes first: -1 cast to unsigned is 4294967295 and would match that id.
  for (std::size_t code = 0; code < kQuantTypeCount; ++code)
    if (kRows[code].ggml >= 0 && static_cast<std::uint32_t>(kRows[code].ggml) == id)
      return static_cast<QuantType>(code);
  if (id >= 147 && id <= 149) {
    static constexpr const char* kPair[] = {"TQP5", "TQP6", "TQP7"};
    return fail(
        "unsupported quant type {} (ggml type id {}): of the trellis types of Tarnwick's llama.cpp fork only TQ2_T, "
        "TQK6 and TQK7 (the Gyro-S and Gyro-M files) are supported, not the pair trellis of Gyro-L",
        kPair[id - 147], id);
  }
  // The bound is tested before the array is read. Id 31 is in range but has no name, so it prints
  // "unknown", as does 500.
  const char* name = id < kGgmlNames.size() && kGgmlNames[id] ? kGgmlNames[id] : "unknown";
  return fail(
      "unsupported quant type {} (ggml type id {}); supported: F32 F16 BF16 F8_E4M3 Q1_0 Q2_0 PQ2_0 TQ1_0 TQ2_0 "
      "PTQ1_0 TQ2_T TQK6 TQK7 Q4_0 Q4_1 Q5_0 Q5_1 Q8_0 Q8_1 Q8_K Q2_K-Q6_K IQ1_S IQ1_M IQ2_XXS IQ2_XS IQ2_S IQ3_XXS "
      "IQ3_S IQ4_NL IQ4_XS MXFP4 NVFP4",
      name, id);
}

std::optional<std::uint32_t> ggml_type_of(QuantType t) {
  const auto id = kRows[quant_code(t)].ggml;
  if (id < 0) return std::nullopt;
  return static_cast<std::uint32_t>(id);
}

const char* quant_type_name(QuantType t) { return kRows[quant_code(t)].display; }
const char* quant_type_enumerator(QuantType t) { return kRows[quant_code(t)].enumerator; }

}  // namespace torvex

/*
 * Walks an ELF image by hand, with plain offsets and no ELF library. cubin_kernels loads the
 * section table, takes the kernel names from the symbol table, then fills each entry from the
 * sections that carry its name and from the module-wide info section. The order matters: symbols
 * come first, because the later steps match sections against known names and register records
 * refer to symbols by index. The last two functions are separate text helpers that cut kernel
 * source at its #line marks.
 */
#include "cubin.hpp"

#include <cstring>

namespace torvex::cuda::testing {

namespace {

// Copies with memcpy, so the offset need not be aligned, and gives zero when the value does not
// fit. The size is compared by subtraction after the first test, so a huge offset cannot wrap: 4
// bytes at offset 8 of a 10-byte image give 0.
template <class T>
T read(std::span<const std::uint8_t> b, std::uint64_t at) {
  T v{};
  if (at > b.size() || b.size() - at < sizeof(T)) return v;
  std::memcpy(&v, b.data() + at, sizeof(T));
  return v;
}

struct Section {
  std::string name;
  std::uint32_t type = 0, link = 0;
  std::uint64_t offset = 0, size = 0, entsize = 0;
};

// Ends at a zero byte or at the end of the image; an offset past the end gives an empty string.
std::string c_string(std::span<const std::uint8_t> b, std::uint64_t at) {
  std::string s;
  while (at < b.size() && b[at] != 0) s += static_cast<char>(b[at++]);
  return s;
}

// The parameter sizes of one .nv.info.<kernel> section: attribute records of
// (format, attribute, [size, payload]); the parameter records (attribute 0x17)
// hold the ordinal at byte 4 and the size in the top 14 bits of byte 8.
std::vector<std::uint32_t> param_sizes(std::span<const std::uint8_t> b, const Section& s) {
  // Sorted by ordinal, so the records may come in any order; a repeated ordinal keeps its last
  // size.
  std::map<std::uint16_t, std::uint32_t> by_ordinal;
  std::uint64_t at = s.offset;
  const std::uint64_t end = s.offset + s.size;
  while (at + 4 <= end) {
    const std::uint8_t format = b[at], attr = b[at + 1];
    if (format == 0x04) {  // value with a 16-bit size
      const std::uint16_t size = read<std::uint16_t>(b, at + 2);
      if (attr == 0x17 && size >= 12) {
        // The first 4 skips the record header, the second is the place within the payload.
        const std::uint16_t ordinal = read<std::uint16_t>(b, at + 4 + 4);
        const std::uint32_t word = read<std::uint32_t>(b, at + 4 + 8);
        // Example: the word 0x00200000 shifted right by 18 gives a parameter of 8 bytes.
        by_ordinal[ordinal] = (word >> 18) & 0x3fff;
      }
      // The size leaves out the 4 header bytes, so a payload of 12 moves on by 16.
      at += 4 + size;
    } else {
      at += 4;  // no value, or a 16-bit value in the header
    }
  }
  std::vector<std::uint32_t> out;
  for (const auto& [ordinal, size] : by_ordinal) {
    // A gap ends the list, since a later size would land at the wrong position: ordinals 0, 1 and
    // 3 give two sizes.
    if (ordinal != out.size()) break;
    out.push_back(size);
  }
  return out;
}

}  // namespace

std::map<std::string, CubinKernel> cubin_kernels(std::span<const std::uint8_t> b) {
  std::map<std::string, CubinKernel> out;
  // The literal is split because E is a hex digit and would otherwise join the \x7f escape.
  if (b.size() < 64 || std::memcmp(b.data(), "\x7f" "ELF", 4) != 0 || b[4] != 2 || b[5] != 1) return out;
  const auto shoff = read<std::uint64_t>(b, 0x28);
  const auto shentsize = read<std::uint16_t>(b, 0x3a);
  const auto shnum = read<std::uint16_t>(b, 0x3c);
  const auto shstrndx = read<std::uint16_t>(b, 0x3e);
  std::vector<Section> sections(shnum);
  for (std::uint16_t i = 0; i < shnum; ++i) {
    const std::uint64_t h = shoff + std::uint64_t(i) * shentsize;
    sections[i].name = c_string(b, read<std::uint32_t>(b, h));  // fixed up below
    sections[i].type = read<std::uint32_t>(b, h + 4);
    sections[i].offset = read<std::uint64_t>(b, h + 0x18);
    sections[i].size = read<std::uint64_t>(b, h + 0x20);
    sections[i].link = read<std::uint32_t>(b, h + 0x28);
    sections[i].entsize = read<std::uint64_t>(b, h + 0x38);
  }
  if (shstrndx >= shnum) return out;
  // Names need a second pass: they are offsets into a section whose own place is known only once
  // the headers are read.
  for (std::uint16_t i = 0; i < shnum; ++i) {
    const std::uint64_t h = shoff + std::uint64_t(i) * shentsize;
    sections[i].name = c_string(b, sections[shstrndx].offset + read<std::uint32_t>(b, h));
  }
  std::map<std::uint32_t, std::string> symbol_names;  // by index in the symbol table
  for (const Section& s : sections) {
    // The entry size check also keeps the loop below moving, as a step of zero would never end.
    if (s.type != 2 || s.link >= shnum || s.entsize < 24) continue;  // the symbol table
    const Section& strings = sections[s.link];
    // Counts skipped symbols too, because register records use the position in the full table.
    std::uint32_t index = 0;
    for (std::uint64_t at = s.offset; at + 24 <= s.offset + s.size; at += s.entsize, ++index) {
      const std::uint8_t info = b[at + 4];
      if ((info & 0xf) != 2 || (info >> 4) != 1) continue;  // global functions
      const std::string name = c_string(b, strings.offset + read<std::uint32_t>(b, at));
      symbol_names[index] = name;
      // Creates the entry with its defaults, so a kernel without info sections is still listed.
      out[name];
    }
  }
  for (const Section& s : sections) {
    for (auto& [name, k] : out) {
      if (s.name == ".nv.info." + name) k.param_sizes = param_sizes(b, s);
      if (s.name == ".nv.shared." + name) k.static_shared = s.size;
    }
    // The module-wide info section: register counts (attribute 0x2f, the
    // function's symbol index and the count).
    if (s.name != ".nv.info") continue;
    for (std::uint64_t at = s.offset; at + 4 <= s.offset + s.size && at + 4 <= b.size();) {
      const std::uint8_t format = b[at], attr = b[at + 1];
      if (format != 0x04) {
        at += 4;
        continue;
      }
      const std::uint16_t size = read<std::uint16_t>(b, at + 2);
      if (attr == 0x2f && size >= 8) {
        auto it = symbol_names.find(read<std::uint32_t>(b, at + 4));
        if (it != symbol_names.end()) out[it->second].registers = read<std::uint32_t>(b, at + 8);
      }
      at += 4 + size;
    }
  }
  return out;
}

std::string kernel_source_frame(const std::string& source) {
  // Without this mark the whole text counts as the frame.
  const std::size_t cut = source.find("#line 1 \"03_quant.cu\"");
  return cut == std::string::npos ? source : source.substr(0, cut);
}

std::string kernel_source_files(const std::string& source, std::initializer_list<std::string_view> files) {
  std::string out = kernel_source_frame(source);
  constexpr std::string_view mark = "#line 1 \"";
  for (std::size_t at = source.find(mark); at != std::string::npos;) {
    // A piece runs from its mark to the next one; the last piece runs to the end of the text, and
    // npos then ends the loop.
    const std::size_t next = source.find(mark, at + mark.size());
    const std::size_t name_end = source.find('"', at + mark.size());
    const std::string_view name = std::string_view(source).substr(at + mark.size(), name_end - at - mark.size());
    for (std::string_view f : files)
      if (f == name) out += source.substr(at, next == std::string::npos ? std::string::npos : next - at);
    at = next;
  }
  return out;
}

}  // namespace torvex::cuda::testing

/*
 * Opens a model as one set of shards and hands out views of its tensor bytes. The same steps serve
 * two modes through a function pointer that opens one file, mapped or header only: first file,
 * then split parts, then the n-gram table. Throughout, a tensor's shard field is an index into the
 * set's shard list, so files must be appended in the order in which their indices were given out.
 * A header-only set can be mapped later, which checks the tensors against the new mappings before
 * changing anything.
 */
#include "gguf/model_file.hpp"

#include <algorithm>
#include <cstdlib>
#include <filesystem>

#include "base/log.hpp"
#include "base/run_env.hpp"
#include "base/utf8.hpp"
#include "quant/quant_type.hpp"

namespace torvex {

namespace {

// A missing count, or one that does not convert to u64, reads as 1. The caller joins parts from 2
// upwards, so a stored 0 also means a single file.
std::uint64_t split_count(const GgufFile& file) {
  auto it = file.metadata.find("split.count");
  if (it == file.metadata.end()) return 1;
  return gguf_value_as_u64(it->second).value_or(1);
}

// A name that is not valid UTF-8 becomes empty, which cannot end in the split suffix, so
// join_split_parts refuses it with its usual message.
std::string file_name_utf8(const std::filesystem::path& p) {
  std::string name = p.filename().string();
  return utf8_valid(name) ? name : std::string();
}

// Opens one file of the set: mapped and read ahead, or its header only.
using PartOpener = Result<GgufFile> (*)(const std::string& path, std::uint32_t shard_index);

Result<GgufFile> open_mapped(const std::string& path, std::uint32_t shard_index) {
  return parse_gguf(path, shard_index, true);
}

// Expects `file` to hold just the first part. For "m-00001-of-00003.gguf" and a count of 3 the
// prefix is "m", and parts 2 and 3 are opened as shards 1 and 2. The metadata of the later parts
// is dropped; their shards and tensors are kept.
Result<void> join_split_parts(GgufFile& file, const std::string& path, std::uint64_t count64, PartOpener open) {
  // Part numbers are formatted as at least five digits; a count beyond u32
  // cannot name real files, but the suffix message still shows it.
  const std::string suffix = fmt::format("-00001-of-{:05}.gguf", count64);
  const std::string name = file_name_utf8(path);
  if (!name.ends_with(suffix)) return fail("{}: split model; open its first shard (*{})", path, suffix);
  const std::string prefix = name.substr(0, name.size() - suffix.size());
  for (std::uint64_t part = 2; part <= count64; ++part) {
    std::filesystem::path part_path(path);
    part_path.replace_filename(fmt::format("{}-{:05}-of-{:05}.gguf", prefix, part, count64));
    // The index passed here is stored in the part's tensors and must equal the place its shard
    // takes in file.shards: part 2 lands at index 1.
    GgufFile piece = TRY(open(part_path.string(), static_cast<std::uint32_t>(part - 1)));
    file.shards.push_back(std::move(piece.shards.front()));
    for (auto& [tname, info] : piece.tensors) {
      if (file.tensors.contains(tname)) return fail("tensor {} in two shards", tname);
      file.tensors.emplace(tname, std::move(info));
    }
  }
  return {};
}

// Finds the one n-gram table file in the model's folder.
Result<std::string> find_ple_table(const std::string& path) {
  PleScan scan = ple_scan(path);
  // The scan runs to the end instead of stopping at a second match, so that the error can list
  // every candidate.
  std::vector<std::string> found;
  while (auto candidate = next_ple_candidate(scan)) found.push_back(std::move(*candidate));
  if (found.empty())
    return fail(
        "{}: this file has no n-gram table ({}); put its GGUF (a name with PLE in it) next to the model or pass it "
        "with --ple",
        path, kPleTensorName);
  if (found.size() > 1) {
    // Directory order is unspecified; sorting gives the message a stable order.
    std::sort(found.begin(), found.end());
    std::string list;
    for (std::size_t i = 0; i < found.size(); ++i) {
      if (i) list += ", ";
      list += found[i];
    }
    return fail("{}: several n-gram table files next to the model ({}); choose one with --ple", path, list);
  }
  return std::move(found.front());
}

// Applies to architectures that declare the n-gram key. TORVEX_PLE wins even over a table inside
// the model; then comes the model's own tensor, then the folder search. It runs after the split
// parts are joined, since any part may hold the tensor and the new shard's index is the current
// shard count.
Result<void> attach_ple_table(GgufFile& file, const std::string& path, PartOpener open) {
  const std::optional<std::string_view> arch = gguf_architecture(file);
  if (!arch) return {};
  if (!file.metadata.contains(fmt::format("{}.ple.heads_per_ngram", *arch))) return {};

  std::string table_path;
  if (std::optional<std::string> env = run_switch("TORVEX_PLE")) {
    table_path = std::move(*env);
  } else if (file.tensors.contains(std::string(kPleTensorName))) {
    return {};
  } else {
    table_path = TRY(find_ple_table(path));
  }

  GgufFile table = TRY(open(table_path, static_cast<std::uint32_t>(file.shards.size())));
  // Takes this one entry out of the table file; its other tensors and its metadata are dropped
  // with `table`.
  auto node = table.tensors.extract(std::string(kPleTensorName));
  if (node.empty()) return fail("{}: no tensor {}", table_path, kPleTensorName);
  log_line(fmt::format("n-gram table: {} from {}", kPleTensorName, table_path));
  file.shards.push_back(std::move(table.shards.front()));
  // Replaces the model's own table if it has one, which happens when TORVEX_PLE names another.
  file.tensors.insert_or_assign(std::string(kPleTensorName), std::move(node.mapped()));
  return {};
}

Result<GgufFile> open_model_set(const std::string& path, PartOpener open) {
  GgufFile file = TRY(open(path, 0));
  // On any failure below `file` is dropped, which releases every shard.
  const std::uint64_t count = split_count(file);
  if (count >= 2) TRY(join_split_parts(file, path, count, open));
  TRY(attach_ple_table(file, path, open));
  return file;
}

Error bytes_out_of_range() { return Error("GGUF tensor bytes out of range", ErrorKind::DataRange); }

}  // namespace

Result<GgufFile> open_model_gguf(const std::string& path) { return open_model_set(path, open_mapped); }

Result<GgufFile> open_model_metadata(const std::string& path) { return open_model_set(path, read_gguf_header); }

// Works in two phases: everything that can return an error runs on local copies, then the shards
// are swapped in. That order is what leaves the set unchanged on an error.
Result<void> map_model_set(GgufFile& file) {
  std::vector<GgufShard> mapped;
  for (const GgufShard& shard : file.shards) {
    GgufShard m;
    m.path = shard.path;
    m.data_start = shard.data_start;
    m.map = shard.map ? shard.map : TRY(FileMapping::open(shard.path));
    mapped.push_back(std::move(m));
  }
  // Checked against the new mappings before the set takes them; `probe`
  // shares them without counting or reading ahead.
  GgufFile probe;
  for (const GgufShard& m : mapped) {
    GgufShard view;
    view.map = m.map;
    view.data_start = m.data_start;
    probe.shards.push_back(std::move(view));
  }
  for (const auto& [name, info] : file.tensors) {
    // tensor_bytes refuses these tensors whatever the file holds, so checking them would reject a
    // set that opens without complaint otherwise.
    if (!quant_type_from_ggml(info.ggml_type) || info.dims.empty()) continue;
    if (auto bytes = tensor_bytes(probe, info); !bytes)
      return fail(std::move(bytes.error())
                      .context(info.shard < mapped.size() ? fmt::format("tensor {} in {}", name, mapped[info.shard].path)
                                                          : fmt::format("tensor {}", name)));
  }
  for (std::size_t i = 0; i < mapped.size(); ++i) {
    // A shard that was already mapped is moved back whole with its byte share, so it is neither
    // counted nor read ahead a second time.
    if (file.shards[i].map) {
      mapped[i] = std::move(file.shards[i]);
      continue;
    }
    mapped[i].counted = start_preload(mapped[i].map, !on_network_filesystem(mapped[i].path));
  }
  file.shards = std::move(mapped);
  return {};
}

// Computes the length from the type's block layout. With blocks of 32 elements in 18 bytes, dims
// {64, 10} give 18 * (64 / 32) * 10 = 360 bytes. The multiplications are checked because the
// dimensions come from the file.
Result<std::span<const std::uint8_t>> tensor_bytes(const GgufFile& file, const TensorInfo& tensor) {
  const QuantType type = TRY_CTX(quant_type_from_ggml(tensor.ggml_type), fmt::format("tensor {}", tensor.name));
  if (tensor.dims.empty()) return fail("tensor {} has no dimensions", tensor.name);
  std::uint64_t length = 0;
  bool overflow = __builtin_mul_overflow(static_cast<std::uint64_t>(block_bytes(type)),
                                         tensor.dims[0] / block_size(type), &length);
  for (std::size_t i = 1; i < tensor.dims.size() && !overflow; ++i)
    overflow = __builtin_mul_overflow(length, tensor.dims[i], &length);
  if (overflow) return fail(bytes_out_of_range());
  return tensor_bytes_checked(file, tensor, length);
}

Result<std::span<const std::uint8_t>> tensor_bytes_checked(const GgufFile& file, const TensorInfo& tensor,
                                                           std::uint64_t length) {
  if (tensor.shard >= file.shards.size()) return fail(bytes_out_of_range());
  const GgufShard& shard = file.shards[tensor.shard];
  if (!shard.map) return fail("{}: opened for its metadata only, tensor {} has no bytes here", shard.path, tensor.name);
  std::uint64_t start = 0, end = 0;
  // Offsets come from the file, so both sums are checked for wrap before the comparison; subspan
  // itself checks nothing.
  if (__builtin_add_overflow(shard.data_start, tensor.offset, &start) ||
      __builtin_add_overflow(start, length, &end) || end > shard.map->size())
    return fail(bytes_out_of_range());
  return shard.map->bytes().subspan(start, length);
}

bool shard_direct_rows(const GgufFile&, std::uint32_t) { return false; }

void drop_gguf_shards(std::vector<GgufShard>& shards) {
  for (GgufShard& s : shards) {
    // The count drops at once, while the mapping lasts until its last holder, perhaps a running
    // preload, lets go.
    s.counted.release();
    s.map.reset();
    s.path.clear();
  }
  shards.clear();
}

std::string split_part_name(std::string_view prefix, std::uint32_t part, std::uint32_t count) {
  return fmt::format("{}-{:05}-of-{:05}.gguf", prefix, part, count);
}

std::optional<std::uint64_t> add_split_part_size(const std::map<std::string, std::uint64_t>& sizes,
                                                 std::string_view prefix, std::uint32_t count, std::uint64_t total,
                                                 std::uint32_t part) {
  auto it = sizes.find(split_part_name(prefix, part, count));
  std::uint64_t sum = 0;
  if (it == sizes.end() || __builtin_add_overflow(total, it->second, &sum)) return std::nullopt;
  return sum;
}

PleScan ple_scan(const std::string& model_path) {
  const std::filesystem::path p(model_path);
  PleScan scan;
  scan.model_name = p.filename().string();
  std::filesystem::path folder = p.parent_path();
  // A bare file name such as "m.gguf" has no parent path.
  if (folder.empty()) folder = ".";
  std::error_code ec;
  std::filesystem::directory_iterator it(folder, ec);
  // Opening and stepping both report through ec, so a listing that fails midway keeps the entries
  // gathered so far.
  for (; !ec && it != std::filesystem::directory_iterator(); it.increment(ec)) scan.entries.push_back(it->path());
  return scan;
}

bool ple_candidate_name(std::string_view model_name, std::string_view name) {
  if (name == model_name) return false;
  // The last dot decides the extension, and a name that is just ".gguf" is refused. The extension
  // is case-sensitive, while the search for "ple" below is not.
  const std::size_t dot = name.rfind('.');
  if (dot == std::string_view::npos || dot == 0 || name.substr(dot + 1) != "gguf") return false;
  if (!utf8_valid(name)) return false;
  std::string lower(name);
  for (char& ch : lower)
    if (ch >= 'A' && ch <= 'Z') ch = static_cast<char>(ch - 'A' + 'a');
  return lower.find("ple") != std::string::npos;
}

// The name test is loose, since "sample.gguf" contains "ple" too, so the header must confirm the
// tensor. Names go first to avoid opening unrelated files, and a file that does not parse is
// passed over without an error.
bool ple_candidate_step(std::string_view model_name, const std::filesystem::path& entry) {
  if (!ple_candidate_name(model_name, entry.filename().string())) return false;
  auto parsed = read_gguf_header(entry.string(), 0);
  return parsed && parsed->tensors.contains(std::string(kPleTensorName));
}

std::optional<std::string> next_ple_candidate(PleScan& scan) {
  while (scan.next < scan.entries.size()) {
    // Advancing before the test makes the next call resume after this entry, whether it passed or
    // not.
    const std::filesystem::path& entry = scan.entries[scan.next++];
    if (ple_candidate_step(scan.model_name, entry)) return entry.string();
  }
  return std::nullopt;
}

Result<GgufFile> name_short_model_file(Result<GgufFile> opened, const std::string& path) {
  if (opened) return opened;
  const std::string message = opened.error().message();
  // Compares the whole text with the reader's messages, so rewording them there would switch this
  // off. The reader's longer message about a tensor past the end does not match and passes through
  // unchanged.
  if (message != "GGUF truncated" && message != "GGUF array length exceeds remaining data") return opened;
  std::error_code ec;
  // If the size cannot be read, ec is set and the file is described as cut short.
  const bool empty = std::filesystem::file_size(path, ec) == 0 && !ec;
  return fail("{}: {} (the file is {}: download it again, or choose a complete model file)", path, message,
              empty ? "empty" : "cut short");
}

}  // namespace torvex

// The CPU weights repacked once at load into the eight-row groups the
// products read (cpu_moe/gemm_rows.hpp), in place of the file's rows.
#include <sys/mman.h>

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "base/log.hpp"
#include "cpu_moe/gemm_rows.hpp"
#include "cpu_moe/kernels.hpp"
#include "gguf/preload.hpp"
#include "gguf/reader.hpp"
#include "model/model.hpp"
#include "weights/residency.hpp"

namespace torvex {

namespace {

// How often a long repack says how far it is.
constexpr auto kPackProgressEvery = std::chrono::seconds(2);

// Whether the bytes lie inside one of the file's mappings (and so may be
// dropped from the process and read from the file again).
bool mapped_in(const GgufFile& f, const TensorView& v) {
  for (const GgufShard& s : f.shards) {
    if (!s.map) continue;
    const std::uint8_t* begin = s.map->data();
    if (begin != nullptr && v.data >= begin && v.data + v.len <= begin + s.map->size()) return true;
  }
  return false;
}

// Drops the whole pages of a view's bytes from the process; the bytes given back.
std::uint64_t release_pages(const TensorView& v) {
  if (auto pages = whole_pages(ByteRange{v.data, v.len})) {
    if (madvise(const_cast<std::uint8_t*>(pages->addr), pages->len, MADV_DONTNEED) == 0) return pages->len;
  }
  return 0;
}

}  // namespace

PackedRowsStats pack_rows_for_cpu(ModelWeights& w, bool exact) {
  PackedRowsStats st;
  if (w.file == nullptr) return st;
  const auto start = std::chrono::steady_clock::now();
  // What is repacked, first: its file bytes give the progress lines.
  struct Candidate {
    const std::string* name;
    TensorView view;
    std::size_t rb;
  };
  std::vector<Candidate> todo;
  std::uint64_t todo_bytes = 0;
  for (const auto& [name, info] : w.file->tensors) {
    // The embedding table is read by rows; other views of a tensor (fused
    // splits, merged adapters) stay on the file's rows. Stacked experts are
    // repacked whole when every expert holds whole eight-row groups, so an
    // expert's view finds its groups (expert_view).
    const bool stacked = info.dims.size() == 3 && name.ends_with("_exps.weight");
    if (name == "token_embd.weight" || (info.dims.size() != 2 && !stacked) || w.overrides.contains(name) ||
        w.merged_names.contains(name))
      continue;
    auto view = weights_tensor(w, name);
    if (!view || view->ne1 % 8 != 0 || view->ne1 == 0) continue;
    if (stacked && (w.n_expert == 0 || view->ne1 % w.n_expert != 0 || view->ne1 / w.n_expert % 8 != 0)) continue;
    const std::uint8_t code = quant_code(view->quant);
    if (exact) {
      // The exact products read the groups of these types (exact_rows_groups).
      if (view->quant != QuantType::Q8_0 && view->quant != QuantType::Q4_0) continue;
    } else {
      const KernelChoice k = select_kernels(code);
      if (!k.fits(view->ne0) || !gemm_rows_packed_fits(code, stacked ? view->ne1 / w.n_expert : view->ne1, k))
        continue;
    }
    const std::size_t rb = row_bytes(view->quant, view->ne0);
    if (rb % x8_block_bytes(code) != 0 || view->ne1 * rb > view->len) continue;
    // Only groups at most a sixteenth larger than their rows, so that the
    // load does not grow the model (every type's groups are, today).
    if (x8_group_bytes(code) * 16 > 8 * x8_block_bytes(code) * 17) continue;
    todo.push_back({&name, *view, rb});
    todo_bytes += view->ne1 * rb;
  }
  if (todo.empty()) return st;
  // Every matrix's groups in one room on large pages, each on a cache line
  // of its own (the load's own vectors where the room cannot be had).
  constexpr std::size_t kAlign = 64;
  const auto groups_bytes = [](const Candidate& c) {
    const std::uint8_t code = quant_code(c.view.quant);
    return c.view.ne1 / 8 * (c.rb / x8_block_bytes(code)) * x8_group_bytes(code);
  };
  std::size_t room_bytes = 0;
  for (const Candidate& c : todo) room_bytes += (groups_bytes(c) + kAlign - 1) / kAlign * kAlign;
  // Under AddressSanitizer every matrix keeps an array of its own, whose
  // guard zones report a product that reads past its rows.
  std::optional<LargePageRoom> room;
  if (!kAddressSanitizer) {
    if (Result<LargePageRoom> made = LargePageRoom::make(room_bytes)) room = std::move(*made);
  }
  std::size_t room_at = 0;
  std::vector<TensorView> released;
  auto shown = start;
  for (const Candidate& c : todo) {
    const TensorView* view = &c.view;
    const std::string& name = *c.name;
    const std::size_t rb = c.rb;
    const std::uint8_t code = quant_code(view->quant);
    const auto now = std::chrono::steady_clock::now();
    if (now - shown >= kPackProgressEvery) {
      shown = now;
      logf("weights: repacking for the CPU products, {} of {} MB", st.file_bytes >> 20, todo_bytes >> 20);
    }
    const std::size_t bytes = groups_bytes(c);
    std::span<std::uint8_t> groups;
    if (room) {
      groups = {room->data() + room_at, bytes};
      room_at += (bytes + kAlign - 1) / kAlign * kAlign;
    } else {
      w.owned.emplace_back(bytes);
      groups = w.owned.back();
    }
    pack_rows_x8(code, {view->data, view->len}, rb, view->ne1, groups);
    TensorView packed = *view;
    packed.x8 = groups.data();
    packed.x8_len = groups.size();
    w.overrides[name] = packed;
    ++st.tensors;
    st.bytes += bytes;
    st.file_bytes += view->ne1 * rb;
    // With no read-ahead running, the file rows' pages go at once, so that
    // the load holds at most one matrix in both forms; else they go after
    // the read-ahead has passed (below).
    if (mapped_in(*w.file, *view)) {
      if (preloads_in_flight() == 0)
        st.released += release_pages(*view);
      else
        released.push_back(*view);
    }
  }
  if (room) w.rooms.push_back(std::make_shared<const LargePageRoom>(std::move(*room)));
  if (st.tensors == 0) return st;
  // The file's rows are no longer read: drop their pages from the process
  // once the read-ahead of the file has passed over them.
  for (int i = 0; i < 3000 && preloads_in_flight() != 0; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  for (const TensorView& v : released) st.released += release_pages(v);
  st.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  logf("weights: {} matrices repacked for the CPU products ({} MB for {} MB of file rows) in {:.2f} s", st.tensors,
       st.bytes >> 20, st.file_bytes >> 20, st.seconds);
  return st;
}

}  // namespace torvex

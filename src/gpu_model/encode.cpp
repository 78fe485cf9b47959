// The layer encoding of a pass: every layer as a fixed sequence of back-end
// launches on named buffers (input norm with the pending residual, the
// attention or recurrent mixer, the dense feed-forward block), then the
// output stage of the last shard.
#include <cmath>
#include <optional>
#include <string_view>

#include "backend/kernel_names.hpp"
#include "base/invariant.hpp"
#include "base/run_env.hpp"
#include "base/text.hpp"
#include "gpu_model/gpu_model.hpp"
#include "gpu_model/stages.hpp"

namespace torvex {
namespace {

std::int32_t i32(std::uint64_t v) { return static_cast<std::int32_t>(v); }

// One pass of n rows through a shard.
struct Pass {
  GpuModel& s;
  Backend& b;
  const ModelConfig& c;
  std::uint64_t n;
  std::int32_t split;
  bool rotated;
  bool gemm_pass;  // use_gemm_path of the pass

  // The GEMM forms of a layer: on the GEMM path, not rotated, without mHC.
  bool gemm(const GpuLayer& l) const { return gemm_pass && !rotated && !l.mhc_attn && !l.hc_attn; }
  // The input projections as GEMMs on "h" without an int8 copy.
  bool gemm_in(const GpuLayer& l) const { return gemm(l) && c.n_embd % 64 == 0 && (l.kind == 0 || !l.indexer); }
  // The dense feed-forward block as GEMMs.
  bool gemm_ffn(const GpuLayer& l) const {
    return gemm(l) && l.ffn_gate && c.n_embd % 64 == 0 && l.ffn_gate->rows % 64 == 0;
  }

  DevAddr buf(std::string_view name) const {
    auto it = s.scratch.find(name);
    if (it == s.scratch.end()) invariant_broken(fmt::format("gpu model: no scratch buffer \"{}\"", name));
    return it->second.addr;
  }
  DevAddr signs(std::uint64_t width) const { return hadamard_signs_of(s, width); }
  // The input a matrix reads ("hr" on a rotated model) and its int8 copy.
  DevAddr input() const { return rotated ? buf("hr") : buf("h"); }
  // A pass of rows of several slots (the shard's row table).
  bool rows_pass() const { return !s.row_table.empty(); }

  // `hadamard` of the first `rows` rows of "h" (all n by default) into "hr"
  // and its int8 copy into "hq".
  Result<void> rotate_hidden(std::optional<std::uint64_t> rows = std::nullopt) {
    if (!rotated) return {};
    const std::uint64_t r = rows.value_or(n);
    TRY(hadamard_rows(s, buf("h"), c.n_embd, 0, buf("hr"), r));
    return b.quant_xq(buf("hr"), i32(c.n_embd), i32(c.n_embd), r, buf("hq"));
  }
  StagePass stage() const { return StagePass{s, b, c, n}; }
  // The input name after a rotation of `x` (width `width`, read through
  // the permutation `perm` when not 0) into "hr".
  Result<DevAddr> rotated_input(DevAddr x, std::uint64_t width, DevAddr perm = 0) {
    if (!rotated) return x;
    TRY(hadamard_rows(s, x, width, perm, buf("hr"), n));
    return buf("hr");
  }
  // A product of a matrix with `x` (rows of `width`) without an int8 copy.
  Result<void> plain(const DeviceMatrix& w, DevAddr x, std::uint64_t width, DevAddr y) {
    if (n == 1) return b.gemv(w, x, y);
    return b.gemvn(w, x, i32(width), y, i32(w.rows), n);
  }
  // A product of a matrix with the layer input "h" (or "hr") and "hq".
  Result<void> project(const DeviceMatrix& w, DevAddr y) {
    return b.gemvn_qx(w, input(), i32(c.n_embd), buf("hq"), y, i32(w.rows), n);
  }
  Result<void> project_pair(const DeviceMatrix& w1, const DeviceMatrix& w2, DevAddr y1, DevAddr y2) {
    return b.gemv_pair(w1, w2, input(), i32(c.n_embd), buf("hq"), y1, y2, n);
  }

  Result<void> attention(const GpuLayer& l) {
    const std::uint64_t hd = c.head_dim, qh = c.q_gate ? 2 * hd : hd;
    const std::uint64_t qw = c.n_head * hd;
    const std::uint64_t kvw = c.n_head_kv * hd;
    if (gemm_in(l)) {
      TRY(b.gemm(*l.attn_q, n, buf("h"), i32(c.n_embd), buf("qg"), i32(qh * c.n_head), 0));
      TRY(b.parallel([&]() -> Result<void> {
        TRY(b.gemm(*l.attn_k, n, buf("h"), i32(c.n_embd), buf("kraw"), i32(kvw), 4));
        return b.gemm(*l.attn_v, n, buf("h"), i32(c.n_embd), buf("v"), i32(kvw), 4);
      }));
    } else {
      TRY(b.parallel([&]() -> Result<void> {
        TRY(project_pair(*l.attn_q, *l.attn_k, buf("qg"), buf("kraw")));
        return project(*l.attn_v, buf("v"));
      }));
    }
    const bool rope = !(l.index < c.rope_layer.size() && !c.rope_layer[l.index]) && c.n_rot > 1;
    const bool gemm_out = gemm(l) && qw % 64 == 0;
    if (!rows_pass()) {
      if (s.current_slot >= l.kv.k.size()) invariant_broken("gpu model: slot beyond the layer's key/value caches");
      const DevAddr kc = l.kv.k[s.current_slot].addr, vc = l.kv.v[s.current_slot].addr;
      TRY(store_rows(l, rope, kc, vc, 0, n));
      QsaSelection sel;
      if (l.indexer && s.qsa) sel = TRY(qsa_select_blocks(stage(), l, input(), buf("hq")));
      const DevAddr wrote = TRY(attend_rows(l, kc, vc, sel, 0, n, split, rotated || gemm_out ? 0 : buf("attq")));
      if (gemm_out) return b.gemm(*l.attn_output, n, buf("att"), i32(qw), buf("mix"), i32(c.n_embd), 0);
      if (wrote != 0) return b.gemvn_qx(*l.attn_output, buf("att"), i32(qw), wrote, buf("mix"), i32(c.n_embd), n);
    } else {
      // Every row against its own slot's cache at its own position; the
      // output projection over all rows without an int8 copy.
      if (l.indexer && s.qsa) TRY(qsa_project(stage(), l, input(), buf("hq")));
      for (std::uint64_t r = 0; r < n; ++r) {
        const auto [slot, position] = s.row_table[r];
        if (slot >= l.kv.k.size()) invariant_broken("gpu model: slot beyond the layer's key/value caches");
        const DevAddr kc = l.kv.k[slot].addr, vc = l.kv.v[slot].addr;
        TRY(store_rows(l, rope, kc, vc, r, 1));
        QsaSelection sel;
        if (l.indexer && s.qsa) sel = TRY(qsa_select_rows(stage(), l, slot, r, 1));
        TRY(attend_rows(l, kc, vc, sel, r, 1, attention_split(position, 1), 0));
      }
      if (gemm_out) return b.gemm(*l.attn_output, n, buf("att"), i32(qw), buf("mix"), i32(c.n_embd), 0);
    }
    const DevAddr x = TRY(rotated_input(buf("att"), qw));
    return plain(*l.attn_output, x, qw, buf("mix"));
  }

  // Query and key norms, rotation and the key/value store of `m` rows from
  // row `r` into the caches `kc` and `vc`.
  Result<void> store_rows(const GpuLayer& l, bool rope, DevAddr kc, DevAddr vc, std::uint64_t r, std::uint64_t m) {
    const std::uint64_t hd = c.head_dim, qh = c.q_gate ? 2 * hd : hd;
    const std::uint64_t qw = c.n_head * hd, kvw = c.n_head_kv * hd;
    const DevAddr qg = buf("qg") + 4 * r * qh * c.n_head, kraw = buf("kraw") + 4 * r * kvw;
    const DevAddr q = buf("q") + 4 * r * qw, k = buf("k") + 4 * r * kvw, v = buf("v") + 4 * r * kvw;
    const DevAddr step = s.step_positions.addr + 8 * r;
    if (!rope || s.position_offset != 0 || s.sectioned_positions) {
      TRY(b.parallel([&]() -> Result<void> {
        TRY(b.rms_norm(qg, i32(qh), l.attn_q_norm.addr, q, i32(hd), i32(hd), m * c.n_head, c.eps));
        return b.rms_norm(kraw, i32(hd), l.attn_k_norm.addr, k, i32(hd), i32(hd), m * c.n_head_kv, c.eps);
      }));
      if (rope && s.sectioned_positions && c.mrope_sections) {
        // Each rotary section at its own position component.
        const DevAddr sp = s.section_positions.addr;
        const std::array<DevAddr, 4> steps = {sp, sp + 8, sp + 16, sp + 24};
        const std::array<std::uint64_t, 3> sec = {(*c.mrope_sections)[0], (*c.mrope_sections)[1],
                                                  (*c.mrope_sections)[2]};
        TRY(b.parallel([&]() -> Result<void> {
          TRY(b.rope_sections(q, i32(hd), m * c.n_head, c.n_head, c.n_rot, steps, c.rope_base, sec));
          return b.rope_sections(k, i32(hd), m * c.n_head_kv, c.n_head_kv, c.n_rot, steps, c.rope_base, sec);
        }));
      } else if (rope) {
        const DevAddr pos = s.sectioned_positions ? s.section_positions.addr : s.rope_positions.addr + 8 * r;
        TRY(b.parallel([&]() -> Result<void> {
          TRY(b.rope(q, i32(hd), m * c.n_head, c.n_head, c.n_rot, pos, c.rope_base));
          return b.rope(k, i32(hd), m * c.n_head_kv, c.n_head_kv, c.n_rot, pos, c.rope_base);
        }));
      }
      return b.kv_store(k, v, kc, vc, kvw, m, step, hd);
    }
    return b.parallel([&]() -> Result<void> {
      return b.rms_norm_rope_qkv(qg, i32(qh), l.attn_q_norm.addr, q, m * c.n_head, c.n_head, kraw, l.attn_k_norm.addr,
                                 k, m * c.n_head_kv, c.n_head_kv, hd, c.eps, c.n_rot, step, c.rope_base, v, kc, vc);
    });
  }

  // The attention of `m` rows from row `r` over the caches into "att": the
  // address of the int8 copy it wrote into `xq` (0: none).
  Result<DevAddr> attend_rows(const GpuLayer& l, DevAddr kc, DevAddr vc, const QsaSelection& sel, std::uint64_t r,
                              std::uint64_t m, std::int32_t row_split, DevAddr xq) {
    const std::uint64_t hd = c.head_dim, qh = c.q_gate ? 2 * hd : hd, qw = c.n_head * hd;
    const DevAddr q = buf("q") + 4 * r * qw, att = buf("att") + 4 * r * qw;
    const DevAddr gate = c.q_gate ? buf("qg") + 4 * r * qh * c.n_head : 0;
    const DevAddr step = s.step_positions.addr + 8 * r;
    const float scale = 1.0f / std::sqrt(static_cast<float>(hd));
    const bool window = l.index < c.swa.size() && c.swa[l.index];
    if (!window && l.attn_sinks.addr == 0 && sel.table == 0 && l.kv.on_host &&
        TRY(b.host_attention(q, kc, vc, gate, att, step, c.n_head, c.n_head_kv, hd, scale, m)))
      return DevAddr{0};
    return b.attn_decode_xq(q, kc, vc, gate, att, buf("attp"), step, c.n_head, c.n_head_kv, hd, scale, row_split, m,
                            xq, sel.table, sel.stride, l.attn_sinks.addr, window ? i32(c.n_swa) : 0);
  }

  Result<void> recurrent(const GpuLayer& l) {
    const std::uint64_t ch = c.ssm_d_inner + 2 * c.ssm_n_group * c.ssm_d_state;
    const std::uint64_t head = c.ssm_d_inner / std::max<std::uint64_t>(c.ssm_dt_rank, 1);
    const bool rows = rows_pass();
    // A pass of several rows of one sequence keeps its scan inputs and the
    // states after each token in the layer's snapshot series.
    const GpuSpecSnapshots* snaps = l.spec_snapshots && n >= 2 && !rows ? &*l.spec_snapshots : nullptr;
    const DevAddr y = snaps ? snaps->y.addr : buf("y"), beta = snaps ? snaps->beta.addr : buf("beta"),
                  gate = snaps ? snaps->g.addr : buf("g");
    if (s.current_slot >= l.state.conv.size()) invariant_broken("gpu model: slot beyond the layer's recurrent state");
    for (const auto& [slot, position] : s.row_table)
      if (slot >= l.state.conv.size()) invariant_broken("gpu model: slot beyond the layer's recurrent state");
    const DevAddr conv = l.state.conv[s.current_slot].addr, scan = l.state.scan[s.current_slot].addr;
    // The convolution of one step: in a rows pass one per row against the
    // row's slot state.
    const auto conv_step = [&](std::int32_t fused) -> Result<void> {
      if (!rows) return b.conv_silu(buf("qkv"), conv, l.ssm_conv1d.addr, y, i32(ch), i32(c.ssm_conv), fused, c.eps);
      for (std::uint64_t r = 0; r < n; ++r)
        TRY(b.conv_silu(buf("qkv") + 4 * r * ch, l.state.conv[s.row_table[r].first].addr, l.ssm_conv1d.addr,
                        y + 4 * r * ch, i32(ch), i32(c.ssm_conv), fused, c.eps));
      return {};
    };
    const bool in = gemm_in(l) && !rows;
    if (in) {
      TRY(b.gemm(*l.attn_qkv, n, buf("h"), i32(c.n_embd), buf("qkv"), i32(ch), 0));
      TRY(b.quant_q8(*l.attn_gate, n, buf("h"), i32(c.n_embd)));
    } else {
      TRY(project(*l.attn_qkv, buf("qkv")));
    }
    const bool one_step = n == 1 || rows;
    const std::int32_t fused = one_step && c.ssm_d_state == 128 ? i32(2 * c.ssm_n_group) : 0;
    if (!one_step)
      TRY(b.conv_state(buf("qkv"), conv, l.ssm_conv1d.addr, y, i32(ch), i32(c.ssm_conv), i32(n),
                           snaps ? snaps->conv.addr : 0, snaps ? i32(snaps->conv_count) : 0));
    TRY(b.parallel([&]() -> Result<void> {
      if (in) {
        if (one_step) TRY(conv_step(fused));
        const DevAddr h = buf("h");
        const auto e = i32(c.n_embd);
        TRY(b.gemm(*l.attn_gate, n, h, e, buf("z"), i32(c.ssm_d_inner), 4));
        TRY(b.gemm(*l.ssm_beta, n, h, e, beta, i32(c.ssm_dt_rank), 4));
        return b.gemm(*l.ssm_alpha, n, h, e, gate, i32(c.ssm_dt_rank), 4);
      }
      if (one_step) TRY(conv_step(fused));
      TRY(project(*l.attn_gate, buf("z")));
      if (rotated) {
        TRY(plain(*l.ssm_beta, buf("h"), c.n_embd, beta));
        return plain(*l.ssm_alpha, buf("h"), c.n_embd, gate);
      }
      return project_pair(*l.ssm_beta, *l.ssm_alpha, beta, gate);
    }));
    if (fused == 0)
      TRY(b.l2_norm(y, i32(c.ssm_d_state), i32(2 * c.ssm_n_group), i32(ch), 2 * c.ssm_n_group * n, c.eps));
    const float scale = 1.0f / std::sqrt(static_cast<float>(c.ssm_d_state));
    if (!rows) {
      TRY(b.deltanet(y, scan, beta, gate, l.ssm_dt_bias.addr, l.ssm_a.addr, buf("o"),
                     i32(c.ssm_n_group), i32(c.ssm_dt_rank), c.k_interleave, i32(c.ssm_d_state), i32(head), scale,
                     i32(n), i32(ch), snaps ? snaps->scan.addr : 0, snaps ? i32(snaps->scan_count) : 0));
    } else {
      TRY(b.parallel([&]() -> Result<void> {
        for (std::uint64_t r = 0; r < n; ++r)
          TRY(b.deltanet_seq(y + 4 * r * ch, l.state.scan[s.row_table[r].first].addr,
                             beta + 4 * r * c.ssm_dt_rank, gate + 4 * r * c.ssm_dt_rank, l.ssm_dt_bias.addr,
                             l.ssm_a.addr, buf("o") + 4 * r * c.ssm_d_inner, i32(c.ssm_n_group), i32(c.ssm_dt_rank),
                             c.k_interleave, i32(c.ssm_d_state), i32(head), scale, 1, i32(ch), 0, 0));
        return {};
      }));
    }
    if (gemm(l) && c.ssm_d_inner % 64 == 0) {
      TRY(b.norm_gate(buf("o"), l.ssm_norm.addr, buf("z"), static_cast<std::uint32_t>(head), c.ssm_dt_rank * n, c.eps));
      return b.gemm(*l.ssm_out, n, buf("o"), i32(c.ssm_d_inner), buf("mix"), i32(c.n_embd), 0);
    }
    if (rotated) {
      TRY(b.norm_gate(buf("o"), l.ssm_norm.addr, buf("z"), static_cast<std::uint32_t>(head), c.ssm_dt_rank * n, c.eps));
      const DevAddr x = TRY(rotated_input(buf("o"), c.ssm_d_inner, grouping_perm(s)));
      return project_at(*l.ssm_out, x, c.ssm_d_inner, 0);
    }
    // The gate of the hyper-connection architecture is a sigmoid.
    const DevAddr oq =
        c.arch == "qwen4exp" ? TRY(b.norm_gate_sigmoid_xq(buf("o"), l.ssm_norm.addr, buf("z"), static_cast<std::uint32_t>(head),
                                               c.ssm_dt_rank * n, c.eps, buf("oq")))
                  : TRY(b.norm_gate_xq(buf("o"), l.ssm_norm.addr, buf("z"), static_cast<std::uint32_t>(head),
                                       c.ssm_dt_rank * n, c.eps, buf("oq")));
    return project_at(*l.ssm_out, buf("o"), c.ssm_d_inner, oq);
  }
  // A product into "mix" of rows of `width` with an optional int8 copy.
  Result<void> project_at(const DeviceMatrix& w, DevAddr x, std::uint64_t width, DevAddr xq) {
    if (xq == 0) return plain(w, x, width, buf("mix"));
    return b.gemvn_qx(w, x, i32(width), xq, buf("mix"), i32(c.n_embd), n);
  }

  // The dense feed-forward block; returns the pending residual ("ye").
  Result<DevAddr> dense_ffn(const GpuLayer& l) {
    const std::uint64_t f = l.ffn_gate->rows;
    if (gemm_ffn(l)) {
      const auto e = i32(c.n_embd);
      TRY(b.gemm(*l.ffn_gate, n, buf("h"), e, buf("ge"), i32(f), 0));
      TRY(b.gemm(*l.ffn_up, n, buf("h"), e, buf("ge"), i32(f), 5));
      TRY(b.gemm(*l.ffn_down, n, buf("ge"), i32(f), buf("ye"), e, 0));
      return buf("ye");
    }
    TRY(b.parallel([&]() -> Result<void> { return project_pair(*l.ffn_gate, *l.ffn_up, buf("ge"), buf("ue")); }));
    if (rotated) {
      TRY(b.hadamard(buf("ge"), buf("ue"), signs(f), 0, buf("ge"), f, c.hadamard->block, n));
      TRY(plain(*l.ffn_down, buf("ge"), f, buf("ye")));
      return buf("ye");
    }
    DevAddr xq = 0;
    if (gpu_float_input_type(l.ffn_down->type)) {
      TRY(b.swiglu(buf("ge"), buf("ue"), n * f));
    } else {
      TRY(b.swiglu_q(buf("ge"), buf("ue"), f, n, buf("ffq")));
      xq = buf("ffq");
    }
    TRY(b.gemvn_qx(*l.ffn_down, buf("ge"), i32(f), xq, buf("ye"), i32(c.n_embd), n));
    return buf("ye");
  }

  // The feed-forward block's output into every stream through the stage's
  // inject weights; a stage without them leaves the streams as they are.
  // "mo", where the MoE output adds up, is left empty for the next layer.
  Result<void> hc_write_back(const GpuHcStage& st, DevAddr out) {
    const bool mo = out == buf("mo");
    if (st.inject)
      return b.hc_write(s.hidden_rows.addr, out, buf("inj"), c.n_embd, static_cast<std::uint32_t>(c.hc_n), n, mo);
    if (mo) return b.zero(s.scratch.at("mo"));
    return {};
  }

  // The feed-forward block of a MoE layer again, from the hidden rows its
  // combine found.
  Result<void> moe_redo(const GpuLayer& l) {
    const DevAddr hidden = s.hidden_rows.addr;
    if (l.hc_ffn) {
      // The streams as the combine found them, "mo" empty again, the
      // feed-forward read, the block and its write-back.
      TRY(b.copy(s.moe_backup, moe_backup_offset(s, l), s.hidden_rows, 0, 4 * n * c.hc_n * c.n_embd));
      TRY(b.zero(s.scratch.at("mo")));
      TRY(norm_and_project(stage(), *l.hc_ffn, hidden, buf("hq")));
      TRY(encode_moe_block(s, l, n, rotated, buf("mo")));
      return hc_write_back(*l.hc_ffn, buf("mo"));
    }
    TRY(b.copy(s.moe_backup, moe_backup_offset(s, l), s.hidden_rows, 0, 4 * n * c.n_embd));
    TRY(b.rms_norm_ex(hidden, i32(c.n_embd), l.post_attention_norm.addr, buf("h"), i32(c.n_embd), i32(c.n_embd), n,
                      c.eps, rotated ? 0 : buf("hq"), 0));
    TRY(rotate_hidden());
    return encode_moe_block(s, l, n, rotated);
  }

  // One layer; returns the next pending residual (0: none).
  Result<DevAddr> layer(const GpuLayer& l, DevAddr pending) {
    const DevAddr hidden = s.hidden_rows.addr;
    const DevAddr hq = rotated ? 0 : buf("hq");
    const DevAddr hq_in = gemm_in(l) ? 0 : hq;
    if (l.ple) TRY(inject_ple_rows(stage(), l));
    if (l.mhc_attn)
      TRY(mhc_input(stage(), l, pending, hq));
    else if (l.hc_attn)
      TRY(norm_and_project(stage(), *l.hc_attn, hidden, hq));
    else
      TRY(b.rms_norm_ex(hidden, i32(c.n_embd), l.attn_norm.addr, buf("h"), i32(c.n_embd), i32(c.n_embd), n, c.eps,
                        hq_in, pending));
    TRY(rotate_hidden());
    if (l.kind == 1)
      TRY(attention(l));
    else
      TRY(recurrent(l));
    if (l.mhc_ffn) {
      TRY(mhc_post_mixer(stage(), l, hq));
    } else if (l.hc_ffn) {
      if (l.hc_attn && l.hc_attn->inject)
        TRY(b.hc_write(hidden, buf("mix"), buf("inj"), c.n_embd, static_cast<std::uint32_t>(c.hc_n), n, false));
      TRY(norm_and_project(stage(), *l.hc_ffn, hidden, hq));
    } else
      TRY(b.rms_norm_ex(hidden, i32(c.n_embd), l.post_attention_norm.addr, buf("h"), i32(c.n_embd), i32(c.n_embd), n,
                        c.eps, gemm_ffn(l) ? 0 : hq, buf("mix")));
    TRY(rotate_hidden());
    if (l.hc_ffn) {
      // The block's output goes into every stream through the inject weights.
      DevAddr out = buf("mo");
      if (l.ffn_gate_inp)
        TRY(encode_moe_block(s, l, n, rotated, out));
      else
        out = TRY(dense_ffn(l));
      TRY(hc_write_back(*l.hc_ffn, out));
      return DevAddr{0};
    }
    if (l.ffn_gate_inp) {
      TRY(encode_moe_block(s, l, n, rotated));
      return DevAddr{0};
    }
    const DevAddr ye = TRY(dense_ffn(l));
    if (!l.mhc_ffn) return ye;
    TRY(mhc_ffn_result(stage(), l, ye));
    return DevAddr{0};
  }

  Result<void> output(DevAddr pending) {
    if (!s.output_head || (!s.output_norm && !s.output_hc))
      invariant_broken("gpu model: the last shard holds no output head");
    if (s.output_hc) {
      TRY(norm_and_project(stage(), *s.output_hc, s.hidden_rows.addr, buf("hq")));
      return b.gemvn_qx(*s.output_head, buf("h"), i32(c.n_embd), buf("hq"), s.logits_rows.addr, i32(c.n_vocab), n);
    }
    const bool gemm_head = gemm_pass && !rotated && s.output_head->cols % 64 == 0;
    TRY(b.rms_norm_ex(s.hidden_rows.addr, i32(c.n_embd), s.output_norm->addr, buf("h"), i32(c.n_embd), i32(c.n_embd),
                      n, c.eps, rotated || gemm_head ? 0 : buf("hq"), pending));
    if (gemm_head) return b.gemm(*s.output_head, n, buf("h"), i32(c.n_embd), s.logits_rows.addr, i32(c.n_vocab), 0);
    TRY(rotate_hidden());
    return b.gemvn_qx(*s.output_head, input(), i32(c.n_embd), buf("hq"), s.logits_rows.addr, i32(c.n_vocab), n);
  }
};

}  // namespace

bool use_gemm_path(std::uint64_t n) {
  const std::optional<std::string> v = run_switch("TORVEX_VERIFY_GEMM");
  if (!v) return false;
  const std::optional<std::uint64_t> most = parse_plus_decimal(*v);
  return most && *most >= 1 && *most <= n;
}

namespace {

// A product of a matrix with n rows of `width` floats (no int8 copy).
Result<void> plain_rows(Backend& b, const DeviceMatrix& w, DevAddr x, std::uint64_t width, DevAddr y, std::uint64_t n) {
  if (n == 1) return b.gemv(w, x, y);
  return b.gemvn(w, x, i32(width), y, i32(w.rows), n);
}

// Before the layer of global index `layer`: the hidden rows it reads go into
// the EAGLE3 feature rows of each target slot that names it (row t to row
// 3t + j), the pending residual added first. Returns the pending residual
// left (0 once added).
Result<DevAddr> capture_eagle3_rows(GpuModel& shard, const GpuEagle3& e, std::uint64_t layer, std::uint64_t n,
                                    DevAddr pending) {
  const ModelConfig& c = shard.model->config;
  Backend& b = *shard.backend;
  const std::uint64_t row = 4 * c.n_embd, stride = row * std::max<std::uint64_t>(c.hc_n, 1);
  for (std::uint64_t j = 0; j < 3; ++j) {
    if (e.extract_layers[j] != layer) continue;
    if (pending) TRY(b.add(shard.hidden_rows.addr, pending, n * c.n_embd));
    pending = 0;
    TRY(b.parallel([&]() -> Result<void> {
      for (std::uint64_t t = 0; t < n; ++t) TRY(b.copy(shard.hidden_rows, t * stride, e.features, (3 * t + j) * row, row));
      return {};
    }));
  }
  return pending;
}

// After the layer of global index `layer`: its output rows (the pending
// residual added first) go into the DFlash capture rows of each target slot
// that names it (row t to row J t + j). Returns the pending residual left.
Result<DevAddr> capture_dflash_rows(GpuModel& shard, const GpuDflashDrafter& d, std::uint64_t layer, std::uint64_t n,
                                    DevAddr pending) {
  const ModelConfig& c = shard.model->config;
  Backend& b = *shard.backend;
  const std::vector<std::uint64_t>& ids = d.config.target_layer_ids;
  const std::uint64_t row = 4 * c.n_embd, count = ids.size();
  for (std::uint64_t j = 0; j < count; ++j) {
    if (ids[j] != layer) continue;
    if (pending) TRY(b.add(shard.hidden_rows.addr, pending, n * std::max<std::uint64_t>(c.hc_n, 1) * c.n_embd));
    pending = 0;
    // With hyper-connection streams the rows are their streams' mean.
    const GpuBuffer* source = &shard.hidden_rows;
    if (c.hc_n > 0) {
      TRY(b.hc_mix(shard.hidden_rows.addr, d.collapse.addr, d.mean.addr, c.n_embd, static_cast<std::uint32_t>(c.hc_n), n));
      source = &d.mean;
    }
    for (std::uint64_t t = 0; t < n; ++t) TRY(b.copy(*source, t * row, d.capture, (count * t + j) * row, row));
  }
  return pending;
}

Result<void> encode_layers_at(GpuModel& shard, std::uint64_t n, std::int32_t split, std::optional<std::uint64_t> redo) {
  const ModelConfig& c = shard.model->config;
  const bool rotated = c.hadamard && c.hadamard->dense && !shard.hadamard_signs.empty();
  Pass p{shard, *shard.backend, c, n, split, rotated, use_gemm_path(n)};
  DevAddr pending = 0;
  std::uint64_t i = 0;
  if (redo) {
    if (*redo >= shard.layers.size() || !shard.layers[*redo].ffn_gate_inp)
      invariant_broken("gpu model: a combine re-run names no MoE layer of the shard");
    TRY(p.moe_redo(shard.layers[*redo]));
    i = *redo + 1;
  }
  const GpuEagle3* eagle3 =
      !shard.next_shard && shard.mtp_head && shard.mtp_head->eagle3 ? &*shard.mtp_head->eagle3 : nullptr;
  for (; i < shard.layers.size(); ++i) {
    if (eagle3) pending = TRY(capture_eagle3_rows(shard, *eagle3, shard.layers[i].index, n, pending));
    pending = TRY(p.layer(shard.layers[i], pending));
    if (shard.dflash) pending = TRY(capture_dflash_rows(shard, *shard.dflash, shard.layers[i].index, n, pending));
  }
  if (shard.next_shard) {
    if (pending) TRY(shard.backend->add(shard.hidden_rows.addr, pending, n * c.n_embd));
    return {};
  }
  // The EAGLE3 head reads the projection of the captured rows.
  if (eagle3) TRY(eagle3_fuse_rows(shard, eagle3->features.addr, n, eagle3->hidden_in.addr));
  return p.output(pending);
}

}  // namespace

DevAddr hadamard_signs_of(const GpuModel& shard, std::uint64_t width) {
  auto it = shard.hadamard_signs.find(width);
  if (it == shard.hadamard_signs.end()) invariant_broken(fmt::format("gpu model: no sign vector of width {}", width));
  return it->second.addr;
}

Result<void> hadamard_rows(GpuModel& shard, DevAddr from, std::uint64_t width, DevAddr perm, DevAddr to,
                           std::uint64_t n) {
  const ModelConfig& c = shard.model->config;
  if (!c.hadamard) invariant_broken("gpu model: a rotation on a file that is not rotated");
  return shard.backend->hadamard(from, 0, hadamard_signs_of(shard, width), perm, to, width, c.hadamard->block, n);
}

DevAddr grouping_perm(const GpuModel& shard) {
  auto it = shard.scratch.find("hperm");
  return it == shard.scratch.end() ? 0 : it->second.addr;
}

Result<void> eagle3_fuse_rows(GpuModel& shard, DevAddr features, std::uint64_t n, DevAddr out) {
  if (!shard.mtp_head || !shard.mtp_head->eagle3) invariant_broken("gpu model: EAGLE3 rows without an EAGLE3 head");
  return plain_rows(*shard.backend, shard.mtp_head->eagle3->fc, features, 3 * shard.model->config.n_embd, out, n);
}

Result<void> encode_layers(GpuModel& shard, std::uint64_t n, std::int32_t split) {
  return encode_layers_at(shard, n, split, std::nullopt);
}

Result<void> encode_layers_redo(GpuModel& shard, std::uint64_t n, std::int32_t split, std::uint64_t from) {
  return encode_layers_at(shard, n, split, from);
}

namespace {

// The EAGLE3 head's pass: (enorm(embedding), hnorm(hidden)) pairs into the
// attention of its layer, the residual from the hidden rows (normalised
// first with norm_before_residual), the feed-forward block, and with
// `logits` the last row's logits over its own vocabulary in row 0.
Result<void> encode_eagle3_head(GpuModel& shard, std::uint64_t n, DevAddr hidden, bool logits, std::int32_t split) {
  GpuDraftHead& h = *shard.mtp_head;
  const GpuEagle3& e = *h.eagle3;
  const GpuLayer& l = h.layer;
  const ModelConfig& c = shard.model->config;
  Backend& b = *shard.backend;
  const std::uint64_t embd = c.n_embd, qw = e.n_head * e.head_dim, kvw = e.n_head_kv * e.head_dim;
  const auto ew = i32(embd);
  auto scratch = [&](std::string_view name) -> const GpuBuffer& {
    auto it = shard.scratch.find(name);
    if (it == shard.scratch.end()) invariant_broken(fmt::format("gpu model: no scratch buffer \"{}\"", name));
    return it->second;
  };
  const GpuBuffer& hbuf = scratch("h");
  TRY(b.rms_norm(h.emb_rows.addr, ew, h.enorm.addr, h.concat.addr, 2 * ew, ew, n, e.eps));
  TRY(b.rms_norm(hidden, ew, h.hnorm.addr, h.concat.addr + 4 * embd, 2 * ew, ew, n, e.eps));
  // The residual rows, through "h": the hidden rows may lie in the head's
  // own input rows.
  if (e.norm_before_residual) {
    TRY(b.rms_norm(hidden, ew, h.hnorm.addr, hbuf.addr, ew, ew, n, e.eps));
  } else {
    TRY(b.zero(hbuf));
    TRY(b.add(hbuf.addr, hidden, n * embd));
  }
  TRY(b.copy(hbuf, 0, h.input, 0, 4 * n * embd));
  TRY(b.parallel([&]() -> Result<void> {
    TRY(plain_rows(b, *l.attn_q, h.concat.addr, 2 * embd, e.q.addr, n));
    TRY(plain_rows(b, *l.attn_k, h.concat.addr, 2 * embd, e.k.addr, n));
    return plain_rows(b, *l.attn_v, h.concat.addr, 2 * embd, e.v.addr, n);
  }));
  TRY(b.parallel([&]() -> Result<void> {
    TRY(b.rope(e.q.addr, i32(e.head_dim), n * e.n_head, e.n_head, e.n_rot, h.rope_positions.addr, e.rope_base));
    return b.rope(e.k.addr, i32(e.head_dim), n * e.n_head_kv, e.n_head_kv, e.n_rot, h.rope_positions.addr, e.rope_base);
  }));
  const DevAddr kc = l.kv.k.at(0).addr, vc = l.kv.v.at(0).addr;
  TRY(b.kv_store(e.k.addr, e.v.addr, kc, vc, kvw, n, h.positions.addr, e.head_dim));
  const float scale = 1.0f / std::sqrt(static_cast<float>(e.head_dim));
  TRY(b.attn_decode_xq(e.q.addr, kc, vc, 0, e.att.addr, e.attp.addr, h.positions.addr, e.n_head, e.n_head_kv,
                       e.head_dim, scale, split, n, 0, 0, 0, 0, 0));
  const DevAddr mix = scratch("mix").addr, ye = scratch("ye").addr;
  TRY(plain_rows(b, *l.attn_output, e.att.addr, qw, mix, n));
  TRY(b.rms_norm_ex(h.input.addr, ew, l.post_attention_norm.addr, hbuf.addr, ew, ew, n, e.eps, 0, mix));
  TRY(b.parallel([&]() -> Result<void> {
    TRY(plain_rows(b, *l.ffn_gate, hbuf.addr, embd, e.gate.addr, n));
    return plain_rows(b, *l.ffn_up, hbuf.addr, embd, e.up.addr, n);
  }));
  TRY(b.swiglu(e.gate.addr, e.up.addr, n * e.n_ff));
  TRY(plain_rows(b, *l.ffn_down, e.gate.addr, e.n_ff, ye, n));
  TRY(b.add(h.input.addr, ye, n * embd));
  if (!logits) return {};
  TRY(b.rms_norm(h.input.addr + 4 * (n - 1) * embd, ew, h.shared_head_norm.addr, hbuf.addr, ew, ew, 1, e.eps));
  return b.gemv(e.output, hbuf.addr, shard.logits_rows.addr);
}

}  // namespace

Result<void> encode_draft_head(GpuModel& shard, std::uint64_t n, DevAddr hidden, HeadLogits logits,
                               std::int32_t split, bool redo) {
  if (!shard.mtp_head) invariant_broken("gpu model: a draft head pass without a draft head");
  GpuDraftHead& h = *shard.mtp_head;
  if (h.eagle3) return encode_eagle3_head(shard, n, hidden, logits != HeadLogits::None, split);
  if (redo && !h.layer.ffn_gate_inp) invariant_broken("gpu model: a combine re-run of a head without experts");
  if (logits == HeadLogits::Subset && !h.subset)
    invariant_broken("gpu model: a subset pass of a draft head without a vocabulary subset");
  const ModelConfig& c = shard.model->config;
  Backend& b = *shard.backend;
  const auto e = static_cast<std::int32_t>(c.n_embd);
  // (enorm(embedding), hnorm(hidden)) per row, projected into the head's
  // residual stream.
  if (!redo) {
    TRY(b.rms_norm(h.emb_rows.addr, e, h.enorm.addr, h.concat.addr, 2 * e, e, n, c.eps));
    TRY(b.rms_norm(hidden, e, h.hnorm.addr, h.concat.addr + 4 * c.n_embd, 2 * e, e, n, c.eps));
    if (n == 1)
      TRY(b.gemv(h.eh_proj, h.concat.addr, h.input.addr));
    else
      TRY(b.gemvn(h.eh_proj, h.concat.addr, 2 * e, h.input.addr, e, n));
  }
  // The head's layer runs as a layer of the shard over the head's buffers,
  // its routed experts through the head's own worker.
  auto swap_in = [&]() {
    std::swap(shard.hidden_rows, h.input);
    std::swap(shard.step_positions, h.positions);
    std::swap(shard.rope_positions, h.rope_positions);
    std::swap(shard.cpu_worker, h.worker);
  };
  swap_in();
  auto run = [&]() -> Result<void> {
    // On a rotated file the head's layer and output read rotated rows, as
    // the model's own layers do.
    const bool rotated = c.hadamard && c.hadamard->dense && !shard.hadamard_signs.empty();
    Pass p{shard, b, c, n, split, rotated, false};
    DevAddr pending = 0;
    if (redo)
      TRY(p.moe_redo(h.layer));
    else
      pending = TRY(p.layer(h.layer, 0));
    if (logits != HeadLogits::Vocab) {
      if (pending != 0) TRY(b.add(shard.hidden_rows.addr, pending, n * c.n_embd));
      if (logits == HeadLogits::None) return {};
      // Only the last row's logits, over the subset's rows of the output
      // head, from the same int8 copy of the normalised row.
      TRY(b.rms_norm_ex(shard.hidden_rows.addr + 4 * (n - 1) * c.n_embd, e, h.shared_head_norm.addr, p.buf("h"), e,
                        e, 1, c.eps, rotated ? 0 : p.buf("hq"), 0));
      TRY(p.rotate_hidden(1));
      return b.gemv_rows_n(*shard.output_head, p.input(), e, p.buf("hq"), h.subset->device_ids(),
                           h.subset->device_count(), shard.logits_rows.addr, 1);
    }
    TRY(b.rms_norm_ex(shard.hidden_rows.addr, e, h.shared_head_norm.addr, p.buf("h"), e, e, n, c.eps,
                      rotated ? 0 : p.buf("hq"), pending));
    TRY(p.rotate_hidden());
    return b.gemvn_qx(*shard.output_head, p.input(), e, p.buf("hq"), shard.logits_rows.addr,
                      static_cast<std::int32_t>(c.n_vocab), n);
  };
  Result<void> done = run();
  swap_in();
  return done;
}

}  // namespace torvex

// The parity harness on the host reference: a back end that is the
// reference passes every case; the Vulkan profile reports its specified
// refusals; a wrapper that perturbs one operation fails exactly the cases
// of that operation; every compute operation of the interface has a case.
#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstring>
#include <set>
#include <string>

#include "backend/forwarding_backend.hpp"
#include "backend/parity.hpp"

namespace torvex {
namespace {

using fixture::ForwardingBackend;
using fixture::HostBackend;
using fixture::RefProfile;
using parity::Verdict;

// Forwards everything; once the chosen operation has run, the downloads that
// follow it (until another operation runs) come back with one word broken:
// bit 30 of the word of largest magnitude, read as a float.
class PerturbedBackend : public ForwardingBackend {
 public:
  PerturbedBackend(std::unique_ptr<Backend> inner, std::string op) : ForwardingBackend(std::move(inner)), op_(std::move(op)) {}

  Result<void> download(const GpuBuffer& src, std::uint64_t offset, void* host, std::uint64_t n) override {
    auto r = ForwardingBackend::download(src, offset, host, n);
    if (r && armed_ && n >= 4) {
      auto* w = static_cast<std::uint32_t*>(host);
      std::size_t best = 0;
      for (std::size_t i = 1; i < n / 4; ++i) {
        const float a = std::fabs(std::bit_cast<float>(w[i])), b = std::fabs(std::bit_cast<float>(w[best]));
        if (a > b || std::isnan(b)) best = i;
      }
      w[best] ^= 1u << 30;
    }
    return r;
  }

 protected:
  void after(std::string_view op) override {
    if (op == op_) {
      armed_ = true;
    } else if (op != "download" && op != "sync" && op != "join_beside" && op != "flush") {
      armed_ = false;
    }
  }

 private:
  std::string op_;
  bool armed_ = false;
};

// Records the operations it forwards.
class RecordingBackend : public ForwardingBackend {
 public:
  using ForwardingBackend::ForwardingBackend;
  std::set<std::string> seen;

 protected:
  void after(std::string_view op) override { seen.emplace(op); }
};

std::string report(const std::vector<parity::Line>& lines) {
  std::string s;
  for (const auto& l : lines)
    if (l.verdict == Verdict::Fail) s += parity::format_line(l) + "\n";
  return s;
}

TEST(Parity, ReferenceAgainstItselfPassesEveryCase) {
  HostBackend device, reference;
  auto lines = parity::run_parity(device, reference, parity::parity_cases());
  EXPECT_EQ(report(lines), "");
  // The shape refusals are reported as both refusing, with the message.
  bool argmax_refused = false;
  for (const auto& l : lines)
    if (l.op == "argmax" && l.verdict == Verdict::BothRefused) {
      argmax_refused = true;
      EXPECT_EQ(parity::format_line(l), "PASS argmax rows=129 (refused) (both refuse: argmax_rows: 129 rows)");
    }
  EXPECT_TRUE(argmax_refused);
}

TEST(Parity, VulkanProfileReportsItsRefusals) {
  HostBackend device(RefProfile::Vulkan), reference(RefProfile::Vulkan);
  auto lines = parity::run_parity(device, reference, parity::parity_cases());
  EXPECT_EQ(report(lines), "");
  std::set<std::string> refused;
  for (const auto& l : lines)
    if (l.verdict == Verdict::Refused) refused.insert(l.op);
  EXPECT_EQ(refused, (std::set<std::string>{"ds_rope", "idx_score", "mla_attn", "ink_slots", "ink_ffn_sum_mb"}));
  for (const auto& l : lines)
    if (l.op == "ds_rope") {
      EXPECT_EQ(parity::format_line(l), "REFUSED ds_rope " + l.shape + " (specified: vulkan: ds_rope not implemented)");
    }
}

TEST(Parity, APerturbedOperationFailsExactlyItsCases) {
  const auto cases = parity::parity_cases();
  for (const char* op : {"rms_norm", "gemv", "dequant", "kv_store", "router_topk", "attn_decode_ex", "attn_prefill_ex",
                         "ink_attn_prefill", "ink_clip_n", "moe_route", "qsa_select", "hc_write", "mla_attn",
                         "deltanet_seq", "quant_xq", "copy", "rms_norm_rope_kv"}) {
    PerturbedBackend device(std::make_unique<HostBackend>(), op);
    HostBackend reference;
    auto lines = parity::run_parity(device, reference, cases);
    std::set<std::string> failed;
    for (const auto& l : lines)
      if (l.verdict == Verdict::Fail) failed.insert(l.op);
    // The composed decode steps chain operations; the perturbation (of what
    // is read back after the named operation) reaches them through their last.
    if (std::string_view(op) == "gemv") {
      EXPECT_TRUE(failed.contains("decode_step"));
    }
    failed.erase("decode_step");
    EXPECT_EQ(failed, std::set<std::string>{op}) << op;
    for (const auto& l : lines)
      if (l.op == op && l.verdict == Verdict::Pass && l.shape.find("refused") == std::string::npos)
        ADD_FAILURE() << op << ": a perturbed case passed: " << parity::format_line(l);
  }
}

TEST(Parity, EveryComputeOperationHasACase) {
  RecordingBackend device(std::make_unique<HostBackend>());
  HostBackend reference;
  parity::run_parity(device, reference, parity::parity_cases());
  const std::set<std::string> compute = {
      "gemm_view", "gemm", "quant_q8", "gemv", "gemvn", "gemvn_qx", "gemv_pair", "gemv_rows", "moe_gemv", "dequant",
      "quant_xq", "rms_norm", "rms_norm_ex", "rms_norm_rows", "argmax", "l2_norm", "rope", "rope_range",
      "rope_sections", "rms_norm_rope", "rms_norm_rope_kv", "rms_norm_rope_qkv", "add", "swiglu", "swiglu_clamp",
      "ds_rope", "situ_q", "softcap", "situ", "ink_mix", "ink_mix_batch", "ink_ctrl", "ink_ctrl_batch", "ink_conv",
      "ink_conv_batch", "ink_clip2", "ink_clip_n", "ink_clip_pos", "ink_attn", "ink_attn2", "ink_attn_prefill",
      "ink_ffn_sum", "ink_ffn_sum_batch", "attn_sel", "idx_score", "mla_attn", "vit_norm", "vit_bias", "vit_rope",
      "vit_attn", "ink_slots", "ink_ffn_sum_mb", "ink_route", "hadamard", "swiglu_q", "ssm_gates", "conv_silu",
      "deltanet_seq", "conv_silu_multi", "deltanet_seq_multi", "deltanet", "conv_state", "dflash2_conv",
      "attn_prefill", "attn_prefill_ex", "qsa_pool", "qsa_select", "moe_combine_seq", "norm_gate", "norm_gate_xq",
      "norm_gate_sigmoid_xq", "hc_silu", "hc_mix", "hc_write", "ple_gate", "ple_conv", "kv_store", "attn_decode",
      "attn_decode_xq", "rms_norm_rope_batch", "attn_decode_kvt", "attn_decode_ex", "router_topk", "moe_route",
      "moe_combine", "moe_prefetch", "moe_down_combine", "copy", "zero", "upload_matrix", "graph", "parallel",
      "beside", "join_beside"};
  std::string missing;
  for (const auto& op : compute)
    if (!device.seen.count(op)) missing += op + " ";
  EXPECT_EQ(missing, "");
}

}  // namespace
}  // namespace torvex

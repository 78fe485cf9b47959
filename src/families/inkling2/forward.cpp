/*
 * Runs tokens or ready embedding rows through the layer stack on the host and turns the final
 * states into logits, for prompts in chunks and for decoding one token at a time. Prefill and
 * decode try the device road first; otherwise inkling2_host_forward goes through
 * inkling2_forward_run to the layer function, or to the one-token step when it fits. A layer run
 * keeps its attention rows and convolution histories in its own entry of model.run_caches, and the
 * length of model.tokens is the position, so tokens have to come in order. Routed experts are
 * divided between the device and the CPU pool, and the weighted outputs are summed. Mark and
 * rollback undo steps by cutting those caches back, after any rows in video memory have come down.
 */
#include "families/inkling2/forward.hpp"

#include <algorithm>
#include <atomic>
#include <charconv>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <utility>

#include <fmt/format.h>

#include "base/argmax.hpp"
#include "base/half.hpp"
#include "base/pool.hpp"
#include "base/run_env.hpp"
#include "cpu_moe/kernels.hpp"
#include "cpu_moe/products.hpp"
#include "cpu_moe/q8k.hpp"
#include "families/inkling2/device.hpp"
#include "families/inkling2/kernels.hpp"
#include "families/inkling2/speculative.hpp"
#include "families/inkling2/step.hpp"
#include "family_ops/dump.hpp"
#include "family_ops/expert_split.hpp"
#include "family_ops/switches.hpp"
#include "mat/context.hpp"
#include "mat/experts.hpp"
#include "mat/products.hpp"
#include "mat/routines.hpp"
#include "quant/dequant.hpp"
#include "weights/dot.hpp"

namespace torvex {
namespace {

using Clock = std::chrono::steady_clock;

double seconds_since(Clock::time_point t0) { return std::chrono::duration<double>(Clock::now() - t0).count(); }

// Gives a matrix without a device handle the streamed one, but only while a GPU context exists.
// inkling2_cpu_experts picks its device roads by this handle, so without a context the matrix
// stays unhandled and the host roads take it.
Mat streamed_unless_placed(Mat m) {
  if (!m.handle && hybrid_gpu_context() != nullptr) m.handle = kStreamedHandle;
  return m;
}

std::uint64_t mat_bytes(const Mat& m) { return m.len; }

}  // namespace

// The router's gate of expert e for input x.
float inkling2_router_score(const Inkling2Layer& layer, std::span<const float> x, std::size_t e) {
  const std::size_t m = x.size();
  // The gate matrix is flat with one row of x.size() weights per expert, so expert e's row starts
  // at e * m.
  const float z = dot_f32(std::span(layer.ffn_gate_inp).subspan(e * m, m), x);
  // The clamp keeps the exponential finite in a float: z = -100 gives a = 88 and e^88 is about
  // 1.7e38, still under the float maximum of 3.4e38. At the other end z = 200 gives a = -87 and a
  // gate that rounds to 1.
  const float a = std::min(std::max(-z, -87.0f), 88.0f);
  return 1.0f / (1.0f + cephes_expf(a));
}

// Picks a token's experts and their weights from the gates. The bias exp_probs_b decides who is
// picked, while the weights come from the unbiased scores, so changing the bias moves the choice
// but not the weight formula.
std::vector<RoutedChoice> inkling2_topk_of_scores(const Inkling2Layer& layer, const std::vector<float>& score,
                                                  const Inkling2Model& model) {
  const std::size_t rows = score.size();
  // Capping k at the number of experts means an untaken expert is left in every round of the
  // search below, so best can't stay at rows.
  const std::size_t k = std::min<std::size_t>(model.hparams.n_expert_used, rows);
  // The first k of the order by score + bias, larger first and ties to the
  // lower index: picked one at a time, the strictly larger one replacing.
  std::vector<float> key(rows);
  for (std::size_t e = 0; e < rows; ++e) key[e] = score[e] + layer.exp_probs_b[e];
  std::vector<char> taken(rows, 0);
  std::vector<std::size_t> order(k);
  for (std::size_t i = 0; i < k; ++i) {
    // rows stands for "none yet": the first untaken expert is accepted whatever its key, and later
    // ones have to beat it. Keys 0.5, 0.9, 0.9, 0.1 with k = 2 give experts 1 and then 2.
    std::size_t best = rows;
    for (std::size_t e = 0; e < rows; ++e)
      if (!taken[e] && (best == rows || key[e] > key[best])) best = e;
    order[i] = best;
    taken[best] = 1;
  }
  // The weights are normalised over the picked experts alone. Picked scores 0.6 and 0.2 give S =
  // 0.8 and shares 0.75 and 0.25, before the global scale and the expert's own down_scale. The
  // 1e-20 below keeps the division defined when S is 0.
  float S = 0.0f;
  for (std::size_t i = 0; i < k; ++i) S += score[order[i]];
  std::vector<RoutedChoice> out;
  out.reserve(k);
  for (std::size_t i = 0; i < k; ++i) {
    const std::size_t e = order[i];
    out.push_back({e, (model.hparams.expert_weights_scale * (score[e] / (S + 1e-20f))) * layer.down_scale[e]});
  }
  return out;
}

// The serial form, for callers that already spread tokens over the pool, as the batch does. The
// number of experts is the gate matrix's size over the width of x, so x must not be empty.
std::vector<RoutedChoice> inkling2_router_topk(const Inkling2Layer& layer, std::span<const float> x,
                                               const Inkling2Model& model) {
  std::vector<float> score(layer.ffn_gate_inp.size() / x.size());
  for (std::size_t e = 0; e < score.size(); ++e) score[e] = inkling2_router_score(layer, x, e);
  return inkling2_topk_of_scores(layer, score, model);
}

Inkling2Routing inkling2_route_experts(Inkling2Model& model, std::uint64_t l, std::span<const float> x) {
  // Taken before the gates are computed and handed on, so that timer 4 covers both the scoring
  // here and the choice in inkling2_route_scores.
  const Clock::time_point t0 = Clock::now();
  const Inkling2Layer& layer = model.layers[l];
  // A token's gates on the pool, eight experts a chunk.
  std::vector<float> score(layer.ffn_gate_inp.size() / x.size());
  parallel_for(score.size(), 8, [&](std::size_t b, std::size_t e) {
    for (std::size_t i = b; i < e; ++i) score[i] = inkling2_router_score(layer, x, i);
  });
  return inkling2_route_scores(model, l, score, t0);
}

// Splits the chosen experts into a device list and a host list from gates computed elsewhere. Both
// lists keep the route order, and together they hold each route exactly once.
Inkling2Routing inkling2_route_scores(Inkling2Model& model, std::uint64_t l, const std::vector<float>& score,
                                      std::chrono::steady_clock::time_point t0) {
  const Inkling2Layer& layer = model.layers[l];
  const std::vector<RoutedChoice> routes = inkling2_topk_of_scores(layer, score, model);
  model.timers[4] += seconds_since(t0);
  const std::uint64_t N = model.hparams.n_expert;
  // Unless the user fixed a share, the CPU takes every cold expert of a step.
  const float s = expert_share(model.expert_split, 1.0f).value;
  const std::uint64_t extra = mat_bytes(layer.ffn_down_exps);
  std::vector<Mat> slices;
  // Counts the routed experts whose gate-up slice has no device handle; only these are up for the
  // CPU.
  std::uint64_t missing = 0;
  for (const RoutedChoice& r : routes) {
    slices.push_back(cache_expert_slice(layer.ffn_gate_up_exps, r.expert, N, s == 0.0f, layer.ffn_gate_up_exps, extra));
    if (!slices.back().handle) ++missing;
  }
  const std::uint64_t n_cpu = cpu_expert_quota(s, missing);
  // Kept for the layer function, which divides the host half's time by it to get the seconds per
  // CPU expert.
  model.route_cpu_n = n_cpu;
  Inkling2Routing out;
  // q counts down the host's quota over the cold experts in route order; once it is used up, the
  // remaining cold ones go to the device. With routes placed, cold, cold, cold and a quota of 2,
  // routes 1 and 2 go to the host, and 0 and 3 to the device.
  std::uint64_t q = n_cpu;
  for (std::size_t i = 0; i < routes.size(); ++i) {
    const RoutedChoice& r = routes[i];
    if (slices[i].handle || q == 0) {
      // A device route carries just the gate-up slice. Its down matrix is looked up later by
      // inkling2_locate_experts, inside the device half, so that this work overlaps with the host
      // experts.
      out.device_routes.push_back({slices[i], r.expert, r.weight});
    } else {
      // The down matrix of a host route is a plain host view and does not pass through the slice
      // cache.
      out.host_routes.push_back({slices[i], expert_host_view(layer.ffn_down_exps, r.expert, N), r.weight,
                                 layer.gate_up_scale[r.expert]});
      --q;
    }
  }
  // Running totals for the profile line, which takes and clears them. A device route without a
  // handle is counted as copied up.
  Inkling2RouteCounts& c = model.route_counts;
  for (const Inkling2ExpertRoute& h : out.host_routes) c.cpu_expert_bytes += mat_bytes(h.gate_up) + mat_bytes(h.down);
  c.cpu_expert_count += out.host_routes.size();
  for (const Inkling2DeviceRoute& d : out.device_routes)
    if (!d.gate_up.handle) ++c.copied_expert_count;
  c.device_expert_count += out.device_routes.size();
  return out;
}

// Completes device routes into full expert routes, in the same order and with the same weights. A
// gate-up slice that already has a handle is used as it is; a cold one is looked up again with the
// cache flag set, and the down matrix is looked up for every route.
std::vector<Inkling2ExpertRoute> inkling2_locate_experts(const Inkling2Layer& layer, std::uint64_t n_expert,
                                                         std::span<const Inkling2DeviceRoute> routes) {
  std::vector<Inkling2ExpertRoute> out;
  const std::uint64_t extra = mat_bytes(layer.ffn_down_exps);
  for (const Inkling2DeviceRoute& r : routes) {
    Mat gu = r.gate_up;
    if (!gu.handle)
      gu = streamed_unless_placed(
          cache_expert_slice(layer.ffn_gate_up_exps, r.expert, n_expert, true, layer.ffn_gate_up_exps, extra));
    Mat down = streamed_unless_placed(
        cache_expert_slice(layer.ffn_down_exps, r.expert, n_expert, true, layer.ffn_gate_up_exps, extra));
    out.push_back({gu, down, r.weight, layer.gate_up_scale[r.expert]});
  }
  return out;
}

namespace {

// A token's host experts in two pool passes: each expert's gate and up rows
// a block at a time with their SiTU values, then blocks of the output rows
// with every expert's down rows and the weighted sum, experts in route
// order. None when a matrix is off the fast road (the caller's roads run).
std::optional<std::vector<float>> host_experts_fused(std::span<const Inkling2ExpertRoute> routes,
                                                     std::span<const float> x, const Inkling2Hparams& hp) {
  // Rows per block, and the size of the stack buffers g, u and d below. Every product asks for at
  // most this many rows, so raising a block length without this constant would overrun them.
  constexpr std::size_t kRows = 64;
  const std::size_t E = x.size(), F = hp.n_ff_exp, n = routes.size();
  // This road takes no empty route list and just widths that divide by 8; anything else returns
  // nothing and the caller tries its next road. No output has been written by then, so nothing has
  // to be undone.
  if (n == 0 || F == 0 || F % 8 != 0 || E % 8 != 0) return std::nullopt;
  std::vector<FastRows> gu, dn;
  gu.reserve(n);
  dn.reserve(n);
  const CpuRoads roads = CpuRoads::now();
  for (const Inkling2ExpertRoute& r : routes) {
    // The gate-up matrix stacks F gate rows on F up rows, each E wide, and down is E rows of F.
    // One expert of another shape turns the whole set away.
    if (r.gate_up.rows != 2 * F || r.down.rows != E || r.gate_up.cols != E || r.down.cols != F) return std::nullopt;
    auto g = fast_rows(r.gate_up, roads);
    auto d = fast_rows(r.down, roads);
    if (!g || !d) return std::nullopt;
    gu.push_back(*g);
    dn.push_back(*d);
  }
  // The input is quantised once and shared by the gate and up products of every expert.
  const std::vector<BlockQ8K> qx = quantize_q8k(x);
  // Block counts rounded up, so the last block may be short: F = 200 gives (200 + 63) / 64 = 4
  // blocks of 64, 64, 64 and 8 rows.
  const std::size_t nb_f = (F + kRows - 1) / kRows, nb_e = (E + kRows - 1) / kRows;
  std::vector<float> h(n * F);
  parallel_for(n * nb_f, 1, [&](std::size_t b, std::size_t e) {
    float g[kRows], u[kRows];
    for (std::size_t w = b; w < e; ++w) {
      // One index runs over experts and their blocks. With nb_f = 4 and F = 200, w = 6 is expert 1
      // from row 128, and w = 7 is its last block, from row 192 with 8 rows.
      const std::size_t i = w / nb_f, r0 = w % nb_f * kRows, len = std::min(kRows, F - r0);
      fast_rows_product(gu[i], r0, len, qx, g);
      // The up rows lie F rows below the gate rows, so the same block of both is ready for the
      // SiTU values.
      fast_rows_product(gu[i], F + r0, len, qx, u);
      const float s = routes[i].gate_up_scale;
      for (std::size_t j = 0; j < len; ++j)
        h[i * F + r0 + j] = situ_value(g[j], u[j], s, hp.situ_beta, hp.situ_linear_beta);
    }
  });
  // Each expert's F hidden values must be complete before they are quantised for its down matrix,
  // which is why the work is two passes with this step between them.
  std::vector<std::vector<BlockQ8K>> qh(n);
  for (std::size_t i = 0; i < n; ++i) qh[i] = quantize_q8k(std::span<const float>(h).subspan(i * F, F));
  std::vector<float> acc(E, 0.0f);
  // The second pass is cut by output rows, not by experts: a worker writes only its own rows of
  // acc, so no lock is needed, and the order of the sum in a row doesn't depend on the number of
  // threads.
  parallel_for(nb_e, 1, [&](std::size_t b, std::size_t e) {
    float d[kRows];
    for (std::size_t w = b; w < e; ++w) {
      const std::size_t r0 = w * kRows, len = std::min(kRows, E - r0);
      for (std::size_t i = 0; i < n; ++i) {
        fast_rows_product(dn[i], r0, len, qh[i], d);
        for (std::size_t j = 0; j < len; ++j) {
          const float p = routes[i].weight * d[j];
          acc[r0 + j] = acc[r0 + j] + p;
        }
      }
    }
  });
  return acc;
}

}  // namespace

// Weighted sum of one token's experts, by the first road that gives a result: the device in one
// call, the device in two products, the fused host passes, the batched host products, then matrix
// by matrix. A road that gives nothing leaves acc at zero, so the next starts afresh. No routes
// give E zeros, which the caller's empty half depends on.
std::vector<float> inkling2_cpu_experts(std::span<const Inkling2ExpertRoute> routes, std::span<const float> x,
                                        const Inkling2Model& model) {
  const Inkling2Hparams& hp = model.hparams;
  const std::size_t E = x.size(), F = hp.n_ff_exp;
  std::vector<float> acc(E, 0.0f);
  if (routes.empty()) return acc;
  std::vector<Mat> gus, downs;
  std::vector<float> scales;
  for (const Inkling2ExpertRoute& r : routes) {
    gus.push_back(r.gate_up);
    downs.push_back(r.down);
    scales.push_back(r.gate_up_scale);
  }
  // g holds the gate-up results of all experts end to end, in route order, and scales has one
  // value for each of them.
  const auto situ_all = [&](std::span<const float> g) { return situ_rows(g, scales, hp); };
  const auto combine = [&](std::span<const float> outputs) {
    // A result with fewer rows than routes adds just the rows it has, which keeps the reads inside
    // outputs.
    const std::size_t n = std::min(routes.size(), outputs.size() / E);
    for (std::size_t i = 0; i < n; ++i)
      for (std::size_t j = 0; j < E; ++j) {
        const float p = routes[i].weight * outputs[i * E + j];
        acc[j] = acc[j] + p;
      }
    return acc;
  };
  // A single gate-up matrix without a handle sends the whole set to the host roads. With a GPU
  // context inkling2_locate_experts leaves none without one.
  const bool all_device = std::all_of(routes.begin(), routes.end(), [](const auto& r) { return r.gate_up.handle; });
  if (all_device) {
    if (auto y = gpu_ffn_situ(gus, downs, scales, x, hp.situ_beta, hp.situ_linear_beta)) return combine(*y);
    // The last argument is the step between the matrices' inputs: 0 gives every matrix the same x,
    // while F in the down product gives each expert its own F hidden values.
    if (auto g = gpu_mat_vec_multi(gus, x, 0)) {
      const std::vector<float> h = situ_all(*g);
      if (auto d = gpu_mat_vec_multi(downs, h, F)) return combine(*d);
    }
  }
  if (auto y = host_experts_fused(routes, x, hp)) return std::move(*y);
  if (auto g = cpu_mat_vec_batch(gus, x)) {
    const std::vector<float> h = situ_all(*g);
    std::vector<std::span<const float>> hs;
    // Cuts the hidden values into one view of F per expert. The count is checked before the down
    // product, so a short result falls through to the last road.
    for (std::size_t i = 0; i * F < h.size(); ++i) hs.push_back(std::span(h).subspan(i * F, F));
    if (hs.size() == routes.size())
      if (auto d = cpu_mat_vec_multi(downs, hs)) return combine(*d);
  }
  for (const Inkling2ExpertRoute& r : routes) {
    std::vector<float> g(r.gate_up.rows), d(r.down.rows);
    mat_vec(r.gate_up, x, g);
    const std::vector<float> h = situ_row(g, r.gate_up_scale, hp);
    mat_vec(r.down, h, d);
    for (std::size_t j = 0; j < E; ++j) {
      const float p = r.weight * d[j];
      acc[j] = acc[j] + p;
    }
  }
  return acc;
}

// Runs a chunk of tokens through their experts and returns one summed row per token. The routes
// are turned round into groups by expert, so an expert runs once over all its tokens, and the
// outputs are put back by token and rank at the end.
std::vector<std::vector<float>> inkling2_cpu_experts_batch(Inkling2Model& model, std::uint64_t l,
                                                           std::span<const std::vector<float>> rows) {
  const Inkling2Hparams& hp = model.hparams;
  const Inkling2Layer& layer = model.layers[l];
  const std::size_t n = rows.size(), E = hp.n_embd, F = hp.n_ff_exp;
  const std::uint64_t N = hp.n_expert;
  const Clock::time_point t0 = Clock::now();
  std::vector<std::vector<RoutedChoice>> routes(n);
  parallel_for(n, 1, [&](std::size_t b, std::size_t e) {
    for (std::size_t t = b; t < e; ++t) routes[t] = inkling2_router_topk(layer, rows[t], model);
  });
  // Maps an expert to its (token, rank in the token's routes) pairs. Token 0 with experts 5, 2 and
  // token 1 with 2, 7 give 2: (0,1), (1,0); 5: (0,0); 7: (1,1). The map's fixed order by expert
  // also ties slices[i] to its group in the two loops below.
  std::map<std::uint64_t, std::vector<std::pair<std::size_t, std::size_t>>> groups;
  for (std::size_t t = 0; t < n; ++t)
    for (std::size_t r = 0; r < routes[t].size(); ++r) groups[routes[t][r].expert].push_back({t, r});
  model.timers[4] += seconds_since(t0);

  // Short runs split as a step does; longer ones adapt their share unless the
  // user fixed it.
  const ExpertShare share = expert_share(model.expert_split, n < 17 ? 1.0f : model.cpu_share_chunk);
  const float s = share.value;
  // With a fixed share or fewer than 17 tokens the measured times leave cpu_share_chunk alone.
  const bool adaptive = n >= 17 && !share.fixed;
  const std::uint64_t extra = mat_bytes(layer.ffn_down_exps);
  struct Job {
    std::uint64_t expert;
    Mat gate_up, down;
  };
  std::vector<Mat> slices;
  std::uint64_t missing = 0;
  // Looks up one slice per distinct expert, so missing counts experts here, not routes, and the
  // quota is in experts too.
  for (const auto& [e, _] : groups) {
    slices.push_back(cache_expert_slice(layer.ffn_gate_up_exps, e, N, s == 0.0f, layer.ffn_gate_up_exps, extra));
    if (!slices.back().handle) ++missing;
  }
  std::uint64_t q = cpu_expert_quota(s, missing);
  std::vector<Job> dev_jobs, cpu_jobs;
  {
    std::size_t i = 0;
    // The same quota rule as for one token, but in expert order: the lowest-numbered cold experts
    // go to the CPU until q is 0. Here the device's down matrix is looked up at once.
    for (const auto& [e, _] : groups) {
      const Mat& slice = slices[i++];
      if (slice.handle || q == 0) {
        dev_jobs.push_back({e, streamed_unless_placed(slice),
                            streamed_unless_placed(cache_expert_slice(layer.ffn_down_exps, e, N, s == 0.0f,
                                                                      layer.ffn_gate_up_exps, extra))});
      } else {
        cpu_jobs.push_back({e, slice, expert_host_view(layer.ffn_down_exps, e, N)});
        --q;
      }
    }
  }
  // Views of the input rows of one expert's tokens, in group order. The results come back in that
  // order, which is how they find their token again.
  const auto gather = [&](const Job& job) {
    std::vector<std::span<const float>> in;
    for (const auto& [t, r] : groups[job.expert]) in.push_back(rows[t]);
    return in;
  };

  // The device experts' sums for all tokens, n rows of E with the weights already applied. When it
  // is set, dev_out stays empty, so those experts are not added a second time.
  std::optional<std::vector<float>> base;
  // Each half's rows of an expert, in its token order: views of dev_rows
  // and cpu_rows.
  std::vector<float> dev_rows;
  // Sized before the halves start, since workers fill separate elements and cpu_out keeps views of
  // them; the rows must not be moved afterwards.
  std::vector<std::vector<float>> cpu_rows(cpu_jobs.size());
  std::vector<std::pair<std::uint64_t, std::span<const float>>> dev_out, cpu_out(cpu_jobs.size());
  float t_dev = 0, t_cpu = 0;
  // The two halves run side by side and write separate variables. The results are merged, and the
  // shared timers updated, after both have ended.
  join(
      [&] {
        const Clock::time_point d0 = Clock::now();
        if (!dev_jobs.empty()) {
          std::vector<Mat> gus, downs;
          std::vector<float> scales;
          std::vector<std::vector<TokenRoute>> lists;
          for (const Job& job : dev_jobs) {
            gus.push_back(job.gate_up);
            downs.push_back(job.down);
            scales.push_back(layer.gate_up_scale[job.expert]);
            std::vector<TokenRoute> list;
            // The token, its rank and its weight go along, because the device applies the weights
            // itself on this road.
            for (const auto& [t, r] : groups[job.expert]) list.push_back({t, r, routes[t][r].weight});
            lists.push_back(std::move(list));
          }
          std::vector<std::span<const TokenRoute>> spans(lists.begin(), lists.end());
          // Without a device the call has nothing to run on: no copy for it.
          if (hybrid_gpu_context() != nullptr) {
            std::vector<float> X;
            X.reserve(n * E);
            for (const auto& r : rows) X.insert(X.end(), r.begin(), r.end());
            base = gpu_moe_experts_situ(gus, downs, scales, spans, X, hp.n_expert_used, hp.situ_beta,
                                        hp.situ_linear_beta);
          }
          // A result of the wrong size is dropped, and the device jobs then take the road of two
          // multi-matrix products.
          if (base && base->size() != n * E) base.reset();
          if (!base) {
            std::vector<MatRows> gi, di;
            std::vector<const std::vector<std::pair<std::size_t, std::size_t>>*> members;
            // Running sum of the group sizes: groups of 2, 1 and 3 tokens give 0, 2, 3, 6. Row i
            // of job j lies at first[j] + i, so the jobs can be filled in parallel without
            // overlap.
            std::vector<std::size_t> first{0};
            for (const Job& job : dev_jobs) {
              const auto& g = groups[job.expert];
              members.push_back(&g);
              first.push_back(first.back() + g.size());
              gi.push_back({job.gate_up, g.size()});
              di.push_back({job.down, g.size()});
            }
            // A token's row is copied once for every device expert it is routed to, and the
            // expert's scale is repeated per row because situ_rows takes one scale for each row.
            std::vector<float> in(first.back() * E), row_scales(first.back());
            parallel_for(dev_jobs.size(), 1, [&](std::size_t b, std::size_t e) {
              for (std::size_t j = b; j < e; ++j)
                for (std::size_t i = 0; i < members[j]->size(); ++i) {
                  const std::vector<float>& row = rows[(*members[j])[i].first];
                  std::copy_n(row.begin(), E, in.begin() + (first[j] + i) * E);
                  row_scales[first[j] + i] = layer.gate_up_scale[dev_jobs[j].expert];
                }
            });
            const std::vector<float> G = mat_mul_multi(gi, in);
            const std::vector<float> Hs = situ_rows(G, row_scales, hp);
            dev_rows = mat_mul_multi(di, Hs);
            for (std::size_t j = 0; j < dev_jobs.size(); ++j) {
              // Cuts out job j's rows. Both ends are held to the size of dev_rows, so a short
              // result gives short or empty views, and the count taken below skips what is
              // missing.
              const std::size_t at = first[j] * E, len = members[j]->size() * E;
              dev_out.push_back({dev_jobs[j].expert, std::span<const float>(dev_rows).subspan(
                                                         std::min(at, dev_rows.size()),
                                                         std::min(len, dev_rows.size() - std::min(at, dev_rows.size())))});
            }
          }
        }
        t_dev = static_cast<float>(seconds_since(d0));
      },
      [&] {
        const Clock::time_point c0 = Clock::now();
        parallel_for(cpu_jobs.size(), 1, [&](std::size_t b, std::size_t e) {
          for (std::size_t i = b; i < e; ++i) {
            const Job& job = cpu_jobs[i];
            const std::vector<std::span<const float>> in = gather(job);
            // Each row of G is 2 * F wide, gate values and then up values; situ_row folds it into
            // F hidden values for the down product.
            const std::vector<float> G = mat_mul_rows(job.gate_up, in);
            std::vector<float> Hs;
            for (std::size_t r = 0; r < in.size(); ++r) {
              const std::vector<float> y =
                  situ_row(std::span(G).subspan(r * 2 * F, 2 * F), layer.gate_up_scale[job.expert], hp);
              Hs.insert(Hs.end(), y.begin(), y.end());
            }
            std::vector<std::span<const float>> hr;
            for (std::size_t r = 0; r < in.size(); ++r) hr.push_back(std::span(Hs).subspan(r * F, F));
            cpu_rows[i] = mat_mul_rows(job.down, hr);
            cpu_out[i] = {job.expert, cpu_rows[i]};
          }
        });
        t_cpu = static_cast<float>(seconds_since(c0));
      });
  // The halves overlap in time, so these two timers can add up to more than the time that passed.
  model.timers[5] += t_dev;
  model.timers[6] += t_cpu;
  // The share is adjusted only when at least half of the experts were cold: of 10 groups, 5
  // missing pass the test and 4 don't. A chunk of mostly placed experts would say little about how
  // to divide cold ones.
  if (adaptive && 2 * missing >= groups.size() && t_dev + t_cpu > 0)
    model.cpu_share_chunk = adapted_share(model.cpu_share_chunk, t_dev, t_cpu);

  // A table by token and rank of views of the expert outputs. A slot stays empty when its expert
  // is already in base, and an empty slot adds nothing.
  std::vector<std::vector<std::span<const float>>> slot(n);
  for (std::size_t t = 0; t < n; ++t) slot[t].resize(routes[t].size());
  for (const auto* list : {&dev_out, &cpu_out})
    for (const auto& [e, out] : *list) {
      const auto& g = groups[e];
      const std::size_t cnt = std::min(out.size() / E, g.size());
      for (std::size_t j = 0; j < cnt; ++j) slot[g[j].first][g[j].second] = std::span(out).subspan(j * E, E);
    }
  std::vector<std::vector<float>> y(n);
  // Each token starts from the device's sum or from zeros and adds its remaining rows in route
  // order, whichever half made them. These rows are unweighted until here.
  parallel_for(n, 1, [&](std::size_t b, std::size_t e) {
    for (std::size_t t = b; t < e; ++t) {
      y[t] = base ? std::vector<float>(base->begin() + t * E, base->begin() + (t + 1) * E) : std::vector<float>(E, 0.0f);
      for (std::size_t r = 0; r < std::min(slot[t].size(), routes[t].size()); ++r) {
        const std::span<const float> row = slot[t][r];
        for (std::size_t j = 0; j < std::min(E, row.size()); ++j) {
          const float p = routes[t][r].weight * row[j];
          y[t][j] = y[t][j] + p;
        }
      }
    }
  });
  return y;
}

// Divides a row by its root mean square and multiplies it by the norm's weight. With src = {3, 4}
// and a negligible eps the mean square is 12.5, the scale 0.283 and the row {0.85, 1.13} before
// the weight. eps keeps an all-zero row finite. The result is E wide, with zeros past the end of
// src.
std::vector<float> inkling2_normed(std::span<const float> src, std::span<const float> weight, float eps, std::size_t E) {
  // ink_rms's sum and scale, written straight into the output.
  float ss = 0.0f;
  for (float v : src) ss += v * v;
  const float s = 1.0f / std::sqrt(ss / static_cast<float>(src.size()) + eps);
  std::vector<float> out(E, 0.0f);
  const std::size_t n = std::min(E, src.size());
  for (std::size_t i = 0; i < n; ++i) out[i] = src[i] * s;
  const std::size_t nw = std::min(E, weight.size());
  for (std::size_t i = 0; i < nw; ++i) out[i] *= weight[i];
  return out;
}

// Shortens x to length c and leaves a shorter vector as it is, since the factor is capped at 1.
// With x = {3, 4} and c = 2.5 the norm is 5, the factor 0.5 and the result {1.5, 2}. The 1e-6
// keeps a zero vector from dividing by zero.
void inkling2_clip(std::span<float> x, float c) {
  const float norm = std::sqrt(dot_f32(x, x));
  const float f = std::min(1.0f, std::max(0.0f, c / (norm + 1e-6f)));
  for (float& v : x) v *= f;
}

// Brings one token's projected rows to the form attention expects, in place: q, k and the relative
// coefficients are clipped per head, v is normalised per head. Leftover values short of a whole
// head are not clipped or normalised.
void inkling2_attention_rows(const Inkling2Hparams& hp, const Inkling2Layer& ly, std::uint64_t position,
                             std::span<float> q, std::span<float> k, std::span<float> v, std::span<float> c) {
  const std::size_t hd = hp.head_dim, R = hp.rel_length;
  // The learned per-element factors come before the norm clip, so the clip bounds the vector that
  // is really used.
  for (std::size_t i = 0; i < std::min(q.size(), ly.attn_q_clip.size()); ++i) q[i] *= ly.attn_q_clip[i];
  for (std::size_t h = 0; (h + 1) * hd <= q.size(); ++h) inkling2_clip(q.subspan(h * hd, hd), hp.qk_clip);
  for (std::size_t h = 0; (h + 1) * hd <= k.size(); ++h) inkling2_clip(k.subspan(h * hd, hd), hp.qk_clip);
  for (std::size_t h = 0; (h + 1) * hd <= v.size(); ++h) {
    // ink_rms in place.
    float* x = v.data() + h * hd;
    float ss = 0.0f;
    for (std::size_t i = 0; i < hd; ++i) ss += x[i] * x[i];
    const float sc = 1.0f / std::sqrt(ss / static_cast<float>(hd) + hp.eps);
    for (std::size_t i = 0; i < hd; ++i) x[i] = x[i] * sc;
  }
  for (std::size_t i = 0; i < std::min(c.size(), ly.attn_rel_clip.size()); ++i) c[i] *= ly.attn_rel_clip[i];
  if (R > 0)
    for (std::size_t h = 0; (h + 1) * R <= c.size(); ++h) inkling2_clip(c.subspan(h * R, R), hp.rel_clip);
  // Layers without a sliding window scale q and c with the logarithm of the position. This comes
  // after the clips, which would otherwise take the growth away again. If the floor were 1000,
  // position 999 would give s = 1 and position 1999 would give 1 + alpha * 0.69.
  if (!ly.sliding) {
    const float ratio = static_cast<float>(position + 1) / hp.log_scale_floor;
    const float s = 1.0f + hp.log_scale_alpha * std::log(std::max(1.0f, ratio));
    for (float& x : q) x *= s;
    for (float& x : c) x *= s;
  }
}

// One layer over T tokens: attention with its convolutions, the residual or block step, then the
// experts. run picks the cache and layer_index the weights; they differ in the repeated core
// passes. messages is empty outside those passes. p0 is the absolute position of the first token.
std::vector<std::vector<float>> inkling2_forward_layers_cpu(Inkling2Model& model, std::uint64_t run,
                                                            std::uint64_t layer_index,
                                                            std::vector<std::vector<float>> hidden,
                                                            std::vector<std::vector<std::vector<float>>>& blocks,
                                                            std::span<const std::vector<float>> messages,
                                                            std::uint64_t p0) {
  const Inkling2Hparams& hp = model.hparams;
  const std::size_t T = hidden.size();
  const std::size_t E = hp.n_embd, H = hp.n_head, G = hp.n_head_kv, hd = hp.head_dim, L = hp.conv_l_cache;
  const std::size_t W = hp.n_swa, R = hp.rel_length;
  const bool single = T == 1;
  // The dump and trace lines: the switch read once a layer run.
  const bool dump = single && (model.trace || run_switch("TORVEX_DS_DUMP"));
  // The cache is moved out for the length of the layer and put back at the end. In between the
  // model's entry is empty, so a return added in the middle would lose the history of this run.
  Inkling2RunCache cache = std::move(model.run_caches[run]);
  model.run_caches[run] = Inkling2RunCache{};
  const Inkling2Layer& ly = model.layers[layer_index];
  // Loop blocks exist for the core layers alone, so the index is held to [core_start, core_end -
  // 1] before core_start is taken off.
  const Inkling2LoopBlock* loop =
      messages.empty() ? nullptr
                       : &model.loop_blocks[std::clamp(layer_index, hp.core_start, hp.core_end - 1) - hp.core_start];
  Clock::time_point tm = Clock::now();

  // Attention inputs.
  std::vector<std::vector<std::vector<float>>> mixed(T);
  parallel_for(T, 1, [&](std::size_t b, std::size_t e) {
    for (std::size_t t = b; t < e; ++t) {
      if (!ly.attn_res_query) {
        mixed[t] = {hidden[t]};
        continue;
      }
      // The mix returns its rows end to end; they are cut into pieces of E.
      const std::vector<float> r = attn_res_mix(blocks[t], hidden[t], *ly.attn_res_query, single);
      for (std::size_t i = 0; i + E <= r.size(); i += E) mixed[t].emplace_back(r.begin() + i, r.begin() + i + E);
    }
  });
  if (loop != nullptr) {
    // In a repeated pass each of three input streams has its own controller, fed with the mixed
    // row j, or the last one there is, and part j of the token's message. The result is three rows
    // per token.
    std::array<std::vector<LoopItem>, 3> items;
    std::array<LoopJob, 3> jobs;
    for (std::size_t j = 0; j < 3; ++j) {
      for (std::size_t t = 0; t < T; ++t) {
        const auto& rows = mixed[t];
        items[j].push_back({rows[std::min(j, rows.size() - 1)], std::span(messages[t]).subspan(j * E, E)});
      }
      jobs[j] = {items[j], j};
    }
    const std::vector<std::vector<std::vector<float>>> res = loop_controllers_each(jobs, *loop);
    for (std::size_t t = 0; t < T; ++t) mixed[t] = {res[0][t], res[1][t], res[2][t]};
  }
  std::vector<std::vector<std::vector<float>>> inputs(T);
  parallel_for(T, 1, [&](std::size_t b, std::size_t e) {
    for (std::size_t t = b; t < e; ++t) {
      const std::size_t nr = mixed[t].size(), nn = ly.attn_norms.size();
      // Rows and norms are paired by index, and the shorter list repeats its last entry. One row
      // with three norms gives three inputs, and so do three rows with one norm.
      const std::size_t n_in = std::max(nr, nn);
      for (std::size_t i = 0; i < n_in; ++i)
        inputs[t].push_back(inkling2_normed(mixed[t][std::min(i, nr - 1)], ly.attn_norms[std::min(i, nn - 1)], hp.eps, E));
    }
  });
  model.timers[0] += seconds_since(tm);

  // Projections.
  tm = Clock::now();
  // The matrices of all projections with the input stream each reads: 0 for queries and their
  // companions, 1 for keys, 2 for values. The position in this list is what seg() takes below, so
  // entries must keep their order, and the convolution projections stay at 6 and 7.
  std::vector<std::pair<const Mat*, std::size_t>> list = {{&ly.attn_q, 0}, {&ly.attn_rel, 0}, {&ly.attn_sink_proj, 0},
                                                          {&ly.attn_gate, 0}, {&ly.attn_k, 1}, {&ly.attn_v, 2}};
  if (ly.attn_k_conv_proj) {
    list.push_back({&*ly.attn_k_conv_proj, 1});
    list.push_back({&*ly.attn_v_conv_proj, 2});
  }
  std::vector<float> proj;
  if (single) {
    std::vector<Mat> mats;
    for (const auto& [m, s] : list) mats.push_back(*m);
    const auto& in = inputs[0];
    if (in.size() == 1) {
      proj = mat_vec_multi(mats, in[0], 0);
    } else {
      std::vector<float> buf;
      // With several streams every matrix gets its own copy of its input, in list order and E
      // values apart.
      for (const auto& [m, s] : list) {
        const auto& row = in[std::min(s, in.size() - 1)];
        buf.insert(buf.end(), row.begin(), row.end());
      }
      proj = mat_vec_multi(mats, buf, E);
    }
  } else {
    // buf holds each stream once, all tokens of stream 0 first. With T = 4, row 6 is stream 1,
    // token 2. The matrices refer to a stream by number, held below U when there are fewer than
    // three.
    const std::size_t U = std::min<std::size_t>(inputs[0].size(), 3);
    std::vector<float> buf(U * T * E);
    parallel_for(U * T, 16, [&](std::size_t b, std::size_t e) {
      for (std::size_t i = b; i < e; ++i) {
        const std::size_t j = i / T, t = i % T;
        const auto& row = inputs[t][std::min(j, inputs[t].size() - 1)];
        std::copy_n(row.begin(), std::min(E, row.size()), buf.begin() + i * E);
      }
    });
    std::vector<MatBlock> items;
    for (const auto& [m, s] : list) items.push_back({*m, std::min(s, U - 1)});
    proj = gpu_mat_mul_rows(items, buf, T);
  }
  // Results lie matrix after matrix, with T rows in each. Widths 8 and 4 with T = 3 give offsets
  // 0, 24, 36, and seg(1, 2) starts at 24 + 2 * 4 = 32.
  std::vector<std::size_t> offset(list.size() + 1, 0);
  for (std::size_t s = 0; s < list.size(); ++s) offset[s + 1] = offset[s] + list[s].first->rows * T;
  const auto seg = [&](std::size_t s, std::size_t t) {
    const std::size_t w = list[s].first->rows;
    return std::span<const float>(proj).subspan(offset[s] + t * w, w);
  };
  model.timers[1] += seconds_since(tm);

  // Cache upkeep and the short convolutions.
  tm = Clock::now();
  cache.k_rows.resize(G);
  cache.v_rows.resize(G);
  // A sliding layer's rows are cut back to the last W only once 2 * W have gathered, so the shift
  // to the front isn't paid on every token. With W = 4 the cache grows to 8 rows and then drops 4.
  if (ly.sliding && cache.k_rows[0].size() >= 2 * W * hd) {
    const std::size_t drop = cache.k_rows[0].size() - W * hd;
    for (auto* rows : {&cache.k_rows, &cache.v_rows})
      for (auto& r : *rows) r.erase(r.begin(), r.begin() + static_cast<std::ptrdiff_t>(std::min(drop, r.size())));
  }
  // Rows held before this chunk, where token t's new row is R0 + t. After a cut this is less than
  // the position, which is why p0 is passed separately.
  const std::size_t R0 = cache.k_rows[0].size() / hd;
  const auto rows_of = [&](std::size_t s) {
    std::vector<std::vector<float>> v(T);
    parallel_for(T, 32, [&](std::size_t b, std::size_t e) {
      for (std::size_t t = b; t < e; ++t) v[t].assign(seg(s, t).begin(), seg(s, t).end());
    });
    return v;
  };
  // List entries 6 and 7 exist only with the convolution projections; without them the
  // convolutions get empty rows.
  const std::vector<std::vector<float>> kd = ly.attn_k_conv_proj ? rows_of(6) : std::vector<std::vector<float>>();
  const std::vector<std::vector<float>> vd = ly.attn_k_conv_proj ? rows_of(7) : std::vector<std::vector<float>>();
  // The convolutions reach across tokens and into the history of earlier calls, so they run over
  // the whole chunk before the tokens are handled separately.
  std::vector<std::vector<float>> kc = short_conv_run(rows_of(4), ly.attn_k_conv, kd, cache.k_conv_hist, L);
  std::vector<std::vector<float>> vc = short_conv_run(rows_of(5), ly.attn_v_conv, vd, cache.v_conv_hist, L);

  // Queries, keys, values and relative coefficients, each token's into the
  // flat buffers and its key and value rows onto the cache.
  std::vector<std::vector<float>> qs(T), cs(T);
  const std::size_t qw = list[0].first->rows, cw = list[1].first->rows, sw = list[2].first->rows;
  std::vector<float> qbuf(T * qw), cbuf(T * cw), sinks(T * sw);
  // All cache rows grow before the parallel part. Workers then write disjoint ranges, and no
  // vector is reallocated under them.
  for (auto* rows : {&cache.k_rows, &cache.v_rows})
    for (auto& r : *rows) r.resize(r.size() + T * hd);
  parallel_for(T, 1, [&](std::size_t b, std::size_t e) {
    for (std::size_t t = b; t < e; ++t) {
      std::vector<float>& q = qs[t];
      std::vector<float>& c = cs[t];
      q.assign(seg(0, t).begin(), seg(0, t).end());
      c.assign(seg(1, t).begin(), seg(1, t).end());
      // Clips and scales kc[t] and vc[t] in place, so this has to come before they are copied to
      // the cache.
      inkling2_attention_rows(hp, ly, p0 + t, q, kc[t], vc[t], c);
      const std::vector<float>& k = kc[t];
      const std::vector<float>& v = vc[t];
      std::copy(q.begin(), q.end(), qbuf.begin() + t * qw);
      std::copy(c.begin(), c.end(), cbuf.begin() + t * cw);
      std::copy(seg(2, t).begin(), seg(2, t).end(), sinks.begin() + t * sw);
      for (std::size_t h = 0; h < G; ++h) {
        // Cached keys and values are half floats, hd of them for each K/V head and row.
        f32_to_f16_row(k.data() + h * hd, cache.k_rows[h].data() + (R0 + t) * hd, hd);
        f32_to_f16_row(v.data() + h * hd, cache.v_rows[h].data() + (R0 + t) * hd, hd);
      }
    }
  });
  if (dump) {
    inkling2_dump_tensor(model, "Qcur", layer_index, qs[0]);
    inkling2_dump_tensor(model, "Kcur", layer_index, kc[0]);
    inkling2_dump_tensor(model, "Vcur", layer_index, vc[0]);
  }

  // Attention, then the gate.
  // Every value is some unit's below, which zeroes its own first.
  const std::unique_ptr<float[]> out_values(new float[T * H * hd]);
  const std::span<float> out(out_values.get(), T * H * hd);
  // Views of the buffers and cache rows filled above, which must stay as they are until the
  // parallel part has ended.
  const InkAttention att{.q = qbuf,
                         .k_rows = cache.k_rows,
                         .v_rows = cache.v_rows,
                         .r0 = R0,
                         .sink = sinks,
                         .coef = cbuf,
                         .table = ly.attn_rel_bias,
                         .sliding = ly.sliding,
                         .window = W,
                         .R = R,
                         .X = hp.rel_extent,
                         .H = H,
                         .G = G,
                         .hd = hd,
                         .scale = 1.0f / std::sqrt(static_cast<float>(hd))};
  // A unit is a K/V head's query heads of one token, or one query head
  // alone when there are fewer groups than threads; each applies the gate
  // to its own values.
  const std::size_t g = H / G;
  const std::size_t per = T * G < pool_threads() ? 1 : g;
  const std::size_t parts = g / per;
  parallel_for(T * G * parts, 1, [&](std::size_t b, std::size_t e) {
    for (std::size_t i = b; i < e; ++i) {
      // Splits the unit number into token, K/V head and first query head. With G = 2, parts = 4,
      // per = 1 and H = 8, i = 13 is token 1, K/V head 1, head 1 of its group, and its values
      // start at (8 + 4 + 1) * hd.
      const std::size_t t = i / (G * parts), v = i / parts % G, first = i % parts * per;
      const std::size_t at = (t * H + v * g + first) * hd;
      const std::span<float> mine = out.subspan(at, per * hd);
      std::fill(mine.begin(), mine.end(), 0.0f);
      attend_heads(att, t, v, first, per, mine);
      const std::span<const float> gate = seg(3, t);
      // The unit's range inside its token's H * hd values, cut to the gate's width; values past
      // the gate are left ungated.
      const std::size_t lo = at - t * H * hd, hi = std::min(lo + per * hd, std::min(H * hd, gate.size()));
      for (std::size_t c = lo; c < hi; ++c) {
        const float z = std::clamp(-gate[c], -87.0f, 88.0f);
        out[t * H * hd + c] *= 1.0f / (1.0f + std::exp(z));
      }
    }
  });
  model.timers[2] += seconds_since(tm);

  // Output projection and its post convolution.
  tm = Clock::now();
  std::vector<std::vector<float>> o_rows(T);
  if (single) {
    o_rows[0].resize(ly.attn_output.rows);
    mat_vec(ly.attn_output, out, o_rows[0]);
  } else {
    std::vector<std::span<const float>> in;
    for (std::size_t t = 0; t < T; ++t) in.push_back(out.subspan(t * H * hd, H * hd));
    const std::vector<float> y = mat_mul_rows(ly.attn_output, in);
    const std::size_t w = ly.attn_output.rows;
    parallel_for(T, 32, [&](std::size_t b, std::size_t e) {
      for (std::size_t t = b; t < e; ++t) o_rows[t].assign(y.begin() + t * w, y.begin() + (t + 1) * w);
    });
  }
  model.timers[3] += seconds_since(tm);
  std::vector<std::vector<float>> a = short_conv_run(o_rows, ly.attn_post_conv, {}, cache.attn_post_hist, L);

  // The block step.
  const bool boundary = layer_index % hp.attn_res_block == 0;
  if (dump) inkling2_dump_tensor(model, "attn_out", run, a[0]);
  parallel_for(T, 32, [&](std::size_t b, std::size_t e) {
    for (std::size_t t = b; t < e; ++t) {
      if (boundary) {
        blocks[t].push_back(std::move(hidden[t]));
        hidden[t] = std::move(a[t]);
      } else {
        for (std::size_t i = 0; i < std::min(hidden[t].size(), a[t].size()); ++i)
          hidden[t][i] = a[t][i] + hidden[t][i];
      }
    }
  });
  if (dump) inkling2_dump_tensor(model, "ffn_inp", run, hidden[0]);

  // The FFN input.
  tm = Clock::now();
  // The FFN reads a mix of the stored blocks and the current state. It comes after the block step,
  // so at a boundary the state just stored is among the blocks.
  std::vector<std::vector<float>> f(T);
  parallel_for(T, 1, [&](std::size_t b, std::size_t e) {
    for (std::size_t t = b; t < e; ++t) f[t] = attn_res_mix(blocks[t], hidden[t], ly.ffn_res_query);
  });
  // The fourth controller of the loop block, number 3, serves the FFN and reads the message from 3
  // * E on, after the three parts used for attention.
  if (loop != nullptr) {
    std::vector<LoopItem> items;
    for (std::size_t t = 0; t < T; ++t) items.push_back({f[t], std::span(messages[t]).subspan(3 * E)});
    f = loop_controllers(items, *loop, 3);
  }
  std::vector<std::vector<float>> x(T);
  parallel_for(T, 1, [&](std::size_t b, std::size_t e) {
    for (std::size_t t = b; t < e; ++t) x[t] = inkling2_normed(f[t], ly.ffn_norm, hp.eps, E);
  });
  model.timers[0] += seconds_since(tm);

  // Experts.
  std::vector<std::vector<float>> y;
  if (!single) {
    y = inkling2_cpu_experts_batch(model, layer_index, x);
  } else {
    // One token's experts as two halves, each timed on its own. Looking up the device matrices
    // belongs to the device half, so it can overlap with the host's products.
    const Inkling2Routing routing = inkling2_route_experts(model, layer_index, x[0]);
    std::vector<float> ya, yb;
    float sa = 0, sb = 0;
    const auto device_half = [&] {
      const Clock::time_point t0 = Clock::now();
      const std::vector<Inkling2ExpertRoute> located =
          inkling2_locate_experts(ly, hp.n_expert, routing.device_routes);
      ya = inkling2_cpu_experts(located, x[0], model);
      sa = static_cast<float>(seconds_since(t0));
    };
    const auto host_half = [&] {
      const Clock::time_point t0 = Clock::now();
      yb = inkling2_cpu_experts(routing.host_routes, x[0], model);
      sb = static_cast<float>(seconds_since(t0));
    };
    // An empty half is E zeros at once: the other runs alone, on this thread.
    if (routing.device_routes.empty() || routing.host_routes.empty()) {
      device_half();
      host_half();
    } else {
      join(device_half, host_half);
    }
    // Both halves are already weighted, so a plain sum completes the output.
    std::vector<float> sum(std::min(ya.size(), yb.size()));
    for (std::size_t i = 0; i < sum.size(); ++i) sum[i] = ya[i] + yb[i];
    y.push_back(std::move(sum));
    model.timers[5] += sa;
    model.timers[6] += sb;
    // A smoothed time per CPU expert for the profile line, with 0 standing for "no sample yet".
    // The first sample is taken whole; after that 2 ms and a new 3 ms give 0.8 * 2 + 0.2 * 3 = 2.2
    // ms. Steps without a CPU expert are left out, which also avoids dividing by 0.
    if (model.route_cpu_n > 0) {
      const float r = sb / static_cast<float>(model.route_cpu_n);
      model.expert_cpu_secs = model.expert_cpu_secs == 0.0f ? r : 0.8f * model.expert_cpu_secs + 0.2f * r;
    }
  }
  const std::vector<std::vector<float>> mo = short_conv_run(y, ly.ffn_post_conv, {}, cache.ffn_post_hist, L);
  if (dump) inkling2_dump_tensor(model, "ffn_out", run, mo[0]);
  parallel_for(T, 32, [&](std::size_t b, std::size_t e) {
    for (std::size_t t = b; t < e; ++t)
      for (std::size_t i = 0; i < std::min(hidden[t].size(), mo[t].size()); ++i)
        hidden[t][i] = hidden[t][i] + mo[t][i];
  });
  if (dump) inkling2_dump_tensor(model, "l_out", run, hidden[0]);
  // Puts the grown cache back, ready for the next call with this run.
  model.run_caches[run] = std::move(cache);
  return hidden;
}

// Runs the tokens through all layers once and returns the outputs the request asks for. Limits,
// widths and token numbers are checked first, so a refused call changes neither the caches nor the
// position.
Result<Inkling2RunOutput> inkling2_forward_run(Inkling2Model& model, std::span<const Inkling2Input> items,
                                               const Inkling2RunRequest& request) {
  const Inkling2Hparams& hp = model.hparams;
  const std::size_t T = items.size(), E = hp.n_embd;
  const std::uint64_t p0 = model.tokens.size();
  if (p0 + T > model.n_ctx_limit) return fail("context is limited to {} tokens", model.n_ctx_limit);
  for (const Inkling2Input& it : items) {
    if (!it.row.empty()) {
      if (it.row.size() != E) return fail("embedding width mismatch");
    } else if (it.token >= model.token_embd.rows) {
      return fail("token {} is outside the vocabulary", it.token);
    }
  }
  // A decode state in video memory holds the newer rows: they come down first.
  TRY(inkling2_device_to_host(model));
  const Clock::time_point start = Clock::now();
  std::vector<std::vector<float>> hidden(T);
  // Workers can't return from the function, so each keeps its failure here. Tokens given as rows
  // leave their entry empty.
  std::vector<std::optional<Result<void>>> embedded(T);
  parallel_for(T, 16, [&](std::size_t b, std::size_t e) {
    for (std::size_t t = b; t < e; ++t) {
      hidden[t].resize(E);
      if (!items[t].row.empty())
        std::copy(items[t].row.begin(), items[t].row.end(), hidden[t].begin());
      else
        embedded[t] = inkling2_embed_token_normed(model, items[t].token, hidden[t]);
    }
  });
  // The first token's failure, as the loop one token at a time gives it.
  for (std::optional<Result<void>>& r : embedded)
    if (r) TRY(std::move(*r));
  // The stored residual blocks of each token. They live for this call alone and are filled by the
  // layers at block boundaries.
  std::vector<std::vector<std::vector<float>>> blocks(T);
  Inkling2RunOutput out;
  out.features.resize(request.feature_runs.size());
  // Copies the states after a run into every feature slot that asked for it; this has to happen
  // before the next layer replaces hidden.
  const auto keep = [&](std::uint64_t run) {
    for (std::size_t i = 0; i < request.feature_runs.size(); ++i)
      if (request.feature_runs[i] == run) out.features[i] = hidden;
  };
  const auto layer = [&](std::uint64_t run, std::uint64_t k, std::span<const std::vector<float>> msgs) {
    hidden = inkling2_forward_layers_cpu(model, run, k, std::move(hidden), blocks, msgs, p0);
    keep(run);
  };
  if (T == 1 && inkling2_step_fits(model)) {
    // A token alone takes the one-token road of one parallel region.
    std::vector<std::vector<float>> feats(request.feature_runs.size());
    inkling2_step_layers(model, hidden[0], blocks[0], p0, request.feature_runs, feats);
    for (std::size_t i = 0; i < feats.size(); ++i)
      if (!feats[i].empty()) out.features[i] = {std::move(feats[i])};
  } else {
    // Layers before the core run once, the core runs n_loops times, and the layers after it run
    // once on the state of the last pass.
    for (std::uint64_t k = 0; k < hp.core_start; ++k) layer(k, k, {});
    // Copies of a chunk's rows, one token a chunk of the loop.
    const auto copy_rows = [&](const std::vector<std::vector<float>>& from) {
      std::vector<std::vector<float>> to(from.size());
      parallel_for(from.size(), 16, [&](std::size_t b, std::size_t e) {
        for (std::size_t t = b; t < e; ++t) to[t] = from[t];
      });
      return to;
    };
    // The states and the number of blocks on entry to the core. Each later pass starts again from
    // these and learns of the pass before through the messages.
    const std::vector<std::vector<float>> entry = copy_rows(hidden);
    const std::size_t nb = blocks[0].size();
    const std::uint64_t C = hp.core_end - hp.core_start;
    for (std::uint64_t pass = 0; pass < hp.n_loops; ++pass) {
      std::vector<std::vector<std::vector<float>>> pair_blocks(T);
      std::vector<std::vector<float>> pair_hidden;
      if (pass >= 1) {
        // Takes the previous pass's blocks off the list. With nb = 3 and 6 blocks, blocks 4 and 5
        // move to pair_blocks, block 3, the first that the pass stored, is dropped, and blocks 0
        // to 2 stay for the new pass.
        for (std::size_t t = 0; t < T; ++t) {
          auto& b = blocks[t];
          if (b.size() > nb + 1)
            pair_blocks[t].assign(std::make_move_iterator(b.begin() + static_cast<std::ptrdiff_t>(nb + 1)),
                                  std::make_move_iterator(b.end()));
          b.resize(std::min(b.size(), nb));
        }
        // The end state of the previous pass has to be moved away before hidden is reset, since
        // the messages read it.
        pair_hidden = std::move(hidden);
        hidden = copy_rows(entry);
      }
      // A token's loop messages of every core layer of the pass at once: they
      // all read the pass before.
      std::vector<std::vector<float>> step_msgs;
      if (pass >= 1 && T == 1) {
        std::vector<std::span<const float>> queries;
        for (std::uint64_t k = hp.core_start; k < hp.core_end; ++k)
          queries.emplace_back(model.loop_blocks[k - hp.core_start].msg_query);
        step_msgs = attn_res_mix_each(pair_blocks[0], pair_hidden[0], queries);
      }
      for (std::uint64_t k = hp.core_start; k < hp.core_end; ++k) {
        if (pass == 0) {
          layer(k, k, {});
          continue;
        }
        std::vector<std::vector<float>> msgs(T);
        const Inkling2LoopBlock& lb = model.loop_blocks[k - hp.core_start];
        if (T == 1) {
          msgs[0] = std::move(step_msgs[k - hp.core_start]);
        } else {
          // The same mix as for one token, but made layer by layer, with each token reading its
          // own previous pass.
          parallel_for(T, 1, [&](std::size_t b, std::size_t e) {
            for (std::size_t t = b; t < e; ++t) msgs[t] = attn_res_mix(pair_blocks[t], pair_hidden[t], lb.msg_query);
          });
        }
        // Repeated passes have run numbers, and so caches, of their own after the n_layer ordinary
        // ones. With n_layer = 40, a core of layers 10 to 19 and k = 12, pass 1 is run 42 and pass
        // 2 is run 52.
        layer(hp.n_layer + (pass - 1) * C + (k - hp.core_start), k, msgs);
      }
    }
    for (std::uint64_t k = hp.core_end; k < hp.n_layer; ++k) layer(k, k, {});
  }
  // The position moves on only now: every layer above worked with p0, and the next call takes its
  // start from this length.
  for (const Inkling2Input& it : items) model.tokens.push_back(it.token);

  const Clock::time_point t_out = Clock::now();
  if (request.want_normed) {
    out.normed.resize(T);
    parallel_for(T, 1, [&](std::size_t b, std::size_t e) {
      for (std::size_t t = b; t < e; ++t)
        out.normed[t] = inkling2_normed(attn_res_mix(blocks[t], hidden[t], model.output_res_query), model.output_norm, hp.eps, E);
    });
  }
  if (request.want_logits) {
    // Without all_logits the costly output product is done for the last token alone.
    const std::size_t first = request.all_logits ? 0 : T - 1;
    for (std::size_t t = first; t < T; ++t) {
      const std::vector<float> x = request.want_normed
                                       ? out.normed[t]
                                       : inkling2_normed(attn_res_mix(blocks[t], hidden[t], model.output_res_query),
                                                model.output_norm, hp.eps, E);
      if (t + 1 == T) inkling2_dump_tensor(model, "result_norm", 0, x);
      // The product fills every row of the output matrix; rows beyond n_vocab are cut off
      // afterwards, so they can't be picked as tokens.
      std::vector<float> logits(model.output.rows, 0.0f);
      mat_vec(model.output, x, logits);
      logits.resize(std::min<std::uint64_t>(hp.n_vocab, model.output.rows));
      if (hp.final_logit_softcap != 0.0f) softcap_logits(logits, hp.final_logit_softcap);
      out.logits.push_back(std::move(logits));
    }
  }
  model.timers[7] += seconds_since(t_out);
  inkling2_print_profile(model, p0, T, start);
  return out;
}

// Prints the timers and counters gathered since the last line and sets them back to 0. Without the
// switch it returns at once, and they keep adding up.
void inkling2_print_profile(Inkling2Model& model, std::uint64_t position, std::uint64_t tokens,
                            Clock::time_point start) {
  if (!run_switch("TORVEX_DS_PROF")) return;
  std::string sections;
  for (std::size_t i = 0; i < kInkling2Timers.size(); ++i) {
    sections += fmt::format("{}{} {:.1f}", i ? ", " : "", kInkling2Timers[i], model.timers[i] * 1000.0);
    model.timers[i] = 0;
  }
  const Inkling2RouteCounts c = std::exchange(model.route_counts, Inkling2RouteCounts{});
  // Nothing here admits experts to the device: the count stays 0.
  const std::uint64_t admitted = 0;
  std::fputs(fmt::format("PROF pos {}, {} tokens: {:.1f} ms ({}), expert cache hit {} miss {}, expert ms cpu {:.2f} "
                         "copy {:.2f}, chunk share {:.2f}, CPU experts {} MB in {}, copied up {} of the GPU's {}, "
                         "admitted {}\n",
                         position, tokens, seconds_since(start) * 1000.0, sections, slice_hits.exchange(0),
                         slice_misses.exchange(0), model.expert_cpu_secs * 1000.0, model.expert_copy_secs * 1000.0,
                         model.cpu_share_chunk, c.cpu_expert_bytes >> 20, c.cpu_expert_count, c.copied_expert_count,
                         c.device_expert_count, admitted)
                 .c_str(),
             stderr);
}

// The plain form of a run: the last token's logits, or an empty vector when none were asked for.
Result<std::vector<float>> inkling2_host_forward(Inkling2Model& model, std::span<const Inkling2Input> items,
                                                 bool want_logits) {
  Inkling2RunOutput out = TRY(inkling2_forward_run(model, items, {.want_logits = want_logits, .all_logits = false, .feature_runs = {}, .want_normed = false}));
  if (out.logits.empty()) return std::vector<float>();
  return std::move(out.logits.back());
}

std::size_t inkling2_host_chunk(const Inkling2Model& model) {
  const FamilySwitches sw = read_family_switches("TORVEX_DS");
  // The layer function writes its dump and trace lines for a single token alone, so with either
  // switched on the prompt goes one token at a time. Otherwise a set chunk size is raised to at
  // least 1, since 0 would keep the prefill loop from moving on.
  if (model.trace || sw.dump) return 1;
  return sw.chunk ? std::max<std::uint64_t>(*sw.chunk, 1) : 512;
}

Result<std::vector<float>> inkling2_prefill_items(Inkling2Model& model, std::span<const Inkling2Input> items) {
  // An empty prompt ends here, since a run needs at least one token.
  if (items.empty()) return std::vector<float>();
  if (model.tokens.size() + items.size() > model.n_ctx_limit)
    return fail("context is limited to {} tokens", model.n_ctx_limit);
  // The whole prompt is checked before the first chunk; otherwise a bad token in a later chunk
  // would leave the earlier ones in the caches.
  for (const Inkling2Input& it : items)
    if (it.row.empty() && it.token >= model.token_embd.rows)
      return fail("token {} is outside the vocabulary", it.token);
  std::vector<float> logits;
  // No value means the device didn't take the prompt and the host does it. A value that holds an
  // error ends the call without a second try on the host.
  if (auto device = inkling2_device_prefill_items(model, items)) {
    logits = TRY(std::move(*device));
  } else {
    const std::size_t chunk = inkling2_host_chunk(model);
    // Logits are asked for in the last chunk alone. 1200 items in chunks of 512 run as 512, 512
    // and 176, and the 176 give the result.
    for (std::size_t at = 0; at < items.size(); at += chunk) {
      const std::size_t n = std::min(chunk, items.size() - at);
      logits = TRY(inkling2_host_forward(model, items.subspan(at, n), at + n == items.size()));
    }
  }
  // After a prompt the drafter gets the whole token list; the decode steps then add one token
  // each.
  if (model.ngram) drafter_set_context(*model.ngram, model.tokens);
  return logits;
}

Result<std::vector<float>> inkling2_prefill(Inkling2Model& model, std::span<const std::uint32_t> ids) {
  std::vector<Inkling2Input> items;
  items.reserve(ids.size());
  for (std::uint32_t id : ids) items.push_back({id, {}});
  return inkling2_prefill_items(model, items);
}

// Feeds one token and returns the logits for the one after it. The road is chosen in order: the
// feature step when a DSpark drafter is loaded, then the device, then the host.
Result<std::vector<float>> inkling2_decode_step(Inkling2Model& model, std::uint32_t token) {
  // The drafter takes the features of every position.
  if (model.dspark) return inkling2_feature_step(model, token);
  std::vector<float> logits;
  if (auto device = inkling2_device_decode_step(model, token)) {
    logits = TRY(std::move(*device));
  } else {
    const Inkling2Input item{token, {}};
    logits = TRY(inkling2_host_forward(model, std::span(&item, 1), true));
  }
  if (model.ngram) drafter_accept(*model.ngram, std::span(&token, 1));
  return logits;
}

// Feeds a token and returns the most likely next one. On the device the pick is made there, with
// no logits handed back; a DSpark drafter rules this out, as it needs the features.
Result<std::uint32_t> inkling2_step_argmax(Inkling2Model& model, std::uint32_t token) {
  if (!model.dspark) {
    if (auto device = inkling2_device_step_argmax(model, token)) {
      const std::uint32_t picked = TRY(std::move(*device));
      // Told to the drafter here because this road skips inkling2_decode_step, which does it for
      // the fallback below. Either way the token is passed on once.
      if (model.ngram) drafter_accept(*model.ngram, std::span(&token, 1));
      return picked;
    }
  }
  const std::vector<float> logits = TRY(inkling2_decode_step(model, token));
  // Fewer than two logits leave nothing to choose from and give token 0.
  return logits.size() < 2 ? 0u : static_cast<std::uint32_t>(host_argmax(logits));
}

// Records what a later rollback needs. Key and value rows are only appended, so their count is
// enough, while the convolution histories change in place and are copied.
Inkling2Mark inkling2_mark(Inkling2Model& model) {
  Inkling2Mark m;
  m.position = model.tokens.size();
  if (!inkling2_device_to_host(model)) {
    // When the rows can't be brought down, the mark gets a position no model reaches, so
    // inkling2_rollback refuses it.
    m.position = SIZE_MAX;
    return m;
  }
  for (const Inkling2RunCache& c : model.run_caches) {
    m.rows.push_back(c.k_rows.empty() ? 0 : c.k_rows[0].size() / model.hparams.head_dim);
    m.hist.push_back({c.k_conv_hist, c.v_conv_hist, c.attn_post_hist, c.ffn_post_hist});
  }
  return m;
}

// Takes the model back to a mark, or returns false with the host caches not cut. Every run is
// checked before the first one is changed, so they can't end up at different positions.
bool inkling2_rollback(Inkling2Model& model, const Inkling2Mark& mark) {
  if (!inkling2_device_to_host(model)) return false;
  const std::size_t pos = model.tokens.size();
  if (pos < mark.position || mark.rows.size() != model.run_caches.size()) return false;
  const std::size_t delta = pos - mark.position, hd = model.hparams.head_dim;
  for (std::size_t r = 0; r < model.run_caches.size(); ++r) {
    const Inkling2RunCache& c = model.run_caches[r];
    const std::size_t rows = c.k_rows.empty() ? 0 : c.k_rows[0].size() / hd;
    // The rows must have grown by exactly the number of tokens since the mark. A sliding cache cut
    // in between fails this: with W = 64, a mark at 126 rows and three more tokens, the cache
    // holds 65 rows, and 65 - 3 is not 126.
    if (rows < delta || rows - delta != mark.rows[r]) return false;
  }
  for (std::size_t r = 0; r < model.run_caches.size(); ++r) {
    Inkling2RunCache& c = model.run_caches[r];
    for (auto* rows : {&c.k_rows, &c.v_rows})
      for (auto& v : *rows) v.resize(mark.rows[r] * hd);
    c.k_conv_hist = mark.hist[r][0];
    c.v_conv_hist = mark.hist[r][1];
    c.attn_post_hist = mark.hist[r][2];
    c.ffn_post_hist = mark.hist[r][3];
  }
  // The token list is cut last and sets the position for the next run.
  model.tokens.resize(mark.position);
  return true;
}

namespace {

// The shortest decimal text that reads back as the same float, without an exponent. If it doesn't
// fit the buffer, the general format is used.
std::string shortest(float v) {
  char buf[128];
  auto [p, ec] = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::fixed);
  if (ec != std::errc()) return fmt::format("{}", v);
  return std::string(buf, p);
}

}  // namespace

// Builds a trace line from the first three and last three values and the sum. Under six values the
// ends overlap: 1, 2, 3, 4 for Qcur in layer 0 give "TRACE Qcur-0 [1 2 3 ... 2 3 4]
// sum=10.000000".
std::string inkling2_trace_line(std::string_view name, std::uint64_t layer, std::span<const float> values) {
  const std::size_t n = values.size(), k = std::min<std::size_t>(3, n);
  std::string head, tail;
  for (std::size_t i = 0; i < k; ++i) {
    if (i > 0) head.push_back(' ');
    head.append(shortest(values[i]));
  }
  for (std::size_t i = n - k; i < n; ++i) {
    if (i > n - k) tail.push_back(' ');
    tail.append(shortest(values[i]));
  }
  // Added in a float from first to last; another order or width could change the printed digits.
  float sum = 0.0f;
  for (float v : values) sum += v;
  char buf[128];
  auto [p, ec] = std::to_chars(buf, buf + sizeof buf, sum, std::chars_format::fixed, 6);
  const std::string s = ec == std::errc() ? std::string(buf, p) : fmt::format("{:.6f}", sum);
  return fmt::format("TRACE {}-{} [{} ... {}] sum={}", name, layer, head, tail, s);
}

// Writes a tensor to the dump directory, to stderr as a trace line, to both or to neither; the two
// switches are independent.
void inkling2_dump_tensor(const Inkling2Model& model, std::string_view name, std::uint64_t layer,
                          std::span<const float> values) {
  if (auto dir = run_switch("TORVEX_DS_DUMP"))
    family_dump_tensor(dir, false, name, static_cast<std::int64_t>(layer), values);
  if (model.trace) std::fprintf(stderr, "%s\n", inkling2_trace_line(name, layer, values).c_str());
}

}  // namespace torvex

#!/usr/bin/python3
"""Checks of the glm5-next oracle: its pieces against hand-worked values or a
second, plainer formulation, and whole tiny models written as GGUF files and
run through the command. Exits 77 (skipped) without NumPy."""

import math
import os
import struct
import sys
import tempfile
import unittest

sys.dont_write_bytecode = True  # keep the source folder clean

from oracle_checks import gguf_bytes, np, run_script, typed  # noqa: E402  (exits 77, skipped, without NumPy)

import family_ops as fo  # noqa: E402
import ggufread  # noqa: E402
import glm  # noqa: E402

# ------------------------------------------------------------------ tiny models

SIZES = dict(E=8, H=2, D=4, K=3, Q=6, L=5, Dk=3, Dv=4, Hi=2, Di=4, T=4, W=2, N=4, KU=2, FE=3, F=5, V=11)


def metadata(dsa=(True, False, True, False), nextn=1, dense=1, **over):
    s = SIZES
    md = {
        "general.architecture": "glm5-next", "block_count": len(dsa), "nextn_predict_layers": nextn,
        "attention.head_count_kv": [8 if d else 0 for d in dsa], "embedding_length": s["E"],
        "attention.head_count": s["H"], "feed_forward_length": s["F"], "leading_dense_block_count": dense,
        "attention.layer_norm_rms_epsilon": 1e-5, "attention.layer_norm_epsilon": 1e-5,
        "ssm.conv_kernel": s["K"], "kda.head_dim": s["D"], "kda.gate_lower_bound": -5.0,
        "attention.q_lora_rank": s["Q"], "attention.kv_lora_rank": s["L"],
        "attention.key_length_mla": s["Dk"], "attention.value_length_mla": s["Dv"],
        "attention.indexer.head_count": s["Hi"], "attention.indexer.key_length": s["Di"],
        "attention.indexer.top_k": s["T"], "context_length": 64, "attention.indexer.kpool": s["W"],
        "hyper_connection.count": 4, "hyper_connection.epsilon": 1e-6,
        "hyper_connection.sinkhorn_iterations": 5, "expert_count": s["N"], "expert_used_count": s["KU"],
        "expert_feed_forward_length": s["FE"], "expert_shared_feed_forward_length": s["FE"],
        "expert_shared_count": 1, "expert_weights_norm": True, "expert_weights_scale": 2.5,
        "swiglu_clamp_exp": [7.0] * len(dsa), "swiglu_clamp_shexp": [7.0] * len(dsa),
        "expert_gating_func": 2,
    }
    md.update(over)
    return {("general.architecture" if k == "general.architecture" else f"glm5-next.{k}"): v
            for k, v in md.items()}


def weights(md, seed=0):
    """{name: float array in GGUF dimension order reversed (rows first)} for every tensor."""
    rng = np.random.default_rng(seed)
    s = SIZES
    E, H, D, V = s["E"], s["H"], s["D"], s["V"]
    W = H * D

    def w(*shape, scale=0.5):
        return rng.normal(0, scale, shape)

    out = {"token_embd.weight": w(V, E), "output_norm.weight": 1 + w(E, scale=0.1), "output.weight": w(V, E)}
    dsa = [e != 0 for e in md["glm5-next.attention.head_count_kv"]]
    layers = len(dsa) - md["glm5-next.nextn_predict_layers"]
    for i in range(layers):
        p = f"blk.{i}."
        out[p + "attn_norm.weight"] = 1 + w(E, scale=0.1)
        out[p + "ffn_norm.weight"] = 1 + w(E, scale=0.1)
        for kind in ("attn", "ffn"):
            out[p + f"hc_{kind}_fn.weight"] = w(24, 4 * E, scale=0.3)
            out[p + f"hc_{kind}_base.weight"] = w(24, scale=0.5)
            out[p + f"hc_{kind}_scale.weight"] = 0.5 + rng.random(3)
        if dsa[i]:
            Q, L, Dk, Dv, Hi, Di = s["Q"], s["L"], s["Dk"], s["Dv"], s["Hi"], s["Di"]
            out.update({p + "attn_q_a.weight": w(Q, E), p + "attn_q_a_norm.weight": 1 + w(Q, scale=0.1),
                        p + "attn_q_b.weight": w(H * Dk, Q), p + "attn_kv_a_mqa.weight": w(L, E),
                        p + "attn_kv_a_norm.weight": 1 + w(L, scale=0.1), p + "attn_k_b.weight": w(H, L, Dk),
                        p + "attn_v_b.weight": w(H, Dv, L), p + "attn_output.weight": w(E, H * Dv),
                        p + "indexer.attn_k.weight": w(Di, E), p + "indexer.attn_q_b.weight": w(Hi * Di, Q),
                        p + "indexer.k_norm.weight": 1 + w(Di, scale=0.1), p + "indexer.k_norm.bias": w(Di),
                        p + "indexer.proj.weight": w(Hi, E), p + "indexer_compressor_ape.weight": w(s["W"], Di),
                        p + "indexer_compressor_gate.weight": w(Di, E)})
        else:
            out.update({p + "attn_q.weight": w(W, E), p + "attn_k.weight": w(W, E), p + "attn_v.weight": w(W, E),
                        p + "attn_output.weight": w(E, W), p + "ssm_a": 0.5 + rng.random(H),
                        p + "ssm_beta.weight": w(H, E), p + "ssm_dt.bias": w(W),
                        p + "ssm_f_a.weight": w(D, E), p + "ssm_f_b.weight": w(W, D),
                        p + "ssm_g_a.weight": w(D, E), p + "ssm_g_b.weight": w(W, D),
                        p + "ssm_norm.weight": 1 + w(D, scale=0.1)})
            for c in "qkv":
                out[p + f"ssm_conv1d_{c}.weight"] = w(W, 1, s["K"])
        if i < md["glm5-next.leading_dense_block_count"]:
            F = s["F"]
            out.update({p + "ffn_gate.weight": w(F, E), p + "ffn_up.weight": w(F, E), p + "ffn_down.weight": w(E, F)})
        else:
            N, FE = s["N"], s["FE"]
            out.update({p + "ffn_gate_inp.weight": w(N, E), p + "exp_probs_b.bias": w(N, scale=0.1),
                        p + "ffn_gate_exps.weight": w(N, FE, E), p + "ffn_up_exps.weight": w(N, FE, E),
                        p + "ffn_down_exps.weight": w(N, E, FE), p + "ffn_gate_shexp.weight": w(FE, E),
                        p + "ffn_up_shexp.weight": w(FE, E), p + "ffn_down_shexp.weight": w(E, FE)})
    return out


class FakeFile:
    """An opened model in memory: every array stored as an F32 (or F16) tensor."""

    def __init__(self, md, arrays, ggml_type=ggufread.F32):
        self.metadata = md
        self.tensors = {}
        for name, a in arrays.items():
            a = np.asarray(a)
            dims = list(reversed(a.shape))
            tid = ggml_type if a.size > 1 else ggufread.F32
            raw = a.astype("<f2" if tid == ggufread.F16 else "<f4").tobytes()
            self.tensors[name] = ggufread.Tensor(name, dims, tid, memoryview(raw))


def write_model(path, md, arrays, ggml_type=ggufread.F32, extra=()):
    f = FakeFile(md, arrays, ggml_type)
    ts = [(n, t.dims, t.ggml_type, bytes(t.data)) for n, t in f.tensors.items()] + list(extra)
    with open(path, "wb") as out:
        out.write(gguf_bytes(typed(md), ts))


def run_oracle(*args):
    return run_script("glm.py", *args)


# ------------------------------------------------------------------ the pieces

class Pieces(unittest.TestCase):
    def test_sinkhorn_agrees_with_the_float32_helper(self):
        rng = np.random.default_rng(3)
        for iters in (0, 1, 2, 20):
            lg, sc, bs = rng.normal(0, 2, 24), rng.random(3) + 0.2, rng.normal(0, 1, 24)
            res, pre, post = glm.sinkhorn_mix(lg, sc, bs, 1e-6, iters)
            r32, p32, q32 = fo.sinkhorn_mix(lg, sc, bs, 1e-6, iters)
            np.testing.assert_allclose(res.ravel(), r32, rtol=1e-5)
            np.testing.assert_allclose(pre, p32, rtol=1e-6)
            np.testing.assert_allclose(post, q32, rtol=1e-6)
        res, _, _ = glm.sinkhorn_mix(lg, sc, bs, 0.0, 200)
        np.testing.assert_allclose(res.sum(axis=0), 1.0, atol=1e-9)
        np.testing.assert_allclose(res.sum(axis=1), 1.0, atol=1e-6)

    def test_post_mix_reads_res_by_source_row(self):
        streams = np.arange(8.0).reshape(4, 2)
        res = np.zeros((4, 4))
        res[2][0] = 1.0   # stream 0 takes old stream 2
        res[0][3] = 0.5   # stream 3 takes half of old stream 0
        out = glm.post_mix([10.0, 20.0], streams, res, np.array([1.0, 0.0, 0.0, 2.0]))
        np.testing.assert_array_equal(out, [[14.0, 25.0], [0, 0], [0, 0], [20.0, 40.5]])

    def test_hc_mix_normalises_over_all_four_streams(self):
        class Stub:
            class hp:
                rms_norm_eps, hc_epsilon, hc_sinkhorn_iterations = 0.0, 0.0, 1
        fn = np.zeros((24, 8))
        fn[0] = 1.0                              # logit 0 = sum of the normalised streams
        streams = np.full((4, 2), 2.0)           # mean square over 4 * E values is 4
        res, pre, post = glm.Model.hc_mix(Stub, (fn, np.zeros(24), np.ones(3)), streams)
        self.assertAlmostEqual(pre[0], 1.0 / (1.0 + math.exp(-8.0)))
        self.assertAlmostEqual(pre[1], 0.5)
        np.testing.assert_allclose(post, 1.0)
        np.testing.assert_allclose(res, 0.25)

    def test_routing(self):
        # (logits, bias, k, norm, scale) -> expected indices
        cases = [
            ([0.0, 0.0, 0.0], [0.0, 0.0, 0.0], 2, True, 1.0, [0, 1]),    # equal keys: lower index first
            ([1.0, 0.0, 2.0], [0.0, 5.0, 0.0], 2, False, 1.0, [1, 2]),   # the bias chooses
            ([1.0, 3.0], [0.0, 0.0], 5, True, 1.0, [1, 0]),              # K above N: every expert
        ]
        for lg, b, k, norm, scale, want in cases:
            got = glm.route_experts(np.array(lg), np.array(b), k, norm, scale)
            self.assertEqual([e for e, _ in got], want, (lg, b, k))
        got = dict(glm.route_experts(np.array([1.0, 0.0, 2.0]), np.array([0.0, 5.0, 0.0]), 2, False, 3.0))
        self.assertAlmostEqual(got[1], 3.0 * 0.5)       # the bias never enters a weight
        got = glm.route_experts(np.array([1.0, 3.0]), np.zeros(2), 2, True, 2.0)
        self.assertAlmostEqual(sum(w for _, w in got), 2.0)
        tiny = glm.route_experts(np.array([-30.0, -31.0]), np.zeros(2), 2, True, 1.0)
        s = 1.0 / (1.0 + math.exp(30.0))
        self.assertAlmostEqual(tiny[0][1] / (s * 2.0 ** 14), 1.0, places=12)
        self.assertLess(sum(w for _, w in tiny), 1.0)
        rng = np.random.default_rng(5)
        lg, b = rng.normal(0, 1, 9), rng.normal(0, 0.3, 9)
        ours = glm.route_experts(lg, b, 3, True, 1.5)
        theirs = fo.route_sigmoid(lg, 3, b, True, 1.5)
        self.assertEqual([e for e, _ in ours], [e for e, _ in theirs])
        np.testing.assert_allclose([w for _, w in ours], [w for _, w in theirs], rtol=1e-6)

    def test_expert_activation_clamp(self):
        g = np.array([10.0, -1.0, math.nan, 0.5, 1.0])
        u = np.array([-10.0, 3.0, 1.0, math.nan, 0.25])
        a = glm.expert_act(g, u, 2.0)
        silu = lambda z: z / (1.0 + math.exp(-z))  # noqa: E731
        self.assertAlmostEqual(a[0], silu(2.0) * -2.0)
        self.assertAlmostEqual(a[1], silu(-1.0) * 2.0)
        self.assertAlmostEqual(a[2], silu(2.0) * 1.0)      # a NaN gate counts as the limit
        self.assertTrue(math.isnan(a[3]))                  # a NaN up value stays
        self.assertAlmostEqual(a[4], silu(1.0) * 0.25)
        np.testing.assert_array_equal(glm.expert_act(g[:2], u[:2], 0.0), [0.0, 0.0])  # limit 0: nothing

    def test_selection_edges(self):
        # (n positions incl. the current one, top_k T, kpool W, block scores) -> positions attended
        cases = [
            (1, 4, 2, None, [0]),                          # the first token sees itself
            (4, 4, 2, None, [0, 1, 2, 3]),                 # pos = T - 1: last dense token
            (5, 4, 2, [1.0, 3.0], [0, 1, 2, 3, 4]),        # pos = T: exactly the budget of blocks, all taken
            (6, 4, 2, [1.0, 3.0, 2.0], [2, 3, 4, 5]),      # one block more than the budget, on a block end
            (7, 4, 2, [1.0, 3.0, 2.0], [2, 3, 4, 5, 6]),   # the same blocks and a tail of one
            (6, 4, 2, [5.0, 5.0, 1.0], [0, 1, 2, 3]),      # equal scores: lower index first
            (6, 4, 2, [0.0, -0.0, 1.0], [0, 1, 4, 5]),     # -0 equals +0
            (3, 0, 4, [], [0, 1, 2]),                      # T = 0, no complete block: all tail
            (4, 1, 2, [9.0, 9.0], []),                     # T // W = 0 on a block end: nothing
            (5, 1, 2, [9.0, 9.0], [4]),                    # T // W = 0: only the tail
            (9, 4, 2, [1.0, 4.0, 2.0, 3.0], [2, 3, 6, 7, 8]),  # chosen blocks re-sorted ascending
        ]
        for n, T, W, scores, want in cases:
            got = glm.select_positions(n, T, W, (lambda s=scores: list(s)) if scores is not None else None)
            self.assertEqual(got, want, (n, T, W, scores))

    def test_pooling_is_a_softmax_per_dimension(self):
        gates = np.array([[0.0, 1.0], [math.log(3.0), 1.0]])
        keys = np.array([[4.0, 2.0], [8.0, 6.0]])
        ape = np.array([[0.0, 0.0], [0.0, math.log(3.0)]])
        np.testing.assert_allclose(glm.pool_block(gates, keys, ape), [0.25 * 4 + 0.75 * 8, 0.25 * 2 + 0.75 * 6])

    def test_force_and_unsigned_parsing(self):
        self.assertEqual(glm.parse_forced("5, +7,x,,9"), [5, 7, 9])
        self.assertEqual(glm.parse_forced(""), [])
        for text, want in [("+12", 12), ("0", 0), ("1e3", None), ("", None), ("+", None), ("-1", None)]:
            self.assertEqual(glm.parse_unsigned(text), want, text)

    def test_tokenizer_stop_ids(self):
        toks = ["a", "<|endoftext|>", "<|user|>", "<|im_end|>"]
        cases = [
            ({"tokenizer.ggml.eos_token_id": 0}, {0}),
            ({"tokenizer.ggml.model": "gpt2", "tokenizer.ggml.tokens": toks,
              "tokenizer.ggml.eog_token_ids": [2, -1, 1.5]}, {1, 2, 3}),
            ({"tokenizer.ggml.model": "gpt2", "tokenizer.ggml.tokens": toks, "tokenizer.ggml.pre": "flint"},
             {1, 2, 3}),
            ({"tokenizer.ggml.model": "gemma4", "tokenizer.ggml.tokens": toks}, set()),
        ]
        for md, want in cases:
            self.assertEqual(glm.tokenizer_stop_ids(md), want, md)

    def test_greedy_ties_go_to_the_highest_id(self):
        self.assertEqual(glm.greedy_pick([1.0, 3.0, 3.0, 2.0]), 2)


# ------------------------------------------------------------------ layers against plain loops

def plain_kda(model, l, xs):
    """The KDA layer of model over inputs xs, written with scalar loops."""
    hp, w = model.hp, model.layers[l]
    H, D, K = hp.head_count, hp.kda_head_dim, hp.conv_kernel
    W = H * D
    hist = [[[0.0] * W for _ in range(K - 1)] for _ in range(3)]
    S = [[[0.0] * D for _ in range(D)] for _ in range(H)]
    outs = []
    for x in xs:
        mats = [w["attn_q"], w["attn_k"], w["attn_v"]]
        proj = [[sum(m[c][e] * x[e] for e in range(len(x))) for c in range(W)] for m in mats]
        conv = []
        for part in range(3):
            taps = w["conv"][part]
            vals = []
            for c in range(W):
                s = sum(taps[c][j] * hist[part][j][c] for j in range(K - 1)) + taps[c][K - 1] * proj[part][c]
                vals.append(s / (1.0 + math.exp(-s)))
            conv.append(vals)
            hist[part] = hist[part][1:] + [proj[part]]
        fa = [sum(w["ssm_f_a"][r][e] * x[e] for e in range(len(x))) for r in range(D)]
        ga = [sum(w["ssm_g_a"][r][e] * x[e] for e in range(len(x))) for r in range(D)]
        bl = [sum(w["ssm_beta"][r][e] * x[e] for e in range(len(x))) for r in range(H)]
        f = [sum(w["ssm_f_b"][c][r] * fa[r] for r in range(D)) for c in range(W)]
        g = [sum(w["ssm_g_b"][c][r] * ga[r] for r in range(D)) for c in range(W)]
        gated = []
        for h in range(H):
            q = conv[0][h * D:(h + 1) * D]
            k = conv[1][h * D:(h + 1) * D]
            v = conv[2][h * D:(h + 1) * D]
            qn = max(math.sqrt(sum(a * a for a in q)), 1e-6)
            kn = max(math.sqrt(sum(a * a for a in k)), 1e-6)
            q = [a / qn for a in q]
            k = [a / kn for a in k]
            beta = 1.0 / (1.0 + math.exp(-bl[h]))
            for i in range(D):
                c = h * D + i
                gamma = hp.kda_gate_lower_bound / (1.0 + math.exp((f[c] + w["ssm_dt"][c]) * w["ssm_a"][h]))
                for j in range(D):
                    S[h][i][j] *= math.exp(gamma)
            pred = [sum(S[h][i][j] * k[i] for i in range(D)) for j in range(D)]
            for i in range(D):
                for j in range(D):
                    S[h][i][j] += k[i] * (v[j] - pred[j]) * beta
            o = [sum(S[h][i][j] * q[i] for i in range(D)) / math.sqrt(D) for j in range(D)]
            r = 1.0 / math.sqrt(hp.rms_norm_eps + sum(a * a for a in o) / D)
            for j in range(D):
                c = h * D + j
                gated.append(o[j] * r * w["ssm_norm"][j] / (1.0 + math.exp(-g[c])))
        outs.append([sum(w["attn_output"][e][c] * gated[c] for c in range(W)) for e in range(hp.embedding_length)])
    return np.array(outs), S


def plain_dsa_dense(model, l, xs):
    """The DSA layer while every token attends to all positions: per-head keys and
    values expanded from the latent rows (no absorption), scalar softmax."""
    hp, w = model.hp, model.layers[l]
    H, Dk, Dv = hp.head_count, hp.key_length_mla, hp.value_length_mla
    lat, outs = [], []
    for x in xs:
        qn = glm.rms_norm(w["attn_q_a"] @ x, w["attn_q_a_norm"], hp.rms_norm_eps)
        q = (w["attn_q_b"] @ qn).reshape(H, Dk)
        lat.append(glm.rms_norm(w["attn_kv_a_mqa"] @ x, w["attn_kv_a_norm"], hp.rms_norm_eps))
        heads = []
        for h in range(H):
            keys = [w["k_b"][h].T @ c for c in lat]          # Dk each
            vals = [w["v_b"][h] @ c for c in lat]            # Dv each
            e = [float(q[h] @ k) / math.sqrt(Dk) for k in keys]
            m = max(e)
            p = [math.exp(z - m) for z in e]
            heads.append(sum(pi * v for pi, v in zip(p, vals)) / sum(p))
        outs.append(w["attn_output"] @ np.concatenate(heads))
    return np.array(outs)


def tiny_model(seed=0, **md_over):
    md = metadata(**md_over)
    return glm.Model(FakeFile(md, weights(md, seed)), any_shape=True)


class Layers(unittest.TestCase):
    def test_kda_matches_a_per_position_recurrence(self):
        m = tiny_model(seed=1)
        rng = np.random.default_rng(2)
        xs = rng.normal(0, 1, (5, SIZES["E"]))
        ours = np.array([m.kda(1, x) for x in xs])
        plain, S = plain_kda(m, 1, xs)
        np.testing.assert_allclose(ours, plain, rtol=1e-9, atol=1e-12)
        np.testing.assert_allclose(m.states[1]["S"], np.array(S), rtol=1e-9, atol=1e-12)

    def test_kda_first_token_writes_k_times_beta_v(self):
        S = np.zeros((3, 3))
        q, k, v = np.array([1.0, 0, 0]), np.array([0.6, 0.8, 0]), np.array([1.0, 2.0, 3.0])
        o = glm.kda_head_step(S, q, k, v, np.full(3, -0.5), 0.25)
        np.testing.assert_allclose(S, np.outer(k, 0.25 * v))
        np.testing.assert_allclose(o, (q @ k) * 0.25 * v)
        # the next token first decays the rows by exp(gamma) per key dimension
        gamma = np.array([-1.0, 0.0, -2.0])
        before = S.copy()
        glm.kda_head_step(S, q, np.zeros(3), v, gamma, 0.0)
        np.testing.assert_allclose(S, before * np.exp(gamma)[:, None])

    def test_dsa_dense_phase_matches_expanded_heads(self):
        m = tiny_model(seed=4)
        xs = np.random.default_rng(6).normal(0, 1, (SIZES["T"], SIZES["E"]))
        ours = np.array([m.dsa(0, x) for x in xs])
        np.testing.assert_allclose(ours, plain_dsa_dense(m, 0, xs), rtol=1e-9, atol=1e-12)
        self.assertEqual(len(m.states[0]["pooled"]), SIZES["T"] // SIZES["W"])

    def test_dsa_with_nothing_selected_returns_zero(self):
        # T = 1, W = 2: T // W = 0 blocks, so a token ending a block attends to nothing
        m = tiny_model(seed=4, **{"attention.indexer.top_k": 1})
        xs = np.random.default_rng(6).normal(0, 1, (4, SIZES["E"]))
        outs = [m.dsa(0, x) for x in xs]
        np.testing.assert_array_equal(outs[1], np.zeros(SIZES["E"]))
        np.testing.assert_array_equal(outs[3], np.zeros(SIZES["E"]))
        self.assertTrue(np.abs(outs[2]).sum() > 0)

    def test_dsa_indexer_path_picks_the_best_block(self):
        # past the budget the attended positions are the best blocks plus the tail:
        # the output equals a dense attention over exactly those rows
        m = tiny_model(seed=7)
        xs = np.random.default_rng(8).normal(0, 1, (7, SIZES["E"]))
        for x in xs[:-1]:
            m.dsa(0, x)
        st, w, hp = m.states[0], m.layers[0], m.hp
        got = m.dsa(0, xs[-1])
        qn = glm.rms_norm(w["attn_q_a"] @ xs[-1], w["attn_q_a_norm"], hp.rms_norm_eps)
        qi = (w["indexer.attn_q_b"] @ qn).reshape(hp.indexer_head_count, hp.indexer_key_length)
        wi = w["indexer.proj"] @ xs[-1]
        scores = [sum(wi[j] * max(0.0, qi[j] @ pb) for j in range(hp.indexer_head_count)) for pb in st["pooled"]]
        best = sorted(range(3), key=lambda b: (-scores[b], b))[:2]
        P = sorted(best)
        P = [p for b in P for p in (2 * b, 2 * b + 1)] + [6]
        q = (w["attn_q_b"] @ qn).reshape(hp.head_count, hp.key_length_mla)
        heads = []
        for h in range(hp.head_count):
            rows = [st["latent"][p] for p in P]
            e = np.array([q[h] @ (w["k_b"][h].T @ c) for c in rows]) / math.sqrt(hp.key_length_mla)
            a = np.exp(e - e.max()) / np.exp(e - e.max()).sum()
            heads.append(w["v_b"][h] @ sum(ai * c for ai, c in zip(a, rows)))
        np.testing.assert_allclose(got, w["attn_output"] @ np.concatenate(heads), rtol=1e-9, atol=1e-12)

    def test_moe_zero_clamp_leaves_the_shared_expert(self):
        m = tiny_model(seed=9, swiglu_clamp_exp=[0.0] * 4)
        x = np.random.default_rng(1).normal(0, 1, SIZES["E"])
        w = m.layers[1]
        shared = w["ffn_down_shexp"] @ (glm.silu(w["ffn_gate_shexp"] @ x) * (w["ffn_up_shexp"] @ x))
        np.testing.assert_allclose(m.ffn(1, x), shared, rtol=1e-12)
        self.assertEqual(int(m.expert_usage.sum()), SIZES["KU"])


# ------------------------------------------------------------------ whole models

class WholeModel(unittest.TestCase):
    def setUp(self):
        self.tmp = tempfile.TemporaryDirectory()
        self.addCleanup(self.tmp.cleanup)

    def path(self, name):
        return os.path.join(self.tmp.name, name)

    def logits(self, model_path, tokens, *extra):
        out = self.path("out.f64")
        r = run_oracle(model_path, "--tokens", ",".join(map(str, tokens)), "--out", out, "--any-shape", *extra)
        self.assertEqual(r.returncode, 0, r.stderr)
        return np.fromfile(out, "<f8").reshape(len(tokens), -1), r.stdout

    def test_positions_hc_head_and_file_encodings(self):
        md = metadata()
        arrays = weights(md, seed=11)
        write_model(self.path("f32.gguf"), md, arrays)
        toks = [1, 5, 2, 9, 0, 3, 7, 4, 6]
        lg, _ = self.logits(self.path("f32.gguf"), toks)
        self.assertEqual(lg.shape, (9, SIZES["V"]))
        self.assertTrue(np.isfinite(lg).all())
        # the step path: position 0's logits do not depend on what follows
        lg1, _ = self.logits(self.path("f32.gguf"), toks[:1])
        np.testing.assert_allclose(lg1[0], lg[0], rtol=1e-12)
        # an F16 file gives the logits of its F16-rounded weights in F32
        write_model(self.path("f16.gguf"), md, arrays, ggufread.F16)
        rounded = {k: np.asarray(v).astype(np.float16).astype(np.float64) if np.asarray(v).size > 1 else v
                   for k, v in arrays.items()}
        write_model(self.path("r32.gguf"), md, rounded)
        a, _ = self.logits(self.path("f16.gguf"), toks)
        b, _ = self.logits(self.path("r32.gguf"), toks)
        np.testing.assert_allclose(a, b, rtol=1e-12)
        # a ".scale" companion multiplies its matrix
        halved = dict(arrays)
        halved["blk.1.attn_output.weight"] = arrays["blk.1.attn_output.weight"] / 2.0
        write_model(self.path("scaled.gguf"), md, halved,
                    extra=[("blk.1.attn_output.scale", [1], ggufread.F32, struct.pack("<f", 2.0))])
        c, _ = self.logits(self.path("scaled.gguf"), toks)
        np.testing.assert_allclose(c, lg, rtol=1e-9)

    def test_generate_follows_the_logits_and_the_force_switch(self):
        md = metadata(dsa=(False, True, False), nextn=0, dense=0)
        write_model(self.path("m.gguf"), md, weights(md, seed=12))
        r = run_oracle(self.path("m.gguf"), "--tokens", "3,1", "--generate", "4", "--any-shape")
        self.assertEqual(r.returncode, 0, r.stderr)
        ids = [int(t) for t in r.stdout.strip().split(",")]
        self.assertEqual(len(ids), 4)
        lg, _ = self.logits(self.path("m.gguf"), [3, 1] + ids[:3])
        self.assertEqual([glm.greedy_pick(row) for row in lg[1:]], ids)
        r = run_oracle(self.path("m.gguf"), "--tokens", "3,1", "--generate", "3", "--force", "8, +2",
                       "--any-shape")
        got = [int(t) for t in r.stdout.strip().split(",")]
        lg, _ = self.logits(self.path("m.gguf"), [3, 1, 8, 2])
        self.assertEqual(got, [8, 2, glm.greedy_pick(lg[3])])
        r = run_oracle(self.path("m.gguf"), "--tokens", "3,1", "--generate", "3", "--force", "8",
                       "--stop", "8", "--any-shape")
        self.assertEqual(r.stdout.strip(), "")

    def test_refusals(self):
        cases = [
            ({"general.architecture": "glm5"}, "architecture 'glm5' is not glm5-next"),
            ({"glm5-next.expert_gating_func": 1}, "only sigmoid expert gating (2) is supported"),
            ({"glm5-next.block_count": 5}, "head_count_kv has 4 entries for 5 layers"),
            ({"glm5-next.attention.indexer.kpool": 0}, "kpool is 0"),
            ({"glm5-next.ssm.conv_kernel": 1}, "conv_kernel is below 2"),
            ({"glm5-next.kda.gate_lower_bound": 0.5}, "gate_lower_bound must not be positive"),
            ({"glm5-next.swiglu_clamp_exp": [1.0, -1.0, 1.0, 1.0]}, "swiglu_clamp_exp[1]"),
            ({"glm5-next.block_count": 10.0}, "glm5-next.block_count"),
        ]
        for over, text in cases:
            md = metadata()
            arrays = weights(md, seed=1)
            md.update(over)
            write_model(self.path("bad.gguf"), md, arrays)
            r = run_oracle(self.path("bad.gguf"), "--tokens", "1", "--out", self.path("o"), "--any-shape")
            self.assertNotEqual(r.returncode, 0, over)
            self.assertIn(text, r.stderr, over)
        # without the small-shape switch the fixed KDA head shape holds
        md = metadata()
        write_model(self.path("m.gguf"), md, weights(md))
        r = run_oracle(self.path("m.gguf"), "--tokens", "1", "--out", self.path("o"))
        self.assertIn("unexpected KDA dimensions", r.stderr)
        # a wrong shape, an out-of-range id, a context limit, a file that is not GGUF
        arrays = weights(md)
        arrays["blk.0.attn_q_a.weight"] = arrays["blk.0.attn_q_a.weight"][:, :-1]
        write_model(self.path("shape.gguf"), md, arrays)
        r = run_oracle(self.path("shape.gguf"), "--tokens", "1", "--any-shape")
        self.assertIn("blk.0.attn_q_a.weight: dims [7, 6], expected [8, 6]", r.stderr)
        for args, text in [(["--tokens", "11"], "token id 11 is out of range"),
                           (["--tokens", "1,2,3", "--ctx", "2"], "GLM context is limited to 2 tokens ")]:
            r = run_oracle(self.path("m.gguf"), "--any-shape", "--out", self.path("o"), *args)
            self.assertEqual(r.returncode, 1)
            self.assertIn(text, r.stderr)
        with open(self.path("junk.gguf"), "wb") as f:
            f.write(b"not a model")
        for p in (self.path("junk.gguf"), self.path("absent.gguf")):
            r = run_oracle(p, "--tokens", "1", "--out", self.path("o"))
            self.assertEqual(r.returncode, 1)
            self.assertTrue(r.stderr.startswith("error: "), r.stderr)


if __name__ == "__main__":
    unittest.main()

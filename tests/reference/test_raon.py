#!/usr/bin/python3
"""Checks of the raon1 oracle: its pieces against hand-worked values and
against plainer loop-by-loop formulations, and whole tiny models it writes
itself (chunks equal to token steps, causality, captures, the command)."""

import math
import os
import sys
import tempfile
import unittest

sys.dont_write_bytecode = True  # keep the source folder clean

from oracle_checks import gguf_bytes, np, run_script, typed  # noqa: E402  (exits 77, skipped, without NumPy)

import ggufread  # noqa: E402
import raon  # noqa: E402

F32 = np.float32


# ------------------------------------------------------------ tiny models

def metadata(kinds=(0, 1, 0, 1), dense=1, hc=3, shared=1, effort=True, **over):
    md = {
        "general.architecture": "raon1",
        "raon1.block_count": len(kinds),
        "raon1.embedding_length": 32,
        "raon1.attention.head_count": 2,
        "raon1.attention.head_count_kv": list(kinds),
        "raon1.ssm.conv_kernel": 4,
        "raon1.ssm.time_step_rank": 4,
        "raon1.kda.head_dim": 16,
        "raon1.attention.q_lora_rank": 8,
        "raon1.attention.kv_lora_rank": 8,
        "raon1.rope.dimension_count": 4,
        "raon1.attention.key_length_mla": 12,
        "raon1.attention.value_length_mla": 8,
        "raon1.hyper_connection.count": hc,
        "raon1.hyper_connection.epsilon": 1e-6,
        "raon1.hyper_connection.magnitude": 2.0,
        "raon1.leading_dense_block_count": dense,
        "raon1.feed_forward_length": 24,
        "raon1.expert_feed_forward_length": 16,
        "raon1.expert_count": 4,
        "raon1.expert_used_count": 2,
        "raon1.expert_shared_count": shared,
        "raon1.expert_weights_scale": 1.5,
        "raon1.expert_weights_norm": True,
        "raon1.attention.layer_norm_rms_epsilon": 1e-5,
        "raon1.attention.latent_norm_rms_epsilon": 1e-6,
        "raon1.activation.situ_beta": 3.0,
        "raon1.activation.situ_linear_beta": 4.0,
        "raon1.context_length": 64,
    }
    if effort:
        md["raon1.reasoning_effort.alpha"] = [0.0, 0.5, 1.25]
        md["raon1.reasoning_effort.default"] = "high"
        md["raon1.reasoning_effort.layers"] = [len(kinds) - 1]
    md.update(over)
    return {k: v for k, v in md.items() if v is not None}


def weights(md, seed=0, shared_width=None, vocab=40):
    """Random weights of every tensor the loader reads (numpy shape = rows x cols)."""
    rng = np.random.default_rng(seed)
    g = lambda k: md["raon1." + k]  # noqa: E731
    E, H, d = g("embedding_length"), g("attention.head_count"), g("kda.head_dim")
    W = H * d
    Q, Lr, R = g("attention.q_lora_rank"), g("attention.kv_lora_rank"), g("rope.dimension_count")
    K, V = g("attention.key_length_mla"), g("attention.value_length_mla")
    N = g("hyper_connection.count")
    M = 2 * N + (N - 1) ** 2
    X, Fe, Ff = g("expert_count"), g("expert_feed_forward_length"), g("feed_forward_length")
    S = shared_width or Fe

    def w(*shape, scale=0.3):
        return (rng.standard_normal(shape) * scale).astype(F32)

    out = {"token_embd.weight": w(vocab, E, scale=1.0), "output_norm.weight": 1 + w(E, scale=0.1),
           "output.weight": w(vocab, E)}
    for i, kind in enumerate(g("attention.head_count_kv")):
        p = f"blk.{i}."
        for site in ("hc_attn", "hc_ffn"):
            out[p + site + "_fn.weight"] = w(M, N * E, scale=0.1)
            out[p + site + "_base.weight"] = w(M, scale=0.5)
            out[p + site + "_scale.weight"] = np.array([0.8, 0.6, 0.9, 0.3], dtype=F32)
        out[p + "attn_norm.weight"] = 1 + w(E, scale=0.1)
        out[p + "ffn_norm.weight"] = 1 + w(E, scale=0.1)
        if kind == 0:
            for s in ("attn_q", "attn_k", "attn_v", "ssm_g"):
                out[p + s + ".weight"] = w(W, E)
            out[p + "ssm_f_a.weight"] = w(4, E)
            out[p + "ssm_f_b.weight"] = w(W, 4)
            out[p + "ssm_beta.weight"] = w(H, E)
            out[p + "ssm_rda.weight"] = w(H, E)
            for s in ("q", "k", "v"):
                out[p + f"ssm_conv1d_{s}.weight"] = w(W, 4, scale=0.5)
            out[p + "ssm_a"] = np.abs(w(H, scale=1.0)) + F32(0.5)
            out[p + "ssm_dt.bias"] = w(W, scale=0.5)
            out[p + "ssm_norm.weight"] = 1 + w(d, scale=0.1)
            out[p + "attn_output.weight"] = w(E, W)
        else:
            out[p + "attn_q_a.weight"] = w(Q, E)
            out[p + "attn_q_a_norm.weight"] = 1 + w(Q, scale=0.1)
            out[p + "attn_q_b.weight"] = w(H * K, Q)
            out[p + "attn_kv_a_mqa.weight"] = w(Lr + R, E)
            out[p + "attn_kv_a_norm.weight"] = 1 + w(Lr, scale=0.1)
            out[p + "attn_k_b.weight"] = w(H * Lr, K - R)
            out[p + "attn_v_b.weight"] = w(H * V, Lr)
            out[p + "attn_gate.weight"] = w(H * V, E)
            out[p + "attn_output.weight"] = w(E, H * V)
        if i < g("leading_dense_block_count"):
            out[p + "ffn_gate.weight"] = w(Ff, E)
            out[p + "ffn_up.weight"] = w(Ff, E)
            out[p + "ffn_down.weight"] = w(E, Ff)
        else:
            out[p + "ffn_gate_inp.weight"] = w(X, E, scale=1.0)
            out[p + "exp_probs_b.bias"] = w(X, scale=0.2)
            out[p + "ffn_gate_exps.weight"] = w(X, Fe, E)
            out[p + "ffn_up_exps.weight"] = w(X, Fe, E)
            out[p + "ffn_down_exps.weight"] = w(X, E, Fe)
            if g("expert_shared_count"):
                out[p + "ffn_gate_shexp.weight"] = w(S, E)
                out[p + "ffn_up_shexp.weight"] = w(S, E)
                out[p + "ffn_down_shexp.weight"] = w(E, S)
            layers = md.get("raon1.reasoning_effort.layers", [])
            if i in layers:
                out[p + "ffn_effort_steer.weight"] = w(E, scale=1.0)
    return out


def write_model(path, md, arrays, f16=()):
    ts = []
    for name, a in arrays.items():
        a = np.asarray(a)
        if name in f16:
            ts.append((name, list(reversed(a.shape)), ggufread.F16, a.astype("<f2").tobytes()))
        else:
            ts.append((name, list(reversed(a.shape)), ggufread.F32, a.astype("<f4").tobytes()))
    with open(path, "wb") as f:
        f.write(gguf_bytes(typed(md), ts))


class FakeFile:
    def __init__(self, md, arrays):
        self.metadata = md
        self.tensors = {}
        for name, a in arrays.items():
            a = np.asarray(a, dtype=F32)
            self.tensors[name] = ggufread.Tensor(name, list(reversed(a.shape)), ggufread.F32,
                                                 memoryview(a.astype("<f4").tobytes()))


def tiny(seed=0, shared_width=None, md=None, **over):
    md = md or metadata(**over)
    return raon.RaonModel(FakeFile(md, weights(md, seed, shared_width)))


def run_oracle(*args):
    return run_script("raon.py", *args)


# ------------------------------------------------------------ the pieces

class HyperConnection(unittest.TestCase):
    def test_constant_matrices(self):
        np.testing.assert_allclose(raon.hc_basis(2), [[0.70710677], [-0.70710677]], rtol=1e-7)
        np.testing.assert_array_equal(raon.hc_base_mix(2), [[0.75, 0.25], [0.25, 0.75]])
        v4 = raon.hc_base_mix(4)
        self.assertTrue(np.all(np.diag(v4) == 0.625))
        self.assertTrue(np.all(v4[~np.eye(4, dtype=bool)] == 0.125))
        r4 = raon.hc_basis(4)
        want = np.array([[1, 1, 1], [-1, 1, 1], [0, -2, 1], [0, 0, -3]], dtype=float) / \
            np.sqrt([2.0, 6.0, 12.0])
        np.testing.assert_allclose(r4, want, rtol=1e-6)
        for n in range(2, 9):
            r = raon.hc_basis(n)
            np.testing.assert_allclose(r.T @ r, np.eye(n - 1), atol=1e-6)
            np.testing.assert_allclose(r.sum(axis=0), 0, atol=1e-6)

    def test_two_streams_by_hand(self):
        # n = 2: pre and post are plain sigmoids, the correction one value b
        # and M = b/2 [[1, -1], [-1, 1]]. o = max(0, -M/V): b = -1 gives
        # 0.5/0.75 on the diagonal (F = 0.6), b = 2 gives 1/0.25 off it
        # (F = 0.2), b = 0 gives F = 1.
        R, V = raon.hc_basis(2), raon.hc_base_mix(2)
        scale = [1.0, 1.0, 1.0, 0.0]  # g = 0.5
        s = lambda x: 1 / (1 + math.exp(-x))  # noqa: E731
        for b, F in ((-1.0, 0.6), (2.0, 0.2), (0.0, 1.0)):
            logits = [0.3, -0.2, 0.1, 0.4, b]
            pre, post, res = raon.hc_weights(logits, [0.0] * 5, scale, 2, 2.0, R, V)
            np.testing.assert_allclose(pre, [s(0.3), s(-0.2)], rtol=1e-12)
            np.testing.assert_allclose(post, [2 * s(0.1), 2 * s(0.4)], rtol=1e-12)
            Mv = b / 2 * np.array([[1, -1], [-1, 1]])
            want = np.eye(2) + 0.5 * (F * Mv + V - np.eye(2))
            np.testing.assert_allclose(res, want, rtol=1e-6)

    def test_residual_is_doubly_stochastic_and_gate_closes_to_identity(self):
        rng = np.random.default_rng(3)
        for n in (2, 3, 4, 8):
            m = 2 * n + (n - 1) ** 2
            R, V = raon.hc_basis(n), raon.hc_base_mix(n)
            for _ in range(5):
                lg, base = rng.standard_normal(m) * 5, rng.standard_normal(m)
                _, _, res = raon.hc_weights(lg, base, [1.0, 1.0, 2.0, 0.7], n, 1.0, R, V)
                np.testing.assert_allclose(res.sum(axis=0), 1, atol=1e-6)
                np.testing.assert_allclose(res.sum(axis=1), 1, atol=1e-6)
                self.assertTrue(np.all(res >= -1e-12))
            _, _, res = raon.hc_weights(lg, base, [1.0, 1.0, 2.0, -1000.0], n, 1.0, R, V)
            np.testing.assert_allclose(res, np.eye(n), atol=0)

    def test_zero_correction_gives_base_blend(self):
        n = 3
        m = 2 * n + 4
        R, V = raon.hc_basis(n), raon.hc_base_mix(n)
        _, _, res = raon.hc_weights(np.zeros(m), np.zeros(m), [1, 1, 1, 2.0], n, 1.0, R, V)
        g = 1 / (1 + math.exp(-2.0))
        np.testing.assert_allclose(res, np.eye(3) + g * (V - np.eye(3)), rtol=1e-12)

    def test_post_reads_res_by_destination_row(self):
        streams = np.array([[1.0, 2.0], [10.0, 20.0]])
        res = np.array([[0.9, 0.1], [0.3, 0.7]])
        out = raon.hc_post(streams, np.array([1.0, -1.0]), np.array([0.5, 2.0]), res)
        want = [[0.5 + 0.9 * 1 + 0.1 * 10, -0.5 + 0.9 * 2 + 0.1 * 20],
                [2.0 + 0.3 * 1 + 0.7 * 10, -2.0 + 0.3 * 2 + 0.7 * 20]]
        np.testing.assert_allclose(out, want, rtol=1e-12)

    def test_site_normalises_over_all_streams(self):
        # The logits are those of the whole stream buffer divided by its RMS
        # over all n * E values (not stream by stream).
        model = tiny()
        rng = np.random.default_rng(1)
        s = rng.standard_normal((3, 32)) * np.array([[0.1], [1.0], [30.0]])
        fn, base, scale = model.layers[0]["hc_attn"]
        x, post, res = model.hc_pre(s, model.layers[0]["hc_attn"])
        flat = s.ravel()
        lg = fn @ (flat / math.sqrt(np.mean(flat ** 2) + 1e-6))
        pre = 1 / (1 + np.exp(-(scale[0] * lg[:3] + base[:3])))
        np.testing.assert_allclose(x, pre @ s, rtol=1e-9)
        np.testing.assert_allclose(post, 2.0 / (1 + np.exp(-(scale[1] * lg[3:6] + base[3:6]))), rtol=1e-9)


class ExpertSelection(unittest.TestCase):
    def test_cases(self):
        s = lambda x: 1 / (1 + math.exp(-x))  # noqa: E731
        cases = [
            # logits, bias, k, norm, scale, expected [(expert, weight)]
            ([], [], 2, True, 1.0, []),
            ([0.0, 1.0], [0.0, 0.0], 5, False, 1.0, [(1, s(1.0)), (0, 0.5)]),
            # equal keys: the lower index wins the last place
            ([0.0, 0.0, 0.0], [0.0, 0.0, 0.0], 2, False, 1.0, [(0, 0.5), (1, 0.5)]),
            # a large negative bias moves expert 0 back, its weight unchanged
            ([2.0, 0.0, -1.0], [-100.0, 0.0, 0.0], 3, False, 1.0, [(1, 0.5), (2, s(-1.0)), (0, s(2.0))]),
            ([2.0, 0.0, -1.0], [-100.0, 0.0, 0.0], 2, False, 1.0, [(1, 0.5), (2, s(-1.0))]),
            # the bias chooses, the score weighs
            ([1.0, 0.0], [0.0, 0.9], 1, False, 1.0, [(1, 0.5)]),
            # normalised, then scaled by 2.5; scale 0 leaves them alone
            ([1.0, 0.0], [0.0, 0.0], 2, True, 2.5,
             [(0, 2.5 * s(1.0) / (s(1.0) + 0.5)), (1, 2.5 * 0.5 / (s(1.0) + 0.5))]),
            ([1.0, 0.0], [0.0, 0.0], 2, False, 0.0, [(0, s(1.0)), (1, 0.5)]),
            ([1.0, 0.0], [0.0, 0.0], 2, False, 3.0, [(0, 3 * s(1.0)), (1, 1.5)]),
        ]
        for logits, bias, k, norm, scale, want in cases:
            got = raon.select_experts(np.array(logits, dtype=float), bias, k, norm, scale)
            self.assertEqual([e for e, _ in got], [e for e, _ in want], (logits, bias, k))
            np.testing.assert_allclose([w for _, w in got], [w for _, w in want], rtol=1e-12)

    def test_nan_keys_follow_the_total_order(self):
        # A positive NaN bias ranks above everything, a negative NaN below.
        nan = float("nan")
        neg = -np.float64("nan") if not math.copysign(1, -np.float64("nan")) > 0 else None
        bias = [0.0, nan, 0.0, float(np.copysign(np.nan, -1.0))]
        got = raon.select_experts(np.array([5.0, -5.0, 0.0, 9.0]), bias, 4, False, 1.0)
        self.assertEqual([e for e, _ in got], [1, 0, 2, 3])
        del neg

    def test_nan_scale_multiplies(self):
        got = raon.select_experts(np.array([0.0]), [0.0], 1, False, float("nan"))
        self.assertTrue(math.isnan(got[0][1]))


class Activations(unittest.TestCase):
    def test_situ(self):
        self.assertEqual(raon.situ(0.0, 2.0, 3.0, 4.0), 0.0)
        self.assertEqual(raon.situ(2.0, 0.0, 3.0, 4.0), 0.0)
        self.assertAlmostEqual(float(raon.situ(1e6, 1e6, 3.0, 4.0)), 12.0, places=9)
        g, u, b, lb = 0.7, -1.3, 2.0, 5.0
        want = (b * math.tanh(g / b) / (1 + math.exp(-g))) * (lb * math.tanh(u / lb))
        self.assertAlmostEqual(float(raon.situ(g, u, b, lb)), want, places=14)

    def test_softplus_limits(self):
        self.assertEqual(float(raon.softplus(25.0)), 25.0)
        self.assertEqual(float(raon.softplus(-25.0)), math.exp(-25.0))
        self.assertAlmostEqual(float(raon.softplus(1.0)), math.log(1 + math.e), places=14)
        # the limits are the ones computed: just past 20 is y itself
        self.assertEqual(float(raon.softplus(20.5)), 20.5)

    def test_tokenizer_stop_ids(self):
        toks = ["a", "<|im_end|>", "b", "<|endoftext|>", "<|message_sep|>"]
        cases = [
            ({"tokenizer.ggml.eos_token_id": 2}, [2]),
            ({"tokenizer.ggml.model": "gpt2", "tokenizer.ggml.eos_token_id": 2,
              "tokenizer.ggml.eog_token_ids": [2, 7], "tokenizer.ggml.tokens": toks}, [2, 7, 1, 3]),
            ({"tokenizer.ggml.model": "gpt2", "tokenizer.ggml.pre": "zodudozu4", "tokenizer.ggml.tokens": toks},
             [1, 3, 4]),
            ({"tokenizer.ggml.model": "gemma4", "tokenizer.ggml.tokens": ["<eos>", "<turn|>"]}, [1, 0]),
            ({}, []),
        ]
        for md, want in cases:
            self.assertEqual(raon.tokenizer_stop_ids(md), want, md)

    def test_greedy_pick(self):
        self.assertEqual(raon.greedy_pick([1.0, 3.0, 3.0, 2.0]), 1)
        self.assertEqual(raon.greedy_pick([1.0, float("nan"), 3.0]), 1)  # +NaN above +inf
        self.assertEqual(raon.greedy_pick([-0.0, 0.0]), 1)


# ------------------------------------------------------------ token mixers

def plain_rda_token(L, st, hp, q, k, v, g, xb, pr, f):
    """The RDA update written out channel by channel and row by row."""
    H, d = hp["n_head"], hp["kda_head_dim"]
    W = H * d

    def sg(y):
        return 1.0 / (1.0 + math.exp(-y))

    def sp(y):
        return y if y > 20 else (math.exp(y) if y < -20 else math.log(1 + math.exp(y)))

    out = [0.0] * W
    for h in range(H):
        beta = sg(xb[h])
        rho = math.exp(sp(-xb[h]) - sp(-(xb[h] + pr[h])))
        qs, ks, vs, dec = [], [], [], []
        Q2 = K2 = 0.0
        for j in range(d):
            c = h * d + j
            vals = []
            for name, x in (("q", q[c]), ("k", k[c]), ("v", v[c])):
                taps = L["conv_" + name][4 * c:4 * c + 4]
                hist = st["conv_" + name]
                y = taps[0] * hist[0][c] + taps[1] * hist[1][c] + taps[2] * hist[2][c] + taps[3] * x
                vals.append(y * sg(y))
                hist[0][c], hist[1][c], hist[2][c] = hist[1][c], hist[2][c], x
            qs.append(vals[0])
            ks.append(vals[1])
            vs.append(vals[2] * rho)
            y = -L["ssm_a"][h] * (f[c] + L["dt_bias"][c])
            lb = hp["kda_gate_lower_bound"]
            dec.append(math.exp(lb * sg(y) if lb is not None else -sp(y)))
            Q2 += qs[-1] ** 2
            K2 += ks[-1] ** 2
        qs = [x * (1 / math.sqrt(d)) / max(math.sqrt(Q2), 1e-6) for x in qs]
        ks = [x / max(math.sqrt(K2), 1e-6) for x in ks]
        S = st["S"][h]
        o = []
        for r in range(d):
            for m in range(d):
                S[r][m] *= dec[m]
            s = sum(S[r][m] * ks[m] for m in range(d))
            u = beta * (vs[r] - s)
            for m in range(d):
                S[r][m] += u * ks[m]
            o.append(sum(S[r][m] * qs[m] for m in range(d)))
        z = sum(x * x for x in o)
        nu = 1 / math.sqrt(z / d + hp["eps"])
        for j in range(d):
            out[h * d + j] = nu * o[j] * L["ssm_norm"][j] * sg(g[h * d + j])
    return out


def fresh_rda_state(hp):
    W = hp["n_head"] * hp["kda_head_dim"]
    return {"conv_q": np.zeros((3, W)), "conv_k": np.zeros((3, W)), "conv_v": np.zeros((3, W)),
            "S": np.zeros((hp["n_head"], hp["kda_head_dim"], hp["kda_head_dim"]))}


class Rda(unittest.TestCase):
    def inputs(self, rng, hp):
        W = hp["n_head"] * hp["kda_head_dim"]
        H = hp["n_head"]
        return (rng.standard_normal(W), rng.standard_normal(W), rng.standard_normal(W),
                rng.standard_normal(W), rng.standard_normal(H) * 2, rng.standard_normal(H),
                rng.standard_normal(W))

    def test_matches_the_channel_by_channel_update(self):
        for lb in (None, -5.0):
            md = metadata(**({"raon1.kda.gate_lower_bound": lb} if lb is not None else {}))
            model = tiny(md=md)
            hp = model.hp
            self.assertEqual(hp["kda_gate_lower_bound"], lb)
            L = model.layers[0]
            st, ref = fresh_rda_state(hp), fresh_rda_state(hp)
            ref = {k: v.tolist() for k, v in ref.items()}
            rng = np.random.default_rng(5)
            for _ in range(4):
                args = self.inputs(rng, hp)
                got = model.rda_prepare(L, st, *args)
                want = plain_rda_token(L, ref, hp, *[a.tolist() for a in args])
                np.testing.assert_allclose(got, want, rtol=1e-10, atol=1e-12)
            np.testing.assert_allclose(st["S"], ref["S"], rtol=1e-10, atol=1e-12)

    def test_first_token_from_zero_state(self):
        model = tiny()
        hp, L = model.hp, model.layers[0]
        d = hp["kda_head_dim"]
        st = fresh_rda_state(hp)
        rng = np.random.default_rng(9)
        q, k, v, g, xb, pr, f = self.inputs(rng, hp)
        model.rda_prepare(L, st, q, k, v, g, xb, pr, f)
        # conv history after one token: slots 0 and 1 zero, slot 2 the input
        np.testing.assert_array_equal(st["conv_k"][0], 0)
        np.testing.assert_array_equal(st["conv_k"][1], 0)
        np.testing.assert_array_equal(st["conv_k"][2], k)
        for h in range(hp["n_head"]):
            sl = slice(h * d, (h + 1) * d)
            kc = raon.silu(L["conv_k"].reshape(-1, 4)[sl, 3] * k[sl])
            vc = raon.silu(L["conv_v"].reshape(-1, 4)[sl, 3] * v[sl])
            beta = 1 / (1 + math.exp(-xb[h]))
            rho = (1 / (1 + math.exp(-(xb[h] + pr[h])))) / beta
            kn = kc / np.linalg.norm(kc)
            np.testing.assert_allclose(st["S"][h], beta * np.outer(vc * rho, kn), rtol=1e-9)

    def test_zero_keys_keep_the_decayed_state(self):
        model = tiny()
        hp, L = model.hp, model.layers[0]
        st = fresh_rda_state(hp)
        rng = np.random.default_rng(2)
        st["S"][:] = rng.standard_normal(st["S"].shape)
        before = st["S"].copy()
        q, k, v, g, xb, pr, f = self.inputs(rng, hp)
        model.rda_prepare(L, st, q, np.zeros_like(k), v, g, xb, pr, f)
        d = hp["kda_head_dim"]
        for h in range(hp["n_head"]):
            y = -L["ssm_a"][h] * (f[h * d:(h + 1) * d] + L["dt_bias"][h * d:(h + 1) * d])
            decay = 1 / (1 + np.exp(-(-y)))  # exp(-softplus(y)) = sigmoid(-y)
            np.testing.assert_allclose(st["S"][h], before[h] * decay[None, :], rtol=1e-9)

    def test_lower_bound_limits_the_decay(self):
        md = metadata(**{"raon1.kda.gate_lower_bound": -5.0})
        model = tiny(md=md)
        hp, L = model.hp, model.layers[0]
        st = fresh_rda_state(hp)
        st["S"][:] = 1.0
        rng = np.random.default_rng(4)
        q, k, v, g, xb, pr, f = self.inputs(rng, hp)
        model.rda_prepare(L, st, q, np.zeros_like(k), v, g, xb, pr, f * 1e4)
        self.assertTrue(np.all(st["S"] >= math.exp(-5) * (1 - 1e-12)))
        self.assertTrue(np.all(st["S"] <= 1.0))

    def test_write_strength_limits(self):
        # rho = exp(softplus(-x) - softplus(-(x + p))): both below -20 gives
        # e^p exactly; both above 20 gives exp(e^-x - e^-(x+p)).
        sp = raon.softplus
        x, p = -30.0, 4.0
        self.assertEqual(math.exp(float(sp(-x)) - float(sp(-(x + p)))), math.exp(-x - (-(x + p))))
        x, p = 25.0, 1.0
        self.assertAlmostEqual(math.exp(float(sp(-x)) - float(sp(-(x + p)))),
                               math.exp(math.exp(-x) - math.exp(-(x + p))), places=15)


class Mla(unittest.TestCase):
    def test_first_token_attends_to_itself(self):
        model = tiny()
        hp, L = model.hp, model.layers[1]
        rng = np.random.default_rng(0)
        H, K, Lr, R, Vd = (hp[k] for k in ("n_head", "mla_key_len", "kv_lora_rank", "n_rot", "mla_value_len"))
        row = rng.standard_normal(Lr + R)
        q = rng.standard_normal(H * K)
        gate = np.full(H * Vd, 50.0)  # sigmoid = 1
        out = model.mla_attend(L, q, gate, row[None, :])
        u = np.concatenate([L["v_b"][h] @ row[:Lr] for h in range(H)])
        np.testing.assert_allclose(out, L["attn_output"] @ u, rtol=1e-12)

    def test_matches_a_loop_over_positions(self):
        model = tiny()
        hp, L = model.hp, model.layers[1]
        rng = np.random.default_rng(7)
        H, K, Lr, R, Vd = (hp[k] for k in ("n_head", "mla_key_len", "kv_lora_rank", "n_rot", "mla_value_len"))
        P = K - R
        rows = rng.standard_normal((5, Lr + R))
        q = rng.standard_normal(H * K) * 3
        gate = rng.standard_normal(H * Vd)
        got = model.mla_attend(L, q, gate, rows)
        u = []
        for h in range(H):
            qt = [sum(L["k_b"][h][i][j] * q[h * K + j] for j in range(P)) for i in range(Lr)]
            s = []
            for t in range(5):
                s.append((sum(qt[i] * rows[t][i] for i in range(Lr)) +
                          sum(q[h * K + P + j] * rows[t][Lr + j] for j in range(R))) / math.sqrt(K))
            m = max(s)
            e = [math.exp(x - m) for x in s]
            Z = sum(e)
            o = [sum(e[t] / Z * rows[t][i] for t in range(5)) for i in range(Lr)]
            for j in range(Vd):
                val = sum(L["v_b"][h][j][i] * o[i] for i in range(Lr))
                u.append(val / (1 + math.exp(-gate[h * Vd + j])))
        np.testing.assert_allclose(got, L["attn_output"] @ np.array(u), rtol=1e-10)

    def test_far_apart_scores_do_not_overflow(self):
        model = tiny()
        hp, L = model.hp, model.layers[1]
        H, K, Lr, R = (hp[k] for k in ("n_head", "mla_key_len", "kv_lora_rank", "n_rot"))
        rows = np.zeros((2, Lr + R))
        rows[0, Lr] = 1000.0 * math.sqrt(K)  # shared key part: score 1000 with q = 1 there
        rows[1, :Lr] = 1.0
        q = np.zeros(H * K)
        q[K - R::K] = 1.0
        gate = np.full(H * hp["mla_value_len"], 50.0)
        out = model.mla_attend(L, q, gate, rows)
        self.assertTrue(np.all(np.isfinite(out)))
        u = np.concatenate([L["v_b"][h] @ rows[0, :Lr] for h in range(H)])
        np.testing.assert_allclose(out, L["attn_output"] @ u, atol=1e-12)


# ------------------------------------------------------------ configuration

class Hparams(unittest.TestCase):
    def read(self, **over):
        md = metadata(**over)
        arrays = {"token_embd.weight": np.zeros((40, 32), dtype=F32)}
        return raon.read_hparams(FakeFile(md, arrays))

    def test_refusals(self):
        k = "raon1."
        cases = [
            ({k + "attention.head_count_kv": [0, 0, 0, 0]}, "raon1 requires both RDA and MLA layers (got 4/4 RDA)"),
            ({k + "attention.head_count_kv": [1, 1, 1, 1]}, "raon1 requires both RDA and MLA layers (got 0/4 RDA)"),
            ({k + "attention.head_count_kv": [0, 2, 0, 1]},
             "raon1 layer 1 head_count_kv must be 0 (RDA) or 1 (MLA), got 2"),
            ({k + "attention.head_count_kv": [0, 1]}, "raon1.attention.head_count_kv len 2 != 4"),
            ({k + "attention.head_count_kv": 0}, "raon1.attention.head_count_kv"),
            ({k + "ssm.conv_kernel": 3}, "raon1 ssm.conv_kernel must be 4, got 3"),
            ({k + "kda.head_dim": 96}, "unsupported raon1 kda.head_dim 96"),
            ({k + "kda.head_dim": 256}, "unsupported raon1 kda.head_dim 256"),
            ({k + "rope.dimension_count": 12}, "raon1 MLA key_len 12 <= rope dim 12"),
            ({k + "hyper_connection.count": 9}, "raon1 hyper_connection.count 9 not in 2..=8"),
            ({k + "hyper_connection.count": 1}, "raon1 hyper_connection.count 1 not in 2..=8"),
            ({k + "leading_dense_block_count": 5}, "raon1 leading_dense_block_count 5 > 4"),
            ({k + "expert_feed_forward_length": []}, "empty expert_feed_forward_length"),
            ({k + "expert_used_count": 5}, "raon1 expert_used_count 5 not in 1..=4"),
            ({k + "expert_used_count": 0}, "raon1 expert_used_count 0 not in 1..=4"),
            ({k + "embedding_length": -1}, "raon1.embedding_length"),
            ({k + "ssm.time_step_rank": 0}, "raon1 has a zero dimension"),
            ({k + "block_count": None}, "missing GGUF key raon1.block_count"),
            ({k + "reasoning_effort.alpha": [0.0, 1.0], k + "reasoning_effort.default": None},
             "raon1 reasoning_effort mismatch"),
            ({k + "reasoning_effort.alpha": []}, "raon1 reasoning_effort mismatch"),
            ({k + "reasoning_effort.layers": [0]}, "raon1 reasoning_effort layer 0 out of MoE range"),
            ({k + "reasoning_effort.layers": [4]}, "raon1 reasoning_effort layer 4 out of MoE range"),
            ({k + "reasoning_effort.names": "low"}, "reasoning_effort.names"),
            ({k + "activation.situ_beta": 0.0}, "raon1 activation.situ_beta must be a positive finite number, got 0.0"),
            ({k + "activation.situ_linear_beta": -1.0},
             "raon1 activation.situ_linear_beta must be a positive finite number, got -1.0"),
        ]
        for over, msg in cases:
            with self.assertRaises(raon.RaonError, msg=str(over)) as cm:
                self.read(**over)
            self.assertEqual(str(cm.exception), msg)

    def test_accepted_edges(self):
        hp = self.read(**{"raon1.leading_dense_block_count": 4, "raon1.expert_used_count": 0,
                          "raon1.reasoning_effort.alpha": None})
        self.assertEqual(hp["n_dense"], 4)
        hp = self.read(**{"raon1.expert_feed_forward_length": [512, 768], "raon1.context_length": None,
                          "raon1.rope.dimension_count": 11, "raon1.kda.head_dim": 128})
        self.assertEqual((hp["n_ff_exp"], hp["n_ctx"], hp["kda_head_dim"]), (512, 32768, 128))
        self.assertEqual(self.read(**{"raon1.context_length": "x"})["n_ctx"], 32768)
        self.assertEqual(self.read(**{"raon1.attention.head_count_kv": [0, 1, 0, 1]})["is_rda"],
                         [True, False, True, False])

    def test_effort_strength(self):
        hp = self.read(**{"raon1.reasoning_effort.alpha": [0.0, 0.5, 1.0],
                          "raon1.reasoning_effort.default": None})
        self.assertEqual(hp["effort_names"], ["low", "medium", "high"])
        cases = [("high", True, 1.0), ("  medium ", False, 0.5), ("High", True, 0.0),
                 (None, False, 0.0), (None, True, 0.0), ("", True, 0.0)]
        for effort, thinking, want in cases:
            self.assertEqual(raon.effort_alpha(hp, effort, thinking), want, (effort, thinking))
        hp = self.read(**{"raon1.reasoning_effort.alpha": [0.25, 2.0], "raon1.reasoning_effort.default": "b",
                          "raon1.reasoning_effort.names": ["none", "b"]})
        self.assertEqual(raon.effort_alpha(hp, None, True), 2.0)
        self.assertEqual(raon.effort_alpha(hp, None, False), 0.25)
        self.assertEqual(raon.effort_alpha(hp, "nope", False), 0.25)
        hp = self.read(**{"raon1.reasoning_effort.alpha": None, "raon1.reasoning_effort.layers": [9]})
        self.assertEqual(raon.effort_alpha(hp, "high", True), 0.0)


# ------------------------------------------------------------ whole models

class Forward(unittest.TestCase):
    TOKENS = [3, 17, 5, 0, 39, 22, 8]

    def test_chunks_equal_token_steps(self):
        for over in ({}, {"hc": 2, "shared": 0, "effort": False}, {"hc": 4, "kinds": (1, 0, 0, 1, 0)}):
            model = tiny(**over)
            steps = raon.run_prompt(model, self.TOKENS)
            self.assertTrue(np.all(np.isfinite(steps)))
            for chunk in (1, 2, 3, 256):
                model.reset()
                got = raon.run_prompt(model, self.TOKENS, chunk)
                np.testing.assert_allclose(got, steps, rtol=1e-9, atol=1e-9, err_msg=f"{over} chunk {chunk}")

    def test_later_tokens_do_not_change_earlier_logits(self):
        model = tiny()
        full = model.batch(self.TOKENS)
        model.reset()
        part = model.batch(self.TOKENS[:3])
        np.testing.assert_allclose(full[:3], part, rtol=1e-10, atol=1e-10)

    def test_state_after_split_chunks(self):
        a, b = tiny(), tiny()
        a.batch(self.TOKENS[:3], want_logits=False)
        a.batch(self.TOKENS[3:], want_logits=False)
        b.batch(self.TOKENS, want_logits=False)
        for sa, sb in zip(a.rda, b.rda):
            if sa is not None:
                for key in sa:
                    np.testing.assert_allclose(sa[key], sb[key], rtol=1e-10, atol=1e-12)
        for ca, cb in zip(a.cache, b.cache):
            np.testing.assert_allclose(np.array(ca), np.array(cb), rtol=1e-10)
        self.assertEqual(a.tokens, self.TOKENS)

    def test_shared_expert_of_another_width(self):
        model = tiny(shared_width=20)
        steps = raon.run_prompt(model, self.TOKENS[:4])
        model.reset()
        np.testing.assert_allclose(raon.run_prompt(model, self.TOKENS[:4], 2), steps, rtol=1e-9, atol=1e-9)

    def test_steering_only_on_listed_blocks(self):
        model = tiny()
        self.assertEqual(model.effort_alpha, 1.25)  # the default effort "high"
        x = np.random.default_rng(1).standard_normal(32)
        with_alpha = model.ffn(3, x)
        model.effort_alpha = 0.0
        np.testing.assert_allclose(with_alpha - model.ffn(3, x), 1.25 * model.layers[3]["effort_steer"],
                                   rtol=1e-10)
        model.effort_alpha = 1.25
        a2 = model.ffn(2, x)
        model.effort_alpha = 0.0
        np.testing.assert_array_equal(a2, model.ffn(2, x))
        self.assertIsNone(model.layers[2]["effort_steer"])

    def test_moe_by_hand(self):
        # One token through a mixture block written out from its definition.
        model = tiny()
        hp, L = model.hp, model.layers[2]
        x = np.random.default_rng(11).standard_normal(32)
        p = 1 / (1 + np.exp(-(L["ffn_gate_inp"] @ x)))
        order = sorted(range(4), key=lambda i: -(p[i] + L["exp_probs_b"][i]))[:2]
        w = np.array([p[i] for i in order])
        w = w / (w.sum() + 1e-20) * 1.5
        sb, lb = 3.0, 4.0

        def act(g, u):
            return sb * np.tanh(g / sb) / (1 + np.exp(-g)) * lb * np.tanh(u / lb)
        z = np.zeros(32)
        for e, we in zip(order, w):
            G = L["ffn_gate_exps"].reshape(4, 16, 32)[e]
            U = L["ffn_up_exps"].reshape(4, 16, 32)[e]
            D = L["ffn_down_exps"].reshape(4, 32, 16)[e]
            z += we * D @ act(G @ x, U @ x)
        g, u, dn = L["shared"]
        z += dn @ act(g @ x, u @ x)
        np.testing.assert_allclose(model.ffn(2, x), z, rtol=1e-10)

    def test_captures(self):
        model = tiny(kinds=(0, 1, 0, 1, 0))
        model.capture_layers = [3, 1, 3, 9]
        model.step(4)
        model.batch([5, 6])
        self.assertEqual(len(model.captured), 3)
        self.assertTrue(all(len(r) == 2 * 3 * 32 for r in model.captured))
        # the rows of the chunk equal those of steps
        ref = tiny(kinds=(0, 1, 0, 1, 0))
        ref.capture_layers = [1, 3]
        for t in (4, 5, 6):
            ref.step(t)
        for a, b in zip(model.captured, ref.captured):
            np.testing.assert_allclose(a, b, rtol=1e-10, atol=1e-12)
        # block 1's streams come first: they are the input of block 2's site
        m2 = tiny(kinds=(0, 1, 0, 1, 0))
        m2.capture_layers = [1]
        m2.step(4)
        np.testing.assert_allclose(model.captured[0][:96], m2.captured[0], rtol=1e-12)
        m3 = tiny(kinds=(0, 1, 0, 1, 0))
        m3.capture_layers = [9]
        m3.step(4)
        self.assertEqual(len(m3.captured[0]), 0)

    def test_embedding_rows_repeat_per_stream(self):
        # Before the first block every stream is the embedding row.
        model = tiny(hc=2)
        e = model.embed(7)
        np.testing.assert_array_equal(e, np.asarray(model.gf.tensors["token_embd.weight"].dequantize()[7],
                                                    dtype=float))


class Command(unittest.TestCase):
    def setUp(self):
        self.dir = tempfile.TemporaryDirectory()

    def tearDown(self):
        self.dir.cleanup()

    def path(self, name):
        return os.path.join(self.dir.name, name)

    def test_logits_file_and_generate(self):
        md = metadata()
        arrays = weights(md)
        # Matrices scaled by ".scale" companions: the stored matrix halved and
        # a companion of 2 must give the same logits.
        write_model(self.path("m.gguf"), md, arrays)
        scaled = dict(arrays)
        name = "blk.0.attn_q.weight"
        scaled[name] = arrays[name] * F32(0.5)
        scaled["blk.0.attn_q.scale"] = np.array([2.0], dtype=F32)
        write_model(self.path("s.gguf"), md, scaled)
        outs = []
        for m in ("m.gguf", "s.gguf"):
            r = run_oracle(self.path(m), "--tokens", "1,2,3", "--out", self.path(m + ".f64"),
                           "--generate", "4", "--stop", "")
            self.assertEqual(r.returncode, 0, r.stderr)
            outs.append((np.fromfile(self.path(m + ".f64"), "<f8"), r.stdout.strip()))
        self.assertEqual(outs[0][0].size, 3 * 40)
        np.testing.assert_allclose(outs[0][0], outs[1][0], rtol=1e-12)
        ids = [int(x) for x in outs[0][1].split(",")]
        self.assertEqual(len(ids), 4)
        model = tiny()
        logits = raon.run_prompt(model, [1, 2, 3])
        np.testing.assert_allclose(logits.ravel(), outs[0][0], rtol=1e-12)
        self.assertEqual(ids[0], int(np.argmax(logits[-1])))
        self.assertEqual(ids, raon.generate(model, logits[-1], 4, []))

    def test_capture_files(self):
        md = metadata()
        write_model(self.path("m.gguf"), md, weights(md))
        r = run_oracle(self.path("m.gguf"), "--tokens", "1,2,3", "--capture", "3,1",
                       "--capture-out", self.path("c.f64"), "--capture-f32", self.path("c.f32"))
        self.assertEqual(r.returncode, 0, r.stderr)
        c64, c32 = np.fromfile(self.path("c.f64"), "<f8"), np.fromfile(self.path("c.f32"), "<f4")
        self.assertEqual(c64.size, 3 * 2 * 3 * 32)
        np.testing.assert_array_equal(c32, c64.astype(F32))
        model = tiny()
        model.capture_layers = [1, 3]
        raon.run_prompt(model, [1, 2, 3])
        np.testing.assert_allclose(c64, np.concatenate(model.captured), rtol=1e-12)

    def test_stop_id_ends_generation(self):
        model = tiny()
        logits = raon.run_prompt(model, [1, 2, 3])
        first = raon.greedy_pick(logits[-1])
        self.assertEqual(raon.generate(model, logits[-1], 5, [first]), [])

    def test_f16_weights_and_alpha_switch(self):
        md = metadata()
        arrays = weights(md)
        f16 = [n for n in arrays if n.endswith("attn_q_b.weight") or n == "output.weight"]
        write_model(self.path("h.gguf"), md, arrays, f16=f16)
        r1 = run_oracle(self.path("h.gguf"), "--tokens", "4,5", "--out", self.path("a.f64"))
        r2 = run_oracle(self.path("h.gguf"), "--tokens", "4,5", "--out", self.path("b.f64"),
                        "--effort", "low", "--thinking", "on")
        self.assertEqual((r1.returncode, r2.returncode), (0, 0), r1.stderr + r2.stderr)
        a, b = np.fromfile(self.path("a.f64"), "<f8"), np.fromfile(self.path("b.f64"), "<f8")
        self.assertFalse(np.allclose(a, b))  # alpha 1.25 (default "high") against 0 ("low")
        h = raon.RaonModel(ggufread.open_model(self.path("h.gguf")))
        want = arrays["output.weight"].astype("<f2").astype(float)
        np.testing.assert_array_equal(h.output, want)

    def test_unreadable_files(self):
        with open(self.path("bad.gguf"), "wb") as f:
            f.write(b"not a model")
        for p in (self.path("bad.gguf"), self.path("absent.gguf")):
            r = run_oracle(p, "--tokens", "1")
            self.assertEqual(r.returncode, 1)
            self.assertTrue(r.stderr.startswith("error: "), r.stderr)
        md = metadata()
        arrays = weights(md)
        del arrays["blk.3.ffn_up_shexp.weight"]
        write_model(self.path("miss.gguf"), md, arrays)
        r = run_oracle(self.path("miss.gguf"), "--tokens", "1")
        self.assertEqual(r.returncode, 1)
        self.assertIn("missing tensor blk.3.ffn_up_shexp.weight", r.stderr)
        r = run_oracle(self.path("miss.gguf").replace("miss", "absent"), "--tokens", "40")
        self.assertEqual(r.returncode, 1)

    def test_mis_shaped_tensors_are_refused(self):
        md = metadata()
        cases = [("blk.0.ssm_a", np.ones(1, dtype=F32), "tensor blk.0.ssm_a holds 1 values, expected at least 2"),
                 ("blk.1.attn_k_b.weight", np.ones((16, 7), dtype=F32),
                  "tensor blk.1.attn_k_b.weight is 16 rows of 7 values, expected 16 rows of 8"),
                 ("blk.0.hc_attn_scale.weight", np.ones(3, dtype=F32),
                  "tensor blk.0.hc_attn_scale.weight holds 3 values, expected at least 4")]
        for name, value, msg in cases:
            arrays = weights(md)
            arrays[name] = value
            with self.assertRaises(raon.RaonError) as cm:
                raon.RaonModel(FakeFile(md, arrays))
            self.assertEqual(str(cm.exception), msg)
        # an expert width other than expert_feed_forward_length
        md2 = metadata(**{"raon1.expert_feed_forward_length": 12})
        arrays = weights(metadata())
        with self.assertRaises(raon.RaonError) as cm:
            raon.RaonModel(FakeFile(md2, arrays))
        self.assertIn("ffn_gate_exps", str(cm.exception))

    def test_context_limit_of_generate(self):
        md = metadata(**{"raon1.context_length": 5})
        write_model(self.path("c.gguf"), md, weights(md))
        r = run_oracle(self.path("c.gguf"), "--tokens", "1,2,3,4,5", "--generate", "2")
        self.assertEqual(r.returncode, 1)
        self.assertIn("prompt is too long: 5 tokens, the limit is 5 (the request exceeds the available "
                      "context size; raise --ctx)", r.stderr)
        r = run_oracle(self.path("c.gguf"), "--tokens", "1,2,3", "--generate", "9", "--stop", "")
        self.assertEqual(r.returncode, 0, r.stderr)
        self.assertEqual(len(r.stdout.strip().split(",")), 2)
        r = run_oracle(self.path("c.gguf"), "--tokens", "1,2,3", "--generate", "9", "--stop", "", "--ctx", "6")
        self.assertEqual(len(r.stdout.strip().split(",")), 3)

    def test_optional_tensors_absent(self):
        # No shared expert and no effort table: no "_shexp" and no steering
        # tensor is read, and a stray steering tensor is ignored.
        md = metadata(shared=0, effort=False)
        arrays = weights(md)
        arrays["blk.2.ffn_effort_steer.weight"] = np.ones(32, dtype=F32)
        write_model(self.path("o.gguf"), md, arrays)
        r = run_oracle(self.path("o.gguf"), "--tokens", "1,2", "--out", self.path("o.f64"))
        self.assertEqual(r.returncode, 0, r.stderr)
        r = run_oracle(self.path("o.gguf"), "--tokens", "40")
        self.assertEqual(r.returncode, 1)
        self.assertIn("token id 40", r.stderr)


if __name__ == "__main__":
    unittest.main()

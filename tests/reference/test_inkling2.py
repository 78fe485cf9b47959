#!/usr/bin/python3
"""Checks of the Inkling 2 oracle: its pieces against values worked out by
hand or by a plainer formulation, the metadata reading of both dialects, and
the whole forward on tiny files written here. Exits 77 (skipped) without
NumPy."""

import json
import math
import os
import sys
import tempfile
import unittest

sys.dont_write_bytecode = True  # keep the source folder clean

from oracle_checks import array_tensors, gguf_bytes, np, run_script  # noqa: E402  (exits 77, skipped, without NumPy)

import ggufread  # noqa: E402
import inkling2 as ink  # noqa: E402

U32, I32, F32T, BOOL, STR, ARR = 4, 5, 6, 7, 8, 9


# ------------------------------------------------------------ file writing

SHAPE = dict(E=16, H=4, G=2, hd=8, R=3, X=4, L=3, W=3, N=4, k=2, F=8, V=40, M=2)


def tiny(dialect="inkling2", swa=(1, 0, 1, 0, 1), core=(2, 4), loops=3, block=2, softcap=0.0,
         newer_loop=True, res_query=(None, 3, 1, None, 1), seed=0, md=None, drop=(), extra=None,
         rel_clip=0.8, log_floor=2, log_alpha=0.5, V=None):
    """A tiny model: metadata and tensors. res_query[i] = rows of layer i's
    attn_res_query (None: absent)."""
    S = dict(SHAPE)
    E, H, G, hd, R, X, L, N, F, M = (S[k] for k in ("E", "H", "G", "hd", "R", "X", "L", "N", "F", "M"))
    V = V or S["V"]
    rng = np.random.default_rng(seed)
    w = lambda *shape, scale=0.4: (rng.standard_normal(shape) * scale).astype(np.float32)  # noqa: E731
    nw = lambda n: (1.0 + 0.2 * rng.standard_normal(n)).astype(np.float32)  # noqa: E731
    n_layer = len(swa)
    cs, ce = core
    t = {"token_embd.weight": w(V, E, scale=1.0), "token_embd_norm.weight": nw(E),
         "output_res_query.weight": w(E), "output_norm.weight": nw(E), "output.weight": w(V, E)}
    for i, sl in enumerate(swa):
        p = f"blk.{i}."
        if res_query[i]:
            t[p + "attn_res_query.weight"] = w(res_query[i], E)
        if sl:
            t[p + "attn_norm.weight"] = nw(E)
        else:
            for s_ in "qkv":
                t[p + f"attn_{s_}_inp_norm.weight"] = nw(E)
            t[p + "attn_k_conv_proj.weight"] = w(2 * L, E)  # two tap rows
            t[p + "attn_v_conv_proj.weight"] = w(1 * L, E)  # one tap row
        t[p + "attn_q.weight"] = w(H * hd, E)
        t[p + "attn_k.weight"] = w(G * hd, E)
        t[p + "attn_v.weight"] = w(G * hd, E)
        t[p + "attn_output.weight"] = w(E, H * hd)
        t[p + "attn_gate.weight"] = w(H * hd, E)
        t[p + "attn_rel.weight"] = w(H * R, E)
        t[p + "attn_sink_proj.weight"] = w(H, E)
        t[p + "attn_q_clip.weight"] = nw(H * hd)
        t[p + "attn_rel_bias.weight"] = w(X, R)
        t[p + "attn_rel_clip.weight"] = nw(H * R)
        t[p + "attn_k_conv.weight"] = w(G * hd, L)
        t[p + "attn_v_conv.weight"] = w(G * hd, L)
        t[p + "attn_post_conv.weight"] = w(E, L)
        t[p + "ffn_post_conv.weight"] = w(E, L)
        t[p + "ffn_res_query.weight"] = w(E)
        t[p + "ffn_norm.weight"] = nw(E)
        t[p + "ffn_gate_inp.weight"] = w(N, E)
        t[p + "exp_probs_b.bias"] = w(N, scale=0.1)
        t[p + "ffn_gate_up_exps.weight"] = w(N, 2 * F, E)
        t[p + "ffn_down_exps.weight"] = w(N, E, F)
        t[p + "ffn_gate_up_exps.scale"] = nw(N)
        t[p + "ffn_down_exps.scale"] = nw(N)
    if newer_loop:
        t["loop_res_query.weight"] = w(2 * (ce - cs), E)
        t["loop_kv_res_query.weight"] = w(2 * (ce - cs), E)
    for c in range(cs, ce):
        if not newer_loop:
            t[f"blk.{c}.loop_msg_query.weight"] = w(4, E)
        for b, a in (("q", "attn"), ("k", "k"), ("v", "v"), ("ffn", "mlp")):
            name = (lambda kind: f"blk.{c}.loop_{a}_ctrl_{kind}.weight") if newer_loop else \
                (lambda kind: f"blk.{c}.loop_{b}_{kind}.weight")
            t[name("down")] = w(M, 2 * E)
            t[name("gain")] = w(E, M)  # stored E rows of M values
            t[name("forget")] = w(E, M)
    for name in drop:
        t.pop(name, None)
    if extra:
        t.update(extra)
    pre = dialect
    runs_extra = (loops - 1) * (ce - cs) if dialect == "inkling2" else 0
    pattern = list(swa[:ce]) + list(swa[cs:ce]) * (loops - 1 if dialect == "inkling2" else 0) + list(swa[ce:])
    m = {"general.architecture": (STR, dialect)}
    if dialect == "inkling2":
        m.update({f"{pre}.loop.core_start": (U32, cs), f"{pre}.loop.core_end": (U32, ce),
                  f"{pre}.num_loops": (U32, loops)})
    else:
        m.update({f"{pre}.loop.start": (U32, cs), f"{pre}.loop.end": (U32, ce), f"{pre}.loop.count": (U32, loops)})
    m.update({
        f"{pre}.block_count": (U32, n_layer + runs_extra),
        f"{pre}.attention.sliding_window_pattern": (ARR, (I32, pattern)),
        f"{pre}.context_length": (U32, 64),
        f"{pre}.embedding_length": (U32, E),
        f"{pre}.attention.head_count": (ARR, (U32, [H] * (n_layer + runs_extra))),
        f"{pre}.attention.head_count_kv": (ARR, (U32, [G] * (n_layer + runs_extra))),
        f"{pre}.attention.key_length": (U32, hd),
        f"{pre}.attention.value_length": (U32, hd),
        f"{pre}.expert_count": (U32, N),
        f"{pre}.expert_used_count": (U32, S["k"]),
        f"{pre}.expert_feed_forward_length": (U32, F),
        f"{pre}.vocab_size": (U32, V),
        f"{pre}.attention.layer_norm_rms_epsilon": (F32T, 1e-5),
        f"{pre}.attention.sliding_window": (U32, S["W"]),
        f"{pre}.shortconv.l_cache": (U32, L),
        f"{pre}.expert_weights_scale": (F32T, 1.5),
        f"{pre}.activation.situ_beta": (F32T, 2.0),
        f"{pre}.activation.situ_linear_beta": (F32T, 3.0),
        f"{pre}.attn_res.block_size": (U32, block),
        f"{pre}.final_logit_softcapping": (F32T, softcap),
        f"{pre}.attention.relative_length": (U32, R),
        f"{pre}.attention.relative_extent": (U32, X),
        f"{pre}.attention.qk_clip": (F32T, 1.2),
        f"{pre}.attention.relative_clip": (F32T, rel_clip),
        f"{pre}.attention.log_scale_floor": (U32, log_floor),
        f"{pre}.attention.log_scale_alpha": (F32T, log_alpha),
    })
    if md:
        for k, v in md.items():
            if v is None:
                m.pop(k, None)
            else:
                m[k] = v
    return m, t


class Files(unittest.TestCase):
    def setUp(self):
        self.dir = tempfile.TemporaryDirectory()

    def tearDown(self):
        self.dir.cleanup()

    def write(self, model, name="m.gguf"):
        path = os.path.join(self.dir.name, name)
        with open(path, "wb") as f:
            f.write(gguf_bytes(model[0], array_tensors(model[1])))
        return path

    def load(self, model, **kw):
        return ink.Model(self.write(model), **kw)

    def refused(self, model, message):
        with self.assertRaises(ink.ModelError) as cm:
            self.load(model)
        self.assertEqual(str(cm.exception), message)


# ------------------------------------------------------------ metadata

class Hparams(unittest.TestCase):
    def md(self, dialect="inkling2", changes=None, core=(4, 8), loops=3, layers=20):
        pre = dialect
        extra = (loops - 1) * (core[1] - core[0]) if dialect == "inkling2" else 0
        m, _ = tiny(dialect=dialect, swa=[i % 2 for i in range(layers)], core=core, loops=loops,
                    res_query=[None] * layers)
        m = {k: v[1] if v[0] != ARR else list(v[1][1]) for k, v in m.items()}
        m[f"{pre}.block_count"] = layers + extra
        m[f"{pre}.attention.sliding_window_pattern"] = list(range(layers + extra))  # entry = its index
        for k, v in (changes or {}).items():
            if v is None:
                m.pop(k if "." in k and k.startswith(("inkling2", "general")) else f"{pre}.{k}", None)
            else:
                m[k if k.startswith(("inkling2", "general")) else f"{pre}.{k}"] = v
        return m

    def test_the_inkling2_dialect_counts_runs_and_drops_the_repeated_flags(self):
        hp = ink.Hparams(self.md(layers=20))
        self.assertEqual((hp.n_layer, hp.core_start, hp.core_end, hp.n_loops), (20, 4, 8, 3))
        # entries 8 .. 15 (the second and third runs of the core) are dropped
        expect = [i != 0 for i in list(range(8)) + list(range(16, 28))]
        self.assertEqual(hp.swa, expect)
        self.assertEqual(hp.n_runs, 28)

    def test_the_loop_dialect_counts_physical_layers(self):
        m = self.md("inkling2_loop", layers=20)
        m["general.architecture"] = "other"
        hp = ink.Hparams(m)
        self.assertEqual((hp.dialect, hp.n_layer, len(hp.swa)), ("inkling2_loop", 20, 20))
        del m["general.architecture"]
        self.assertEqual(ink.Hparams(m).n_layer, 20)

    def test_ctx_replaces_the_context_size(self):
        self.assertEqual(ink.Hparams(self.md(), ctx=8).n_ctx, 8)
        self.assertEqual(ink.Hparams(self.md()).n_ctx, 64)

    def test_vocab_size_unpadded_wins_and_vocab_size_is_the_fallback(self):
        self.assertEqual(ink.Hparams(self.md(changes={"vocab_size_unpadded": 33})).n_vocab, 33)
        with self.assertRaisesRegex(ink.ModelError, "^missing GGUF key inkling2.vocab_size$"):
            ink.Hparams(self.md(changes={"vocab_size": None}))

    def test_refusals(self):
        cases = [
            ({"num_loops": 0}, "bad loop range"),
            ({"loop.core_end": 4}, "bad loop range"),
            ({"loop.core_end": 29, "num_loops": 1}, "bad loop range"),
            ({"num_loops": None}, "inkling2 files without a looped core are not supported: "
                                  "missing GGUF key inkling2.num_loops"),
            ({"block_count": 7}, "block_count is below the layer runs of the loop"),
            ({"block_count": 27}, "sliding_window_pattern: 28 entries for 27 layers"),
            ({"attention.head_count": 4}, "inkling2.attention.head_count"),
            ({"attention.head_count": [4, 2] * 14}, "inkling2.attention.head_count: layers differ"),
            ({"attention.head_count_kv": [0] * 28}, "head_count 4 is not a multiple of head_count_kv 0"),
            ({"attention.head_count_kv": [3] * 28}, "head_count 4 is not a multiple of head_count_kv 3"),
            ({"shortconv.l_cache": 1}, "bad shortconv, block or window size"),
            ({"attn_res.block_size": 0}, "bad shortconv, block or window size"),
            ({"attention.value_length": 4}, "key and value head widths differ"),
            ({"attention.qk_clip": 0.0}, "attention.qk_clip must be positive (got 0)"),
            ({"attention.qk_clip": float("nan")}, "attention.qk_clip must be positive (got NaN)"),
            ({"attention.qk_clip": -1.5}, "attention.qk_clip must be positive (got -1.5)"),
            ({"attention.log_scale_floor": 2.0}, "inkling2.attention.log_scale_floor"),
            ({"expert_count": "4"}, "inkling2.expert_count"),
            ({"expert_count": None}, "missing GGUF key inkling2.expert_count"),
            ({"loop.varying": True}, "loop.varying is not supported"),
            ({"loop.varying": 2}, "loop.varying is not supported"),
            ({"context_length": 0}, "inkling2.context_length is 0: the model has no context size (give --ctx)"),
        ]
        for changes, message in cases:
            with self.subTest(changes=changes):
                with self.assertRaises(ink.ModelError) as cm:
                    ink.Hparams(self.md(changes=changes))
                self.assertEqual(str(cm.exception), message)
        for ok in (False, 0, "yes"):
            ink.Hparams(self.md(changes={"loop.varying": ok}))

    def test_run_map_numbers_the_later_runs_after_the_physical_layers(self):
        class H:
            n_layer, core_start, core_end, n_loops, core = 6, 2, 4, 3, 2
        self.assertEqual(ink.run_map(H), [(0, 0), (1, 1), (2, 2), (3, 3), (6, 2), (7, 3), (8, 2), (9, 3),
                                          (4, 4), (5, 5)])


# ------------------------------------------------------------ kernels

class Kernels(unittest.TestCase):
    def test_res_mix_without_blocks_is_the_normalised_vector(self):
        cur = np.array([1.0, -2.0, 3.0, 0.5])
        q = np.array([0.3, 0.1, -0.2, 0.7, 9.0, 9.0, 9.0, 9.0, 5.0, 5.0])  # 2 rows + 2 leftover
        out = ink.attn_res_mix([], cur, q)
        r = cur / math.sqrt(np.mean(cur ** 2) + 1e-6)
        np.testing.assert_allclose(out[:8], np.concatenate([r, r]), rtol=1e-12)
        np.testing.assert_array_equal(out[8:], [0.0, 0.0])
        np.testing.assert_array_equal(ink.attn_res_mix([], cur, q[:3]), [0.0, 0.0, 0.0])

    def test_res_mix_weights_the_candidates_by_the_query(self):
        b0, b1, cur = np.array([1.0, 0.0]), np.array([0.0, 2.0, 7.0]), np.array([3.0, 4.0])
        q = np.array([0.5, -1.0])
        c = [ink.rms(b1)[:2], ink.rms(b0), ink.rms(cur)]  # last block first; b1 cut to 2 values
        s = [float(np.dot(x, q)) / math.sqrt(2) for x in c]
        p = np.exp(s) / np.sum(np.exp(s))
        np.testing.assert_allclose(ink.attn_res_mix([b0, b1], cur, q), sum(pk * x for pk, x in zip(p, c)),
                                   rtol=1e-12)

    def test_short_conv_by_hand(self):
        L = 3
        w = np.array([1.0, 2.0, 3.0, -1.0, 0.5, 0.25])  # 2 channels x 3 taps
        x = np.array([1.0, 2.0])
        y, hist = ink.short_conv_step(x, w, None, np.zeros(0), L)
        # empty history: only the current input (tap 2) and x itself
        np.testing.assert_allclose(y, [(1 + 3 * 1) / 2.0, (2 + 0.25 * 2) / 2.0])
        np.testing.assert_array_equal(hist, [[0, 0], [1, 2]])
        x2 = np.array([-1.0, 4.0])
        y2, hist = ink.short_conv_step(x2, w, None, hist, L)
        np.testing.assert_allclose(y2, [(-1 + 2 * 1 + 3 * -1) / 2.0, (4 + 0.5 * 2 + 0.25 * 4) / 2.0])
        # dynamic taps run from the current input back in time; N = 2L + 1
        dyn = np.array([10.0, 20.0, 30.0])  # one tap row for both channels
        y3, _ = ink.short_conv_step(x2, w, dyn, np.array([[0, 0], [1, 2]]), L)
        static = np.array([-1 + 2 * 1 + 3 * -1, 4 + 0.5 * 2 + 0.25 * 4])
        dynamic = np.array([10 * -1 + 20 * 1 + 30 * 0, 10 * 4 + 20 * 2 + 30 * 0])
        np.testing.assert_allclose(y3, (static + dynamic) / math.sqrt(7))

    def test_dynamic_tap_rows_cover_groups_of_channels(self):
        L, n = 2, 4
        w = np.zeros(n * L)
        x = np.array([1.0, 1.0, 1.0, 1.0])
        dyn = np.array([1.0, 0.0, 3.0, 0.0])  # row 0 for channels 0-1, row 1 for 2-3
        y, _ = ink.short_conv_step(x, w, dyn, np.zeros(0), L)
        np.testing.assert_allclose(y, np.array([2.0, 2.0, 4.0, 4.0]) / math.sqrt(5))

    def test_clip(self):
        np.testing.assert_array_equal(ink.clip(np.zeros(3), 1.0), np.zeros(3))
        x = np.array([3.0, 4.0])
        np.testing.assert_allclose(ink.clip(x, 10.0), x)
        np.testing.assert_allclose(ink.clip(x, 1.0), x / (5 + 1e-6))
        np.testing.assert_array_equal(ink.clip(x, -1.0), [0.0, 0.0])

    def test_one_visible_position_weighs_the_virtual_zero_logit(self):
        q, k, v = np.array([1.0, 0.0]), np.array([[2.0, 5.0]]), np.array([[3.0, -1.0]])
        out = ink.attend(q, k, v, 0.0, np.zeros(0), np.zeros(0), 4, 1.0)
        p = 1 / (1 + math.exp(-2.0))
        np.testing.assert_allclose(out, [3 * p, -p])
        # a sink logit c takes the place of the virtual logit: value c
        out = ink.attend(q, k, v, 0.7, np.zeros(0), np.zeros(0), 4, 1.0)
        p = math.exp(2.0) / (math.exp(2.0) + math.exp(0.7))
        np.testing.assert_allclose(out, [3 * p, -p])

    def test_relative_term_reaches_the_last_x_distances(self):
        # five visible rows, X = 3 distances, R = 2 coefficients
        rng = np.random.default_rng(1)
        R, X, n = 2, 3, 5
        stored = rng.standard_normal(X * R)  # as the file stores it: X distances of R values
        kept = np.array([stored[(X - 1 - j) * R + q] for q in range(R) for j in range(X)])
        coef = np.array([0.5, -2.0])
        keys = rng.standard_normal((n, 2))
        vals = rng.standard_normal((n, 2))
        q = rng.standard_normal(2)
        s = keys @ q * 0.3 - 0.1
        for j in range(n):
            dist = n - 1 - j
            if dist < X:
                s[j] += sum(coef[d] * stored[dist * R + d] for d in range(R))
        e = np.exp(s)
        expect = (e / (1.0 + e.sum())) @ vals
        np.testing.assert_allclose(ink.attend(q, keys, vals, 0.1, coef, kept, X, 0.3), expect, rtol=1e-12)

    def test_rel_bias_is_kept_distance_reversed(self):
        m, t = tiny(swa=(1, 1, 1), core=(1, 2), res_query=(None,) * 3)
        t["blk.0.attn_rel_bias.weight"] = np.arange(12, dtype=np.float32).reshape(4, 3)  # X=4, R=3
        with tempfile.TemporaryDirectory() as d:
            p = os.path.join(d, "m.gguf")
            with open(p, "wb") as f:
                f.write(gguf_bytes(m, array_tensors(t)))
            kept = ink.Model(p).layers[0].rel_table
        # stored[d][q] = 3d + q; kept[q][j] = stored[3 - j][q]
        expect = [3 * (3 - j) + q for q in range(3) for j in range(4)]
        np.testing.assert_array_equal(kept, expect)

    def test_loop_controller_by_a_plain_loop(self):
        rng = np.random.default_rng(2)
        E, M = 3, 2
        cur, msg = rng.standard_normal(E), rng.standard_normal(E + 2)  # a longer slot 3
        down, gain, forget = rng.standard_normal(M * 2 * E), rng.standard_normal(M * E), rng.standard_normal(M * E)
        rc = cur / math.sqrt(sum(c * c for c in cur) / E + 1e-6)
        rm = msg / math.sqrt(sum(c * c for c in msg) / len(msg) + 1e-6)
        u = list(rc) + list(rm[:E])
        gate = [sum(down[r * 2 * E + i] * u[i] for i in range(2 * E)) for r in range(M)]
        expect = []
        for c in range(E):
            gv = sum(gate[r] * gain[r * E + c] for r in range(M))
            fv = sum(gate[r] * forget[r * E + c] for r in range(M))
            expect.append(cur[c] - cur[c] * math.tanh(fv) + math.tanh(gv) * msg[c])
        np.testing.assert_allclose(ink.loop_controller(cur, msg, down, gain, forget), expect, rtol=1e-12)

    def test_situ(self):
        row = np.array([0.0, 1.5, 2.0, -4.0])  # F = 2: gates 0, 1.5; ups 2, -4
        out = ink.situ_row(row, 2.0, 2, 3.0, 0.0)  # lambda 0: the up part is linear
        g = 3.0
        self.assertEqual(out[0], 0.0)
        self.assertAlmostEqual(out[1], 1 / (1 + math.exp(-g)) * 3.0 * math.tanh(g / 3.0) * (2.0 * -4.0), places=12)
        out = ink.situ_row(row, 2.0, 2, 3.0, 5.0)
        self.assertAlmostEqual(out[1], 1 / (1 + math.exp(-g)) * 3.0 * math.tanh(g / 3.0) * 5.0 * math.tanh(-8.0 / 5.0),
                               places=12)

    def test_router(self):
        E = 2
        x = np.array([1.0, 0.0])
        router = np.array([0.5, 9, 0.5, 9, -1.0, 9, 2.0, 9])  # scores by the first column
        ones, zeros = np.ones(4), np.zeros(4)
        sig = lambda z: 1 / (1 + math.exp(-z))  # noqa: E731
        # equal keys: the lower index first
        self.assertEqual([e for e, _ in ink.router_topk(router, zeros, ones, x, 3, 1.0)], [3, 0, 1])
        # k >= N: all of them, ordered by key
        self.assertEqual([e for e, _ in ink.router_topk(router, zeros, ones, x, 9, 1.0)], [3, 0, 1, 2])
        # a bias chooses a low expert; the weights come from the plain scores
        bias = np.array([0.0, 0.0, 5.0, 0.0])
        down = np.array([1.0, 1.0, 3.0, 1.0])
        got = ink.router_topk(router, bias, down, x, 2, 1.5)
        s2, s3 = sig(-1.0), sig(2.0)
        self.assertEqual([e for e, _ in got], [2, 3])
        self.assertAlmostEqual(got[0][1], 1.5 * s2 / (s2 + s3) * 3.0, places=12)
        self.assertAlmostEqual(got[1][1], 1.5 * s3 / (s2 + s3), places=12)
        del E

    def test_activation_rounding_follows_the_weight_type_and_the_experts_flag(self):
        rng = np.random.default_rng(3)
        x = rng.standard_normal(256)
        w = rng.standard_normal((4, 256))
        q8k = np.asarray(__import__("family_ops").q8k_values(x), dtype=np.float64)
        cases = [  # (type, experts, roads, expected input)
            (ggufread.Q4_K, True, "fast", q8k),
            (ggufread.Q4_K, False, "fast", x),  # 4 rows < 512 without the flag: reference road, no rounding
            (ggufread.Q4_K, True, None, x),
            (ggufread.Q4_K, True, "ref", x),
            (ggufread.F16, True, "fast", x),
            (ggufread.Q8_0, True, "fast", q8k),
            (ggufread.Q8_0, False, "fast", ink.round_32(x)),
            (ggufread.Q8_0, True, "ref", ink.round_32(x)),
            (ggufread.Q5_K, False, "ref", ink.round_32(x)),
            (ggufread.Q5_K, True, "ref", ink.round_256(x)),
        ]
        for t, experts, roads, expect in cases:
            with self.subTest(type=t, experts=experts, roads=roads):
                m = ink.Mat(w, 1.0, t, experts, roads)
                np.testing.assert_array_equal(m.input(x), expect)
        # a Q8_0 row of 64 values is two whole weight blocks: the fast kernel reads it
        m = ink.Mat(w[:, :64], 1.0, ggufread.Q8_0, True, "fast")
        np.testing.assert_array_equal(m.input(x[:64]), __import__("family_ops").q8k_values(x[:64]))
        # the 256-value rounding by hand: m = -127 gives iscale 1; q / iscale
        blk = np.zeros(257)
        blk[:4] = [-127.0, 2.5, 3.5, 127.0]
        blk[256] = 0.3
        np.testing.assert_array_equal(ink.round_256(blk)[:4], [-127.0, 2.0, 4.0, 127.0])
        self.assertAlmostEqual(ink.round_256(blk)[256], 0.3, places=6)
        np.testing.assert_array_equal(ink.round_256(np.zeros(256)), np.zeros(256))
        # the 32-value rounding by hand: amax 127 gives d = 1
        blk = np.array([127.0, 2.5, -2.5, 0.49] + [0.0] * 28 + [7.3])
        np.testing.assert_array_equal(ink.round_32(blk)[:4], [127.0, 3.0, -3.0, 0.0])
        self.assertAlmostEqual(ink.round_32(blk)[32], 7.3, places=6)  # the partial block stays

    def test_f16_rounds_to_nearest_even(self):
        np.testing.assert_array_equal(ink.f16([1.0 + 2 ** -11, 1.0 + 3 * 2 ** -11, 65520.0]),
                                      [1.0, 1.0 + 2 ** -9, math.inf])


# ------------------------------------------------------------ whole models

def sequence_forward(model, tokens):
    """A second formulation of the whole forward: every layer run over the
    whole sequence at once, the convolutions as sums over the timeline (zeros
    before position 0), attention over the visible positions by their
    distance, no caches or histories. The per-token pieces (norms, mixes,
    controllers, router, SiTU) are the oracle's, checked on their own above."""
    hp, T = model.hp, len(tokens)
    E, H, G, hd, L = hp.n_embd, hp.n_head, hp.n_head_kv, hp.head_dim, hp.conv_l_cache
    R, X, W, g = hp.rel_length, hp.rel_extent, hp.n_swa, hp.n_head // hp.n_head_kv

    def conv(xs, w, dyns):
        xs = np.asarray(xs)
        n = xs.shape[1]
        Wt = np.asarray(w)[:n * L].reshape(n, L)
        out = []
        for t in range(T):
            past = lambda k: xs[t - k] if t - k >= 0 else np.zeros(n)  # noqa: E731
            acc = sum(Wt[:, k] * past(L - 1 - k) for k in range(L))
            norm = L + 1
            if dyns is not None:
                rows = len(dyns[t]) // L
                D = np.asarray(dyns[t])[:rows * L].reshape(rows, L)[np.arange(n) // (n // rows)]
                acc = acc + sum(D[:, lag] * past(lag) for lag in range(L))
                norm = 2 * L + 1
            out.append((xs[t] + acc) / math.sqrt(norm))
        return out

    def run(li, hidden, blocks, msgs):
        ly = model.layers[li]
        lb = None if msgs is None else model.loop_blocks[li - hp.core_start]
        ins = []
        for t in range(T):
            if ly.attn_res_query is None:
                rows = [hidden[t]]
            else:
                r = ink.attn_res_mix(blocks[t], hidden[t], ly.attn_res_query)
                rows = [r[j * E:(j + 1) * E] for j in range(len(r) // E)]
            if msgs is not None:
                rows = [ink.loop_controller(rows[min(j, len(rows) - 1)], msgs[t][j * E:(j + 1) * E],
                                            lb[1][j], lb[2][j], lb[3][j]) for j in range(3)]
            n_in = max(len(rows), len(ly.attn_norms))
            ins.append([ink.rms_into(rows[min(i, len(rows) - 1)], E, hp.eps,
                                     ly.attn_norms[min(i, len(ly.attn_norms) - 1)]) for i in range(n_in)])
        inp = lambda t, s_: ins[t][min(s_, len(ins[t]) - 1)]  # noqa: E731
        dk = None if ly.k_conv_proj is None else [ly.k_conv_proj(inp(t, 1)) for t in range(T)]
        dv = None if ly.v_conv_proj is None else [ly.v_conv_proj(inp(t, 2)) for t in range(T)]
        ks = conv([ly.k(inp(t, 1)) for t in range(T)], ly.k_conv, dk)
        vs = conv([ly.v(inp(t, 2)) for t in range(T)], ly.v_conv, dv)
        Q, C, K, V = [], [], [], []
        for t in range(T):
            q = ly.q(inp(t, 0)) * ly.q_clip[:H * hd]
            q = np.concatenate([ink.clip(q[h * hd:(h + 1) * hd], hp.qk_clip) for h in range(H)])
            c = ly.rel(inp(t, 0)) * ly.rel_clip[:H * R]
            c = np.concatenate([ink.clip(c[h * R:(h + 1) * R], hp.rel_clip) for h in range(H)])
            if not ly.sliding:
                sc = 1 + hp.log_scale_alpha * math.log(max(1.0, (t + 1) / hp.log_scale_floor))
                q, c = q * sc, c * sc
            Q.append(q)
            C.append(c)
            K.append(ink.f16(np.concatenate([ink.clip(ks[t][h * hd:(h + 1) * hd], hp.qk_clip) for h in range(G)])))
            V.append(ink.f16(np.concatenate([ink.rms(vs[t][h * hd:(h + 1) * hd], hp.eps) for h in range(G)])))
        outs = []
        for t in range(T):
            sink, gate = ly.sink(inp(t, 0)), ly.gate(inp(t, 0))
            first = max(0, t - W + 1) if ly.sliding else 0
            o = np.zeros(H * hd)
            for h in range(H):
                kv = h // g
                sc = []
                for j in range(first, t + 1):
                    dist = t - j
                    rel = sum(C[t][h * R + d] * model.gguf_rel[li][dist][d] for d in range(R)) if dist < X else 0.0
                    sc.append(-sink[h] + rel + float(np.dot(Q[t][h * hd:(h + 1) * hd],
                                                            K[j][kv * hd:(kv + 1) * hd])) / math.sqrt(hd))
                sc = np.array(sc)
                m = max(0.0, sc.max())
                e = np.exp(sc - m)
                p = e / (math.exp(-m) + e.sum())
                o[h * hd:(h + 1) * hd] = sum(p[i] * V[j][kv * hd:(kv + 1) * hd] for i, j in enumerate(range(first, t + 1)))
            outs.append(ly.output(o * (1 / (1 + np.exp(-gate)))))
        a = conv(outs, ly.post_conv, None)
        new_hidden = []
        for t in range(T):
            if li % hp.attn_res_block == 0:
                blocks[t].append(hidden[t])
                new_hidden.append(a[t])
            else:
                new_hidden.append(a[t] + hidden[t])
        ys = []
        for t in range(T):
            f = ink.attn_res_mix(blocks[t], new_hidden[t], ly.ffn_res_query)
            if msgs is not None:
                f = ink.loop_controller(f, msgs[t][3 * E:], lb[1][3], lb[2][3], lb[3][3])
            x = ink.rms_into(f, E, hp.eps, ly.ffn_norm)
            y = np.zeros(E)
            for e_, wt in ink.router_topk(ly.router, ly.bias, ly.down_scale, x, hp.n_expert_used,
                                          hp.expert_weights_scale):
                F = hp.n_ff_exp
                gu = ly.gate_up.w[e_ * 2 * F:(e_ + 1) * 2 * F] @ x
                y += wt * (ly.down.w[e_ * E:(e_ + 1) * E] @ ink.situ_row(gu, ly.gate_up_scale[e_], F, hp.situ_beta,
                                                                       hp.situ_linear_beta))
            ys.append(y)
        m = conv(ys, ly.ffn_post_conv, None)
        return [new_hidden[t] + m[t] for t in range(T)]

    hidden = [model.embed(t) for t in tokens]
    blocks = [[] for _ in range(T)]
    for k in range(hp.core_start):
        hidden = run(k, hidden, blocks, None)
    entry, nb = list(hidden), len(blocks[0])
    for p in range(hp.n_loops):
        msgs_src = None
        if p:
            msgs_src = [(blocks[t][nb + 1:], hidden[t]) for t in range(T)]
            for t in range(T):
                del blocks[t][nb:]
            hidden = list(entry)
        for k in range(hp.core_start, hp.core_end):
            msgs = None
            if p:
                msgs = [ink.attn_res_mix(b, h, model.loop_blocks[k - hp.core_start][0]) for b, h in msgs_src]
            hidden = run(k, hidden, blocks, msgs)
    for k in range(hp.core_end, hp.n_layer):
        hidden = run(k, hidden, blocks, None)
    out = []
    for t in range(T):
        x = ink.rms_into(ink.attn_res_mix(blocks[t], hidden[t], model.output_res_query), E, hp.eps,
                         model.output_norm)
        z = model.output(x)[:min(hp.n_vocab, model.output.rows)]
        out.append(z if hp.final_logit_softcap == 0 else hp.final_logit_softcap * np.tanh(z / hp.final_logit_softcap))
    return np.array(out)


class Models(Files):
    def test_both_dialects_of_one_model_agree(self):
        toks = [3, 17, 5, 0, 39, 8, 8, 21]
        a = self.load(tiny("inkling2")).run(toks)
        b = self.load(tiny("inkling2_loop")).run(toks)
        self.assertEqual(a.shape, (len(toks), SHAPE["V"]))
        self.assertTrue(np.all(np.isfinite(a)))
        np.testing.assert_array_equal(a, b)

    def test_decode_steps_equal_the_sequence_formulation(self):
        """Caches, window trims, convolution histories and run slots of the
        step path against a formulation over the whole sequence; eight tokens
        pass the window of 3 twice over."""
        toks = [3, 17, 5, 0, 39, 8, 8, 21]
        for kw in (dict(), dict(softcap=2.0, core=(1, 3), seed=9), dict(dialect="inkling2_loop", loops=2, seed=10)):
            with self.subTest(**kw):
                model = self.load(tiny(**kw))
                m, t = tiny(**kw)
                R, X = SHAPE["R"], SHAPE["X"]
                model.gguf_rel = [t[f"blk.{i}.attn_rel_bias.weight"].astype(np.float64).reshape(X, R)
                                  for i in range(5)]
                step = model.run(toks)
                np.testing.assert_allclose(step, sequence_forward(model, toks), rtol=1e-9, atol=1e-11)

    def test_the_loop_runs_matter_and_start_from_the_core_input(self):
        toks = [1, 2, 3, 4]
        once = self.load(tiny(loops=1)).run(toks)
        thrice = self.load(tiny(loops=3)).run(toks)
        self.assertGreater(np.max(np.abs(once - thrice)), 1e-3)

    def test_loop_layouts_agree(self):
        """The older per-layer loop tensors read as the newer global ones."""
        m, t = tiny(newer_loop=True)
        old = dict(t)
        E = SHAPE["E"]
        lrq, lkv = t["loop_res_query.weight"], t["loop_kv_res_query.weight"]
        del old["loop_res_query.weight"], old["loop_kv_res_query.weight"]
        for c in (2, 3):
            k = c - 2
            old[f"blk.{c}.loop_msg_query.weight"] = np.stack([lrq[2 * k], lkv[2 * k], lkv[2 * k + 1], lrq[2 * k + 1]])
            for b, a in (("q", "attn"), ("k", "k"), ("v", "v"), ("ffn", "mlp")):
                for kind in ("down", "gain", "forget"):
                    old[f"blk.{c}.loop_{b}_{kind}.weight"] = old.pop(f"blk.{c}.loop_{a}_ctrl_{kind}.weight")
        toks = [5, 6, 7]
        np.testing.assert_array_equal(self.load((m, t)).run(toks), self.load((m, old), ).run(toks))
        del E

    def test_gain_and_forget_are_transposed_and_kept_in_half_precision(self):
        m, t = tiny()
        g = np.arange(SHAPE["E"] * SHAPE["M"], dtype=np.float32).reshape(SHAPE["E"], SHAPE["M"]) / 7.0
        t["blk.2.loop_attn_ctrl_gain.weight"] = g
        model = self.load((m, t))
        kept = model.loop_blocks[0][2][0]
        np.testing.assert_array_equal(kept, ink.f16(g.T.ravel()))
        self.assertNotEqual(kept[1], float(g.T.ravel()[1]))  # 1/7 is not a half-precision value

    def test_one_expert_scales_apply_once(self):
        """With one expert the stacks' companions are the per-expert scales:
        scale 2 on the gate/up rows equals doubled rows; 4 on the down stack
        equals down rows times 4."""
        def one_expert(scale_gu, scale_dn, mult_gu, mult_dn):
            m, t = tiny(md={"inkling2.expert_count": (U32, 1), "inkling2.expert_used_count": (U32, 1)}, seed=4)
            for i in range(5):
                p = f"blk.{i}."
                t[p + "ffn_gate_inp.weight"] = t[p + "ffn_gate_inp.weight"][:1]
                t[p + "exp_probs_b.bias"] = t[p + "exp_probs_b.bias"][:1]
                t[p + "ffn_gate_up_exps.weight"] = t[p + "ffn_gate_up_exps.weight"][:1] * mult_gu
                t[p + "ffn_down_exps.weight"] = t[p + "ffn_down_exps.weight"][:1] * mult_dn
                t[p + "ffn_gate_up_exps.scale"] = np.array([scale_gu], np.float32)
                t[p + "ffn_down_exps.scale"] = np.array([scale_dn], np.float32)
            return self.load((m, t)).run([1, 2, 3])
        # powers of two, so that the scaled copies are exact
        np.testing.assert_array_equal(one_expert(2.0, 4.0, 1.0, 1.0), one_expert(1.0, 1.0, 2.0, 4.0))

    def test_a_matrix_companion_scale_multiplies_its_products(self):
        m, t = tiny(seed=5)
        scaled = dict(t, **{"blk.1.attn_q.scale": np.array([0.5], np.float32)})
        plain = dict(t, **{"blk.1.attn_q.weight": t["blk.1.attn_q.weight"] * 0.5})
        np.testing.assert_allclose(self.load((m, scaled)).run([4, 9]), self.load((m, plain)).run([4, 9]),
                                   rtol=1e-9, atol=1e-12)

    def test_absent_optional_tensors(self):
        """No bias means zeros, no expert scales ones, no attn_res_query the
        hidden vector itself."""
        m, t = tiny(seed=6)
        base = dict(t)
        for i in range(5):
            p = f"blk.{i}."
            base[p + "exp_probs_b.bias"] = np.zeros(SHAPE["N"], np.float32)
            base[p + "ffn_gate_up_exps.scale"] = np.ones(SHAPE["N"], np.float32)
            base[p + "ffn_down_exps.scale"] = np.ones(SHAPE["N"], np.float32)
        dropped = {k: v for k, v in base.items() if not k.endswith(("exp_probs_b.bias", "_exps.scale"))}
        np.testing.assert_array_equal(self.load((m, base)).run([2, 3]), self.load((m, dropped)).run([2, 3]))

    def test_sliding_window_of_one_sees_only_itself(self):
        """W = 1 on an all-sliding model: a token's logits do not depend on
        the tokens before it except through the convolutions."""
        swa = (1, 1, 1)
        kw = dict(swa=swa, core=(1, 2), res_query=(None,) * 3, md={"inkling2.attention.sliding_window": (U32, 1)})
        m, t = tiny(**kw)
        # without convolution taps on anything but the current input
        L = SHAPE["L"]
        for i in range(3):
            for name in ("attn_k_conv", "attn_v_conv", "attn_post_conv", "ffn_post_conv"):
                w = t[f"blk.{i}.{name}.weight"]
                w[:, :L - 1] = 0.0
        model = self.load((m, t))
        a = model.run([7, 8])[1]
        model.reset()
        b = model.run([30, 8])[1]
        np.testing.assert_allclose(a, b, rtol=1e-12)
        model.reset()
        c = model.run([30, 9])[1]
        self.assertGreater(np.max(np.abs(b - c)), 1e-6)

    def test_softcap_bounds_the_logits(self):
        m, t = tiny(softcap=0.5, seed=7)
        rows = self.load((m, t)).run([1, 2])
        self.assertLess(np.max(np.abs(rows)), 0.5)
        plain = self.load(tiny(softcap=0.0, seed=7)).run([1, 2])
        np.testing.assert_allclose(rows, 0.5 * np.tanh(plain / 0.5), rtol=1e-12)

    def test_unpadded_vocab_cuts_the_logits(self):
        m, t = tiny(md={"inkling2.vocab_size_unpadded": (U32, 30)})
        self.assertEqual(self.load((m, t)).run([1]).shape, (1, 30))

    def test_core_not_on_a_block_boundary_runs(self):
        rows = self.load(tiny(core=(1, 3), block=2)).run([1, 2, 3])
        self.assertTrue(np.all(np.isfinite(rows)))

    def test_load_refusals(self):
        cases = [
            (dict(drop=("blk.1.attn_k_conv_proj.weight",)), "missing tensor blk.1.attn_k_conv_proj.weight"),
            (dict(drop=("loop_kv_res_query.weight",)), "missing tensor loop_kv_res_query.weight"),
            (dict(extra={"loop_res_query.weight": np.zeros((2, 16), np.float32)}),
             "loop_res_query: too few rows for the core layers"),
            (dict(extra={"blk.0.attn_rel_bias.weight": np.zeros((2, 3), np.float32)}),
             "attn_rel_bias: 6 values for 4 distances of 3"),
        ]
        for kw, message in cases:
            with self.subTest(message=message):
                self.refused(tiny(**kw), message)

    def test_all_sliding_model_needs_no_conv_projections(self):
        m, t = tiny(swa=(1, 1, 1), core=(1, 2), res_query=(None, 1, None))
        self.assertTrue(all(ly.k_conv_proj is None for ly in self.load((m, t)).layers))

    def test_context_limit(self):
        model = self.load(tiny(), ctx=3)
        model.run([1, 2, 3])
        with self.assertRaisesRegex(ink.ModelError, "^context is limited to 3 tokens$"):
            model.step(4)
        with self.assertRaisesRegex(ink.ModelError, "^token 40 is outside the vocabulary$"):
            self.load(tiny()).step(40)


class Command(Files):
    def run_cli(self, *args):
        return run_script("inkling2.py", *args, env=dict(os.environ, PYTHONDONTWRITEBYTECODE="1"))

    def test_logits_generate_score_and_perplexity_agree(self):
        path = self.write(tiny(seed=3))
        toks = [4, 11, 2, 29, 7, 7, 1, 38]
        out = os.path.join(self.dir.name, "l.f64")
        r = self.run_cli(path, "--tokens", ",".join(map(str, toks)), "--out", out)
        self.assertEqual(r.returncode, 0, r.stderr)
        logits = np.fromfile(out, "<f8").reshape(len(toks), SHAPE["V"])
        np.testing.assert_array_equal(logits, self.load(tiny(seed=3)).run(toks))

        r = self.run_cli(path, "--tokens", "4,11", "--generate", "4")
        ids = [int(x) for x in r.stdout.strip().split(",")]
        model = self.load(tiny(seed=3))
        fed = [4, 11]
        for i in range(4):
            self.assertEqual(ids[i], int(np.argmax(model.run(fed)[-1])))
            model.reset()
            fed.append(ids[i])
        r = self.run_cli(path, "--tokens", "4,11", "--generate", "4", "--stop", str(ids[2]))
        self.assertEqual(r.stdout.strip(), ",".join(map(str, ids[:ids.index(ids[2])])))

        doc = os.path.join(self.dir.name, "s.json")
        with open(doc, "w") as f:
            json.dump({"prompt": toks[:3], "continuation": toks[3:]}, f)
        r = self.run_cli(path, "--score-input", doc)
        got = json.loads(r.stdout)
        self.assertEqual(got["argmax"], [int(np.argmax(row)) for row in logits[2:7]])
        row = logits[4]
        lse = math.log(np.sum(np.exp(row - row.max()))) + row.max()
        self.assertAlmostEqual(got["top5"][2][0][1], row.max() - lse, places=12)

        r = self.run_cli(path, "--tokens", ",".join(map(str, toks)), "--perplexity", "4")
        # two chunks of 4 tokens; positions 3 of each are scored
        nll = 0.0
        for c in range(2):
            rows = self.load(tiny(seed=3)).run(toks[4 * c:4 * c + 3])
            row = rows[2]
            lse = math.log(np.sum(np.exp(row - row.max()))) + row.max()
            nll += lse - row[toks[4 * c + 3]]
        self.assertEqual(r.stdout.strip(), f"PPL = {math.exp(nll / 2):.4f} over 2 chunks of 4 tokens (2 scored)")

    def test_trace_lines(self):
        model = ink.Model.__new__(ink.Model)
        import io
        model.trace = io.StringIO()
        model.dump("x", 5, [1, 2, 3, 4])
        model.dump("x", 5, [1, 2, 3])
        model.dump("q", 0, [1e-7, 0.25, -3.5])
        self.assertEqual(model.trace.getvalue().splitlines(),
                         ["TRACE x-5 [1 2 3 ... 2 3 4] sum=10.000000", "TRACE x-5 [1 2 3 ... 1 2 3] sum=6.000000",
                          "TRACE q-0 [0.0000001 0.25 -3.5 ... 0.0000001 0.25 -3.5] sum=-3.250000"])
        path = self.write(tiny())
        r = self.run_cli(path, "--tokens", "1", "--trace")
        names = [line.split()[1] for line in r.stderr.splitlines()]
        # the first core layer (2) runs with slots 2, 5, 7; Qcur keeps the physical number
        self.assertEqual(names.count("Qcur-2"), 3)
        self.assertEqual([n for n in names if n.startswith("l_out")],
                         ["l_out-0", "l_out-1", "l_out-2", "l_out-3", "l_out-5", "l_out-6", "l_out-7", "l_out-8",
                          "l_out-4"])
        self.assertEqual(names[-1], "result_norm-0")

    def test_unreadable_file(self):
        bad = os.path.join(self.dir.name, "bad.gguf")
        with open(bad, "wb") as f:
            f.write(b"nope")
        for path in (bad, os.path.join(self.dir.name, "absent.gguf")):
            r = self.run_cli(path, "--tokens", "1")
            self.assertEqual(r.returncode, 1)
            self.assertTrue(r.stderr.startswith("error: "), r.stderr)


if __name__ == "__main__":
    unittest.main()

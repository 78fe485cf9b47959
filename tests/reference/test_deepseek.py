#!/usr/bin/python3
"""Checks of the deepseek41 oracle: its pieces on hand-worked cases where the
family's definitions fix edge behaviour (routing, rotation with the YaRN
ramp, source resolution, the compressor's groups, the n-gram memory's
context ids and hash, visibility with sinks), and whole tiny models written
here (every layer kind) through the command line. Exits 77 without NumPy."""

import math
import os
import struct
import sys
import tempfile
import unittest

sys.dont_write_bytecode = True  # keep the source folder clean

from oracle_checks import gguf_bytes, np, run_script  # noqa: E402  (exits 77, skipped, without NumPy)

import deepseek as ds  # noqa: E402
import ggufread  # noqa: E402

U32, I32, F32T, BOOL, STR, ARR, U64T, F64T, I8T = 4, 5, 6, 7, 8, 9, 10, 12, 1
A = "deepseek41."


# ------------------------------------------------------------ tiny model files

def q8_0_bytes(a):
    """Rows of a float array as Q8_0 blocks (d as f16, 32 int8 codes)."""
    x = np.asarray(a, np.float32).ravel()
    out = bytearray()
    for b in range(0, len(x), 32):
        v = x[b:b + 32]
        d = float(np.max(np.abs(v))) / 127.0
        q = np.zeros(32, np.int8) if d == 0 else np.clip(np.rint(v / d), -127, 127).astype(np.int8)
        out += np.float16(d).tobytes() + q.tobytes()
    return bytes(out)


def model_file(path, *, engram=True, gate=True, quant=False, scaled=False, window=3,
               codes=(0, 2, 2, 1), kv=(1, 3), idx=(1, 3), seed=0, weights_norm=True,
               pad_unmapped=False, clamp=7.0, table_file=None, shared=1, meta=None):
    """A tiny deepseek41 file: layers of code 0 (window only), 2 (compressor,
    gated unless gate=False), 2 sharing layer 1's rows, and 1; the n-gram
    memory on layers 0 and 2. scaled=True stores every matrix halved with a
    ".scale" companion of 2; quant=True stores the matrices as Q8_0."""
    rng = np.random.default_rng(seed)
    E, NH, HD, NR, QL, G, OL, V = 32, 4, 16, 6, 32, 2, 8, 40
    NE, K, FF = 4, 2, 32
    N, H, D = 3, 2, 32
    n_layer = len(codes)

    md = {"general.architecture": (STR, "deepseek41"),
          "tokenizer.ggml.eos_token_id": (U32, 39)}

    def put(key, tid, v):
        md[A + key] = (tid, v)

    put("block_count", U32, n_layer)
    put("embedding_length", U32, E)
    put("attention.head_count", U32, NH)
    put("attention.key_length", U32, HD)
    put("rope.dimension_count", U32, NR)
    put("attention.q_lora_rank", U32, QL)
    put("attention.output_group_count", U32, G)
    put("attention.output_lora_rank", U32, OL)
    put("attention.layer_norm_rms_epsilon", F32T, 1e-6)
    put("attention.sliding_window", U32, window)
    put("attention.compress_ratios", ARR, (U32, list(codes)))
    put("attention.kv_source_layers", ARR, (U32, list(kv)))
    put("attention.indexer.source_layers", ARR, (U32, list(idx)))
    put("hyper_connection.count", U32, 4)
    put("hyper_connection.epsilon", F32T, 1e-6)
    put("hyper_connection.sinkhorn_iterations", U32, 3)
    put("expert_count", U32, NE)
    put("expert_used_count", U32, K)
    put("expert_feed_forward_length", U32, FF)
    put("expert_shared_count", U32, shared)
    put("expert_gating_func", U32, 2)
    put("expert_weights_norm", BOOL, weights_norm)
    put("expert_weights_scale", F32T, 1.5)
    put("swiglu_clamp_exp", ARR, (F32T, [clamp] * n_layer))
    put("swiglu_clamp_shexp", ARR, (F32T, [clamp] * n_layer))
    put("rope.freq_base", F32T, 10000.0)
    put("attention.compress_rope_freq_base", F32T, 160000.0)
    put("rope.scaling.factor", F32T, 4.0)
    put("rope.scaling.original_context_length", U32, 64)
    put("rope.scaling.yarn_beta_fast", F32T, 32.0)
    put("rope.scaling.yarn_beta_slow", F32T, 1.0)
    put("attention.indexer.head_count", U32, 2)
    put("attention.indexer.key_length", U32, 8)
    put("attention.indexer.top_k", U32, 4)
    ple = [0, 2] if engram else []
    if engram:
        put("ple.layers", ARR, (U32, ple))
        put("ple.ngram_size", U32, N)
        put("ple.heads_per_ngram", U32, H)
        put("embedding_length_per_layer_input", U32, D)
        # multipliers large enough that the hash wraps around 64 bits
        put("ple.layer_multipliers", ARR, (U64T, [(0x9E3779B97F4A7C15 * (i + 1)) & ds.U64
                                                  for i in range(len(ple) * N)]))
        heads = len(ple) * (N - 1) * H
        sizes = [5 + 2 * c for c in range(heads)]
        offsets = [sum(sizes[:c]) for c in range(heads)]
        put("ple.head_offsets", ARR, (U32, offsets))
        put("ple.head_vocab_sizes", ARR, (U32, sizes))
        tmap = [(-1 if t % 7 == 3 else t % 23) for t in range(V)]
        pad = 3 if pad_unmapped else 0
        put("engram.token_map", ARR, (I32, tmap))
        put("engram.pad_token_id", U32, pad)
        table_rows = offsets[-1] + sizes[-1]

    for k, v in (meta or {}).items():
        if v is None:
            md.pop(A + k, None)
        else:
            md[A + k] = v
    tensors = []

    def add(name, a, matrix=True):
        a = np.asarray(a, np.float32)
        dims = list(reversed(a.shape))
        if matrix and scaled and a.ndim >= 2:
            a = a / np.float32(2.0)
            tensors.append((name[:-7] + ".scale", [1], 0, np.float32(2.0).tobytes()))
        if matrix and quant and a.ndim >= 2 and dims[0] % 32 == 0:
            tensors.append((name, dims, 8, q8_0_bytes(a)))
        else:
            tensors.append((name, dims, 0, a.astype("<f4").tobytes()))

    def w(*shape, s=0.3):
        return rng.normal(0, s, shape)

    add("token_embd.weight", w(V, E, s=1.0))
    add("output_norm.weight", 1 + w(E, s=0.1), False)
    add("output.weight", w(V, E))
    if engram:
        add("per_layer_token_embd.weight", w(table_rows, D, s=1.0))
        if table_file:
            with open(table_file, "wb") as f:
                f.write(gguf_bytes({}, [tensors.pop()]))
    for i in range(n_layer):
        p = f"blk.{i}."
        add(p + "attn_norm.weight", 1 + w(E, s=0.1), False)
        add(p + "attn_sinks.weight", w(NH, s=1.0), False)
        add(p + "attn_q_a.weight", w(QL, E))
        add(p + "attn_q_a_norm.weight", 1 + w(QL, s=0.1), False)
        add(p + "attn_q_b.weight", w(NH * HD, QL, s=0.5))
        add(p + "attn_kv.weight", w(HD, E, s=0.5))
        add(p + "attn_kv_a_norm.weight", 1 + w(HD, s=0.1), False)
        add(p + "attn_output_a.weight", w(OL * G, NH * HD // G))
        add(p + "attn_output_b.weight", w(E, OL * G))
        for site in ("attn", "ffn"):
            add(p + f"hc_{site}_fn.weight", w(24, 4 * E, s=0.2))
            add(p + f"hc_{site}_base.weight", w(24, s=0.5), False)
            add(p + f"hc_{site}_scale.weight", 1 + w(3, s=0.2), False)
        if i in kv:
            add(p + "attn_compressor_kv.weight", w(HD, E, s=0.5))
            add(p + "attn_compressor_norm.weight", 1 + w(HD, s=0.1), False)
            if codes[i] == 2 and gate:
                add(p + "attn_compressor_gate.weight", w(HD, E, s=1.0))
        if i in ple:
            add(p + "engram_kv.weight", w(5 * E, (N - 1) * H * D, s=0.2))
            add(p + "engram_gate.weight", w(4, E, s=1.0), False)
        add(p + "ffn_gate_inp.weight", w(NE, E))
        add(p + "exp_probs_b.bias", w(NE, s=0.1), False)
        add(p + "ffn_norm.weight", 1 + w(E, s=0.1), False)
        add(p + "ffn_gate_exps.weight", w(NE, FF, E))
        add(p + "ffn_down_exps.weight", w(NE, E, FF))
        add(p + "ffn_up_exps.weight", w(NE, FF, E))
        add(p + "ffn_gate_shexp.weight", w(shared * FF, E))
        add(p + "ffn_down_shexp.weight", w(E, shared * FF))
        add(p + "ffn_up_shexp.weight", w(shared * FF, E))
    with open(path, "wb") as f:
        f.write(gguf_bytes(md, tensors))
    return path


TOKENS = [5, 17, 3, 22, 9, 31, 0, 12, 38]


def run_cli(*args):
    return run_script("deepseek.py", *args, env=dict(os.environ, PYTHONDONTWRITEBYTECODE="1"))


class Tmp(unittest.TestCase):
    def setUp(self):
        self._dir = tempfile.TemporaryDirectory()
        self.dir = self._dir.name

    def tearDown(self):
        self._dir.cleanup()

    def path(self, name):
        return os.path.join(self.dir, name)


# --------------------------------------------------------------------- pieces

class Routing(unittest.TestCase):
    def test_score_branches_at_twenty(self):
        # 20 takes ln(1 + e^20); 20.5 is used as it is.
        (e, w), = ds.route_experts([20.0], [0.0], 1, False, 1.0)
        self.assertAlmostEqual(w, math.sqrt(math.log1p(math.exp(20.0))), places=6)
        (e, w), = ds.route_experts([20.5], [0.0], 1, False, 1.0)
        self.assertAlmostEqual(w, math.sqrt(20.5), places=6)

    def test_rank_ties_bias_and_weights(self):
        sp = lambda x: math.sqrt(math.log1p(math.exp(x)))  # noqa: E731
        # equal keys: the lower index first
        r = ds.route_experts([0.3, 0.3, -1.0], [0.0, 0.0, 0.0], 1, True, 1.0)
        self.assertEqual(r[0][0], 0)
        # normalise with k = 1 is scale x score, not scale
        self.assertAlmostEqual(r[0][1], sp(0.3), places=6)
        # a large bias selects a small score; its weight is still its score
        r = ds.route_experts([2.0, -3.0, 1.0], [0.0, 5.0, 0.0], 2, True, 2.0)
        self.assertEqual([e for e, _ in r], [1, 0])
        s = sp(-3.0) + sp(2.0)
        self.assertAlmostEqual(r[0][1], 2.0 * sp(-3.0) / s, places=6)
        self.assertAlmostEqual(r[1][1], 2.0 * sp(2.0) / s, places=6)
        r = ds.route_experts([2.0, -3.0, 1.0], [0.0, 5.0, 0.0], 2, False, 2.0)
        self.assertAlmostEqual(r[1][1], 2.0 * sp(2.0), places=6)
        # k = 0 and k beyond the expert count
        self.assertEqual(ds.route_experts([1.0, 2.0], [0.0, 0.0], 0, True, 1.0), [])
        self.assertEqual([e for e, _ in ds.route_experts([1.0, 2.0], [0.0, 0.0], 5, True, 1.0)], [1, 0])


class Rotation(unittest.TestCase):
    def params(self, **kw):
        base = dict(corr_low=1, corr_high=3, n_rot=8, freq_base=10000.0, freq_scale=0.25, ext_factor=1.0)
        base.update(kw)
        return ds.RopeYarn(**base)

    def test_identities(self):
        row = np.arange(1.0, 11.0)
        for n_rot in (0, 1):
            np.testing.assert_array_equal(ds.apply_rope(self.params(n_rot=n_rot), row, 7), row)
        p = self.params()
        np.testing.assert_array_equal(ds.apply_rope(p, row, 0), row)       # angle 0
        out = ds.apply_rope(p, row, 11)
        np.testing.assert_array_equal(out[:2], row[:2])                    # leading values untouched
        np.testing.assert_allclose(ds.apply_rope(p, out, 11, inverse=True), row, rtol=1e-12)

    def test_pairs_and_ramp(self):
        # Adjacent pairs at the end of the row; pair j rotates by its own angle.
        pos, base = 5, 10000.0
        freq = [base ** (-2.0 * j / 8) for j in range(4)]
        row = np.array([0.0, 0.0, 1.0, 0.0, 1.0, 0.0, 1.0, 0.0, 1.0, 0.0])
        # ramp from pair 1 (pure extrapolation) to pair 3 (pure interpolation)
        out = ds.apply_rope(self.params(), row, pos)
        ramp = [min(max((j - 1) / 2.0, 0.0), 1.0) for j in range(4)]
        for j in range(4):
            ext = pos * freq[j]
            mix = 1.0 - ramp[j]
            theta = ext * mix + ext * 0.25 * (1 - mix)
            self.assertAlmostEqual(out[2 + 2 * j], math.cos(theta), places=5)
            self.assertAlmostEqual(out[3 + 2 * j], math.sin(theta), places=5)
        # ext_factor 0: pure interpolation, whatever the bounds say
        a = ds.apply_rope(self.params(ext_factor=0.0), row, pos)
        b = ds.apply_rope(self.params(ext_factor=0.0, corr_low=0, corr_high=0), row, pos)
        np.testing.assert_array_equal(a, b)
        self.assertAlmostEqual(a[8], math.cos(pos * freq[3] * 0.25), places=5)
        # equal bounds divide by 0.001: the pair at the bound extrapolates,
        # the next one interpolates
        c = ds.apply_rope(self.params(corr_low=1, corr_high=1), row, pos)
        self.assertAlmostEqual(c[4], math.cos(pos * freq[1]), places=5)
        self.assertAlmostEqual(c[6], math.cos(pos * freq[2] * 0.25), places=5)

    def test_yarn_bounds_of_a_layer(self):
        h = ds.Hparams()
        h.codes, h.n_rot, h.rope_freq_base = [0, 2], 64, 10000.0
        h.compress_rope_freq_base, h.rope_scaling_factor, h.rope_orig_ctx = 160000.0, 16.0, 65536
        h.yarn_beta_fast, h.yarn_beta_slow = 32.0, 1.0
        plain = ds.rope_yarn_for_layer(h, 0)
        self.assertEqual((plain.ext_factor, plain.freq_scale, float(plain.freq_base)), (0.0, 1.0, 10000.0))
        y = ds.rope_yarn_for_layer(h, 1)

        def corr(beta):
            return 64 * math.log(65536 / (2 * math.pi * beta)) / (2 * math.log(160000.0))
        self.assertEqual(float(y.corr_low), max(math.floor(corr(32.0)), 0))
        self.assertEqual(float(y.corr_high), min(math.ceil(corr(1.0)), 63))
        self.assertEqual((float(y.freq_scale), float(y.ext_factor)), (1.0 / 16.0, 1.0))


class Sources(unittest.TestCase):
    def test_resolution_table(self):
        cases = [
            ([1, 1, 2, 2], [0, 2], [0, 2], ([0, 0, 2, 2], [0, 0, 2, 2])),
            ([0, 1, 1, 0], [1], [1], ([-1, 1, 1, -1], [-1, 1, 1, -1])),
            ([1, 1, 2, 2], [0, 2], [0], "layer 2: ratio 2 without a matching kv/index source"),
            ([1, 1], [0, 1], [0], "layer 1: ratio 1 without a matching kv/index source"),
            ([0, 1], [0], [1], "source layer 0 has compress ratio 0"),
            ([1, 3], [0], [0], "layer 1: compress ratio code 3"),
            ([1, 1], [2], [0], "kv/index source layer out of range"),
        ]
        for codes, kv, idx, want in cases:
            with self.subTest(codes=codes, kv=kv, idx=idx):
                if isinstance(want, str):
                    with self.assertRaises(ds.DsError) as cm:
                        ds.resolve_sources(codes, kv, idx, len(codes))
                    self.assertEqual(str(cm.exception), want)
                else:
                    _, k, x = ds.resolve_sources(codes, kv, idx, len(codes))
                    self.assertEqual((k, x), want)


class Pieces(unittest.TestCase):
    def test_pool_and_attend(self):
        kv = [[1.0, 10.0], [3.0, 20.0]]
        # no gate: plain mean
        np.testing.assert_allclose(ds.pool_compressed(kv, [[0, 0], [0, 0]]), [2.0, 15.0])
        # per value index softmax over the group
        g = [[math.log(3.0), 0.0], [0.0, 50.0]]
        out = ds.pool_compressed(kv, g)
        self.assertAlmostEqual(out[0], 0.75 * 1.0 + 0.25 * 3.0)
        self.assertAlmostEqual(out[1], 20.0, places=9)
        # no rows: zero; a sink of -inf is a plain softmax; a huge sink drives the output to 0
        q = np.array([1.0, 0.0])
        np.testing.assert_array_equal(ds.attend(q, [], 0.5, 1.0), [0.0, 0.0])
        rows = [np.array([1.0, 2.0]), np.array([0.0, 4.0])]
        p = math.exp(1.0) / (math.exp(1.0) + 1.0)
        np.testing.assert_allclose(ds.attend(q, rows, -1e30, 1.0), [p, 2 * p + 4 * (1 - p)])
        # the sink joins the denominator only: score 1 and 0, sink 0
        den = math.exp(1.0) + 1.0 + 1.0
        np.testing.assert_allclose(ds.attend(q, rows, 0.0, 1.0),
                                   [math.exp(1.0) / den, (2 * math.exp(1.0) + 4) / den])
        self.assertLess(abs(ds.attend(q, rows, 80.0, 1.0)).max(), 1e-30)


# ------------------------------------------------------------- whole models

class Model(Tmp):
    def test_compressor_groups_and_visibility(self):
        m = ds.DeepSeek(model_file(self.path("m.gguf")))
        seen = []
        for t in TOKENS[:5]:
            m.step(t)
            seen.append((len(m.compressed[1]), len(m.pending_kv[1]), len(m.compressed[3])))
        # code 2: a row at the second and the fourth token, one pending after the fifth;
        # code 1: one row per token
        self.assertEqual(seen, [(0, 1, 1), (1, 0, 2), (1, 1, 3), (2, 0, 4), (2, 1, 5)])
        # layer 2 owns no compressor and keeps none of its own
        self.assertEqual((m.compressed[2], m.pending_kv[2]), ([], []))

    def test_compressed_row_is_rotated_at_its_group_start(self):
        m = ds.DeepSeek(model_file(self.path("m.gguf")))
        L = m.layers[1]
        rows = []
        orig = ds.DeepSeek.attention

        def spy(self_, li, a, X):
            if li == 1:
                rows.append((np.asarray(L.comp_kv.vec(a)), np.asarray(L.comp_gate.vec(a))))
            return orig(self_, li, a, X)
        m.attention = spy.__get__(m)
        for t in TOKENS[:4]:
            m.step(t)
        for c in range(2):
            (k0, g0), (k1, g1) = rows[2 * c], rows[2 * c + 1]
            w0 = 1.0 / (1.0 + np.exp(g1 - g0))
            pooled = w0 * k0 + (1.0 - w0) * k1
            want = ds.apply_rope(L.rope, ds.rms_norm(pooled, L.comp_norm, m.h.rms_eps), 2 * c)
            np.testing.assert_allclose(m.compressed[1][c], want, rtol=1e-5, atol=1e-6)

    def test_window_zero_and_no_gate(self):
        # window 0 on a code-0 layer: only the sink is visible, the block's
        # output is zero, so the attention post-mix sees a zero branch.
        m = ds.DeepSeek(model_file(self.path("w0.gguf"), window=0, engram=False, codes=(0,), kv=(), idx=()))
        L = m.layers[0]
        a = ds.rms_norm(np.ones(m.h.n_embd), L.attn_norm, m.h.rms_eps)
        m.history.append(1)
        np.testing.assert_array_equal(m.attention(0, a, 0), np.zeros(m.h.n_embd))
        # without the gate tensor the compressor pools a plain mean
        m = ds.DeepSeek(model_file(self.path("ng.gguf"), gate=False))
        self.assertIsNone(m.layers[1].comp_gate)
        m.step(TOKENS[0])
        m.step(TOKENS[1])
        k = m.pending_kv  # emptied by the completed group
        self.assertEqual(k[1], [])

    def test_engram_context_ids(self):
        m = ds.DeepSeek(model_file(self.path("m.gguf")))
        e = m.h.engram
        captured = []
        orig = m.table.row
        m.table.row = lambda r, n=None: (captured.append(r), orig(r, n))[1]

        def rows_for(history):
            m.reset()
            captured.clear()
            for t in history:
                m.history.append(t)
            m.engram(0, np.ones(4 * m.h.n_embd))
            return list(captured)

        def want(ids):
            out, hsh = [], (e.M[0] * (ids[0] & ds.U64)) & ds.U64
            for k in range(1, e.N):
                hsh = ((e.M[k] * (ids[k] & ds.U64)) & ds.U64) ^ hsh
                for g in range(e.H):
                    c = (k - 1) * e.H + g
                    out.append(hsh % e.V[c] + e.O[c])
            return out
        tm, pad = e.token_map, e.token_map[e.pad_token_id]
        self.assertEqual(tm[3], -1)
        # first token: older positions are pad
        self.assertEqual(rows_for([5]), want([tm[5], pad, pad]))
        # an unmapped token itself: every id is pad
        self.assertEqual(rows_for([5, 9, 3]), want([pad, pad, pad]))
        # unmapped two back: the neighbour is real, the older one pad
        self.assertEqual(rows_for([3, 9, 5]), want([tm[5], tm[9], pad]))
        # full context; the same ids at another position give the same rows
        self.assertEqual(rows_for([8, 9, 5]), want([tm[5], tm[9], tm[8]]))
        self.assertEqual(rows_for([1, 2, 8, 9, 5]), rows_for([8, 9, 5]))
        # the hash wraps: the multipliers times the ids exceed 64 bits
        self.assertGreater(e.M[1] * tm[9], ds.U64)

    def test_negative_pad_enters_the_hash_sign_extended(self):
        m = ds.DeepSeek(model_file(self.path("p.gguf"), pad_unmapped=True))
        e = m.h.engram
        self.assertLess(m.memory_id(e.pad_token_id), 0)
        m.history.append(5)
        out = m.engram(0, np.ones(4 * m.h.n_embd))
        self.assertTrue(np.all(np.isfinite(out)))
        hsh = (e.M[0] * (e.token_map[5] & ds.U64)) & ds.U64
        hsh = ((e.M[1] * ((1 << 64) - 1)) & ds.U64) ^ hsh      # pad = -1 as 2^64 - 1
        self.assertLess(hsh % e.V[0] + e.O[0], m.table.rows)

    def test_scale_companions_and_quantised_file(self):
        plain = ds.DeepSeek(model_file(self.path("a.gguf")))
        scaled = ds.DeepSeek(model_file(self.path("b.gguf"), scaled=True))
        q8 = ds.DeepSeek(model_file(self.path("c.gguf"), quant=True))
        q8a = ds.DeepSeek(model_file(self.path("c.gguf"), quant=True), q8=True)
        for t in TOKENS[:6]:
            a, b, c, d = plain.step(t), scaled.step(t), q8.step(t), q8a.step(t)
            np.testing.assert_allclose(b, a, rtol=1e-5, atol=1e-5)
            self.assertGreater(np.corrcoef(a, c)[0, 1], 0.99)
            self.assertGreater(np.corrcoef(c, d)[0, 1], 0.999)
            self.assertFalse(np.array_equal(c, d))

    def test_ngram_table_beside_the_model(self):
        whole = ds.DeepSeek(model_file(self.path("whole.gguf")))
        os.mkdir(self.path("apart"))
        apart = model_file(self.path("apart/m.gguf"), table_file=self.path("apart/m-PLE.gguf"))
        split = ds.DeepSeek(apart)
        for t in TOKENS[:3]:
            np.testing.assert_array_equal(split.step(t), whole.step(t))
        # --ple replaces the model's own table; two candidates are refused
        other = model_file(self.path("other.gguf"), seed=5, table_file=self.path("o-ple.gguf"))
        self.assertIsNotNone(other)
        mixed = ds.DeepSeek(self.path("whole.gguf"), ple=self.path("o-ple.gguf"))
        self.assertFalse(np.array_equal(mixed.step(TOKENS[0]), ds.DeepSeek(self.path("whole.gguf")).step(TOKENS[0])))
        with open(self.path("apart/b-ple.gguf"), "wb") as f, open(self.path("apart/m-PLE.gguf"), "rb") as g:
            f.write(g.read())
        with self.assertRaises(ds.DsError) as cm:
            ds.DeepSeek(apart)
        self.assertIn("several n-gram table files next to the model", str(cm.exception))
        os.remove(self.path("apart/b-ple.gguf"))
        os.remove(self.path("apart/m-PLE.gguf"))
        with self.assertRaises(ds.DsError) as cm:
            ds.DeepSeek(apart)
        self.assertIn("this file has no n-gram table (per_layer_token_embd.weight)", str(cm.exception))

    def test_forced_topk(self):
        m = ds.DeepSeek(model_file(self.path("m.gguf")))
        logits = np.array([0.5, -1.0, 2.0, 0.0])
        with open(self.path("ffn_moe_topk-0.f32"), "wb") as f:
            f.write(struct.pack("<6I", 3, 1, 1, 0, 2, 3) + struct.pack("<6I", 0, 1, 2, 3, 4, 0))
        m.force_topk = self.dir
        sp = [math.sqrt(math.log1p(math.exp(logits[i]))) for i in (3, 1, 1, 0, 2, 3)]
        got = m.forced_routes(0, logits, 0)
        self.assertEqual([e for e, _ in got], [3, 1, 1, 0, 2, 3])
        for (_, w), s in zip(got, sp):
            self.assertAlmostEqual(w, 1.5 * s / sum(sp), places=6)
        self.assertIsNone(m.forced_routes(0, logits, 1))   # index 4 = n_expert
        self.assertIsNone(m.forced_routes(0, logits, 2))   # short file
        self.assertIsNone(m.forced_routes(1, logits, 0))   # no file

    def test_head_without_layers(self):
        # No layers: the head reads stream 0 (pre weights 1, 0, 0, 0), the
        # embedding row times its scale companion, through the output norm.
        path = model_file(self.path("h.gguf"), codes=(), kv=(), idx=(), engram=False, scaled=True)
        m = ds.DeepSeek(path)
        g = ggufread.open_model(path)

        def arr(name):
            t = g.tensors[name]
            return t.dequantize().astype(np.float64)
        e = arr("token_embd.weight")[7] * 2.0
        r = e / math.sqrt(np.mean(e * e) + 1e-6) * arr("output_norm.weight")[0]
        want = (arr("output.weight") @ r) * 2.0
        np.testing.assert_allclose(m.step(7), want, rtol=1e-6, atol=1e-9)

    def test_variants_run(self):
        base = ds.DeepSeek(model_file(self.path("base.gguf")))
        want = [base.step(t) for t in TOKENS[:4]]
        variants = [
            dict(codes=(0, 0), kv=(), idx=(), engram=False),     # window-only layers, no memory
            dict(weights_norm=False),
            dict(clamp=0.0),                                     # unclamped SwiGLU
            dict(shared=0),
            dict(shared=2),
            dict(window=1),
            dict(window=20),
        ]
        for kw in variants:
            with self.subTest(**kw):
                m = ds.DeepSeek(model_file(self.path("v.gguf"), **kw))
                got = [m.step(t) for t in TOKENS[:4]]
                self.assertTrue(all(np.all(np.isfinite(g)) for g in got))
                self.assertFalse(all(np.array_equal(a, b) for a, b in zip(got, want)))

    def test_metadata_conversions(self):
        cases = [
            ({"expert_weights_norm": (BOOL, True)}, "weights_norm", True),
            ({"expert_weights_norm": (U32, 1)}, "weights_norm", True),
            ({"expert_weights_norm": (I8T, 1)}, "weights_norm", True),
            ({"expert_weights_norm": (I32, -1)}, "weights_norm", False),
            ({"expert_weights_norm": (F32T, 1.0)}, "weights_norm", False),
            ({"rope.freq_base": (F64T, 5e5)}, "rope_freq_base", 5e5),
            ({"attention.compress_ratios": (ARR, (U32, [0, 2, 2, 1, 2, 2]))}, "codes", [0, 2, 2, 1]),
            ({"expert_weights_norm": None}, None, "missing GGUF key deepseek41.expert_weights_norm"),
            ({"expert_gating_func": (I32, -1)}, None, "deepseek41.expert_gating_func"),
            ({"rope.freq_base": (I32, -2)}, None, "deepseek41.rope.freq_base"),
            ({"attention.compress_ratios": (ARR, (U32, [0, 2]))}, None, "compress_ratios has 2 entries for 4 layers"),
            ({"hyper_connection.count": (U32, 3)}, None, "only 4 hyper-connection streams are supported"),
            ({"rope.dimension_count": (U32, 18)}, None, "rope dims must be even and at most the head width"),
            ({"attention.output_group_count": (U32, 3)}, None, "bad attention dimensions"),
            ({"swiglu_clamp_exp": (ARR, (F32T, [1.0]))}, None, "swiglu clamp arrays too short"),
            ({"ple.head_vocab_sizes": (ARR, (U32, [1]))}, None, "engram metadata is inconsistent"),
            ({"engram.pad_token_id": (U32, 40)}, None, "engram layers or pad token out of range"),
            ({"ple.head_vocab_sizes": (ARR, (U32, [5, 7, 0, 11, 13, 15, 17, 19]))}, None,
             "ple.head_vocab_sizes: a head has 0 rows"),
            ({"ple.head_offsets": (ARR, (U32, [0, 5, 12, 21, 32, 45, 60, 78]))}, None,
             "ple.head_offsets: head 7 ends at row 97, past the 96 rows of per_layer_token_embd.weight"),
        ]
        for meta, field, want in cases:
            with self.subTest(meta=meta):
                path = model_file(self.path("k.gguf"), meta=meta)
                if field is None:
                    with self.assertRaises(ds.DsError) as cm:
                        ds.DeepSeek(path)
                    self.assertEqual(str(cm.exception), want)
                else:
                    self.assertEqual(getattr(ds.DeepSeek(path).h, field), want)

    def test_load_refusals(self):
        cases = [
            (dict(codes=(0, 2, 2, 1), kv=(1,), idx=(1, 3)), "layer 3: ratio 1 without a matching kv/index source"),
            (dict(codes=(0, 2, 3, 1)), "layer 2: compress ratio code 3"),
        ]
        for kw, msg in cases:
            with self.subTest(msg=msg):
                with self.assertRaises(ds.DsError) as cm:
                    ds.DeepSeek(model_file(self.path("bad.gguf"), **kw))
                self.assertEqual(str(cm.exception), msg)


class CommandLine(Tmp):
    def test_logits_of_every_position(self):
        path = model_file(self.path("m.gguf"))
        out = self.path("l.f64")
        r = run_cli(path, "--tokens", ",".join(map(str, TOKENS)), "--out", out)
        self.assertEqual(r.returncode, 0, r.stderr)
        got = np.fromfile(out, "<f8").reshape(len(TOKENS), -1)
        self.assertEqual(got.shape[1], 40)
        m = ds.DeepSeek(path)
        for t, row in zip(TOKENS, got):
            np.testing.assert_array_equal(m.step(t), row)
        self.assertTrue(np.all(np.isfinite(got)))

    def test_generate_follows_the_greedy_picks(self):
        path = model_file(self.path("m.gguf"))
        r = run_cli(path, "--tokens", "5,17,3", "--generate", "4", "--stop", "")
        self.assertEqual(r.returncode, 0, r.stderr)
        ids = [int(x) for x in r.stdout.strip().split(",")]
        m = ds.DeepSeek(path)
        for t in (5, 17):
            m.step(t)
        last = m.step(3)
        for t in ids:
            self.assertEqual(t, ds.greedy(last))
            last = m.step(t)
        self.assertEqual(ds.greedy([1.0, 3.0, 3.0, 0.0]), 2)
        self.assertEqual(ds.greedy([1.0, 3.0, 3.0, 0.0], "low"), 1)

    def test_dump_files_and_trace_lines(self):
        path = model_file(self.path("m.gguf"))
        os.mkdir(self.path("d"))
        with open(self.path("d/ffn_norm-0.f32"), "wb") as f:
            f.write(b"\0" * 128)                       # an earlier run's record: extended
        out = self.path("l.f64")
        r = run_cli(path, "--tokens", "5,17,3", "--out", out, "--dump-dir", self.path("d"), "--trace")
        self.assertEqual(r.returncode, 0, r.stderr)
        logits = np.fromfile(out, "<f8").reshape(3, -1)
        plain = self.path("p.f64")
        self.assertEqual(run_cli(path, "--tokens", "5,17,3", "--out", plain).returncode, 0)
        np.testing.assert_array_equal(np.fromfile(plain, "<f8").reshape(3, -1), logits)

        def records(name, width):
            a = np.fromfile(self.path("d/" + name), "<f4")
            self.assertEqual(len(a) % width, 0, name)
            return a.reshape(-1, width)
        np.testing.assert_array_equal(records("result_output.f32", 40), logits.astype(np.float32))
        self.assertEqual(len(records("ffn_norm-0.f32", 32)), 4)
        self.assertEqual(len(records("hc_init.f32", 128)), 3)
        self.assertEqual(len(records("comp_latent-1.f32", 16)), 1)   # code 2: one group complete after three tokens
        self.assertEqual(len(records("comp_latent-3.f32", 16)), 3)   # code 1: every token
        self.assertFalse(os.path.exists(self.path("d/comp_latent-0.f32")))
        self.assertEqual(len(records("engram_out-2.f32", 128)), 3)
        self.assertFalse(os.path.exists(self.path("d/engram_out-1.f32")))
        self.assertEqual(len(records("ffn_moe_topk-0.f32", 2)), 3)
        self.assertEqual(len(records("q-0.f32", 64)), 3)
        # pre weights (1, 0, 0, 0): layer 0's branch input is stream 0 after the memory branch
        np.testing.assert_array_equal(records("hc_attn_pre-0.f32", 32), records("engram_out-0.f32", 128)[:, :32])
        lines = [x for x in r.stderr.splitlines() if x.startswith("TRACE ")]
        self.assertTrue(any(x.startswith("TRACE result_output--1 [") for x in lines))
        self.assertIn("TRACE kv-1 [", r.stderr)
        self.assertEqual(ds.trace_line("x", 3, np.arange(1, 7, dtype=np.float32)),
                         "TRACE x-3 [      1.0000       2.0000       3.0000 ...       4.0000       5.0000"
                         "       6.0000] sum=21.000000\n")

    def test_errors(self):
        path = model_file(self.path("m.gguf"))
        for args, want in [((self.path("none.gguf"), "--tokens", "1"), "none.gguf"),
                           ((path, "--tokens", "40"), "token id 40"),
                           ((path, "--tokens=-1"), "token id -1"),
                           ((path, "--tokens", "x"), "--tokens")]:
            with self.subTest(args=args):
                r = run_cli(*args)
                self.assertEqual(r.returncode, 1)
                self.assertIn("error: ", r.stderr)
                self.assertIn(want, r.stderr)


if __name__ == "__main__":
    unittest.main()

#!/usr/bin/python3
"""Checks of the DFlash drafter oracle: hand-worked cases of its edge rules
(dynamic convolution taps, odd-width rotary, selector ties and NaN scores,
the engine's block length), the loader's defaults and messages, and
properties of whole blocks on tiny files it writes (chunked context equal to
one append, the sliding window hiding old keys, a window of 0 equal to no
context). Exits 77 (skipped) without NumPy."""

import math
import os
import subprocess
import sys
import unittest

sys.dont_write_bytecode = True  # keep the source folder clean

from oracle_checks import Files, HERE, gguf_bytes, np, run_script, tensor  # noqa: E402  (exits 77, skipped, without NumPy)

import dflash  # noqa: E402
import ggufread  # noqa: E402
import refmodel  # noqa: E402

U32, I32, F32T, U64, BOOL, STR, ARR = 4, 5, 6, 10, 7, 8, 9
D, H, HKV, HD, FF, V, NCAP = 8, 2, 1, 4, 12, 20, 2
F = NCAP * D


def draft_file(seed=0, n_layer=2, conv=0, selector=0, top_k=4, window=64, block=8, meta=None, drop=(),
               extra=(), rename=None):
    rng = np.random.default_rng(seed)

    def w(*shape, scale=0.4):
        return rng.normal(0, scale, shape)

    def norm(n):
        return 1.0 + rng.normal(0, 0.1, n)

    md = {"dflash.block_count": (U32, n_layer), "dflash.embedding_length": (U32, D),
          "dflash.attention.head_count": (U32, H), "dflash.attention.head_count_kv": (U32, HKV),
          "dflash.attention.key_length": (U32, HD), "dflash.attention.layer_norm_rms_epsilon": (F32T, 1e-5),
          "dflash.rope.freq_base": (F32T, 10000.0), "dflash.block_size": (U32, block),
          "dflash.conv_kernel_size": (U32, conv), "dflash.conv_group_size": (U32, 4),
          "dflash.attention.sliding_window": (U32, window), "tokenizer.ggml.mask_token_id": (U32, V - 1),
          "dflash.target_layers": (ARR, (U32, [2, 4])), "dflash.selector_rank": (U32, selector),
          "dflash.selector_top_k": (U32, top_k)}
    md.update(meta or {})
    ts = [tensor("fc.weight", w(D, F)), tensor("enc.output_norm.weight", norm(D)),
          tensor("output_norm.weight", norm(D))]
    c = max(conv, 1)
    for i in range(n_layer):
        b = f"blk.{i}."
        ts += [tensor(b + "attn_conv_base", w(2 * c * D, scale=0.3)),
               tensor(b + "attn_conv_proj.weight", w(2 * c * (D // 4), D, scale=0.2)),
               tensor(b + "ffn_conv_base", w(2 * c * D, scale=0.3)),
               tensor(b + "ffn_conv_proj.weight", w(2 * c * (D // 4), D, scale=0.2)),
               tensor(b + "attn_norm.weight", norm(D)), tensor(b + "attn_q.weight", w(H * HD, D)),
               tensor(b + "attn_k.weight", w(HKV * HD, D)), tensor(b + "attn_v.weight", w(HKV * HD, D)),
               tensor(b + "attn_q_norm.weight", norm(HD)), tensor(b + "attn_k_norm.weight", norm(HD)),
               tensor(b + "attn_output.weight", w(D, H * HD)), tensor(b + "ffn_norm.weight", norm(D)),
               tensor(b + "ffn_gate.weight", w(FF, D)), tensor(b + "ffn_up.weight", w(FF, D)),
               tensor(b + "ffn_down.weight", w(D, FF))]
    r = max(selector, 1)
    ts += [tensor("selector_hidden.weight", w(r, D)), tensor("selector_predecessor.weight", w(V, r)),
           tensor("selector_successor.weight", w(V, r))]
    ts += list(extra)
    ts = [t for t in ts if t[0] not in drop]
    if rename:
        ts = [(rename(t[0]),) + t[1:] for t in ts]
    md = {k: v for k, v in md.items() if v is not None}
    return gguf_bytes(md, ts)


def converter_name(name):
    """The name the checkpoint converter gives a drafter tensor."""
    fixed = {"fc.weight": "dflash.fc.weight", "enc.output_norm.weight": "dflash.hidden_norm.weight",
             "output_norm.weight": "dflash.norm.weight", "selector_hidden.weight": "dflash.selector.hidden_proj.weight",
             "selector_predecessor.weight": "dflash.selector.pred_codebook.weight",
             "selector_successor.weight": "dflash.selector.succ_codebook.weight"}
    if name in fixed:
        return fixed[name]
    for old, new in (("attn_conv_base", "attn_conv_base.weight"), ("ffn_conv_base", "mlp_conv_base.weight"),
                     ("ffn_conv_proj.weight", "mlp_conv_proj.weight")):
        if name.endswith(old):
            name = name[:-len(old)] + new
    return "dflash." + name


def target_file(seed=100):
    rng = np.random.default_rng(seed)
    return gguf_bytes({"general.architecture": (STR, "raon1")},
                      [tensor("token_embd.weight", rng.normal(0, 1.0, (V, D))),
                       tensor("output.weight", rng.normal(0, 1.0, (V, D))),
                       ("output.scale", [1], ggufread.F32, np.array([1.5], np.float32).tobytes())])


def plain_block(g, embed, out, rows, last, n, conv, window, eps=1e-5, base=10000.0, group=4):
    """A second, loop-by-loop formulation of the append and the block, read
    straight from the file's tensors: the logits of the n drafted rows."""
    T = {name: t.dequantize().astype(np.float64) for name, t in g.tensors.items()}
    vecs = {name: a.ravel() for name, a in T.items()}
    n_layer = int(g.metadata["dflash.block_count"])
    half, o = HD // 2, D // group

    def norm(x, w):
        return [x[i] / math.sqrt(sum(v * v for v in x) / len(x) + eps) * w[i] for i in range(len(x))]

    def heads_norm(x, heads, w):
        return sum((norm(x[h * HD:(h + 1) * HD], w) for h in range(heads)), [])

    def turn(x, heads, pos):
        x = list(x)
        for h in range(heads):
            for i in range(half):
                th = pos * base ** (-2.0 * i / HD)
                a, b = x[h * HD + i], x[h * HD + i + half]
                x[h * HD + i] = a * math.cos(th) - b * math.sin(th)
                x[h * HD + i + half] = a * math.sin(th) + b * math.cos(th)
        return x

    def mv(m, x):
        return [float(np.dot(m[r], x)) for r in range(m.shape[0])]

    ctx_k = [[] for _ in range(n_layer)]
    ctx_v = [[] for _ in range(n_layer)]
    for pos, row in enumerate(rows):
        e = norm(mv(T["fc.weight"], row), vecs["enc.output_norm.weight"])
        for li in range(n_layer):
            b = f"blk.{li}."
            ctx_k[li].append(turn(heads_norm(mv(T[b + "attn_k.weight"], e), HKV, vecs[b + "attn_k_norm.weight"]), HKV, pos))
            ctx_v[li].append(mv(T[b + "attn_v.weight"], e))
    P = len(rows)

    def dyn(x, taps, basev, which):
        y = []
        for j in range(len(x)):
            y.append([sum((basev[(which * conv + k) * D + l] + taps[j][(which * conv + k) * o + l // group]) * x[j - k][l]
                          for k in range(conv) if k <= j) for l in range(D)])
        return y

    X = [list(embed[last])] + [list(embed[V - 1]) for _ in range(n)]
    L = n + 1
    for li in range(n_layer):
        b = f"blk.{li}."
        h = [norm(x, vecs[b + "attn_norm.weight"]) for x in X]
        if conv:
            taps = [mv(T[b + "attn_conv_proj.weight"], r) for r in h]
            a = dyn(h, taps, vecs[b + "attn_conv_base"], 0)
        else:
            a = h
        q = [turn(heads_norm(mv(T[b + "attn_q.weight"], r), H, vecs[b + "attn_q_norm.weight"]), H, P + t)
             for t, r in enumerate(a)]
        k = [turn(heads_norm(mv(T[b + "attn_k.weight"], r), HKV, vecs[b + "attn_k_norm.weight"]), HKV, P + t)
             for t, r in enumerate(a)]
        v = [mv(T[b + "attn_v.weight"], r) for r in a]
        start = P - window if P >= window else 0
        keys, vals = ctx_k[li][start:] + k, ctx_v[li][start:] + v
        att = []
        for t in range(L):
            row = []
            for hq in range(H):
                kvh = hq // (H // HKV)
                sc = [sum(q[t][hq * HD + i] * kk[kvh * HD + i] for i in range(HD)) / math.sqrt(HD) for kk in keys]
                m = max(sc)
                w = [math.exp(x - m) for x in sc]
                row += [sum(w[j] * vals[j][kvh * HD + i] for j in range(len(keys))) / sum(w) for i in range(HD)]
            att.append(row)
        O = [mv(T[b + "attn_output.weight"], r) for r in att]
        if conv:
            O = dyn(O, taps, vecs[b + "attn_conv_base"], 1)
        X = [[X[t][i] + O[t][i] for i in range(D)] for t in range(L)]
        f0 = [norm(x, vecs[b + "ffn_norm.weight"]) for x in X]
        if conv:
            utaps = [mv(T[b + "ffn_conv_proj.weight"], r) for r in f0]
            f = dyn(f0, utaps, vecs[b + "ffn_conv_base"], 0)
        else:
            f = f0
        Y = []
        for r in f:
            gate, up = mv(T[b + "ffn_gate.weight"], r), mv(T[b + "ffn_up.weight"], r)
            Y.append(mv(T[b + "ffn_down.weight"], [gi / (1 + math.exp(-gi)) * ui for gi, ui in zip(gate, up)]))
        if conv:
            Y = dyn(Y, utaps, vecs[b + "ffn_conv_base"], 1)
        X = [[X[t][i] + Y[t][i] for i in range(D)] for t in range(L)]
    return np.array([mv(out, norm(x, vecs["output_norm.weight"])) for x in X[1:]])


def load(data, files):
    return dflash.DFlash(ggufread.open_model(files.put("d.gguf", data)))


def target(files):
    t = ggufread.open_model(files.put("t.gguf", target_file()))
    return dflash.load_matrix(t, "token_embd.weight", scaled=False), dflash.load_matrix(t, "output.weight")


def features(n, seed=7):
    return np.random.default_rng(seed).normal(0, 1.0, (n, F)).astype(np.float32)


class Pieces(unittest.TestCase):
    def test_dynamic_conv_uses_only_rows_inside_the_block(self):
        # D 2, g 1 (one group per channel), c 3, L 4: row j sums taps k <= min(j, 2).
        D_, c, L = 2, 3, 4
        x = np.array([[1.0, 10.0], [2.0, 20.0], [3.0, 30.0], [4.0, 40.0]])
        base = np.zeros(2 * c * D_)
        base[0:6] = [1.0, 1.0, 0.5, 0.5, 0.25, 0.25]  # half 0: taps 0, 1, 2
        base[6:12] = 100.0  # half 1 must not be read for half 0
        taps = np.zeros((L, 2 * c * D_))
        taps[3][1 * D_ + 1] = 1.0  # row 3, tap 1, channel (group) 1
        y = dflash.dflash_dynamic_conv(x, taps, base, D_, 1, c, L, 0)
        want = [[1.0, 10.0], [2.0 + 0.5, 20.0 + 5.0], [3.0 + 1.0 + 0.25, 30.0 + 10.0 + 2.5],
                [4.0 + 1.5 + 0.5, 40.0 + 30.0 * 1.5 + 5.0]]
        np.testing.assert_allclose(y, want)
        # half 1 reads the second half of base and of the taps
        y1 = dflash.dflash_dynamic_conv(x, np.zeros((L, 2 * c * D_)), base, D_, 1, c, L, 1)
        np.testing.assert_allclose(y1[0], [100.0, 1000.0])

    def test_conv_taps_are_shared_per_channel_group(self):
        D_, g, c = 4, 2, 1
        x = np.ones((1, D_))
        taps = np.array([[0.5, 2.0, 0.0, 0.0]])  # half 0 tap 0: groups 0, 1
        y = dflash.dflash_dynamic_conv(x, taps, np.zeros(2 * c * D_), D_, g, c, 1, 0)
        np.testing.assert_allclose(y, [[0.5, 0.5, 2.0, 2.0]])

    def test_rope_pairs_halves_and_keeps_an_odd_last_value(self):
        x = np.array([1.0, 0.0, 7.0, 0.0, 1.0, 9.0])  # two heads of 3: pairs (0, 1), last value stays
        y = dflash.dflash_rope(x, 2, 3, 1, 10000.0)
        np.testing.assert_allclose(y[[0, 1]], [math.cos(1.0), math.sin(1.0)], rtol=1e-6)
        self.assertEqual((y[2], y[5]), (7.0, 9.0))
        np.testing.assert_allclose(y[[3, 4]], [-math.sin(1.0), math.cos(1.0)], rtol=1e-6)
        np.testing.assert_array_equal(dflash.dflash_rope([3.0, 4.0], 2, 1, 5, 10000.0), [3.0, 4.0])
        # The angle is formed in float32: at a large position it is f32(pos * f32 power).
        t = np.float32(300000) * np.power(np.float32(1e7), np.float32(-2.0) / np.float32(4))
        y = dflash.dflash_rope([0.0, 1.0, 0.0, 0.0], 1, 4, 300000, 1e7)
        self.assertAlmostEqual(y[3], math.sin(float(np.float32(t))), places=12)
        self.assertGreater(abs(y[3] - math.sin(300000 * 1e7 ** -0.5)), 1e-6)  # not the float64 angle

    def test_engine_block_length(self):
        for env, block, f in (("1", 8, 2), ("100", 8, 8), ("x", 8, 4), (None, 8, 4), ("+3", 8, 3),
                              ("", 8, 4), ("-3", 8, 4), ("3", 0, 2), (None, 3, 3), (None, 1, 2), ("5", 16, 5)):
            self.assertEqual(dflash.engine_block_length(block, env), f, (env, block))

    def test_target_layers(self):
        for value, want in (([1, 3, 4], [0, 2, 3]), ([0, 2], [0, 1]), ([2.0, -1, 7], [6]), ([], [1, 6, 11, 16, 21]),
                            ("1,2", [1, 6, 11, 16, 21]), ([True, "x", 3], [0, 2]), (None, [1, 6, 11, 16, 21])):
            self.assertEqual(dflash.parse_target_layers(value), want, value)


class Loader(unittest.TestCase):
    def test_defaults_for_a_file_without_keys(self):
        with Files() as fs:
            g = ggufread.open_model(fs.put("d.gguf", draft_file(n_layer=5, selector=2)))
            g.metadata = {}
            d = dflash.DFlash(g)  # the loader checks no shape, so the tiny tensors pass
            got = (len(d.layers), d.n_embd, d.n_head, d.n_head_kv, d.head_dim, d.eps, d.rope_base, d.block_size,
                   d.conv_kernel_size, d.sliding_window, d.mask_token_id, d.target_layers, d.selector)
            self.assertEqual(got, (5, 2560, 20, 5, 128, float(np.float32(1e-5)), 1e7, 8, 0, 2048, 259839,
                                   [1, 6, 11, 16, 21], None))
            self.assertEqual((d.conv_group_size, d.selector_top_k, d.ctx_len), (16, 16, 0))

    def test_keys_as_the_readers_take_them(self):
        with Files() as fs:
            d = load(draft_file(meta={"dflash.block_size": (I32, -4), "dflash.attention.layer_norm_rms_epsilon":
                                      (12, 0.000001), "tokenizer.ggml.mask_token_id": (U64, 4294967297),
                                      "dflash.conv_kernel_size": (F32T, 3.0)}), fs)
            self.assertEqual(d.block_size, 8)
            self.assertEqual(d.eps, float(np.float32(0.000001)))
            self.assertEqual(d.mask_token_id, 1)
            self.assertEqual(d.conv_kernel_size, 0)
            self.assertEqual(d.target_layers, [1, 3])
            d = load(draft_file(meta={"dflash.attention.layer_norm_rms_epsilon": (U32, 0)}), fs)
            self.assertEqual(d.eps, 0.0)

    def test_convolutions_and_selector_presence(self):
        with Files() as fs:
            self.assertIsNone(load(draft_file(conv=0), fs).layers[0]["attn_conv"])
            d = load(draft_file(conv=4, drop=("blk.0.attn_conv_base",)), fs)
            self.assertIsNone(d.layers[0]["attn_conv"])
            self.assertIsNotNone(d.layers[0]["ffn_conv"])
            self.assertIsNotNone(d.layers[1]["attn_conv"])
            self.assertIsNone(load(draft_file(selector=0), fs).selector)
            self.assertIsNone(load(draft_file(selector=3, drop=("selector_hidden.weight",)), fs).selector)
            with self.assertRaises(dflash.DraftError) as e:
                load(draft_file(selector=3, drop=("selector_successor.weight",)), fs)
            self.assertEqual(str(e.exception), "selector_successor.weight")
            self.assertEqual(e.exception.full(), "selector_successor.weight: missing tensor selector_successor.weight")
            with self.assertRaises(dflash.DraftError) as e:
                load(draft_file(conv=2, drop=("blk.1.ffn_conv_proj.weight",)), fs)
            self.assertEqual(str(e.exception), "missing tensor blk.1.ffn_conv_proj.weight")

    def test_converted_checkpoint_names_are_refused(self):
        with Files() as fs:
            data = draft_file()
            g = ggufread.open_model(fs.put("d.gguf", data))
            g.tensors = {"dflash." + k: t for k, t in g.tensors.items()}
            with self.assertRaises(dflash.DraftError) as e:
                dflash.DFlash(g)
            self.assertEqual(str(e.exception), "missing tensor fc.weight")

    def test_scale_companions(self):
        with Files() as fs:
            plain = load(draft_file(), fs)
            scaled = load(draft_file(extra=[("blk.0.attn_q.scale", [1], ggufread.F32,
                                             np.array([2.0], np.float32).tobytes())]), fs)
            np.testing.assert_array_equal(scaled.layers[0]["attn_q"], 2.0 * plain.layers[0]["attn_q"])
            np.testing.assert_array_equal(scaled.layers[1]["attn_q"], plain.layers[1]["attn_q"])


    def test_q8_activations_switch(self):
        # A Q8_0 matrix of 256 columns: with the switch its products take the
        # input as 8-bit activation blocks; embedding-style reads never do.
        rng = np.random.default_rng(2)
        q = rng.integers(-127, 128, (2, 256)).astype(np.int8)
        raw = b"".join(np.float16(0.01).tobytes() + q[r, b * 32:(b + 1) * 32].tobytes() for r in range(2) for b in range(8))
        x = rng.normal(size=(3, 256))
        with Files() as fs:
            g = ggufread.open_model(fs.put("m.gguf", gguf_bytes({}, [("w.weight", [256, 2], ggufread.Q8_0, raw)])))
            plain = dflash.load_matrix(g, "w.weight")
            try:
                dflash.Q8_ACTIVATIONS["on"] = True
                w = dflash.load_matrix(g, "w.weight")
                rows = dflash.load_matrix(g, "w.weight", product=False)
            finally:
                dflash.Q8_ACTIVATIONS["on"] = False
            np.testing.assert_allclose(plain, q * float(np.float16(0.01)))
            want = np.stack([refmodel.quantize_q8k(r) for r in x]) @ plain.T
            np.testing.assert_array_equal(x @ w.T, want)
            self.assertFalse(np.allclose(x @ plain.T, want, rtol=1e-7, atol=0))
            np.testing.assert_array_equal(x @ rows.T, x @ plain.T)


class Blocks(unittest.TestCase):
    def test_block_against_a_plain_formulation(self):
        with Files() as fs:
            embed, out = target(fs)
            rows = features(5)
            for conv, window in ((0, 64), (2, 64), (3, 3)):
                g = ggufread.open_model(fs.put("d.gguf", draft_file(conv=conv, window=window, seed=conv)))
                d = dflash.DFlash(g)
                d.append_context(rows)
                _, z = d.draft_block(4, embed, out, 4)
                want = plain_block(g, embed, out, rows.astype(np.float64), 4, 4, conv, window)
                np.testing.assert_allclose(z, want, rtol=1e-5, atol=1e-5)

    def test_draft_counts(self):
        with Files() as fs:
            embed, out = target(fs)
            for block, limit, n in ((8, 10, 7), (8, 0, 0), (0, 5, 0), (1, 5, 0), (8, 3, 3), (4, 9, 3)):
                d = load(draft_file(block=block), fs)
                ids, z = d.draft_block(3, embed, out, limit)
                self.assertEqual(len(ids), n, (block, limit))
                self.assertEqual(z.shape, (n, V))

    def test_without_selector_ids_are_the_argmax_of_the_logits(self):
        with Files() as fs:
            embed, out = target(fs)
            d = load(draft_file(conv=3), fs)
            d.append_context(features(5))
            ids, z = d.draft_block(4, embed, out, 7)
            self.assertEqual(ids, [int(np.argmax(r)) for r in z])
            self.assertEqual(d.ctx_len, 5)
            again, z2 = d.draft_block(4, embed, out, 7)
            self.assertEqual(again, ids)  # drafting leaves the context as it was
            np.testing.assert_array_equal(z, z2)

    def test_chunked_context_equals_one_append(self):
        rows = features(6)
        with Files() as fs:
            embed, out = target(fs)
            a, b = load(draft_file(conv=2), fs), load(draft_file(conv=2), fs)
            a.append_context(rows)
            for part in (rows[:1], rows[1:1], rows[1:4], rows[4:]):
                b.append_context(part)
            self.assertEqual(b.ctx_len, 6)
            for la, lb in zip(a.ctx_k + a.ctx_v, b.ctx_k + b.ctx_v):
                np.testing.assert_allclose(la, lb, rtol=1e-6, atol=1e-6)
            np.testing.assert_allclose(a.draft_block(2, embed, out, 7)[1], b.draft_block(2, embed, out, 7)[1],
                                       rtol=1e-6, atol=1e-6)

    def test_branch_outputs_pass_through_the_second_half(self):
        # With the second half of the attention convolution zero (base and
        # taps), the attention branch adds nothing: the block equals one
        # whose output projection is zero. Likewise for the feed-forward.
        with Files() as fs:
            embed, out = target(fs)
            for conv, mat in (("attn_conv", "attn_output"), ("ffn_conv", "ffn_down")):
                a, b = load(draft_file(conv=2), fs), load(draft_file(conv=2), fs)
                for d in (a, b):
                    d.append_context(features(3))
                    for lay in d.layers:
                        base, proj = lay[conv]
                        base[2 * D:] = 0.0  # half 1: taps 0 and 1
                        proj[2 * (D // 4):] = 0.0
                for lay in b.layers:
                    lay[mat] = np.zeros_like(lay[mat])
                np.testing.assert_allclose(a.draft_block(3, embed, out, 5)[1], b.draft_block(3, embed, out, 5)[1],
                                           rtol=1e-9, atol=1e-9)

    def test_logits_scale_with_the_output_norm(self):
        with Files() as fs:
            embed, out = target(fs)
            d = load(draft_file(), fs)
            d.append_context(features(2))
            _, z = d.draft_block(1, embed, out, 4)
            d.output_norm = 2.0 * d.output_norm
            np.testing.assert_allclose(d.draft_block(1, embed, out, 4)[1], 2.0 * z, rtol=1e-12)

    def test_window_hides_older_positions(self):
        with Files() as fs:
            embed, out = target(fs)
            d = load(draft_file(window=2), fs)
            d.append_context(features(6))
            _, z = d.draft_block(2, embed, out, 5)
            for li in range(d.n_layer):
                d.ctx_k[li][:4] = 1e3  # positions 0 .. 3 lie outside the window of 2
                d.ctx_v[li][:4] = -1e3
            _, z2 = d.draft_block(2, embed, out, 5)
            np.testing.assert_array_equal(z, z2)
            d.ctx_v[0][4] += 1.0  # position 4 lies inside it
            self.assertFalse(np.allclose(z, d.draft_block(2, embed, out, 5)[1]))

    def test_window_zero_equals_no_context(self):
        # Scores depend on relative positions only, so a block that sees no
        # context keys at rotary offset 5 matches one drafted at offset 0.
        with Files() as fs:
            embed, out = target(fs)
            d = load(draft_file(window=0), fs)
            _, fresh = d.draft_block(6, embed, out, 7)
            d.append_context(features(5))
            _, later = d.draft_block(6, embed, out, 7)
            np.testing.assert_allclose(fresh, later, rtol=1e-9, atol=1e-9)

    def test_block_attention_against_a_plain_loop(self):
        with Files() as fs:
            d = load(draft_file(window=3), fs)
            d.append_context(features(5))
            rng = np.random.default_rng(1)
            L = 3
            q, k, v = rng.normal(size=(L, H * HD)), rng.normal(size=(L, HKV * HD)), rng.normal(size=(L, HKV * HD))
            got = d.attention(1, q, k, v)
            keys = [d.ctx_k[1][p] for p in range(2, 5)] + list(k)
            vals = [d.ctx_v[1][p] for p in range(2, 5)] + list(v)
            for t in range(L):
                for h in range(H):
                    qs = q[t][h * HD:(h + 1) * HD]
                    s = [float(np.dot(qs, kk[0:HD])) / math.sqrt(HD) for kk in keys]
                    m = max(s)
                    e = [math.exp(x - m) for x in s]
                    want = sum(ei / sum(e) * vv[0:HD] for ei, vv in zip(e, vals))
                    np.testing.assert_allclose(got[t][h * HD:(h + 1) * HD], want, rtol=1e-6, atol=1e-7)


class Selector(unittest.TestCase):
    def make(self, fs, top_k):
        d = load(draft_file(selector=3, top_k=top_k), fs)
        d.append_context(features(4))
        return d

    def test_top_k_one_or_zero_matches_the_argmax(self):
        with Files() as fs:
            embed, out = target(fs)
            plain = load(draft_file(selector=0), fs)
            plain.append_context(features(4))
            want, _ = plain.draft_block(5, embed, out, 7)
            for k in (0, 1):
                got, _ = self.make(fs, k).draft_block(5, embed, out, 7)
                self.assertEqual(got, want)

    def test_rescoring_by_hand(self):
        # V 3, R 1, top-k 2: logits [1, 3, 2.5] keep ids 1 and 2; the selector
        # adds p[prev] * s * succ[c]: id 2 gains 1.0, id 1 loses 0.
        d = object.__new__(dflash.DFlash)
        d.selector_top_k = 2
        hidden = np.array([[1.0, 0.0]])
        pred = np.array([[2.0], [0.5], [1.0]])
        succ = np.array([[9.0], [0.0], [0.5]])
        d.selector = (hidden, pred, succ)
        r = np.array([[1.0, 5.0]])
        z = np.array([[1.0, 3.0, 2.5]])
        self.assertEqual(d.select(r, z, 0), [2])  # 2.5 + 2*1*0.5 = 3.5 > 3
        self.assertEqual(d.select(r, z, 1), [1])  # 2.5 + 0.25 < 3
        # id 0 (whose successor bonus is 9) is not a candidate with k = 2 ...
        d.selector_top_k = 3  # ... but is with k = V
        self.assertEqual(d.select(r, z, 0), [0])
        # score ties: the first candidate scored keeps the choice
        d.selector = (hidden, pred, np.zeros((3, 1)))
        self.assertEqual(d.select(r, np.array([[2.0, 2.0, 2.0]]), 0), [0])
        # every score NaN: the first candidate of the list
        nan = float("nan")
        self.assertEqual(d.select(r, np.array([[nan, nan, nan]]), 0), [0])
        d.selector_top_k = 1
        self.assertEqual(d.select(r, np.array([[nan, 4.0, nan]]), 0), [0])  # +NaN ranks above 4.0

    def test_the_choice_feeds_the_next_position(self):
        d = object.__new__(dflash.DFlash)
        d.selector_top_k = 3
        hidden = np.array([[1.0]])
        pred = np.array([[0.0], [10.0], [0.0]])  # only after id 1 does the selector matter
        succ = np.array([[0.0], [0.0], [1.0]])
        d.selector = (hidden, pred, succ)
        z = np.array([[0.0, 1.0, 0.5], [0.0, 1.0, 0.5]])
        self.assertEqual(d.select(np.array([[1.0], [1.0]]), z, 0), [1, 2])


class Command(unittest.TestCase):
    def run_oracle(self, *args):
        return run_script("dflash.py", *args)

    def test_command_writes_ids_and_logits(self):
        with Files() as fs:
            dpath, tpath = fs.put("d.gguf", draft_file(conv=2, selector=3)), fs.put("t.gguf", target_file())
            feats = fs.put("f.f32", features(4).astype("<f4").tobytes())
            outp = os.path.join(fs.dir.name, "o.f64")
            r = self.run_oracle(dpath, "--target", tpath, "--features", feats, "--context", "1,2,3,4",
                                "--last", "5", "--out", outp)
            self.assertEqual(r.returncode, 0, r.stderr)
            ids = [int(t) for t in r.stdout.strip().split(",")]
            self.assertEqual(len(ids), 3)  # the engine's default block of 4
            z = np.fromfile(outp, "<f8")
            self.assertEqual(z.size, 3 * V)
            d = load(draft_file(conv=2, selector=3), fs)
            d.append_context(features(4))
            embed, out = target(fs)
            want_ids, want_z = d.draft_block(5, embed, out, 3)
            self.assertEqual(ids, want_ids)
            np.testing.assert_array_equal(z.reshape(3, V), want_z)
            env = dict(os.environ, TORVEX_DFLASH_BLOCK="100")
            r = subprocess.run([sys.executable, os.path.join(HERE, "dflash.py"), dpath, "--target", tpath,
                                "--features", feats, "--last", "5", "--chunks", "3,1"],
                               capture_output=True, text=True, env=env)
            self.assertEqual(len(r.stdout.strip().split(",")), 7)

    def test_converted_names_read_with_the_switch(self):
        with Files() as fs:
            tpath = fs.put("t.gguf", target_file())
            plain = fs.put("d.gguf", draft_file(conv=2, selector=3))
            conv = fs.put("c.gguf", draft_file(conv=2, selector=3, rename=converter_name,
                                               meta={"tokenizer.ggml.mask_token_id": None,
                                                     "dflash.mask_token_id": (U32, V - 1)}))
            feats = fs.put("f.f32", features(3).astype("<f4").tobytes())
            runs = [self.run_oracle(path, "--target", tpath, "--features", feats, "--last", "2", "--limit", "5", *extra)
                    for path, extra in ((plain, ()), (conv, ("--converted",)), (conv, ()))]
            self.assertEqual(runs[1].returncode, 0, runs[1].stderr)
            self.assertEqual(runs[1].stdout, runs[0].stdout)
            self.assertEqual(runs[2].returncode, 1)
            self.assertIn("missing tensor fc.weight", runs[2].stderr)

    def test_errors_name_the_file_or_the_mismatch(self):
        with Files() as fs:
            dpath, tpath = fs.put("d.gguf", draft_file()), fs.put("t.gguf", target_file())
            r = self.run_oracle(os.path.join(fs.dir.name, "none.gguf"), "--target", tpath, "--last", "1")
            self.assertEqual(r.returncode, 1)
            self.assertIn("none.gguf", r.stderr)
            bad = fs.put("bad.f32", b"\0" * 12)
            r = self.run_oracle(dpath, "--target", tpath, "--features", bad, "--last", "1")
            self.assertEqual(r.returncode, 1)
            self.assertIn("not whole context rows of 16", r.stderr)
            feats = fs.put("f.f32", features(2).astype("<f4").tobytes())
            r = self.run_oracle(dpath, "--target", tpath, "--features", feats, "--context", "1", "--last", "1")
            self.assertIn("--context lists 1 ids for 2 feature rows", r.stderr)
            r = self.run_oracle(dpath, "--target", tpath, "--last", str(V))
            self.assertIn(f"token {V} is outside the vocabulary", r.stderr)


if __name__ == "__main__":
    unittest.main()

#!/usr/bin/python3
"""Checks of the DSpark drafter oracle: the loader's refusals and defaults,
the feature fusion, context appends and truncation, the Markov step worked
by hand, and whole drafting calls on tiny files it writes (draft counts, the
context window, the first-row embedding choice, mask rows, the vocabulary
head's ties). Exits 77 (skipped) without NumPy."""

import math
import os
import sys
import unittest

sys.dont_write_bytecode = True  # keep the source folder clean

from oracle_checks import Files, gguf_bytes, np, run_script, tensor  # noqa: E402  (exits 77, skipped, without NumPy)

import dspark  # noqa: E402
import ggufread  # noqa: E402

U32, I32, F32T, BOOL, STR, ARR, F64T = 4, 5, 6, 7, 8, 9, 12
E, H, HKV, HD, FF, R, V, NL = 8, 2, 1, 4, 12, 3, 20, 2


def draft_file(seed=0, head="vocab", block=4, window=1024, pattern=(1, 0), meta=None, drop=(), extra=(),
               fused=True, mask_rows=1, embd_norm=False, replace=None):
    rng = np.random.default_rng(seed)

    def w(*shape, scale=0.4):
        return rng.normal(0, scale, shape)

    def norm(n):
        return 1.0 + rng.normal(0, 0.1, n)

    md = {"general.architecture": (STR, "dflash"), "dflash.block_count": (U32, NL),
          "dflash.embedding_length": (U32, E), "dflash.feed_forward_length": (U32, FF),
          "dflash.attention.head_count": (U32, H), "dflash.attention.head_count_kv": (U32, HKV),
          "dflash.attention.key_length": (U32, HD), "dflash.rope.freq_base": (F32T, 10000.0),
          "dflash.attention.layer_norm_rms_epsilon": (F32T, 1e-6), "dflash.block_size": (U32, block),
          "dflash.attention.sliding_window": (U32, window),
          "dflash.attention.sliding_window_pattern": (ARR, (BOOL, list(pattern))),
          "dflash.target_layers": (ARR, (U32, [5, 23, 41, 50]))}
    md.update(meta or {})
    md = {k: v for k, v in md.items() if v is not None}
    ts = [tensor("markov_w1.weight", w(V, R, scale=1.0))]
    if fused:
        ts.append(tensor("dspark_fuse.weight", w((NL + 1) * 4, scale=1.0)))
    else:
        ts += [tensor(f"blk.{i}.ctx_mix.weight", w(4, scale=1.0)) for i in range(NL)]
        ts.append(tensor("markov_ctx_mix.weight", w(4, scale=1.0)))
    ts += [tensor("markov_ctx_norm.weight", norm(E)), tensor("mask_embd.weight", w(mask_rows * E, scale=1.0)),
           tensor("output_norm.weight", norm(E)), tensor("joint_proj.weight", w(3 * R, 2 * R + 2 * E)),
           tensor("joint_proj.bias", w(3 * R, scale=0.2))]
    if embd_norm:
        ts.append(tensor("token_embd_norm.weight", norm(E)))
    if head == "vocab":
        ts += [tensor("markov_w2.weight", w(V, R, scale=1.0)), tensor("markov_w2.bias", w(V, scale=0.5))]
    elif head == "hidden":
        ts += [tensor("dspark_hidden_out.weight", w(E, R)), tensor("dspark_hidden_out.bias", w(E, scale=0.2))]
    for i in range(NL):
        b = f"blk.{i}."
        ts += [tensor(b + "ctx_norm.weight", norm(E)), tensor(b + "attn_k_ctx.weight", w(HKV * HD, E)),
               tensor(b + "attn_v_ctx.weight", w(HKV * HD, E)), tensor(b + "attn_k_ctx_norm.weight", norm(HD)),
               tensor(b + "attn_norm.weight", norm(E)), tensor(b + "attn_q.weight", w(H * HD, E)),
               tensor(b + "attn_k.weight", w(HKV * HD, E)), tensor(b + "attn_v.weight", w(HKV * HD, E)),
               tensor(b + "attn_output.weight", w(E, H * HD)), tensor(b + "attn_q_norm.weight", norm(HD)),
               tensor(b + "attn_k_norm.weight", norm(HD)), tensor(b + "ffn_norm.weight", norm(E)),
               tensor(b + "ffn_gate.weight", w(FF, E)), tensor(b + "ffn_up.weight", w(FF, E)),
               tensor(b + "ffn_down.weight", w(E, FF))]
    ts += list(extra)
    if replace:
        ts = [replace.get(t[0], t) for t in ts]
    return gguf_bytes(md, [t for t in ts if t[0] not in drop])


def target_file(seed=100, embd_norm=None, vocab=V):
    rng = np.random.default_rng(seed)
    embd, out = rng.normal(0, 1.0, (V, E)), rng.normal(0, 1.0, (V + 4, E))
    norm = 1.0 + rng.normal(0, 0.2, E) if embd_norm is None else embd_norm
    md = {"general.architecture": (STR, "inkling2"), "inkling2.vocab_size_unpadded": (U32, vocab),
          "inkling2.attention.layer_norm_rms_epsilon": (F32T, 1e-5)}
    return gguf_bytes(md, [tensor("token_embd.weight", embd), tensor("token_embd_norm.weight", norm),
                           tensor("output.weight", out),
                           ("output.scale", [1], ggufread.F32, np.array([0.5], np.float32).tobytes())])


def plain_block(g, tg, f, last, p, block, window, pattern, eps=1e-6, base=10000.0, t_eps=1e-5):
    """A second, loop-by-loop formulation of one append of every position
    (features f: 4 x N x E) and of the block pass at position p, read
    straight from the tensors: (block rows after the final norm, Markov
    context row p - 1)."""
    T = {name: t.dequantize().astype(np.float64) for name, t in g.tensors.items()}
    vec = {name: a.ravel() for name, a in T.items()}
    half = HD // 2

    def norm(x, w):
        r = math.sqrt(sum(v * v for v in x) / len(x) + eps)
        return [x[i] / r * w[i] for i in range(len(x))]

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
        return [sum(m[r][c] * x[c] for c in range(len(x))) for r in range(m.shape[0])]

    def fused(row, t, w):
        e = [math.exp(v) for v in row]
        mix = [sum(e[j] / sum(e) * f[j][t][i] for j in range(4)) for i in range(E)]
        return norm(mix, w)

    fuse = vec["dspark_fuse.weight"].reshape(NL + 1, 4)
    N = f.shape[1]
    ck = [[turn(heads_norm(mv(T[f"blk.{i}.attn_k_ctx.weight"], fused(fuse[i], t, vec[f"blk.{i}.ctx_norm.weight"])),
                           HKV, vec[f"blk.{i}.attn_k_ctx_norm.weight"]), HKV, t) for t in range(N)] for i in range(NL)]
    cv = [[mv(T[f"blk.{i}.attn_v_ctx.weight"], fused(fuse[i], t, vec[f"blk.{i}.ctx_norm.weight"])) for t in range(N)]
          for i in range(NL)]
    mrow = fused(fuse[NL], p - 1, vec["markov_ctx_norm.weight"])
    x0 = tg.embd[last]
    r0 = math.sqrt(sum(v * v for v in x0) / E + t_eps)
    tnorm = tg.gguf.tensors["token_embd_norm.weight"].dequantize().ravel()
    X = [[x0[i] / r0 * tnorm[i] for i in range(E)]] + [list(vec["mask_embd.weight"][:E]) for _ in range(block - 1)]
    for i in range(NL):
        b = f"blk.{i}."
        a = [norm(x, vec[b + "attn_norm.weight"]) for x in X]
        q = [turn(heads_norm(mv(T[b + "attn_q.weight"], r), H, vec[b + "attn_q_norm.weight"]), H, p + t) for t, r in enumerate(a)]
        k = [turn(heads_norm(mv(T[b + "attn_k.weight"], r), HKV, vec[b + "attn_k_norm.weight"]), HKV, p + t)
             for t, r in enumerate(a)]
        v = [mv(T[b + "attn_v.weight"], r) for r in a]
        s0 = max(0, p - window) if pattern[i] else 0
        keys, vals = ck[i][s0:p] + k, cv[i][s0:p] + v
        att = []
        for t in range(block):
            row = []
            for hq in range(H):
                kv = hq // (H // HKV)
                sc = [sum(q[t][hq * HD + j] * kk[kv * HD + j] for j in range(HD)) / math.sqrt(HD) for kk in keys]
                m = max(sc)
                w = [math.exp(z - m) for z in sc]
                row += [sum(w[u] * vals[u][kv * HD + j] for u in range(len(keys))) / sum(w) for j in range(HD)]
            att.append(row)
        o = [mv(T[b + "attn_output.weight"], r) for r in att]
        X = [[X[t][j] + o[t][j] for j in range(E)] for t in range(block)]
        fr = [norm(x, vec[b + "ffn_norm.weight"]) for x in X]
        y = []
        for r in fr:
            gate, up = mv(T[b + "ffn_gate.weight"], r), mv(T[b + "ffn_up.weight"], r)
            y.append(mv(T[b + "ffn_down.weight"], [gi / (1 + math.exp(-gi)) * ui for gi, ui in zip(gate, up)]))
        X = [[X[t][j] + y[t][j] for j in range(E)] for t in range(block)]
    return np.array([norm(x, vec["output_norm.weight"]) for x in X]), np.array(mrow)


def load(fs, data=None, **kw):
    path = fs.put("d.gguf", draft_file(**kw) if data is None else data)
    return dspark.DSpark(ggufread.open_model(path), path)


def target(fs, **kw):
    return dspark.Target(ggufread.open_model(fs.put("t.gguf", target_file(**kw))))


def feats(rows, seed=5):
    """Four capture blocks of `rows` rows (the append call's layout)."""
    return np.random.default_rng(seed).normal(0, 1.0, (4, rows, E)).astype(np.float32)


def filled(fs, n=6, **kw):
    d = load(fs, **kw)
    d.append(0, n, n, feats(n))
    return d


class Loader(unittest.TestCase):
    def test_refusals(self):
        bad_w2 = tensor("markov_w2.weight", np.ones((V, R + 1)))
        cases = [
            (dict(meta={"general.architecture": None}), "missing GGUF key general.architecture"),
            (dict(meta={"general.architecture": (STR, "raon1")}), "{}: expected architecture 'dflash', got 'raon1'"),
            (dict(meta={"general.architecture": (U32, 3)}), "{}: expected architecture 'dflash', got ''"),
            (dict(meta={"dflash.feed_forward_length": None}), "missing GGUF key dflash.feed_forward_length"),
            (dict(meta={"dflash.block_count": (F32T, 2.0)}), "dflash.block_count"),
            (dict(meta={"dflash.attention.key_length": (I32, -4)}), "dflash.attention.key_length"),
            (dict(meta={"dflash.attention.sliding_window_pattern": None}),
             "missing GGUF key dflash.attention.sliding_window_pattern"),
            (dict(meta={"dflash.attention.sliding_window_pattern": (U32, 1)}),
             "dflash.attention.sliding_window_pattern"),
            (dict(pattern=(1, 0, 1)), "dspark: sliding_window_pattern len 3 != 2"),
            (dict(meta={"dflash.target_layers": None}), "missing GGUF key dflash.target_layers"),
            (dict(meta={"dflash.target_layers": (STR, "5,23")}), "dflash.target_layers"),
            (dict(meta={"dflash.target_layers": (ARR, (U32, [1, 2, 3]))}), "dspark: expected 4 target_layers, got 3"),
            (dict(meta={"dflash.target_layers": (ARR, (U32, [1, 2, 3, 4, 5]))}),
             "dspark: expected 4 target_layers, got 5"),
            (dict(meta={"dflash.target_layers": (ARR, (I32, [1, -2, 3, 4]))}), "dflash.target_layers entry"),
            (dict(drop=("markov_w1.weight",)), "dspark: missing tensor markov_w1.weight"),
            (dict(replace={"dspark_fuse.weight": tensor("dspark_fuse.weight", np.zeros(11))}),
             "dspark_fuse.weight len 11 != 12"),
            (dict(fused=False, drop=("blk.0.ctx_mix.weight",)), "dspark: missing tensor blk.0.ctx_mix.weight"),
            (dict(fused=False, replace={"blk.1.ctx_mix.weight": tensor("blk.1.ctx_mix.weight", np.zeros(5))}),
             "blk.1.ctx_mix.weight len 5 != 4"),
            (dict(fused=False, replace={"markov_ctx_mix.weight": tensor("markov_ctx_mix.weight", np.zeros(3))}),
             "markov_ctx_mix.weight len 3 != 4"),
            (dict(drop=("markov_ctx_norm.weight",)), "dspark: missing tensor markov_ctx_norm.weight"),
            (dict(replace={"mask_embd.weight": tensor("mask_embd.weight", np.zeros(E + E // 2))}),
             "dspark: mask_embd.weight len 12 is not rows of 8"),
            (dict(replace={"mask_embd.weight": tensor("mask_embd.weight", np.zeros(E - 1))}),
             "dspark: mask_embd.weight len 7 is not rows of 8"),
            (dict(replace={"markov_w2.weight": bad_w2}),
             "dspark: markov_w2.weight has 4 columns, markov_w1 gives rank 3"),
            (dict(replace={"markov_w2.bias": tensor("markov_w2.bias", np.zeros(V - 1))}),
             "dspark: markov_w2.bias len 19 != 20 rows of markov_w2.weight"),
            (dict(head=None), "dspark: missing tensor dspark_hidden_out.weight"),
            (dict(drop=("blk.1.attn_q.weight",)), "missing tensor blk.1.attn_q.weight"),
            (dict(drop=("blk.1.ffn_norm.weight",)), "dspark: missing tensor blk.1.ffn_norm.weight"),
        ]
        with Files() as fs:
            for kw, message in cases:
                with self.assertRaises(dspark.DraftError, msg=message) as e:
                    load(fs, **kw)
                self.assertEqual(str(e.exception), message.format(os.path.join(fs.dir.name, "d.gguf")))

    def test_defaults_and_alternatives(self):
        with Files() as fs:
            d = load(fs, meta={"dflash.rope.freq_base": (I32, -3), "dflash.block_size": None,
                               "dflash.attention.sliding_window": (STR, "9"),
                               "dflash.attention.layer_norm_rms_epsilon": None})
            self.assertEqual((d.rope_base, d.block_size, d.sliding_window), (1000000.0, 8, 1024))
            self.assertEqual(np.array([d.eps], np.float32).view(np.uint32)[0], 0x358637BD)
            self.assertEqual(load(fs, meta={"dflash.rope.freq_base": (STR, "500.0")}).rope_base, 1000000.0)
            self.assertEqual(load(fs, meta={"dflash.rope.freq_base": (F64T, 500.0)}).rope_base, 500.0)
            d = load(fs, meta={"dflash.attention.sliding_window_pattern": (ARR, (F32T, [1.0, 1.0]))})
            self.assertEqual([l["sliding"] for l in d.layers], [False, False])
            d = load(fs, meta={"dflash.attention.sliding_window_pattern": (ARR, (I32, [-1, 2]))})
            self.assertEqual([l["sliding"] for l in d.layers], [False, True])
            self.assertEqual(d.target_layers, [5, 23, 41, 50])
            self.assertEqual(load(fs, block=0).block_size, 0)
            # the fused tensor wins over the per-layer mixes, dspark_norm over markov_ctx_norm,
            # dflare_norm over ctx_norm
            mix = [tensor(f"blk.{i}.ctx_mix.weight", np.full(4, 9.0)) for i in range(NL)]
            d = load(fs, extra=mix + [tensor("markov_ctx_mix.weight", np.zeros(5)),
                                      tensor("dspark_norm.weight", np.full(E, 3.0)),
                                      tensor("blk.1.dflare_norm.weight", np.full(E, 4.0))])
            self.assertNotEqual(d.fuse[0][0], 9.0)
            np.testing.assert_array_equal(d.markov_ctx_norm, np.full(E, 3.0))
            np.testing.assert_array_equal(d.layers[1]["ctx_norm"], np.full(E, 4.0))
            self.assertNotEqual(d.layers[0]["ctx_norm"][0], 4.0)
            d = load(fs, fused=False)
            self.assertEqual(d.fuse.shape, (NL + 1, 4))
            self.assertEqual(load(fs, head="hidden").head[0], "hidden")
            self.assertEqual(load(fs, head="vocab", extra=[tensor("dspark_hidden_out.weight", np.zeros(E))]).head[0],
                             "vocab")

    def test_companion_scales_reach_layer_matrices_only(self):
        two = np.array([2.0], np.float32).tobytes()
        with Files() as fs:
            plain = load(fs)
            scaled = load(fs, extra=[("blk.0.attn_k_ctx.scale", [1], ggufread.F32, two),
                                     ("joint_proj.scale", [1], ggufread.F32, two),
                                     ("blk.0.attn_norm.scale", [1], ggufread.F32, two)])
            np.testing.assert_array_equal(scaled.layers[0]["attn_k_ctx"], 2 * plain.layers[0]["attn_k_ctx"])
            np.testing.assert_array_equal(scaled.joint_proj, plain.joint_proj)
            np.testing.assert_array_equal(scaled.layers[0]["attn_norm"], plain.layers[0]["attn_norm"])


class Context(unittest.TestCase):
    def test_fusion_by_hand(self):
        with Files() as fs:
            d = load(fs)
            d.fuse[0] = [0.0, math.log(3.0), -1e30, -1e30]  # weights 1/4, 3/4, 0, 0
            f = np.zeros((4, 4, E), dtype=np.float32)
            f[0, :, :] = 1.0
            f[1, :, :] = 5.0
            f[2:, :2] = 100.0  # capture points of weight 0
            f[:, 2:] = np.nan  # rows 2 and 3 are not read when n = 2
            w = np.full(E, 2.0)
            got = d.fuse_features(2, 4, f.ravel(), 0, w[:E - 1])  # weight shorter than the row
            x = 0.25 * 1.0 + 0.75 * 5.0  # every value 4: the norm gives 1
            np.testing.assert_allclose(got[:, :E - 1], 2.0 * x / math.sqrt(x * x + d.eps), rtol=1e-12)
            np.testing.assert_allclose(got[:, E - 1], x / math.sqrt(x * x + d.eps), rtol=1e-12)

    def test_appends_and_truncation(self):
        with Files() as fs:
            d = load(fs)
            d.append(0, 9, 9, feats(9))
            self.assertEqual(d.ctx_len, 9)
            d.append(5, 3, 3, feats(3, seed=6))
            self.assertEqual((d.ctx_len, len(d.ctx_k[0]), len(d.ctx_v[1]), len(d.markov_ctx)), (8, 8, 8, 8))
            before = [a.copy() for a in d.ctx_k]
            d.append(2, 0, 4, feats(4))  # n = 0 changes nothing, not even a cut
            self.assertEqual(d.ctx_len, 8)
            d.truncate(8)
            d.truncate(20)
            self.assertEqual(d.ctx_len, 8)
            for a, b in zip(before, d.ctx_k):
                np.testing.assert_array_equal(a, b)
            d.truncate(0)
            self.assertEqual((d.ctx_len, len(d.ctx_k[0]), len(d.markov_ctx)), (0, 0, 0))
            with self.assertRaises(dspark.DraftError):
                d.append(0, 2, 2, feats(2).ravel()[:-1])
            with self.assertRaises(dspark.DraftError):
                d.append(1, 1, 1, feats(1))  # a gap after the empty context

    def test_only_committed_rows_enter_and_rotation_is_by_position(self):
        with Files() as fs:
            whole, parts = load(fs), load(fs)
            f = feats(5)
            whole.append(0, 5, 5, f)
            verify = np.concatenate([f[:, 3:5], np.full((4, 2, E), np.nan, np.float32)], axis=1)
            parts.append(0, 3, 3, np.ascontiguousarray(f[:, :3]))
            parts.append(3, 2, 4, verify)  # two of four verified rows are committed
            for a, b in zip(whole.ctx_k + whole.ctx_v + [whole.markov_ctx], parts.ctx_k + parts.ctx_v + [parts.markov_ctx]):
                np.testing.assert_allclose(a, b, rtol=1e-6, atol=1e-6)
            single = load(fs)
            single.append(0, 4, 4, np.ascontiguousarray(f[:, :4]))
            single.append(4, 1, 1, np.ascontiguousarray(f[:, 4:5]))
            np.testing.assert_allclose(single.ctx_k[0][4], whole.ctx_k[0][4], rtol=1e-6, atol=1e-7)

    def test_rope_turns_every_pair_of_the_head(self):
        y = dspark.dspark_rope([1.0, 1.0, 0.0, 0.0], 1, 4, 2, 10000.0)
        c0, s0 = np.float32(math.cos(2.0)), np.float32(math.sin(2.0))
        c1, s1 = np.float32(math.cos(0.02)), np.float32(math.sin(0.02))
        np.testing.assert_array_equal(y, [float(c0), float(c1), float(s0), float(s1)])


class Markov(unittest.TestCase):
    def test_step_by_hand(self):
        with Files() as fs:
            d = load(fs)
            d.rank = 1
            d.markov_w1 = np.array([[0.0], [2.0]])
            # joint = [state, w1 row, out row (E), ctx row (E)]; q = [state + w1, w1, out0 + ctx0] + bias
            jp = np.zeros((3, 2 + 2 * E))
            jp[0, 0] = jp[0, 1] = 1.0
            jp[1, 1] = 1.0
            jp[2, 2] = jp[2, 2 + E] = 1.0
            d.joint_proj = jp
            d.joint_proj_bias = np.array([0.5, 0.0])  # shorter than 3R: the last value takes none
            out = np.zeros(E)
            out[0] = 0.25
            ctx = np.zeros(E)
            ctx[0] = 0.5
            state, value = d.markov_step(np.array([0.25]), 1, out, ctx)
            z, c = 1 / (1 + math.exp(-(0.25 + 2.0 + 0.5))), math.tanh(2.0)
            self.assertAlmostEqual(state[0], c + z * (0.25 - c), places=12)
            self.assertAlmostEqual(value[0], math.tanh(0.75), places=12)

    def test_vocab_head_ties_and_empty_intersection(self):
        with Files() as fs:
            t = target(fs)
            d = filled(fs)
            _, w2, _ = d.head
            d.head = ("vocab", np.zeros_like(w2), np.zeros(V))
            t.output = np.zeros_like(t.output)  # every score 0: the lowest id
            ids, rows = d.draft(t, 3, 6, 3)
            self.assertEqual(ids, [0, 0, 0])
            bias = np.zeros(V)
            bias[[7, 4]] = 1.0
            d.head = ("vocab", np.zeros_like(w2), bias)
            self.assertEqual(d.draft(t, 3, 6, 3)[0], [4, 4, 4])
            t.vocab_rows = 0  # no id is common to the heads
            self.assertEqual(d.draft(t, 3, 6, 2)[0], [0, 0])

    def test_head_against_a_plain_loop(self):
        # The Markov head written out step by step with scalar loops: the state
        # carries over, the previous choice picks the markov_w1 row, the
        # fourth part of the joint input is the Markov context of p - 1.
        with Files() as fs:
            t = target(fs)
            for head in ("vocab", "hidden"):
                d = filled(fs, head=head, seed=4, block=8)
                p, last = 5, 11
                out = d.block_pass(t, last, p)
                ids, rows = d.markov_head(t, out, last, p, 7)
                kind, w, bias = d.head
                jp, jb = d.joint_proj, d.joint_proj_bias
                head_w = t.gguf.tensors["output.weight"].dequantize().astype(np.float64)  # scale 0.5 applied below
                state, prev, ctx = [0.0] * R, last, [float(v) for v in d.markov_ctx[p - 1]]
                for k in range(7):
                    joint = state + list(d.markov_w1[prev]) + list(out[k + 1]) + ctx
                    q = [sum(jp[r][c] * joint[c] for c in range(len(joint))) + jb[r] for r in range(3 * R)]
                    value = []
                    for i in range(R):
                        z, c = 1 / (1 + math.exp(-q[i])), math.tanh(q[R + i])
                        state[i] = c + z * (state[i] - c)
                        value.append(math.tanh(q[2 * R + i]))
                    if kind == "vocab":
                        scores = [sum(head_w[v][e] * out[k + 1][e] for e in range(E)) * 0.5
                                  + sum(w[v][i] * value[i] for i in range(R)) + bias[v] for v in range(V)]
                    else:
                        hrow = [bias[e] + sum(w[e][i] * value[i] for i in range(R)) + out[k + 1][e] for e in range(E)]
                        scores = [sum(head_w[v][e] * hrow[e] for e in range(E)) * 0.5 for v in range(V)]
                    np.testing.assert_allclose(rows[k], scores, rtol=1e-9, atol=1e-9)
                    prev = max(range(V), key=lambda v: (scores[v], -v))
                    self.assertEqual(ids[k], prev, (head, k))

    def test_chosen_ids_follow_their_scores(self):
        with Files() as fs:
            t = target(fs)
            for head in ("vocab", "hidden"):
                d = filled(fs, head=head, seed=3)
                ids, rows = d.draft(t, 2, 6, 3)
                self.assertEqual(len(ids), 3)
                self.assertEqual(ids, [int(np.argmax(r)) for r in rows])
                self.assertEqual({len(r) for r in rows}, {V})  # the vocabulary, not the padded head rows
                # the sequential head: a different first token changes the later choice inputs
                other = d.draft(t, 9, 6, 3)[1]
                self.assertFalse(np.allclose(rows[1], other[1]))


class Drafting(unittest.TestCase):
    def test_block_against_a_plain_formulation(self):
        with Files() as fs:
            t = target(fs)
            f = feats(7)
            for window, pattern, p in ((1024, (1, 0), 7), (3, (1, 0), 6), (2, (0, 1), 5)):
                path = fs.put("d.gguf", draft_file(window=window, pattern=pattern, seed=window))
                g = ggufread.open_model(path)
                d = dspark.DSpark(g, path)
                d.append(0, 7, 7, f)
                want, mrow = plain_block(g, t, f.astype(np.float64), 9, p, 4, window, pattern)
                np.testing.assert_allclose(d.block_pass(t, 9, p), want, rtol=1e-5, atol=1e-5)
                np.testing.assert_allclose(d.markov_ctx[p - 1], mrow, rtol=1e-5, atol=1e-5)

    def test_counts_and_guard(self):
        with Files() as fs:
            t = target(fs)
            for block, want, p, n_ctx, n in ((8, 15, 6, 6, 7), (8, 3, 6, 6, 3), (4, 15, 6, 6, 3), (0, 5, 6, 6, 0),
                                             (1, 5, 6, 6, 0), (4, 0, 6, 6, 0), (4, 3, 7, 6, 0), (4, 3, 0, 6, 0),
                                             (4, 3, 4, 6, 3)):
                d = filled(fs, n=n_ctx, block=block)
                ids, _ = d.draft(t, 1, p, want)
                self.assertEqual(len(ids), n, (block, want, p, n_ctx))

    def test_context_past_the_position_and_the_window(self):
        with Files() as fs:
            t = target(fs)
            d = filled(fs, n=8, window=3, pattern=(1, 0))
            _, rows = d.draft(t, 1, 6, 3)
            for a in (d.ctx_k + d.ctx_v):
                a[6:] = 50.0  # positions p and beyond are not attended
            d.markov_ctx[6:] = 50.0
            d.ctx_k[0][:3] = 50.0  # the sliding layer sees 3 .. 5 only
            d.ctx_v[0][:3] = -50.0
            _, same = d.draft(t, 1, 6, 3)
            np.testing.assert_allclose(same, rows, rtol=1e-12, atol=1e-12)
            d.ctx_v[1][0] += 1.0  # the full layer sees position 0
            self.assertFalse(np.allclose(d.draft(t, 1, 6, 3)[1], rows))
            d.ctx_v[1][0] -= 1.0
            d.markov_ctx[5] += 1.0  # the Markov head reads row p - 1
            self.assertFalse(np.allclose(d.draft(t, 1, 6, 3)[1], rows))

    def test_first_row_embedding(self):
        with Files() as fs:
            t1 = target(fs)
            t2 = dspark.Target(ggufread.open_model(fs.put("t2.gguf", target_file(embd_norm=np.full(E, 0.3)))))
            own = filled(fs, embd_norm=True)
            self.assertEqual(own.draft(t1, 2, 6, 3)[1][0].tolist(), own.draft(t2, 2, 6, 3)[1][0].tolist())
            borrowed = filled(fs)
            self.assertFalse(np.allclose(borrowed.draft(t1, 2, 6, 3)[1][0], borrowed.draft(t2, 2, 6, 3)[1][0]))
            x = t1.embd[2]
            w = t1.gguf.tensors["token_embd_norm.weight"].dequantize().ravel()
            np.testing.assert_allclose(t1.embed_normed(2), x / np.sqrt(1e-5 + np.mean(x * x)) * w, rtol=1e-6)

    def test_mask_rows(self):
        with Files() as fs:
            t = target(fs)
            one = filled(fs, mask_rows=1)  # block 4: three mask positions
            _, a = one.draft(t, 2, 6, 3)
            one.mask_embd = np.repeat(one.mask_embd[:1], 3, axis=0)  # exactly block_size - 1 rows, all equal
            np.testing.assert_allclose(one.draft(t, 2, 6, 3)[1], a, rtol=1e-12)
            one.mask_embd[2] += 1.0  # mask position 3 takes row 2
            self.assertFalse(np.allclose(one.draft(t, 2, 6, 3)[1], a))
            one.mask_embd = np.concatenate([one.mask_embd[:1], np.full((1, E), 99.0)])
            np.testing.assert_allclose(one.draft(t, 2, 6, 3)[1], a, rtol=1e-12)  # too few rows: row 0 everywhere


class Command(unittest.TestCase):
    def run_oracle(self, *args):
        return run_script("dspark.py", *args)

    def test_layouts_and_appends_agree(self):
        with Files() as fs:
            dpath, tpath = fs.put("d.gguf", draft_file(block=8)), fs.put("t.gguf", target_file())
            f = feats(5)
            per_pos = fs.put("p.f32", f.transpose(1, 0, 2).astype("<f4").tobytes())
            blocks = fs.put("b.f32", f.astype("<f4").tobytes())
            steps = np.concatenate([np.ascontiguousarray(f[:, :3]).ravel(),
                                    np.concatenate([f[:, 3:5], np.zeros((4, 1, E), np.float32)], axis=1).ravel()])
            appended = fs.put("a.f32", steps.astype("<f4").tobytes())
            outs = []
            for i, extra in enumerate((["--features", per_pos, "--context", "1,2,3,4,5"], ["--features", blocks, "--blocks"],
                                       ["--features", appended, "--append", "0:3:3", "--append", "3:2:3"])):
                o = os.path.join(fs.dir.name, f"o{i}.f64")
                r = self.run_oracle(dpath, "--target", tpath, "--last", "6", "--out", o, *extra)
                self.assertEqual(r.returncode, 0, r.stderr)
                outs.append((r.stdout, np.fromfile(o, "<f8")))
            self.assertEqual(len(outs[0][0].strip().split(",")), 7)
            self.assertEqual(outs[0][1].size, 7 * V)
            for s, z in outs[1:]:
                self.assertEqual(s, outs[0][0])
                np.testing.assert_allclose(z, outs[0][1], rtol=1e-6, atol=1e-6)
            d = load(fs, block=8)
            d.append(0, 5, 5, f)
            ids, rows = d.draft(target(fs), 6, 5, 15)
            self.assertEqual(outs[0][0].strip(), ",".join(map(str, ids)))
            r = self.run_oracle(dpath, "--target", tpath, "--last", "6", "--features", per_pos, "--position", "6")
            self.assertEqual((r.returncode, r.stdout), (0, "\n"))  # context behind the position

    def test_errors(self):
        with Files() as fs:
            dpath, tpath = fs.put("d.gguf", draft_file()), fs.put("t.gguf", target_file())
            r = self.run_oracle(dpath, "--target", os.path.join(fs.dir.name, "none.gguf"), "--last", "1")
            self.assertEqual(r.returncode, 1)
            self.assertIn("none.gguf", r.stderr)
            odd = fs.put("odd.f32", b"\0" * 4 * (4 * E + 1))
            r = self.run_oracle(dpath, "--target", tpath, "--last", "1", "--features", odd)
            self.assertIn("not whole rows of 4 x 8", r.stderr)
            r = self.run_oracle(dpath, "--target", tpath, "--last", str(V), "--features", odd, "--append", "0:1:1",
                                "--append", "1:0:0")
            self.assertIn("the appends read", r.stderr)
            bad = fs.put("bad.gguf", draft_file(meta={"dflash.target_layers": (ARR, (U32, [1]))}))
            r = self.run_oracle(bad, "--target", tpath, "--last", "1")
            self.assertEqual(r.returncode, 1)
            self.assertIn("dspark: expected 4 target_layers, got 1", r.stderr)


if __name__ == "__main__":
    unittest.main()

#!/usr/bin/python3
"""NumPy oracle of the zuzuzur1 (Kolibri) family, written from its
definitions: sliding layers with rotary halves and f16 caches, full layers
without positions whose keys and values sit on the NVFP4 grid, key selection
(sinks, indexer-chosen middle, recent window) with candidate blocks, shared
key/value sources, dense and mixture-of-experts feed-forward blocks with a
sigmoid-weighted biased router and one shared expert.

    kolibri.py MODEL.gguf --tokens 1,2,3 --out logits.f64

writes the logits of every position (one token fed at a time), raw
little-endian float64, position after position. `--nvfp4 VALUES.f32 --out
ROUNDED.f32` rounds raw f32 values instead.
"""

import argparse
import math
import os
import struct
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
sys.dont_write_bytecode = True

import numpy as np  # noqa: E402

import ggufread  # noqa: E402

F32 = np.float32
ARCH = "zuzuzur1"
SINKS = 8
RECENT = 128

# E2M1 magnitudes and the upper bound of each rounding interval; `closed`
# marks an interval whose upper bound belongs to it (ties to the even code).
_E2M1 = [(0.25, True, 0.0), (0.75, False, 0.5), (1.25, True, 1.0), (1.75, False, 1.5),
         (2.5, True, 2.0), (3.5, False, 3.0), (5.0, True, 4.0)]


def _e2m1(a):
    if not (a <= 5.0):  # above 5, infinity, NaN
        return 6.0
    for bound, closed, q in _E2M1:
        if a < bound or (closed and a == bound):
            return q
    return 6.0


def _e4m3(s):
    """A positive f32 scale rounded to FP8 E4M3 (saturating at 448)."""
    s = F32(s)
    if s >= F32(448.0):
        return F32(448.0)
    if s < F32(2.0 ** -6):
        return F32(np.rint(np.float64(s) * 512.0) / 512.0)
    m, e = math.frexp(float(s))  # s = m 2^e, m in [0.5, 1)
    frac = m * 2.0 - 1.0           # significand in [1, 2) minus 1
    r = (1.0 + float(np.rint(8.0 * frac)) / 8.0) * 2.0 ** (e - 1)
    return F32(min(r, 448.0))


def nvfp4(values):
    """Round a float32 vector to the NVFP4 grid in blocks of 16 (a tail shorter
    than 16 is left alone)."""
    x = np.array(values, dtype=F32).ravel()
    for b in range(len(x) // 16):
        blk = x[b * 16:(b + 1) * 16]
        amax = F32(0.0)
        for v in blk:
            if not math.isnan(v) and abs(v) > amax:
                amax = F32(abs(v))
        s = F32(amax / F32(6.0))
        s = max(s, F32(2.0 ** -9))
        sp = _e4m3(s)
        out = np.empty(16, dtype=F32)
        for i, v in enumerate(blk):
            y = F32(v / sp) if not math.isnan(v) else F32(math.nan)
            q = _e2m1(abs(float(y)) if not math.isnan(y) else math.nan)
            neg = math.copysign(1.0, float(y)) < 0
            out[i] = F32(-(sp * F32(q))) if neg else F32(sp * F32(q))
        x[b * 16:(b + 1) * 16] = out
    return x


def f16(x):
    return np.asarray(x, dtype=F32).astype(np.float16).astype(F32)


def rms(x, w, eps, width=None):
    """r = 1/sqrt(eps + sum(x^2)/width), y = r x w."""
    x = np.asarray(x, dtype=F32)
    width = len(x) if width is None else width
    ss = F32(np.sum(x.astype(np.float64) ** 2))
    r = F32(1.0) / F32(np.sqrt(F32(eps) + F32(ss / F32(width))))
    return (x * r * np.asarray(w, dtype=F32)).astype(F32)


def sigmoid(x):
    return F32(1.0) / (F32(1.0) + np.exp(-np.asarray(x, dtype=F32)))


class Kolibri:
    def __init__(self, path):
        g = ggufread.open_model(path)
        md = g.metadata

        def u(key):
            return ggufread.as_count(md[f"{ARCH}.{key}"])

        def arr(key):
            return [ggufread.as_count(v) for v in md[f"{ARCH}.{key}"]]

        self.n_layer = u("block_count")
        self.sliding = [bool(v) for v in arr("attention.sliding_window_pattern")]
        self.indexer = [bool(v) for v in arr("attention.indexer.types")]
        self.src = arr("attention.kv_source_map")
        self.d = u("attention.key_length")
        self.H = u("attention.head_count")
        self.Hkv = u("attention.head_count_kv")
        self.G = self.H // self.Hkv
        self.E = u("embedding_length")
        self.n_exp = u("expert_count")
        self.k_used = u("expert_used_count")
        self.n_dense = u("leading_dense_block_count")
        self.W = u("attention.sliding_window")
        self.top_k = u("attention.indexer.top_k")
        self.B = u("attention.indexer.candidate_block_size")
        self.C = u("attention.indexer.candidate_top_k_blocks")
        self.base = F32(ggufread.as_real(md[f"{ARCH}.rope.freq_base"]))
        self.eps = F32(ggufread.as_real(md[f"{ARCH}.attention.layer_norm_rms_epsilon"]))
        t = g.tensors

        def mat(name):
            return t[name].dequantize().astype(F32)

        def vec(name):
            return t[name].dequantize().astype(F32).ravel()

        self.embd = mat("token_embd.weight")
        self.out_norm = vec("output_norm.weight")
        self.output = mat("output.weight")
        self.layers = []
        for i in range(self.n_layer):
            p = f"blk.{i}."
            L = {"attn_norm": vec(p + "attn_norm.weight"), "q": mat(p + "attn_q.weight"),
                 "q_norm": vec(p + "attn_q_norm.weight"), "o": mat(p + "attn_output.weight"),
                 "post_attn": vec(p + "post_attention_norm.weight"), "ffn_norm": vec(p + "ffn_norm.weight"),
                 "post_ffw": vec(p + "post_ffw_norm.weight")}
            if self.src[i] == i:
                L["k"] = mat(p + "attn_k.weight")
                L["v"] = mat(p + "attn_v.weight")
                L["k_norm"] = vec(p + "attn_k_norm.weight")
            if i < self.n_dense:
                L["gate"], L["up"], L["down"] = (mat(p + n + ".weight") for n in ("ffn_gate", "ffn_up", "ffn_down"))
            else:
                L["router"] = mat(p + "ffn_gate_inp.weight")
                L["bias"] = vec(p + "exp_probs_b.bias")
                for n in ("gate_exps", "up_exps", "down_exps", "gate_shexp", "up_shexp", "down_shexp"):
                    L[n] = mat(p + "ffn_" + n + ".weight")
            self.layers.append(L)
        self.reset()

    def reset(self):
        self.pos = 0
        self.kc = [[] for _ in range(self.n_layer)]  # per layer: list of (Hkv, d) f16-valued rows
        self.vc = [[] for _ in range(self.n_layer)]
        self.blocks = [[] for _ in range(self.n_layer)]

    # ---------------------------------------------------------------- pieces

    def head_norm(self, x, w, heads, pos, sliding):
        d = self.d
        x = x.reshape(heads, d).copy()
        for h in range(heads):
            x[h] = rms(x[h], w, self.eps, d)
            if sliding:
                step = F32(np.power(self.base, F32(-2.0) / F32(d)))
                ang = F32(pos)
                half = d // 2
                a, b = x[h][:half].copy(), x[h][half:].copy()
                for k in range(half):
                    c, s = F32(np.cos(ang)), F32(np.sin(ang))
                    x[h][k] = F32(c * a[k] - s * b[k])
                    x[h][k + half] = F32(s * a[k] + c * b[k])
                    ang = F32(ang * step)
        return x

    def select(self, layer, q, pos, cand):
        """Key positions of a full layer for the token at pos; cand is the
        token's candidate list holder [list or None]."""
        if pos < self.top_k + SINKS + RECENT:
            return list(range(pos + 1))
        s = self.src[layer]
        d, G = self.d, self.G
        w = F32(F32(1.0) / (F32(np.sqrt(F32(d))) * F32(G)))
        iq = nvfp4(q[:G].ravel()).reshape(G, d)
        keys0 = np.array([r[0] for r in self.kc[s]], dtype=F32)  # head 0 of every position

        def score(row):
            tot = F32(0.0)
            for h in range(G):
                dot = F32(np.dot(iq[h].astype(np.float64), row.astype(np.float64)))
                tot = F32(tot + F32(w * (dot if dot > 0 else F32(0.0))))
            return tot

        def best(items, k):  # items: (score, index); higher score, then lower index
            return sorted(items, key=lambda si: (-si[0], si[1]))[:k]

        lo, hi = SINKS, pos - RECENT
        if self.indexer[layer]:
            n_blocks = (pos + 1) // self.B
            if n_blocks <= self.C:
                cand[0] = None
            else:
                bk = self.blocks[s]
                kept = best([(score(f16(bk[b])), b) for b in range(n_blocks)], self.C)
                blocks = sorted(b for _, b in kept)
                cand[0] = [p for b in blocks for p in range(b * self.B, (b + 1) * self.B) if lo <= p <= hi]
        pool = list(range(lo, hi + 1)) if cand[0] is None else cand[0]
        if cand[0] is not None and len(pool) <= self.top_k:
            chosen = list(pool)
        else:
            chosen = [p for _, p in best([(score(keys0[p]), p) for p in pool], self.top_k)]
        return list(range(SINKS)) + sorted(chosen) + list(range(pos - RECENT + 1, pos + 1))

    def attention(self, i, x, pos, cand):
        L = self.layers[i]
        d, H, Hkv, G = self.d, self.H, self.Hkv, self.G
        sl = self.sliding[i]
        q = (L["q"] @ x).astype(F32)
        if self.src[i] == i:
            k = (L["k"] @ x).astype(F32)
            v = (L["v"] @ x).astype(F32)
            k = self.head_norm(k, L["k_norm"], Hkv, pos, sl)
            v = v.reshape(Hkv, d)
            if not sl:
                k = nvfp4(k.ravel()).reshape(Hkv, d)
                v = nvfp4(v.ravel()).reshape(Hkv, d)
            self.kc[i].append(f16(k))
            self.vc[i].append(f16(v))
            if not sl:
                n_pos = len(self.kc[i])
                while len(self.blocks[i]) < n_pos // self.B:
                    b = len(self.blocks[i])
                    acc = np.zeros(d, dtype=F32)
                    for p in range(b * self.B, (b + 1) * self.B):
                        acc = (acc + self.kc[i][p][0]).astype(F32)
                    self.blocks[i].append(nvfp4((acc * F32(F32(1.0) / F32(self.B))).astype(F32)))
        q = self.head_norm(q, L["q_norm"], H, pos, sl)
        s = self.src[i]
        if sl:
            keys = list(range(max(0, pos + 1 - self.W), pos + 1))
        else:
            keys = self.select(i, q, pos, cand)
        K = np.array([self.kc[s][p] for p in keys], dtype=F32)  # (n, Hkv, d)
        V = np.array([self.vc[s][p] for p in keys], dtype=F32)
        scale = F32(F32(1.0) / F32(np.sqrt(F32(d))))
        out = np.zeros((H, d), dtype=F32)
        for h in range(H):
            j = h // G
            sc = (K[:, j, :] @ q[h]).astype(F32) * scale
            m = np.max(sc)
            e = np.exp((sc - m).astype(F32)).astype(F32)
            p = (e / F32(np.sum(e.astype(np.float64)))).astype(F32)
            out[h] = (p.astype(np.float64) @ V[:, j, :].astype(np.float64)).astype(F32)
        return (L["o"] @ out.ravel()).astype(F32)

    def swiglu(self, gate, up, down, x):
        g = (gate @ x).astype(F32)
        u = (up @ x).astype(F32)
        return (down @ (g * sigmoid(g) * u).astype(F32)).astype(F32)

    def ffn(self, i, x):
        L = self.layers[i]
        if i < self.n_dense:
            return self.swiglu(L["gate"], L["up"], L["down"], x)
        logits = (L["router"] @ x).astype(F32)
        score = (logits + L["bias"][:self.n_exp]).astype(F32)
        order = sorted(range(self.n_exp), key=lambda e: (-score[e], e))[:min(self.k_used, self.n_exp)]
        F = L["gate_exps"].shape[0] // self.n_exp
        D = L["down_exps"].shape[0] // self.n_exp
        acc = np.zeros(D, dtype=F32)
        for e in order:
            y = self.swiglu(L["gate_exps"][e * F:(e + 1) * F], L["up_exps"][e * F:(e + 1) * F],
                            L["down_exps"][e * D:(e + 1) * D], x)
            acc = (acc + sigmoid(logits[e]) * y).astype(F32)
        return (acc + self.swiglu(L["gate_shexp"], L["up_shexp"], L["down_shexp"], x)).astype(F32)

    def step(self, token):
        pos = self.pos
        h = self.embd[token].copy()
        cand = [None]
        for i in range(self.n_layer):
            L = self.layers[i]
            a = self.attention(i, rms(h, L["attn_norm"], self.eps), pos, cand)
            h = (h + rms(a, L["post_attn"], self.eps, self.E)).astype(F32)
            f = self.ffn(i, rms(h, L["ffn_norm"], self.eps))
            h = (h + rms(f, L["post_ffw"], self.eps, self.E)).astype(F32)
        self.pos += 1
        return (self.output @ rms(h, self.out_norm, self.eps)).astype(F32)


def main(argv=None):
    ap = argparse.ArgumentParser(description="zuzuzur1 NumPy oracle")
    ap.add_argument("model", nargs="?")
    ap.add_argument("--tokens", default="")
    ap.add_argument("--nvfp4")
    ap.add_argument("--out", required=True)
    args = ap.parse_args(argv)
    if args.nvfp4:
        raw = open(args.nvfp4, "rb").read()
        x = np.frombuffer(raw, dtype="<f4").astype(F32)
        open(args.out, "wb").write(nvfp4(x).astype("<f4").tobytes())
        return 0
    m = Kolibri(args.model)
    tokens = [int(t) for t in args.tokens.split(",") if t.strip()]
    with open(args.out, "wb") as f:
        for t in tokens:
            f.write(m.step(t).astype("<f8").tobytes())
    return 0


if __name__ == "__main__":
    sys.exit(main())

#!/usr/bin/python3
"""A second NumPy oracle of the zuzuzur1 forward pass, written apart from the
first one and from the engine, from the model's description alone.

It feeds the tokens one at a time, as a decoder does, and writes the logits
after every token (float64, token after token, vocabulary values each):

    kolibri_b.py MODEL --tokens 1,2,3 --out LOGITS.f64 [--no-select] [--no-nvfp4] [--ordered-sums]

What it keeps of the sequence: per layer the f16 key and value rows of every
position (sliding layers attend to the last `sliding_window` of them) and the
NVFP4-rounded block summaries of full layers. Sliding caches are never
shortened here: the window alone decides what a query sees.

Arithmetic is float32 where the description fixes it (norms, the NVFP4 grid,
the f16 caches, the rotation table, the routing); products and dot products
use NumPy's float32 routines. The switches turn key selection or the NVFP4
rounding off, so a test can see that both matter.

With --ordered-sums every float32 sum (products, dot products, norms, the
softmax total and weighted sums of values and experts) is taken one term after
another in index order, the way a plain scalar loop adds, instead of NumPy's
blocked and pairwise orders. The f16 caches, the NVFP4 grid and key selection
turn a last-bit difference of a sum into a whole grid step now and then, so
two correct evaluations that add in different orders part at such points; with
the same order they do not.
"""

import argparse
import math
import os
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

import numpy as np  # noqa: E402

import ggufread  # noqa: E402

F32 = np.float32
ARCH = "zuzuzur1"
ORDERED = False  # --ordered-sums


def fsum(v):
    """The float32 sum of v."""
    v = np.asarray(v, dtype=F32)
    if ORDERED:
        return np.cumsum(v, dtype=F32)[-1] if len(v) else F32(0)
    return F32(np.sum(v, dtype=F32))


def mv(a, x):
    """Matrix (or vector) a times vector x in float32."""
    a = np.asarray(a, dtype=F32)
    x = np.asarray(x, dtype=F32)
    if not ORDERED:
        return (a @ x).astype(F32)
    if a.ndim == 1:
        return fsum(a * x)
    if a.shape[1] == 0:
        return np.zeros(a.shape[0], dtype=F32)
    return np.cumsum(a * x[None, :], axis=1, dtype=F32)[:, -1].astype(F32)


def weighted_rows(p, rows):
    """The sum over k of p[k] times row k (p in float32)."""
    if not ORDERED:
        return (p.astype(np.float64) @ rows.astype(np.float64)).astype(F32)
    return np.cumsum(p.astype(F32)[:, None] * rows.astype(F32), axis=0, dtype=F32)[-1].astype(F32)


# ------------------------------------------------------------------ NVFP4 grid

def e4m3_scale(s):
    """The block scale rounded to FP8 E4M3 (saturating at 448)."""
    s = F32(s)
    if s >= F32(448):
        return F32(448)
    if s < F32(2.0 ** -6):
        return F32(np.rint(s * F32(512)) * F32(2.0 ** -9))
    mant, exp = np.frexp(s)           # s = mant * 2^exp, mant in [0.5, 1)
    e = int(exp) - 1                  # s = (1 + f) * 2^e
    frac = F32(mant * F32(2) - F32(1))
    q = F32(1) + F32(np.rint(frac * F32(8))) / F32(8)
    return F32(min(F32(q * F32(2.0 ** e)), F32(448)))


def e2m1_magnitude(a):
    """The E2M1 magnitude of |y| (nearest, ties to the even code, saturating at 6)."""
    if not (a == a) or a > 5.0:
        return F32(6)
    if a <= 0.25:
        return F32(0)
    if a < 0.75:
        return F32(0.5)
    if a <= 1.25:
        return F32(1)
    if a < 1.75:
        return F32(1.5)
    if a <= 2.5:
        return F32(2)
    if a < 3.5:
        return F32(3)
    return F32(4)


def nvfp4(values):
    """A copy of a float32 vector on the NVFP4 grid: blocks of 16 from the start;
    a last partial block unchanged."""
    out = np.array(values, dtype=F32)
    for b in range(len(out) // 16):
        block = out[16 * b:16 * b + 16]
        mags = np.abs(block)
        amax = F32(0)
        for m in mags:
            if m == m and m > amax:
                amax = F32(m)
        s = max(F32(amax / F32(6)), F32(2.0 ** -9))
        scale = e4m3_scale(s)
        for i in range(16):
            y = F32(block[i] / scale)
            q = F32(scale * e2m1_magnitude(abs(float(y))))
            block[i] = -q if np.signbit(y) else q
    return out


# ------------------------------------------------------------------ the model

class Config:
    def __init__(self, md, tensors):
        def key(k):
            return md[f"{ARCH}.{k}"]

        self.n_layer = int(key("block_count"))
        self.sliding = [bool(v) for v in key("attention.sliding_window_pattern")]
        self.indexer = [bool(v) for v in key("attention.indexer.types")]
        self.source = [int(v) for v in key("attention.kv_source_map")]
        self.d = int(key("attention.key_length"))
        self.H = int(key("attention.head_count"))
        self.Hkv = int(key("attention.head_count_kv"))
        self.G = self.H // self.Hkv
        self.E = int(key("embedding_length"))
        self.vocab = int(tensors["token_embd.weight"].dims[1])
        self.rope_base = F32(key("rope.freq_base"))
        self.eps = F32(key("attention.layer_norm_rms_epsilon"))
        self.experts = int(key("expert_count"))
        self.used = int(key("expert_used_count"))
        self.dense = int(key("leading_dense_block_count"))
        self.window = int(key("attention.sliding_window"))
        self.top_k = int(key("attention.indexer.top_k"))
        self.block = int(key("attention.indexer.candidate_block_size"))
        self.blocks = int(key("attention.indexer.candidate_top_k_blocks"))


class Model:
    def __init__(self, path):
        f = ggufread.open_model(path)
        self.t = f.tensors
        self.c = Config(f.metadata, f.tensors)

    def mat(self, name):
        """A matrix as (rows, row length) float32."""
        return self.t[name].dequantize().astype(F32)

    def vec(self, name):
        return self.t[name].dequantize().reshape(-1).astype(F32)

    def blk(self, i, stem, kind="weight"):
        return f"blk.{i}.{stem}.{kind}"


# ------------------------------------------------------------------ pieces

def rms_scaled(x, width, eps):
    """x times 1 / sqrt(eps + sum(x^2) / width), the sum in float32."""
    ss = fsum(x.astype(F32) * x.astype(F32))
    return (x * F32(F32(1) / F32(np.sqrt(F32(eps + ss / F32(width)))))).astype(F32)


def weighted(y, w):
    y = y.copy()
    n = min(len(y), len(w))
    y[:n] = y[:n] * w[:n]
    return y


def silu(x):
    return (x * (F32(1) / (F32(1) + np.exp(-x)))).astype(F32)


def sigmoid(x):
    return F32(F32(1) / (F32(1) + np.exp(F32(-x))))


def rope_pairs(pos, d, base):
    """The (cos, sin) of pair k: angle pos * step^k, accumulated in float32."""
    step = F32(np.power(base, F32(-2) / F32(d)))
    angle = F32(pos)
    out = []
    for _ in range(d // 2):
        out.append((F32(math.cos(float(angle))), F32(math.sin(float(angle)))))
        angle = F32(angle * step)
    return out


def head_norm(vec, weight, d, eps, pairs):
    """Each head of d values: RMS over d, times the weight, then rotated when
    `pairs` is given (dimension k with k + d/2)."""
    out = vec.astype(F32).copy()
    for h in range(len(out) // d):
        x = out[h * d:(h + 1) * d]
        ss = fsum(x * x)
        r = F32(F32(1) / F32(np.sqrt(F32(ss / F32(d) + eps))))
        x = weighted((x * r).astype(F32), weight)
        if pairs is not None:
            half = d // 2
            a, b = x[:half].copy(), x[half:].copy()
            cos = np.array([p[0] for p in pairs], dtype=F32)
            sin = np.array([p[1] for p in pairs], dtype=F32)
            x = np.concatenate([cos * a - sin * b, sin * a + cos * b]).astype(F32)
        out[h * d:(h + 1) * d] = x
    return out


def to_f16(x):
    return np.asarray(x, dtype=F32).astype(np.float16)


def best_first(pairs):
    """(score, index) pairs, highest score first, ties to the lower index."""
    return sorted(pairs, key=lambda p: (-float(p[0]), p[1]))


# ------------------------------------------------------------------ the sequence

class Sequence:
    def __init__(self, model, select=True, round_nvfp4=True):
        self.m = model
        c = model.c
        self.select = select
        self.round_nvfp4 = round_nvfp4
        self.keys = [[] for _ in range(c.n_layer)]     # per layer: rows of Hkv*d f16, one per position
        self.values = [[] for _ in range(c.n_layer)]
        self.summaries = [[] for _ in range(c.n_layer)]  # per layer: d float32 per complete block
        self.pos = 0
        self.w = {}

    def weight(self, name, kind="mat"):
        if name not in self.w:
            self.w[name] = self.m.mat(name) if kind == "mat" else self.m.vec(name)
        return self.w[name]

    def rnd(self, v):
        return nvfp4(v) if self.round_nvfp4 else np.array(v, dtype=F32)

    # -- key selection of a full layer for the token at self.pos
    def key_list(self, layer, q, cand):
        c = self.m.c
        pos = self.pos
        if not self.select or pos < c.top_k + 136:
            return None, cand
        S = c.source[layer]
        d, G = c.d, c.G
        w = F32(F32(1) / F32(F32(np.sqrt(F32(d))) * F32(G)))
        iq = self.rnd(q[:G * d])

        def score(row):
            total = F32(0)
            for h in range(G):
                s = F32(mv(iq[h * d:(h + 1) * d], row))
                total = F32(total + F32(w * (s if s > 0 else F32(0))))
            return total

        def key_row(p):
            return self.keys[S][p][:d].astype(F32)

        if c.indexer[layer]:
            n_blocks = (pos + 1) // c.block
            if n_blocks <= c.blocks:
                cand = None
            else:
                scored = [(score(to_f16(self.summaries[S][b]).astype(F32)), b) for b in range(n_blocks)]
                kept = sorted(b for _, b in best_first(scored)[:c.blocks])
                cand = [p for b in kept for p in range(b * c.block, (b + 1) * c.block) if 8 <= p <= pos - 128]
        if cand is None:
            chosen = [p for _, p in best_first([(score(key_row(p)), p) for p in range(8, pos - 127)])[:c.top_k]]
        elif len(cand) > c.top_k:
            chosen = [p for _, p in best_first([(score(key_row(p)), p) for p in cand])[:c.top_k]]
        else:
            chosen = list(cand)
        return list(range(8)) + sorted(chosen) + list(range(pos - 127, pos + 1)), cand

    def attention(self, layer, xa, cand):
        c, m = self.m.c, self.m
        d, H, Hkv, G = c.d, c.H, c.Hkv, c.G
        S = c.source[layer]
        sliding = c.sliding[layer]
        pairs = rope_pairs(self.pos, d, c.rope_base) if sliding else None
        q = mv(self.weight(m.blk(layer, "attn_q")), xa)
        if S == layer:
            k = mv(self.weight(m.blk(layer, "attn_k")), xa)
            v = mv(self.weight(m.blk(layer, "attn_v")), xa)
            k = head_norm(k.astype(F32), self.weight(m.blk(layer, "attn_k_norm"), "vec"), d, c.eps, pairs)
            v = v.astype(F32)
            if not sliding:
                k, v = self.rnd(k), self.rnd(v)
            self.keys[layer].append(to_f16(k))
            self.values[layer].append(to_f16(v))
            if not sliding:
                B = c.block
                P = len(self.keys[layer])
                for b in range(len(self.summaries[layer]), P // B):
                    acc = np.zeros(d, dtype=F32)
                    for p in range(b * B, (b + 1) * B):
                        acc = (acc + self.keys[layer][p][:d].astype(F32)).astype(F32)
                    self.summaries[layer].append(self.rnd((acc * F32(F32(1) / F32(B))).astype(F32)))
        q = head_norm(q.astype(F32), self.weight(m.blk(layer, "attn_q_norm"), "vec"), d, c.eps, pairs)

        keys = None
        if not sliding:
            keys, cand = self.key_list(layer, q, cand)
        if keys is None:
            lo = max(0, self.pos + 1 - c.window) if sliding else 0
            keys = list(range(lo, self.pos + 1))
        K = np.stack([self.keys[S][p] for p in keys]).astype(F32)      # (n, Hkv*d)
        V = np.stack([self.values[S][p] for p in keys]).astype(F32)
        scale = F32(F32(1) / F32(np.sqrt(F32(d))))
        out = np.zeros(H * d, dtype=F32)
        for h in range(H):
            kv = h // G
            s = mv(K[:, kv * d:(kv + 1) * d], q[h * d:(h + 1) * d]) * scale
            p = np.exp(s - np.max(s))
            p = (p / fsum(p)).astype(F32) if ORDERED else p / np.sum(p)
            out[h * d:(h + 1) * d] = weighted_rows(p, V[:, kv * d:(kv + 1) * d])
        return mv(self.weight(m.blk(layer, "attn_output")), out), cand

    def ffn(self, layer, x):
        c, m = self.m.c, self.m
        if layer < c.dense:
            g = mv(self.weight(m.blk(layer, "ffn_gate")), x)
            u = mv(self.weight(m.blk(layer, "ffn_up")), x)
            return mv(self.weight(m.blk(layer, "ffn_down")), silu(g) * u)
        logits = mv(self.weight(m.blk(layer, "ffn_gate_inp")), x)
        bias = self.weight(m.blk(layer, "exp_probs_b", "bias"), "vec")
        ranked = best_first([(F32(logits[e] + bias[e]), e) for e in range(c.experts)])[:c.used]
        gate = self.weight(m.blk(layer, "ffn_gate_exps"))
        up = self.weight(m.blk(layer, "ffn_up_exps"))
        down = self.weight(m.blk(layer, "ffn_down_exps"))
        F = gate.shape[0] // c.experts
        D = down.shape[0] // c.experts
        # Ordered: the routed experts summed in rank order, then the shared one.
        out = np.zeros(D, dtype=F32 if ORDERED else np.float64)
        for _, e in ranked:
            h = silu(mv(gate[e * F:(e + 1) * F], x)) * mv(up[e * F:(e + 1) * F], x)
            y = mv(down[e * D:(e + 1) * D], h.astype(F32))
            if ORDERED:
                out = (out + sigmoid(logits[e]) * y).astype(F32)
            else:
                out += float(sigmoid(logits[e])) * y.astype(np.float64)
        hs = silu(mv(self.weight(m.blk(layer, "ffn_gate_shexp")), x)) * mv(self.weight(m.blk(layer, "ffn_up_shexp")), x)
        y = mv(self.weight(m.blk(layer, "ffn_down_shexp")), hs.astype(F32))
        out = (out + y).astype(F32) if ORDERED else out + y.astype(np.float64)
        return out.astype(F32)

    def step(self, token):
        c, m = self.m.c, self.m
        hidden = self.weight("token_embd.weight")[token].astype(F32).copy()
        cand = None
        for layer in range(c.n_layer):
            xa = weighted(rms_scaled(hidden, c.E, c.eps), self.weight(m.blk(layer, "attn_norm"), "vec"))
            a, cand = self.attention(layer, xa, cand)
            hidden = (hidden + weighted(rms_scaled(a, c.E, c.eps),
                                        self.weight(m.blk(layer, "post_attention_norm"), "vec"))).astype(F32)
            xf = weighted(rms_scaled(hidden, c.E, c.eps), self.weight(m.blk(layer, "ffn_norm"), "vec"))
            f = self.ffn(layer, xf)
            hidden = (hidden + weighted(rms_scaled(f, c.E, c.eps),
                                        self.weight(m.blk(layer, "post_ffw_norm"), "vec"))).astype(F32)
        self.pos += 1
        y = weighted(rms_scaled(hidden, len(hidden), c.eps), self.weight("output_norm.weight", "vec"))
        if ORDERED:
            return mv(self.weight("output.weight"), y).astype(np.float64)
        return (self.weight("output.weight").astype(np.float64) @ y.astype(np.float64))


def main(argv):
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("model")
    ap.add_argument("--tokens", required=True)
    ap.add_argument("--out", required=True)
    ap.add_argument("--no-select", action="store_true")
    ap.add_argument("--no-nvfp4", action="store_true")
    ap.add_argument("--ordered-sums", action="store_true")
    args = ap.parse_args(argv)
    global ORDERED
    ORDERED = args.ordered_sums
    model = Model(args.model)
    seq = Sequence(model, select=not args.no_select, round_nvfp4=not args.no_nvfp4)
    tokens = [int(t) for t in args.tokens.split(",") if t.strip()]
    rows = [seq.step(t) for t in tokens]
    np.asarray(rows, dtype="<f8").tofile(args.out)
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))

#!/usr/bin/python3
"""A second NumPy oracle of the gemma4 forward pass, written apart from the
first one and from the engine, from the model's description alone.

It runs the positions one at a time, as a decoder does, and writes the logits
after every position (float64, position after position, vocabulary values
each):

    gemma4_b.py MODEL --tokens 1,2,3 --out LOGITS.f64 [--embed POS:ROWS.f32 ...]

An --embed row (embedding_length little-endian float32 values) is the ready
input of that position in place of the token's scaled embedding row.

What a position does: the input is the token's embedding row times sqrt(width);
each block normalises it (RMS, the stored weight as it is), attends (queries
and keys normalised per head and rotated by halves, values normalised per head
without weight, no 1/sqrt(d) factor, a window on sliding blocks, rope_freqs
dividing the angles on global blocks), adds the post-attention-normed result,
runs the GELU-gated MLP (and, on expert models, the routed experts beside it,
each normalised, summed and normalised again), adds the post-normed output and
scales the sum by the block's output scale. The logits are the final norm's
output times the embedding table, soft-capped when the cap is above 0.

Arithmetic: float32 values, dot products and sums taken in float64 and rounded
to float32. Quantised matrices are multiplied as the CPU's exact road does
(each weight row dequantised): the input of a Q8_0 or IQ4_NL matrix has every
whole 32-value block rounded to 127 steps of its largest magnitude (halves
away from zero, the step kept in half precision), except for expert slices
and matrices of 512 rows or more, whose products take the quantised kernels
and see the 256-value activation blocks; Q5_K and the IQ1_M, IQ2_XXS,
IQ2_XS and IQ2_S types round the same way, or, for expert slices, by the
256-value activation blocks of the quantised kernels
(tests/reference/family_ops.py); other types see the input as it is.
A one-value F32 companion "<stem>.scale" of a "<stem>.weight" matrix
scales that matrix's products; the per-expert factors of
"ffn_down_exps.scale" scale each expert's routing weight instead, whatever
their count.
"""

import argparse
import math
import os
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

import numpy as np  # noqa: E402

import family_ops  # noqa: E402
import ggufread  # noqa: E402

F32 = np.float32
PREFIX = "gemma4."
ROUNDED_32 = {8, 20}  # Q8_0, IQ4_NL
ROUNDED_BY_FLAG = {13, 16, 17, 22, 29}  # Q5_K, IQ2_XXS, IQ2_XS, IQ2_S, IQ1_M


def round_blocks_of_32(x):
    """Every whole block of 32 values v becomes round(v / d) * h with
    d = amax / 127 and h = d in half precision, halves away from zero; a
    block with d = 0 and a trailing partial block stay as they are."""
    x = np.array(x, dtype=F32)
    for b in range(0, len(x) - len(x) % 32, 32):
        block = x[b:b + 32]
        d = F32(np.abs(block).max() / F32(127.0))
        if d == 0:
            continue
        q = (block / d).astype(F32)
        q = np.sign(q) * np.floor(np.abs(q) + F32(0.5))
        x[b:b + 32] = (q * F32(np.float16(d))).astype(F32)
    return x


class Matrix:
    """Rows x columns of dequantised values, with the scale of its products
    and how its input is seen: "blocks" (the quantised kernels' activation
    blocks), "rounded" (32-value rounding) or None (as it is)."""

    def __init__(self, values, scale, ggml_type, experts=False):
        self.w = np.asarray(values, dtype=np.float64)
        self.scale = F32(scale)
        self.type = ggml_type
        fast = experts or self.w.shape[0] >= 512
        if ggml_type in ROUNDED_32 and fast:
            self.input = "blocks"
        elif ggml_type in ROUNDED_32 or (ggml_type in ROUNDED_BY_FLAG and not experts):
            self.input = "rounded"
        elif ggml_type in ROUNDED_BY_FLAG:
            self.input = "blocks"
        else:
            self.input = None

    def rows(self, lo, hi):
        """An expert's slice of a stacked matrix."""
        return Matrix(self.w[lo:hi], 1.0, self.type, experts=True)

    def times(self, x):
        x = np.asarray(x, dtype=F32)
        if self.input == "blocks":
            x = family_ops.q8k_values(x)
        elif self.input == "rounded":
            x = round_blocks_of_32(x)
        y = (self.w @ x.astype(np.float64)).astype(F32)
        if self.scale != F32(1.0):
            y = (y * self.scale).astype(F32)
        return y


class Model:
    def __init__(self, path):
        self.file = ggufread.open_model(path)
        md = self.file.metadata
        if md.get("general.architecture") != "gemma4":
            raise SystemExit(f"{path}: not a gemma4 model")

        def count(key, default=None):
            v = ggufread.as_count(md.get(PREFIX + key))
            if v is None:
                if default is None:
                    raise SystemExit(f"missing {PREFIX + key}")
                return default
            return v

        def real(key, default=None):
            v = ggufread.as_real(md.get(PREFIX + key))
            if v is None:
                if default is None:
                    raise SystemExit(f"missing {PREFIX + key}")
                return F32(default)
            return F32(v)

        self.blocks = count("block_count")
        self.width = count("embedding_length")
        self.heads = count("attention.head_count")
        self.kv_heads = [int(v) for v in md[PREFIX + "attention.head_count_kv"]]
        self.sliding = [bool(int(v)) for v in md[PREFIX + "attention.sliding_window_pattern"]]
        self.eps = real("attention.layer_norm_rms_epsilon")
        self.softcap = real("final_logit_softcapping", 0.0)
        self.window = count("attention.sliding_window")
        self.d_swa = count("attention.key_length_swa")
        self.d_global = count("attention.key_length")
        self.base_swa = real("rope.freq_base_swa")
        self.base_global = real("rope.freq_base")
        self.experts = count("expert_count", 0)
        self.used = count("expert_used_count", 0)
        self.expert_ff = count("expert_feed_forward_length", 0)
        self.embd = self.mat("token_embd.weight")
        self.output_norm = self.vec("output_norm.weight")
        self.rope_freqs = self.vec("rope_freqs.weight")

    def has(self, name):
        return name in self.file.tensors

    def mat(self, name):
        t = self.file.tensors[name]
        scale = 1.0
        if name.endswith(".weight") and "_exps" not in name:
            companion = self.file.tensors.get(name[:-len(".weight")] + ".scale")
            if companion is not None and companion.ggml_type == 0 and len(companion.data) == 4:
                scale = float(np.frombuffer(bytes(companion.data), "<f4")[0])
        return Matrix(t.dequantize(), scale, t.ggml_type)

    def vec(self, name):
        return self.file.tensors[name].dequantize().ravel().astype(F32)

    def blk(self, i, name):
        return f"blk.{i}.{name}"


def rms(v, w=None, eps=1e-6):
    """v / sqrt(mean(v^2) + eps), then times w over the common length."""
    v = np.asarray(v, dtype=F32)
    s = F32(np.sum(v.astype(np.float64) ** 2))
    r = F32(F32(1.0) / F32(math.sqrt(float(s / F32(len(v)) + eps))))
    y = (v * r).astype(F32)
    if w is not None:
        n = min(len(y), len(w))
        y[:n] = (y[:n] * w[:n]).astype(F32)
    return y


def gelu_gated(g, u):
    """g * 0.5 * (1 + tanh(g * 0.7978846 * (1 + 0.044715 * g * g))) * u."""
    g = np.asarray(g, dtype=F32)
    u = np.asarray(u, dtype=F32)
    inner = (g * F32(0.7978846) * (F32(1.0) + g * (F32(0.044715) * g))).astype(F32)
    t = np.tanh(inner).astype(F32)
    return (g * F32(0.5) * (F32(1.0) + t) * u).astype(F32)


def rotate_halves(x, position, base, factors=None):
    """Each pair (x[i], x[i + d/2]) turned by position * base^(-2i/d), the
    angle divided by factors[i] when given."""
    d = len(x)
    half = d // 2
    i = np.arange(half, dtype=np.float64)
    theta = np.power(np.float64(base), -2.0 * i / d)
    angle = position * theta
    if factors is not None:
        angle = angle / np.asarray(factors[:half], dtype=np.float64)
    c, s = np.cos(angle), np.sin(angle)
    a, b = x[:half].astype(np.float64), x[half:].astype(np.float64)
    out = np.empty(d, dtype=F32)
    out[:half] = (a * c - b * s).astype(F32)
    out[half:] = (a * s + b * c).astype(F32)
    return out


def route(logits, k):
    """[(expert, weight)] best first: softmax, ranked by probability (ties to
    the lower index), the first min(k, E) renormalised by their sum, which is
    floored at 2^-14."""
    logits = np.asarray(logits, dtype=F32)
    finite = logits[~np.isnan(logits)]
    top = F32(finite.max()) if len(finite) else F32(-math.inf)
    p = np.exp((logits - top).astype(np.float64)).astype(F32)
    p = (p / F32(np.sum(p.astype(np.float64)))).astype(F32)
    order = sorted(range(len(p)), key=lambda e: (-float(p[e]), e))[:min(k, len(p))]
    total = F32(np.sum(np.array([p[e] for e in order], dtype=np.float64)))
    denom = max(total, F32(2.0 ** -14))
    return [(e, F32(p[e] / denom)) for e in order]


class Sequence:
    def __init__(self, model):
        self.m = model
        self.keys = [[] for _ in range(model.blocks)]
        self.values = [[] for _ in range(model.blocks)]
        self.layers = [self.layer(i) for i in range(model.blocks)]

    def layer(self, i):
        m = self.m
        L = {}
        for name in ("attn_norm", "attn_q_norm", "attn_k_norm", "post_attention_norm", "ffn_norm",
                     "post_ffw_norm"):
            L[name] = m.vec(m.blk(i, name + ".weight"))
        for name in ("attn_q", "attn_k", "attn_output", "ffn_gate", "ffn_up", "ffn_down"):
            L[name] = m.mat(m.blk(i, name + ".weight"))
        L["attn_v"] = m.mat(m.blk(i, "attn_v.weight")) if m.has(m.blk(i, "attn_v.weight")) else None
        L["out_scale"] = F32(m.vec(m.blk(i, "layer_output_scale.weight"))[0])
        if m.experts:
            for name in ("post_ffw_norm_1", "pre_ffw_norm_2", "post_ffw_norm_2"):
                L[name] = m.vec(m.blk(i, name + ".weight"))
            L["router"] = m.mat(m.blk(i, "ffn_gate_inp.weight"))
            L["router_scale"] = m.vec(m.blk(i, "ffn_gate_inp.scale"))
            L["gate_up"] = m.mat(m.blk(i, "ffn_gate_up_exps.weight"))
            L["down"] = m.mat(m.blk(i, "ffn_down_exps.weight"))
            L["down_scale"] = m.vec(m.blk(i, "ffn_down_exps.scale"))
        return L

    def attention(self, i, a, p):
        m, L = self.m, self.layers[i]
        sliding = m.sliding[i]
        d = m.d_swa if sliding else m.d_global
        base = m.base_swa if sliding else m.base_global
        factors = None if sliding else m.rope_freqs
        H, Hkv = m.heads, m.kv_heads[i]
        G = H // Hkv
        q = L["attn_q"].times(a).reshape(H, d)
        k_raw = L["attn_k"].times(a).reshape(Hkv, d)
        v = L["attn_v"].times(a).reshape(Hkv, d) if L["attn_v"] is not None else k_raw.copy()
        q = np.stack([rotate_halves(rms(h, L["attn_q_norm"], m.eps), p, base, factors) for h in q])
        k = np.stack([rotate_halves(rms(h, L["attn_k_norm"], m.eps), p, base, factors) for h in k_raw])
        v = np.stack([rms(h, None, m.eps) for h in v])
        self.keys[i].append(k)
        self.values[i].append(v)
        hi = p + 1
        lo = hi - m.window if sliding and hi > m.window else 0
        keys = np.stack(self.keys[i][lo:hi]).astype(np.float64)    # positions x Hkv x d
        values = np.stack(self.values[i][lo:hi]).astype(np.float64)
        out = np.zeros((H, d), dtype=F32)
        for h in range(H):
            g = h // G
            scores = (keys[:, g, :] @ q[h].astype(np.float64)).astype(F32)
            top = np.nanmax(scores)
            e = np.exp((scores - top).astype(np.float64)).astype(F32)
            prob = (e / F32(np.sum(e.astype(np.float64)))).astype(F32)
            out[h] = (prob.astype(np.float64) @ values[:, g, :]).astype(F32)
        return L["attn_output"].times(out.ravel())

    def dense(self, L, x):
        return L["ffn_down"].times(gelu_gated(L["ffn_gate"].times(x), L["ffn_up"].times(x)))

    def feed_forward(self, i, h):
        m, L = self.m, self.layers[i]
        h_d = rms(h, L["ffn_norm"], m.eps)
        if not m.experts:
            return rms(self.dense(L, h_d), L["post_ffw_norm"], m.eps)
        mlp = rms(self.dense(L, h_d), L["post_ffw_norm_1"], m.eps)
        n = m.width
        factor = (F32(F32(1.0) / F32(math.sqrt(n))) * L["router_scale"]).astype(F32)
        r = (rms(h, None, m.eps) * factor).astype(F32)
        picks = route(L["router"].times(r), m.used)
        h_e = rms(h, L["pre_ffw_norm_2"], m.eps)
        fe = m.expert_ff
        s = np.zeros(n, dtype=F32)
        for e, w in picks:
            gu = L["gate_up"].rows(e * 2 * fe, (e + 1) * 2 * fe).times(h_e)
            act = gelu_gated(gu[:fe], gu[fe:])
            out = L["down"].rows(e * n, (e + 1) * n).times(act)
            weight = F32(w * L["down_scale"][e])
            s = ((weight * out).astype(F32) + s).astype(F32)
        moe = rms(s, L["post_ffw_norm_2"], m.eps)
        return rms((mlp + moe).astype(F32), L["post_ffw_norm"], m.eps)

    def step(self, token, row=None):
        m = self.m
        p = len(self.keys[0])
        if row is None:
            x = m.embd.w[token].astype(F32)
            if m.embd.scale != F32(1.0):
                x = (x * m.embd.scale).astype(F32)
            x = (x * F32(math.sqrt(F32(m.width)))).astype(F32)
        else:
            x = np.asarray(row, dtype=F32)
        for i in range(m.blocks):
            L = self.layers[i]
            a = rms(x, L["attn_norm"], m.eps)
            attn = self.attention(i, a, p)
            h = (x + rms(attn, L["post_attention_norm"], m.eps)).astype(F32)
            ffn = self.feed_forward(i, h)
            x = (L["out_scale"] * (h + ffn).astype(F32)).astype(F32)
        logits = m.embd.times(rms(x, m.output_norm, m.eps))
        c = m.softcap
        if c > 0:
            logits = (c * np.tanh((logits / c).astype(F32))).astype(F32)
        return logits.astype(np.float64)


def main(argv):
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("model")
    ap.add_argument("--tokens", required=True)
    ap.add_argument("--out", required=True)
    ap.add_argument("--embed", action="append", default=[], metavar="POS:FILE")
    args = ap.parse_args(argv)
    model = Model(args.model)
    rows = {}
    for item in args.embed:
        pos, path = item.split(":", 1)
        rows[int(pos)] = np.fromfile(path, dtype="<f4")
    seq = Sequence(model)
    tokens = [int(t) for t in args.tokens.split(",") if t.strip()]
    out = [seq.step(t, rows.get(pos)) for pos, t in enumerate(tokens)]
    np.asarray(out, dtype="<f8").tofile(args.out)
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))

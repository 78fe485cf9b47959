#!/usr/bin/python3
"""NumPy oracle of the gemma4 family engine, written from the model's
definition (hyper-parameters, tensor table, block, attention, feed-forward and
logits) and independent of the C++ engine.

The whole prompt runs at once: every position's queries see the keys of
every earlier position and its own (the last `sliding_window` of them on
sliding layers), so the logits of every position come out of one pass.

Usage: gemma4.py MODEL --tokens 1,2,3 --out FILE [--embed POS:FILE ...]
writes the logits of every token as float64, row after row. `--embed`
replaces the input of position POS by the float32 row in FILE (an image
row, used as given: no sqrt(width) factor).

Q8_0 matrices see their input as the matrix layer's products do: an expert
matrix, or one of 512 rows or more, through the 8-bit activation blocks of
256 values (the last one filled up with zeros; family_ops.q8k_values),
every other input through the 32-value half-precision rounding
(matlayer.round32).
"""

import argparse
import math
import os
import sys

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
sys.dont_write_bytecode = True

import numpy as np  # noqa: E402

import family_ops as fo  # noqa: E402
import ggufread  # noqa: E402
import matlayer  # noqa: E402

F32 = np.float32
PREFIX = "gemma4."


def rms(v, w, eps):
    """v / sqrt(mean(v^2) + eps), times w over the shorter length (the stored
    weight itself); w None: no weight."""
    v = np.asarray(v, dtype=F32)
    y = fo.rms_norm(v, None, eps)
    if w is not None:
        k = min(len(w), y.shape[-1])
        y = y.copy()
        y[..., :k] = (y[..., :k] * np.asarray(w[:k], dtype=F32)).astype(F32)
    return y


def gated(gate, up):
    """GELU (tanh form) of the gate times the up value."""
    return (fo.gelu_tanh(gate).astype(np.float64) * np.asarray(up, dtype=np.float64)).astype(F32)


class Model:
    def __init__(self, path):
        self.f = ggufread.open_model(path)
        md = self.f.metadata
        if md.get("general.architecture") != "gemma4":
            raise SystemExit("not a gemma4 model")

        def u(key, default=None):
            v = ggufread.as_count(md.get(PREFIX + key))
            if v is None:
                if default is None:
                    raise SystemExit(f"missing {PREFIX + key}")
                return default
            return v

        def r(key, default=None):
            v = ggufread.as_real(md.get(PREFIX + key))
            if v is None:
                if default is None:
                    raise SystemExit(f"missing {PREFIX + key}")
                return default
            return v

        self.blocks = u("block_count")
        self.width = u("embedding_length")
        self.heads = u("attention.head_count")
        self.kv_heads = [int(x) for x in md[PREFIX + "attention.head_count_kv"]]
        self.sliding = [bool(int(x)) for x in md[PREFIX + "attention.sliding_window_pattern"]]
        self.ff = u("feed_forward_length")
        self.experts = u("expert_count", 0)
        self.used = u("expert_used_count", 0)
        self.expert_ff = u("expert_feed_forward_length", 0)
        self.eps = r("attention.layer_norm_rms_epsilon")
        self.softcap = r("final_logit_softcapping", 0.0)
        self.window = u("attention.sliding_window")
        self.d_swa = u("attention.key_length_swa")
        self.d_global = u("attention.key_length")
        self.base_swa = r("rope.freq_base_swa")
        self.base_global = r("rope.freq_base")

    def has(self, name):
        return name in self.f.tensors

    def vec(self, name):
        return self.f.tensors[name].dequantize().ravel().astype(F32)

    def mat(self, name, companion=True):
        """A Weight: rows x cols float32; a one-value F32 "{stem}.scale"
        beside a "{stem}.weight" multiplies the matrix, unless the block
        applies that tensor itself (companion False)."""
        t = self.f.tensors[name]
        w = t.dequantize().astype(F32)
        if companion and name.endswith(".weight"):
            sc = name[: -len(".weight")] + ".scale"
            c = self.f.tensors.get(sc)
            if c is not None and c.ggml_type == ggufread.F32 and c.ne0 * c.ne1 == 1:
                w = (w * F32(c.dequantize().ravel()[0])).astype(F32)
        rounding = None
        if t.ggml_type == ggufread.Q8_0:
            fast = ("_exps" in name or t.ne1 >= 512) and t.ne0 % 32 == 0
            rounding = fo.q8k_values if fast else matlayer.round32
        return Weight(w, rounding)


class Weight:
    """A matrix and the rounding its products give their input."""

    def __init__(self, w, rounding):
        self.w, self.rounding = w, rounding
        self.shape = w.shape

    def __getitem__(self, rows):
        return Weight(self.w[rows], self.rounding)

    def row(self, i):
        return self.w[i]


def mv(w, x):
    """Matrix times vector in float64, rounded to float32."""
    x = np.asarray(x, dtype=F32)
    if w.rounding is not None:
        x = w.rounding(x)
    return (w.w.astype(np.float64) @ x.astype(np.float64)).astype(F32)


def rope(x, pos, base, d, factors):
    """Rotates (x[i], x[i + d/2]) of one head by pos * base^(-2i/d), the angle
    divided by factors[i] when given."""
    i = np.arange(d // 2, dtype=np.float64)
    ang = pos * base ** (-2.0 * i / d)
    if factors is not None:
        ang = ang / np.asarray(factors[: d // 2], dtype=np.float64)
    c, s = np.cos(ang), np.sin(ang)
    x = np.asarray(x, dtype=np.float64)
    a, b = x[: d // 2].copy(), x[d // 2:].copy()
    out = np.empty_like(x)
    out[: d // 2] = a * c - b * s
    out[d // 2:] = a * s + b * c
    return out.astype(F32)


def route(logits, k):
    """Softmax over all experts (NaN passed over in the maximum); the k most
    probable, ties to the lower index; weights p / max(sum, 2^-14)."""
    p = fo.softmax_skip_nan(logits)
    order = sorted(range(len(p)), key=lambda e: (-float(p[e]), e))[: min(k, len(p))]
    total = F32(0.0)
    for e in order:
        total = F32(total + p[e])
    den = max(float(total), 2.0 ** -14)
    return [(e, F32(p[e] / F32(den))) for e in order]


def feed_forward(m, b, h):
    pre = f"blk.{b}."
    hd = rms(h, m.vec(pre + "ffn_norm.weight"), m.eps)
    gate = mv(m.mat(pre + "ffn_gate.weight"), hd)
    up = mv(m.mat(pre + "ffn_up.weight"), hd)
    down = mv(m.mat(pre + "ffn_down.weight"), gated(gate, up))
    post = m.vec(pre + "post_ffw_norm.weight")
    if m.experts == 0:
        return rms(down, post, m.eps)
    mlp = rms(down, m.vec(pre + "post_ffw_norm_1.weight"), m.eps)
    n = m.width
    scale = m.vec(pre + "ffn_gate_inp.scale")
    r = (rms(h, None, m.eps) * (F32(1.0 / math.sqrt(n)) * scale[:n]).astype(F32)).astype(F32)
    logits = mv(m.mat(pre + "ffn_gate_inp.weight", companion=False), r)
    he = rms(h, m.vec(pre + "pre_ffw_norm_2.weight"), m.eps)
    gu_all = m.mat(pre + "ffn_gate_up_exps.weight")
    down_all = m.mat(pre + "ffn_down_exps.weight", companion=False)
    down_scale = m.vec(pre + "ffn_down_exps.scale")
    fe = m.expert_ff
    s = np.zeros(n, dtype=F32)
    for e, w in route(logits, m.used):
        gu = mv(gu_all[e * 2 * fe:(e + 1) * 2 * fe], he)
        out = mv(down_all[e * n:(e + 1) * n], gated(gu[:fe], gu[fe:]))
        s = (F32(w * down_scale[e]) * out + s).astype(F32)
    moe = rms(s, m.vec(pre + "post_ffw_norm_2.weight"), m.eps)
    return rms((mlp + moe).astype(F32), post, m.eps)


def forward(m, tokens, embeds):
    n = m.width
    emb = m.mat("token_embd.weight")
    rope_freqs = m.vec("rope_freqs.weight")
    T = len(tokens)
    x = np.zeros((T, n), dtype=F32)
    for t, tok in enumerate(tokens):
        if t in embeds:
            x[t] = embeds[t]
        else:
            x[t] = (emb.row(tok) * F32(math.sqrt(n))).astype(F32)
    H = m.heads
    for b in range(m.blocks):
        pre = f"blk.{b}."
        slide = m.sliding[b]
        d = m.d_swa if slide else m.d_global
        base = m.base_swa if slide else m.base_global
        factors = None if slide else rope_freqs
        hkv = m.kv_heads[b]
        group = H // hkv
        wq, wk = m.mat(pre + "attn_q.weight"), m.mat(pre + "attn_k.weight")
        wv = m.mat(pre + "attn_v.weight") if m.has(pre + "attn_v.weight") else None
        wo = m.mat(pre + "attn_output.weight")
        qn, kn = m.vec(pre + "attn_q_norm.weight"), m.vec(pre + "attn_k_norm.weight")
        lout = float(m.vec(pre + "layer_output_scale.weight")[0])
        a = rms(x, m.vec(pre + "attn_norm.weight"), m.eps)
        Q = np.zeros((T, H, d), dtype=F32)
        K = np.zeros((T, hkv, d), dtype=F32)
        V = np.zeros((T, hkv, d), dtype=F32)
        for t in range(T):
            q = mv(wq, a[t]).reshape(H, d)
            k = mv(wk, a[t]).reshape(hkv, d)
            v = mv(wv, a[t]).reshape(hkv, d) if wv is not None else k.copy()
            for h in range(H):
                Q[t, h] = rope(rms(q[h], qn, m.eps), t, base, d, factors)
            for g in range(hkv):
                K[t, g] = rope(rms(k[g], kn, m.eps), t, base, d, factors)
                V[t, g] = rms(v[g], None, m.eps)
        h_rows = np.zeros((T, n), dtype=F32)
        for t in range(T):
            hi = t + 1
            lo = max(0, hi - m.window) if slide else 0
            att = np.zeros((H, d), dtype=F32)
            for h in range(H):
                g = h // group
                scores = np.array([np.dot(Q[t, h].astype(np.float64), K[j, g].astype(np.float64))
                                   for j in range(lo, hi)], dtype=F32)
                p = fo.softmax_skip_nan(scores).astype(np.float64)
                att[h] = (p[:, None] * V[lo:hi, g].astype(np.float64)).sum(axis=0).astype(F32)
            o = mv(wo, att.ravel())
            h_rows[t] = (x[t] + rms(o, m.vec(pre + "post_attention_norm.weight"), m.eps)).astype(F32)
        for t in range(T):
            f = feed_forward(m, b, h_rows[t])
            x[t] = (F32(lout) * (h_rows[t] + f)).astype(F32)
    out_norm = m.vec("output_norm.weight")
    logits = np.zeros((T, emb.w.shape[0]), dtype=np.float64)
    for t in range(T):
        l = mv(emb, rms(x[t], out_norm, m.eps)).astype(np.float64)
        if m.softcap > 0:
            c = float(F32(m.softcap))
            l = c * np.tanh(l / c)
        logits[t] = l
    return logits


def main(argv):
    ap = argparse.ArgumentParser()
    ap.add_argument("model")
    ap.add_argument("--tokens", required=True)
    ap.add_argument("--out", required=True)
    ap.add_argument("--embed", action="append", default=[])
    args = ap.parse_args(argv)
    m = Model(args.model)
    tokens = [int(t) for t in args.tokens.split(",") if t]
    embeds = {}
    for item in args.embed:
        pos, path = item.split(":", 1)
        embeds[int(pos)] = np.fromfile(path, dtype="<f4")
    forward(m, tokens, embeds).astype("<f8").tofile(args.out)
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))

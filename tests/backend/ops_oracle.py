#!/usr/bin/python3
"""Independent NumPy oracle of two compute operations of the back end.

    ops_oracle.py attention IN OUT
    ops_oracle.py deltanet IN OUT

IN holds little-endian fields, see read_attention and read_deltanet; OUT
receives float32 values. The formulas are written from the operations'
definitions (softmax attention with grouped heads, an optional sink logit and
a sigmoid gate; the gated delta rule), not from the C++ code they check.
"""
import sys

import numpy as np


class Reader:
    def __init__(self, data):
        self.data, self.at = data, 0

    def take(self, dtype, n):
        dt = np.dtype(dtype).newbyteorder("<")
        v = np.frombuffer(self.data, dtype=dt, count=n, offset=self.at)
        self.at += n * dt.itemsize
        return v.astype(np.float64) if dt.kind == "f" else v.astype(np.int64)


def sigmoid(x):
    return 1.0 / (1.0 + np.exp(-x))


def attention(r):
    # ints: nh, nkv, hd, rows, cells, has_sink, has_gate; float scale
    nh, nkv, hd, rows, cells, has_sink, has_gate = r.take("i4", 7)
    scale = r.take("f4", 1)[0]
    q = r.take("f4", rows * nh * hd).reshape(rows, nh, hd)
    k = r.take("f2", cells * nkv * hd).reshape(cells, nkv, hd)
    v = r.take("f2", cells * nkv * hd).reshape(cells, nkv, hd)
    pos = r.take("i4", rows)
    sink = r.take("f4", nh) if has_sink else None
    gate = r.take("f4", rows * nh * hd).reshape(rows, nh, hd) if has_gate else None
    group = np.arange(nh) // (nh // nkv)
    out = np.zeros((rows, nh, hd))
    for t in range(rows):
        n = pos[t] + 1
        for h in range(nh):
            s = (k[:n, group[h]] @ q[t, h]) * scale
            m = np.max(s) if sink is None else max(np.max(s), sink[h])
            e = np.exp(s - m)
            den = e.sum() + (0.0 if sink is None else np.exp(sink[h] - m))
            out[t, h] = (e @ v[:n, group[h]]) / den
            if gate is not None:
                out[t, h] *= sigmoid(gate[t, h])
    return out.reshape(-1)


def deltanet(r):
    # ints: nk, nv, dk, dv, T, interleaved; float scale
    nk, nv, dk, dv, T, ilv = r.take("i4", 6)
    scale = r.take("f4", 1)[0]
    width = 2 * nk * dk + nv * dv
    y = r.take("f4", T * width).reshape(T, width)
    beta = r.take("f4", T * nv).reshape(T, nv)
    g = r.take("f4", T * nv).reshape(T, nv)
    S = r.take("f4", nv * dv * dk).reshape(nv, dv, dk)
    heads = np.arange(nv)
    kh = heads // (nv // nk) if ilv else heads % nk
    out = np.zeros((T, nv, dv))
    for t in range(T):
        q = y[t, : nk * dk].reshape(nk, dk)[kh]
        k = y[t, nk * dk : 2 * nk * dk].reshape(nk, dk)[kh]
        v = y[t, 2 * nk * dk :].reshape(nv, dv)
        S = S * np.exp(g[t])[:, None, None]
        u = (v - np.einsum("hjd,hd->hj", S, k)) * beta[t][:, None]
        S = S + u[:, :, None] * k[:, None, :]
        out[t] = np.einsum("hjd,hd->hj", S, q) * scale
    return np.concatenate([out.reshape(-1), S.reshape(-1)])


def main():
    kind, src, dst = sys.argv[1:4]
    with open(src, "rb") as f:
        r = Reader(f.read())
    result = {"attention": attention, "deltanet": deltanet}[kind](r)
    with open(dst, "wb") as f:
        f.write(result.astype("<f4").tobytes())


if __name__ == "__main__":
    main()

#!/usr/bin/python3
"""NumPy reference of the matrix layer's CPU arithmetic and the shared
family operations, written from their descriptions, independent of the C++.

Usage: matlayer.py FILE OUTDIR. FILE is a GGUF file whose metadata key
"cases" lists one case per text ("kind arg ..."); tensors named in the
arguments are read (and dequantised) with ggufread. Case i writes
OUTDIR/i.bin (raw little-endian float32, or float64 where noted):

  round32 X                 X with every whole 32-value block rounded through
                            a half-precision step (halves away from zero)
  round256 X                X with every whole 256-value block rounded by the
                            8-bit activation block formula
  refdot W X ROUND SCALE    float64: the rows of W (dequantised) against X
                            rounded by ROUND (none, r32, r256), times SCALE
  sinkhorn L S B EPS ITERS  the 24 mixing values
  premix ST W               the pre-mix of four streams ST by four weights W
  postmix BR ST MIX         the four new streams
  route LOG BIAS K NORM SC  index, weight pairs of the chosen experts
  yarn_bounds NROT BASE ORIG FAST SLOW   corr_low, corr_high
  yarn_table NROT BASE FSCALE EXT LOW HIGH POS   cos, sin of every pair
"""

import os
import sys

import numpy as np

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import ggufread  # noqa: E402

f32 = np.float32


def round_half_away(a):
    """Nearest integer of float32 values, halves away from zero (exact)."""
    m = np.abs(a)
    fl = np.floor(m)
    r = fl + (m - fl >= f32(0.5)).astype(np.float32)
    return np.copysign(r, a).astype(np.float32)


def round32(x):
    x = x.astype(np.float32).copy()
    for b in range(0, len(x) - 31, 32):
        v = x[b:b + 32]
        amax = np.max(np.abs(v))
        d = f32(amax / f32(127))
        if d == 0:
            continue
        h = np.float32(np.float16(d))
        x[b:b + 32] = (round_half_away((v / d).astype(np.float32)) * h).astype(np.float32)
    return x


def round256(x):
    x = x.astype(np.float32).copy()
    for b in range(0, len(x) - 255, 256):
        v = x[b:b + 256]
        a = np.abs(v)
        i = int(np.argmax(a))  # first of equal magnitudes
        if a[i] == 0:
            x[b:b + 256] = f32(0)
            continue
        iscale = f32(f32(-127) / v[i])
        q = np.minimum(np.rint((iscale * v).astype(np.float32)), f32(127)).astype(np.float32)
        x[b:b + 256] = (q / iscale).astype(np.float32)
    return x


def sinkhorn(logits, scale, base, eps, iters):
    lg, sc, bs = logits.astype(np.float32), scale.astype(np.float32), base.astype(np.float32)
    eps = f32(eps)
    a_pre = sc[0] * lg[0:4] + bs[0:4]
    a_post = sc[1] * lg[4:8] + bs[4:8]
    z = (sc[2] * lg[8:24] + bs[8:24]).reshape(4, 4)
    m = np.zeros((4, 4), np.float32)
    for t in range(4):
        row = z[t]
        mx = np.max(row[~np.isnan(row)]) if np.any(~np.isnan(row)) else f32(-np.inf)
        e = np.exp((row - mx).astype(np.float32)).astype(np.float32)
        s = f32(f32(f32(e[0] + e[1]) + e[2]) + e[3])
        m[t] = (e / s + eps).astype(np.float32)

    def cols(m):
        for s in range(4):
            c = f32(f32(f32(f32(m[0, s] + m[1, s]) + m[2, s]) + m[3, s]) + eps)
            m[:, s] = (m[:, s] / c).astype(np.float32)

    cols(m)
    for _ in range(1, max(int(iters), 1)):
        for t in range(4):
            r = f32(f32(f32(f32(m[t, 0] + m[t, 1]) + m[t, 2]) + m[t, 3]) + eps)
            m[t] = (m[t] / r).astype(np.float32)
        cols(m)
    pre = (f32(1) / (f32(1) + np.exp(-a_pre).astype(np.float32)) + eps).astype(np.float32)
    post = (f32(2) / (f32(1) + np.exp(-a_post).astype(np.float32))).astype(np.float32)
    return np.concatenate([m.reshape(16), pre, post]).astype(np.float32)


def premix(streams, w):
    n = len(streams) // 4
    x = streams.astype(np.float32).reshape(4, n)
    w = w.astype(np.float32)
    return (((w[0] * x[0] + w[1] * x[1]) + w[2] * x[2]) + w[3] * x[3]).astype(np.float32)


def postmix(branch, streams, mix):
    n = len(branch)
    x = streams.astype(np.float32).reshape(4, n)
    out = np.zeros((4, n), np.float32)
    for s in range(4):
        out[s] = ((((mix[20 + s] * branch + mix[s] * x[0]) + mix[4 + s] * x[1]) + mix[8 + s] * x[2])
                  + mix[12 + s] * x[3])
    return out.reshape(-1)


def route(logits, bias, k, normalise, scale):
    lg = logits.astype(np.float32)
    with np.errstate(over="ignore"):
        sp = np.where(lg > f32(20), lg, np.log((f32(1) + np.exp(lg)).astype(np.float32)))
    score = np.sqrt(sp.astype(np.float32)).astype(np.float32)
    key = (score + bias.astype(np.float32)).astype(np.float32)
    order = sorted(range(len(lg)), key=lambda j: (np.isnan(key[j]), -key[j] if not np.isnan(key[j]) else 0, j))
    chosen = order[:min(k, len(lg))]
    s = f32(0)
    for j in chosen:
        s = f32(s + score[j])
    out = []
    for j in chosen:
        w = f32(scale) * f32(score[j] / f32(s + f32(1e-20))) if normalise and k >= 2 else f32(scale) * score[j]
        out += [f32(j), f32(w)]
    return np.array(out, np.float32)


def yarn_bounds(n_rot, base, orig, fast, slow):
    n, base, orig = f32(n_rot), f32(base), f32(orig)
    div = f32(np.log(base) + np.log(base))

    def corr(beta):
        return f32(f32(n * f32(np.log(f32(orig / f32(f32(f32(2) * f32(3.1415927)) * f32(beta)))))) / div)

    low = max(np.floor(corr(fast)), f32(0))
    high = min(np.ceil(corr(slow)), f32(n - f32(1)))
    return np.array([low, high], np.float32)


def yarn_table(n_rot, base, fscale, ext, low, high, pos):
    out = []
    p = f32(pos)
    for j in range(int(n_rot) // 2):
        freq = f32(np.power(f32(base), f32(f32(-2.0 * j) / f32(n_rot))))
        e = f32(p * freq)
        i = f32(e * f32(fscale))
        if f32(ext) != 0:
            ramp = min(max(f32(f32(f32(j) - f32(low)) / max(f32(f32(high) - f32(low)), f32(0.001))), f32(0)), f32(1))
            mix = f32(f32(ext) * f32(1 - ramp))
            theta = f32(f32(e * mix) + f32(i * f32(1 - mix)))
        else:
            theta = i
        # cos and sin of the float32 angle, rounded once from float64.
        out += [f32(np.cos(np.float64(theta))), f32(np.sin(np.float64(theta)))]
    return np.array(out, np.float32)


def main(argv):
    if len(argv) != 3:
        print(__doc__, file=sys.stderr)
        return 2
    f = ggufread.open_model(argv[1])
    os.makedirs(argv[2], exist_ok=True)

    def t(name):
        return f.tensors[name].dequantize().reshape(-1)

    for i, case in enumerate(f.metadata["cases"]):
        kind, *a = case.split()
        if kind == "round32":
            out = round32(t(a[0]))
        elif kind == "round256":
            out = round256(t(a[0]))
        elif kind == "refdot":
            w = f.tensors[a[0]].dequantize().astype(np.float64)
            x = t(a[1])
            x = {"none": x, "r32": round32(x), "r256": round256(x)}[a[2]]
            out = (w @ x.astype(np.float64)) * float(np.float32(a[3]))
        elif kind == "sinkhorn":
            out = sinkhorn(t(a[0]), t(a[1]), t(a[2]), float(a[3]), int(a[4]))
        elif kind == "premix":
            out = premix(t(a[0]), t(a[1]))
        elif kind == "postmix":
            out = postmix(t(a[0]), t(a[1]), t(a[2]))
        elif kind == "route":
            out = route(t(a[0]), t(a[1]), int(a[2]), a[3] == "1", f32(a[4]))
        elif kind == "yarn_bounds":
            out = yarn_bounds(*(float(v) for v in a))
        elif kind == "yarn_table":
            out = yarn_table(*(float(v) for v in a[:6]), int(a[6]))
        else:
            print(f"unknown case kind {kind}", file=sys.stderr)
            return 2
        out.tofile(os.path.join(argv[2], f"{i}.bin"))
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))

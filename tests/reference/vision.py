#!/usr/bin/python3
"""Reference image encoding for vision projector files.

    vision.py PROJECTOR.gguf --rgb IMAGE.rgb --size WxH --out ROWS.f64 [--prepared PREPARED.f32]

Reads raw 8-bit RGB pixels (rows top to bottom), prepares them as the
projector's type asks (resize to whole merged patches within the pixel
bounds with corner-aligned bilinear sampling and normalise, or pad for
inkling2v), runs the projector's tower and writes the output rows as raw
little-endian float64 (rows one after another), preceded by two float64
values: the grid's columns and rows. --prepared also writes the prepared
picture as float32 values (width x height x 3).

Written from the description of the algorithms, with its own GGUF reader;
preparation follows the single-precision steps exactly (it ends in rounded
bytes), the towers run in float64 except where positions and angles are
formed.
"""

import argparse
import math
import os
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
sys.dont_write_bytecode = True

import numpy as np  # noqa: E402

import ggufread  # noqa: E402

F = np.float32


class Projector:
    def __init__(self, path):
        self.f = ggufread.open_model(path)
        md = self.f.metadata

        def count(k, default=None):
            v = ggufread.as_count(md.get(k))
            return default if v is None else v

        def real(k):
            return ggufread.as_real(md[k])

        t = md.get("clip.projector_type") if isinstance(md.get("clip.projector_type"), str) else md.get(
            "clip.vision.projector_type")
        self.type = t
        self.h = count("clip.vision.embedding_length")
        self.nh = count("clip.vision.attention.head_count")
        self.hd = self.h // self.nh
        self.nb = count("clip.vision.block_count")
        self.ff = count("clip.vision.feed_forward_length")
        patch = count("clip.vision.patch_size")
        gemma = t in ("gemma4v", "gemma4uv")
        m = count("clip.vision.projector.scale_factor", 3) if gemma else count("clip.vision.spatial_merge_size", 2)
        self.p, self.m = (patch * m, 1) if t == "gemma4uv" else (patch, m)
        self.d = count("clip.vision.projection_dim")
        self.eps = real("clip.vision.attention.layer_norm_epsilon")
        self.mean = [float(F(x)) for x in md["clip.vision.image_mean"][:3]]
        self.std = [float(F(x)) for x in md["clip.vision.image_std"][:3]]
        mint, maxt = (40, 280) if gemma else ((1, 4096) if t == "inkling2v" else (8, 4096))
        f = patch * m
        self.min_pixels = count("clip.vision.image_min_pixels", mint * f * f)
        self.max_pixels = count("clip.vision.image_max_pixels", maxt * f * f)
        gelu, silu = bool(md.get("clip.use_gelu")), bool(md.get("clip.use_silu"))
        self.act = "erf" if t == "inkling2v" else ("tanh" if gelu else ("silu" if silu else "quick"))

    def has(self, name):
        return name in self.f.tensors

    def t(self, name, cols=None):
        """The tensor as float64 rows (ne1, cols)."""
        x = self.f.tensors[name]
        flat = ggufread.dequantize(x.ggml_type, x.data, x.ne0 * x.ne1).astype(np.float64)
        cols = cols or x.ne0
        return flat.reshape(-1, cols)

    def v(self, name):
        return self.t(name).reshape(-1)


# ------------------------------------------------------------ preparation

def smart_resize(a, b, f, lo, hi):
    f = f or 1
    if a == 0 or b == 0:
        return f, f

    def rnd(x):
        return math.floor(x + 0.5)

    ra, rb = max(rnd(a / f), 1) * f, max(rnd(b / f), 1) * f
    if ra * rb > hi:
        beta = math.sqrt((a * b) / hi) if hi else math.inf
        return max(math.floor((a / beta) / f), 1) * f, max(math.floor((b / beta) / f), 1) * f
    if ra * rb < lo:
        beta = math.sqrt(lo / (a * b))
        return max(math.ceil((beta * a) / f), 1) * f, max(math.ceil((beta * b) / f), 1) * f
    return ra, rb


def resize_rgb(px, w, h, nw, nh):
    if (nw, nh) == (w, h):
        return px.copy()
    src = px.reshape(h, w, 3).astype(F)
    sx = F(w - 1) / F(nw - 1) if nw >= 2 else F(0)
    sy = F(h - 1) / F(nh - 1) if nh >= 2 else F(0)
    yf = sy * np.arange(nh, dtype=F)
    xf = sx * np.arange(nw, dtype=F)
    y0 = np.minimum(yf.astype(np.int64), h - 1)
    x0 = np.minimum(xf.astype(np.int64), w - 1)
    y1, x1 = np.minimum(y0 + 1, h - 1), np.minimum(x0 + 1, w - 1)
    fy = (yf - y0.astype(F))[:, None, None]
    fx = (xf - x0.astype(F))[None, :, None]
    A, B = src[y0][:, x0], src[y0][:, x1]
    C, D = src[y1][:, x0], src[y1][:, x1]
    one = F(1)
    v = (one - fy) * ((one - fx) * A + fx * B) + ((one - fx) * C + fx * D) * fy
    fl = np.floor(v)
    r = np.where(v - fl >= F(0.5), fl + one, fl)
    return np.clip(r, 0, 255).astype(np.uint8).reshape(-1)


def prepare(pj, px, w, h):
    f = pj.p * pj.m
    mean = np.array(pj.mean, dtype=F)
    std = np.array(pj.std, dtype=F)
    if pj.type != "inkling2v":
        nw, nh = smart_resize(w, h, f, pj.min_pixels, pj.max_pixels)
        r = resize_rgb(px, w, h, nw, nh).reshape(-1, 3).astype(F)
        vals = (r / F(255) - mean) / std
        return vals.reshape(-1), nw, nh

    def pad(x):
        return -(-max(x, 1) // f) * f

    if pj.max_pixels and pad(w) * pad(h) > pj.max_pixels:
        w1, h1 = smart_resize(w, h, f, 0, pj.max_pixels)
        px = resize_rgb(px, w, h, w1, h1)
    else:
        w1, h1 = w, h
    pw, ph = pad(w1), pad(h1)
    buf = np.full((ph, pw, 3), F(-1))
    buf[:h1, :w1, :] = px.reshape(h1, w1, 3).astype(F)
    vals = (buf.reshape(-1, 3) - F(255) * mean) / (F(255) * std)
    return vals.reshape(-1), pw, ph


# ------------------------------------------------------------ shared pieces

def layer_norm(x, w, b, eps):
    m = x.mean(axis=-1, keepdims=True)
    var = ((x - m) ** 2).mean(axis=-1, keepdims=True)
    return (x - m) / np.sqrt(var + eps) * w + b


def rms_norm(x, eps, w=None):
    r = x / np.sqrt((x * x).mean(axis=-1, keepdims=True) + eps)
    return r if w is None else r * w


def act(x, kind):
    if kind == "tanh":
        return 0.5 * x * (1 + np.tanh(0.7978846 * (x + 0.044715 * x ** 3)))
    if kind == "erf":
        return 0.5 * x * (1 + np.vectorize(math.erf)(x / math.sqrt(2)))
    if kind == "quick":
        return x / (1 + np.exp(-1.702 * x))
    return x / (1 + np.exp(-x))


def attention(q, k, v, nh, hd, scale):
    n = q.shape[0]
    q, k, v = (a.reshape(n, nh, hd).transpose(1, 0, 2) for a in (q, k, v))
    s = q @ k.transpose(0, 2, 1) * scale
    s = np.exp(s - s.max(axis=-1, keepdims=True))
    s /= s.sum(axis=-1, keepdims=True)
    return (s @ v).transpose(1, 0, 2).reshape(n, nh * hd)


def patches(img, w, gw, gh, p):
    """(gh*gw, 3*p*p) patch vectors, channel, row, column order, raster order."""
    a = img.reshape(-1, w, 3)
    out = np.empty((gh * gw, 3 * p * p))
    for t in range(gh * gw):
        r, q = divmod(t, gw)
        blk = a[r * p:(r + 1) * p, q * p:(q + 1) * p, :]  # (p, p, 3)
        out[t] = blk.transpose(2, 0, 1).reshape(-1)
    return out


# ------------------------------------------------------------ CLIP tower

def resize_grid(src, c, sw, sh, tw, th):
    if (tw, th) == (sw, sh):
        return src.copy()
    sx, sy = F(tw) / F(sw), F(th) / F(sh)
    ux, uy = max(F(1) / sx, F(1)), max(F(1) / sy, F(1))
    vx, vy = F(1) / ux, F(1) / uy
    grid = src.reshape(sh * sw, c)
    out = np.zeros((th * tw, c))
    for y in range(th):
        cy = (F(y) + F(0.5)) / sy
        y0, y1 = max(int(cy - uy + F(0.5)), 0), min(int(cy + uy + F(0.5)), sh)
        for x in range(tw):
            cx = (F(x) + F(0.5)) / sx
            x0, x1 = max(int(cx - ux + F(0.5)), 0), min(int(cx + ux + F(0.5)), sw)
            acc, wsum = np.zeros(c), 0.0
            for yy in range(y0, y1):
                wy = max(F(0), F(1) - abs((F(yy) - cy + F(0.5)) * vy))
                for xx in range(x0, x1):
                    wx = max(F(0), F(1) - abs(vx * (F(xx) - cx + F(0.5))))
                    wt = float(F(wy * wx))
                    if wt > 0:
                        acc += wt * grid[yy * sw + xx]
                        wsum += wt
            if wsum > 0:
                out[y * tw + x] = acc / wsum
    return out.reshape(-1)


def clip_rope(x, m, mw, hd, base=10000.0):
    """x: (n, h) in merge-block order."""
    half, sec = hd // 2, hd // 4
    ts = F(base) ** (F(-2) / F(half))
    out = x.copy()
    for t in range(x.shape[0]):
        dx, dy, b = t % m, (t // m) % m, t // (m * m)
        px, py = (b % mw) * m + dx, (b // mw) * m + dy
        for k in range(0, x.shape[1] - hd + 1, hd):
            for i in range(half):
                pos, e = (py, i) if i < sec else (px, i - sec)
                ang = F(ts ** F(e)) * F(pos)
                c, s = float(np.cos(F(ang))), float(np.sin(F(ang)))
                a, bb = x[t, k + i], x[t, k + i + half]
                out[t, k + i] = c * a - s * bb
                out[t, k + i + half] = a * s + c * bb
    return out


def clip_tower(pj, img, w, hgt):
    h, p, m = pj.h, pj.p, pj.m
    gw, gh = w // p, hgt // p
    mw, mh = gw // m, gh // m
    n = gw * gh
    kp = 3 * p * p
    pv = patches(img, w, gw, gh, p)
    x = pv @ pj.t("v.patch_embd.weight", kp)[:h].T + pv @ pj.t("v.patch_embd.weight.1", kp)[:h].T
    x = x + pj.v("v.patch_embd.bias")[:h]
    table = pj.v("v.position_embd.weight")
    s = int(math.floor(math.sqrt(len(table) // h) + 0.5))
    assert len(table) == h * s * s, "position_embd is not square"
    x = x + resize_grid(table, h, s, s, gw, gh).reshape(n, h)
    order = []
    for j in range(n):
        dx, dy, b = j % m, (j // m) % m, j // (m * m)
        order.append(((b // mw) * m + dy) * gw + (b % mw) * m + dx)
    x = x[order]
    if pj.has("v.pre_ln.weight"):
        x = layer_norm(x, pj.v("v.pre_ln.weight"), pj.v("v.pre_ln.bias"), pj.eps)
    scale = 1.0 / math.sqrt(pj.hd)
    for i in range(pj.nb):
        def g(part):
            return f"v.blk.{i}.{part}"
        a = layer_norm(x, pj.v(g("ln1.weight")), pj.v(g("ln1.bias")), pj.eps)
        qkv = a @ pj.t(g("attn_qkv.weight")).T + pj.v(g("attn_qkv.bias"))
        q, k, v = qkv[:, :h], qkv[:, h:2 * h], qkv[:, 2 * h:]
        q, k = clip_rope(q, m, mw, pj.hd), clip_rope(k, m, mw, pj.hd)
        o = attention(q, k, v, pj.nh, pj.hd, scale)
        x = x + o @ pj.t(g("attn_out.weight")).T + pj.v(g("attn_out.bias"))
        a = layer_norm(x, pj.v(g("ln2.weight")), pj.v(g("ln2.bias")), pj.eps)
        u = act(a @ pj.t(g("ffn_up.weight")).T + pj.v(g("ffn_up.bias")), pj.act)
        x = x + u @ pj.t(g("ffn_down.weight")).T + pj.v(g("ffn_down.bias"))
    y = layer_norm(x, pj.v("v.post_ln.weight"), pj.v("v.post_ln.bias"), pj.eps)
    y = y.reshape(mw * mh, m * m * h)
    h1 = act(y @ pj.t("mm.0.weight").T + pj.v("mm.0.bias"), pj.act)
    return h1 @ pj.t("mm.2.weight").T + pj.v("mm.2.bias"), (mw, mh)


TOWERS = {"qwen3vl_merger": clip_tower}


def main(argv=None):
    ap = argparse.ArgumentParser(description="NumPy reference image encoding")
    ap.add_argument("projector")
    ap.add_argument("--rgb", required=True)
    ap.add_argument("--size", required=True)
    ap.add_argument("--out", required=True)
    ap.add_argument("--prepared")
    args = ap.parse_args(argv)
    w, h = (int(s) for s in args.size.split("x"))
    px = np.fromfile(args.rgb, dtype=np.uint8)
    assert px.size == w * h * 3, "pixel count does not match --size"
    pj = Projector(args.projector)
    vals, pw, ph = prepare(pj, px, w, h)
    if args.prepared:
        vals.astype("<f4").tofile(args.prepared)
    rows, (gw, gh) = TOWERS[pj.type](pj, vals.astype(np.float64), pw, ph)
    np.concatenate([[gw, gh], np.asarray(rows, dtype=np.float64).reshape(-1)]).astype("<f8").tofile(args.out)


if __name__ == "__main__":
    main()

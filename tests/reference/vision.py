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


# ------------------------------------------------------------ Gemma 4 tower

def g4_rope(x, pw, nh, hd, base):
    """Two-axis rotary embedding of every head: the first half of a head by
    the token's column, the second by its row; pairs (i, i + G/2)."""
    G = hd // 2
    g = G // 2
    out = x.copy().reshape(x.shape[0], nh, hd)
    for t in range(x.shape[0]):
        for part, pos in ((0, t % pw), (G, t // pw)):
            for i in range(g):
                theta = base ** ((-2.0 * i) / G)
                ang = pos * theta
                c, s = float(np.float32(math.cos(ang))), float(np.float32(math.sin(ang)))
                a, e = out[t, :, part + i].copy(), out[t, :, part + i + g].copy()
                out[t, :, part + i] = a * c - e * s
                out[t, :, part + i + g] = a * s + e * c
    return out.reshape(x.shape)


def head_rms(x, nh, hd, eps, w=None):
    r = x.reshape(x.shape[0], nh, hd)
    r = r / np.sqrt((r * r).mean(axis=-1, keepdims=True) + eps)
    if w is not None:
        r = r * w
    return r.reshape(x.shape)


def gemma4_tower(pj, img, w, hgt):
    E, P, M = pj.h, pj.p, pj.m
    pw, ph = w // P, hgt // P
    gw, gh = pw // M, ph // M
    n = pw * ph
    pv = patches(img, w, pw, ph, P)
    x = (pv + pv - 1) @ pj.t("v.patch_embd.weight", 3 * P * P).T
    table = pj.v("v.position_embd.weight")
    n_pos = len(table) // (2 * E)
    table = table.reshape(2 * n_pos, E)
    for t in range(n):
        x[t] += table[t % pw] + table[n_pos + t // pw]
    for b in range(pj.nb):
        def g(part):
            return f"v.blk.{b}.{part}"
        a = rms_norm(x, pj.eps, pj.v(g("ln1.weight")))
        q = a @ pj.t(g("attn_q.weight")).T
        k = a @ pj.t(g("attn_k.weight")).T
        v = a @ pj.t(g("attn_v.weight")).T
        q = g4_rope(head_rms(q, pj.nh, pj.hd, pj.eps, pj.v(g("attn_q_norm.weight"))), pw, pj.nh, pj.hd, 100.0)
        k = g4_rope(head_rms(k, pj.nh, pj.hd, pj.eps, pj.v(g("attn_k_norm.weight"))), pw, pj.nh, pj.hd, 100.0)
        v = head_rms(v, pj.nh, pj.hd, pj.eps)
        o = attention(q, k, v, pj.nh, pj.hd, 1.0) @ pj.t(g("attn_out.weight")).T
        x = x + rms_norm(o, pj.eps, pj.v(g("attn_post_norm.weight")))
        m = rms_norm(x, pj.eps, pj.v(g("ln2.weight")))
        u = act(m @ pj.t(g("ffn_gate.weight")).T, pj.act) * (m @ pj.t(g("ffn_up.weight")).T)
        x = x + rms_norm(u @ pj.t(g("ffn_down.weight")).T, pj.eps, pj.v(g("ffn_post_norm.weight")))
    y = np.zeros((gw * gh, E))
    for r in range(gw * gh):
        gx, gy = r % gw, r // gw
        cells = [(gy * M + j) * pw + gx * M + k for j in range(M) for k in range(M)]
        y[r] = x[cells].mean(axis=0) * math.sqrt(E)
    if pj.has("v.std_bias") and pj.has("v.std_scale"):
        y = (y - pj.v("v.std_bias")) * pj.v("v.std_scale")
    z = rms_norm(y, pj.eps)
    return z @ pj.t("mm.input_projection.weight").T, (gw, gh)


def gemma4uv_encode(pj, img, w, hgt):
    n, P = pj.h, pj.p
    gw, gh = w // P, hgt // P
    pv = patches(img, w, gw, gh, P)
    y = layer_norm(pv, pj.v("v.patch_norm.1.weight"), pj.v("v.patch_norm.1.bias"), 1e-5)
    e = y @ pj.t("v.patch_embd.weight", 3 * P * P).T + pj.v("v.patch_embd.bias")[:n]
    x = layer_norm(e, pj.v("v.patch_norm.2.weight"), pj.v("v.patch_norm.2.bias"), 1e-5)
    table = pj.v("v.position_embd.weight")
    n_pos = len(table) // (2 * n)
    table = table.reshape(2 * n_pos, n)
    for k in range(gw * gh):
        x[k] += table[k % gw] + table[n_pos + k // gw]
    x = layer_norm(x, pj.v("v.patch_norm.3.weight"), pj.v("v.patch_norm.3.bias"), 1e-5)
    x = rms_norm(x, pj.eps)
    return x @ pj.t("mm.input_projection.weight").T, (gw, gh)


# ------------------------------------------------------------ Inkling 2 tower

def interpolate_grid(src, c, sw, sh, dw, dh):
    if (dw, dh) == (sw, sh):
        return src.copy()
    grid = src.reshape(sh, sw, c)
    rx, ry = F(dw) / F(sw), F(dh) / F(sh)
    out = np.zeros((dh, dw, c))

    def axis(i, ratio, size):
        f = (F(i) + F(0.5)) / ratio - F(0.5)
        i0 = int(math.floor(f))
        return min(max(i0, 0), size - 1), min(max(i0 + 1, 0), size - 1), float(min(max(f - F(i0), F(0)), F(1)))

    for y in range(dh):
        ya, yb, wy = axis(y, ry, sh)
        for x in range(dw):
            xa, xb, wx = axis(x, rx, sw)
            out[y, x] = ((1 - wy) * (1 - wx) * grid[ya, xa] + (1 - wy) * wx * grid[ya, xb]
                         + wy * (1 - wx) * grid[yb, xa] + wy * wx * grid[yb, xb])
    return out.reshape(-1)


def inkling_rope(x, gw, nh, hd):
    hh, hq = hd // 2, hd // 4
    out = x.copy().reshape(x.shape[0], nh, hd)
    for t in range(1, x.shape[0]):
        cx, cy = (t - 1) % gw, (t - 1) // gw
        for j in range(hq):
            theta = F(10000) ** ((F(-2) * F(j)) / F(hh))
            for lo, pos in ((2 * j, cx + 1), (hh + 2 * j, cy + 1)):
                ang = float(F(F(pos) * theta))
                c, s = math.cos(ang), math.sin(ang)
                a, b = out[t, :, lo].copy(), out[t, :, lo + 1].copy()
                out[t, :, lo] = c * a - s * b
                out[t, :, lo + 1] = s * a + c * b
    return out.reshape(x.shape)


def inkling2_tower(pj, img, w, hgt):
    h, p, m = pj.h, pj.p, pj.m
    gw, gh = w // p, hgt // p
    mw, mh = gw // m, gh // m
    n = gw * gh
    # Patch vectors: channel, row, column.
    pv = patches(img, w, gw, gh, p)
    x = pv @ pj.t("v.patch_embd.weight", 3 * p * p).T
    if pj.has("v.patch_embd.bias"):
        x = x + pj.v("v.patch_embd.bias")
    table = pj.v("v.position_embd.weight")
    s = int(math.floor(math.sqrt(len(table) // h) + 0.5))
    x = x + interpolate_grid(table, h, s, s, gw, gh).reshape(n, h)
    x = np.vstack([pj.v("v.class_embd") + pj.v("v.class_position_embd.weight"), x])
    x = layer_norm(x, pj.v("v.pre_ln.weight"), pj.v("v.pre_ln.bias"), pj.eps)
    scale = 1.0 / math.sqrt(pj.hd)

    def opt(name):
        return pj.v(name) if pj.has(name) else 0.0

    for i in range(pj.nb):
        def g(part):
            return f"v.blk.{i}.{part}"
        a = layer_norm(x, pj.v(g("ln1.weight")), pj.v(g("ln1.bias")), pj.eps)
        if pj.has(g("attn_qkv.weight")):
            qkv = a @ pj.t(g("attn_qkv.weight")).T + opt(g("attn_qkv.bias"))
            q, k, v = qkv[:, :h], qkv[:, h:2 * h], qkv[:, 2 * h:]
        else:
            q = a @ pj.t(g("attn_q.weight")).T + opt(g("attn_q.bias"))
            k = a @ pj.t(g("attn_k.weight")).T + opt(g("attn_k.bias"))
            v = a @ pj.t(g("attn_v.weight")).T + opt(g("attn_v.bias"))
        q, k = inkling_rope(q, gw, pj.nh, pj.hd), inkling_rope(k, gw, pj.nh, pj.hd)
        o = attention(q, k, v, pj.nh, pj.hd, scale) @ pj.t(g("attn_out.weight")).T + opt(g("attn_out.bias"))
        if pj.has(g("ls1.weight")):
            ls = pj.v(g("ls1.weight"))
            o[:, :len(ls)] *= ls[:h]
        x = x + o
        a = layer_norm(x, pj.v(g("ln2.weight")), pj.v(g("ln2.bias")), pj.eps)
        u = act(a @ pj.t(g("ffn_up.weight")).T + opt(g("ffn_up.bias")), "erf")
        d = u @ pj.t(g("ffn_down.weight")).T + opt(g("ffn_down.bias"))
        if pj.has(g("ls2.weight")):
            ls = pj.v(g("ls2.weight"))
            d[:, :len(ls)] *= ls[:h]
        x = x + d
    y = x[1:]
    merged = np.zeros((mw * mh, m * m * h))
    for gi in range(mw * mh):
        c, r = gi % mw, gi // mw
        merged[gi] = np.concatenate([y[(r * m + a) * gw + c * m + b] for a in range(m) for b in range(m)])
    h1 = act(merged @ pj.t("mm.1.weight").T + opt("mm.1.bias"), "erf")
    return h1 @ pj.t("mm.2.weight").T + opt("mm.2.bias"), (mw, mh)


TOWERS = {"qwen3vl_merger": clip_tower, "gemma4v": gemma4_tower, "gemma4uv": gemma4uv_encode,
          "inkling2v": inkling2_tower}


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

#!/usr/bin/python3
"""Shared pieces of the family engines' NumPy oracles, written from their
definitions alone: RMS norm, the NaN-skipping softmax, SiLU and GELU, the two
rotary styles (pairs of neighbours and pairs of halves), the sigmoid and
softmax expert routers, and the Sinkhorn mixing of hyper-connection streams.

Every function works in float32 unless it says otherwise, with sums taken in
index order where the definition fixes an order, so that the C++ engines can
be compared with tight tolerances.
"""

import math

import numpy as np

F32 = np.float32


def _sum_in_order(values):
    total = F32(0.0)
    for v in np.asarray(values, dtype=F32).ravel():
        total = F32(total + v)
    return total


def rms_norm(x, weight=None, eps=1e-6, plus_one=False):
    """x / sqrt(mean(x^2) + eps), times the weight (times 1 + weight with
    plus_one); the mean over the last axis, accumulated in float64."""
    x = np.asarray(x, dtype=F32)
    mean = np.mean(x.astype(np.float64) ** 2, axis=-1, keepdims=True)
    y = (x / np.sqrt(mean + eps)).astype(F32)
    if weight is not None:
        w = np.asarray(weight, dtype=F32)
        y = (y * (w + F32(1.0) if plus_one else w)).astype(F32)
    return y


def nan_max(values, start=-math.inf):
    """The largest value, NaN values passed over; `start` when none is left."""
    m = F32(start)
    for v in np.asarray(values, dtype=F32).ravel():
        if not math.isnan(v) and v > m:
            m = F32(v)
    return m


def softmax_skip_nan(values):
    """exp(v - m) / sum, m the maximum with NaN passed over, the sum in index
    order (a NaN input stays NaN in the output)."""
    v = np.asarray(values, dtype=F32)
    m = nan_max(v)
    e = np.exp((v - m).astype(F32)).astype(F32)
    return (e / _sum_in_order(e)).astype(F32)


def sigmoid(x):
    x = np.asarray(x, dtype=np.float64)
    return (1.0 / (1.0 + np.exp(-x))).astype(F32)


def silu(x):
    x = np.asarray(x, dtype=np.float64)
    return (x / (1.0 + np.exp(-x))).astype(F32)


def gelu_tanh(x):
    x = np.asarray(x, dtype=np.float64)
    return (0.5 * x * (1.0 + np.tanh(math.sqrt(2.0 / math.pi) * (x + 0.044715 * x ** 3)))).astype(F32)


def gelu_erf(x):
    x = np.asarray(x, dtype=np.float64)
    erf = np.vectorize(math.erf)
    return (0.5 * x * (1.0 + erf(x / math.sqrt(2.0)))).astype(F32)


def rope_angles(position, dims, base=10000.0, freq_scale=1.0):
    """theta_i = position * freq_scale * base^(-2i/dims), i < dims/2 (float64)."""
    i = np.arange(dims // 2, dtype=np.float64)
    return position * freq_scale * base ** (-2.0 * i / dims)


def rope_pairs(x, position, base=10000.0, dims=None, freq_scale=1.0):
    """Rotates neighbours (x[2i], x[2i+1]) by theta_i; values past `dims`
    stay."""
    x = np.asarray(x, dtype=np.float64).copy()
    dims = x.shape[-1] if dims is None else dims
    theta = rope_angles(position, dims, base, freq_scale)
    c, s = np.cos(theta), np.sin(theta)
    a, b = x[..., 0:dims:2].copy(), x[..., 1:dims:2].copy()
    x[..., 0:dims:2] = a * c - b * s
    x[..., 1:dims:2] = a * s + b * c
    return x.astype(F32)


def rope_halves(x, position, base=10000.0, dims=None, freq_scale=1.0):
    """Rotates (x[i], x[i + dims/2]) by theta_i; values past `dims` stay."""
    x = np.asarray(x, dtype=np.float64).copy()
    dims = x.shape[-1] if dims is None else dims
    half = dims // 2
    theta = rope_angles(position, dims, base, freq_scale)
    c, s = np.cos(theta), np.sin(theta)
    a, b = x[..., :half].copy(), x[..., half:dims].copy()
    x[..., :half] = a * c - b * s
    x[..., half:dims] = a * s + b * c
    return x.astype(F32)


def _top_k(scores, k):
    """Indices of the k largest scores, ties to the lower index."""
    order = sorted(range(len(scores)), key=lambda i: (-float(scores[i]), i))
    return order[:k]


def route_softmax(logits, k, normalise=True):
    """Softmax over all experts, the k best kept (their weights renormalised
    to sum 1 when asked). Returns [(expert, weight)] best first."""
    p = softmax_skip_nan(logits)
    chosen = _top_k(p, k)
    w = np.array([p[i] for i in chosen], dtype=F32)
    if normalise:
        w = (w / _sum_in_order(w)).astype(F32)
    return list(zip(chosen, (float(v) for v in w)))


def route_sigmoid(logits, k, bias=None, normalise=True, scale=1.0):
    """Sigmoid scores; the choice ranks score + bias (the bias only chooses),
    the weights are the chosen scores, renormalised when asked, times scale."""
    s = sigmoid(logits)
    rank = s if bias is None else (s + np.asarray(bias, dtype=F32)).astype(F32)
    chosen = _top_k(rank, k)
    w = np.array([s[i] for i in chosen], dtype=F32)
    if normalise:
        w = (w / _sum_in_order(w)).astype(F32)
    w = (w * F32(scale)).astype(F32)
    return list(zip(chosen, (float(v) for v in w)))


def sinkhorn_mix(logits, scale, base, eps, iterations):
    """The mixing weights of four hyper-connection streams from 24 logits:
    a 4 x 4 residual matrix made doubly stochastic (row softmax plus eps, a
    column normalisation, then iterations - 1 rounds of row and column
    normalisation), four sigmoid "pre" weights plus eps and four "post"
    weights 2 * sigmoid. Returns (res 16, pre 4, post 4), float32."""
    lg = np.asarray(logits, dtype=F32)
    sc = np.asarray(scale, dtype=F32)
    bs = np.asarray(base, dtype=F32)
    eps = F32(eps)
    a_pre = [F32(sc[0] * lg[t] + bs[t]) for t in range(4)]
    a_post = [F32(sc[1] * lg[4 + s] + bs[4 + s]) for s in range(4)]
    m = np.zeros((4, 4), dtype=F32)
    for t in range(4):
        z = [F32(sc[2] * lg[8 + 4 * t + s] + bs[8 + 4 * t + s]) for s in range(4)]
        mx = nan_max(z)
        e = [F32(np.exp(F32(zs - mx))) for zs in z]
        total = F32(F32(F32(e[0] + e[1]) + e[2]) + e[3])
        for s in range(4):
            m[t][s] = F32(F32(e[s] / total) + eps)

    def columns():
        for s in range(4):
            c = F32(F32(F32(F32(m[0][s] + m[1][s]) + m[2][s]) + m[3][s]) + eps)
            for t in range(4):
                m[t][s] = F32(m[t][s] / c)

    def rows():
        for t in range(4):
            r = F32(F32(F32(F32(m[t][0] + m[t][1]) + m[t][2]) + m[t][3]) + eps)
            for s in range(4):
                m[t][s] = F32(m[t][s] / r)

    columns()
    for _ in range(max(int(iterations), 1) - 1):
        rows()
        columns()
    pre = [F32(F32(1.0 / (1.0 + math.exp(-float(a)))) + eps) for a in a_pre]
    post = [F32(2.0 / (1.0 + math.exp(-float(a)))) for a in a_post]
    return m.ravel().astype(F32), np.array(pre, dtype=F32), np.array(post, dtype=F32)


def hc_pre_mix(streams, w):
    """The branch input: sum over k of w[k] * stream k (in stream order)."""
    x = np.asarray(streams, dtype=F32).reshape(4, -1)
    out = np.zeros(x.shape[1], dtype=F32)
    for k in range(4):
        out = (out + F32(w[k]) * x[k]).astype(F32)
    return out


def hc_post_mix(branch, streams, res, post):
    """New stream s = post[s] * branch + sum over t of res[4t + s] * stream t."""
    x = np.asarray(streams, dtype=F32).reshape(4, -1)
    b = np.asarray(branch, dtype=F32)
    out = np.zeros_like(x)
    for s in range(4):
        acc = (F32(post[s]) * b).astype(F32)
        for t in range(4):
            acc = (acc + F32(res[4 * t + s]) * x[t]).astype(F32)
        out[s] = acc
    return out.ravel()


# ------------------------------------------------------------ routed experts

def swiglu(g, u, limit=0.0):
    """The activation of the routed experts, elementwise over g and u.

    With a limit above 1e-6 (a NaN limit is not above it) the gate is capped
    at the limit (a NaN gate becomes the limit) and the up value clamped to
    [-limit, limit] (a NaN up value stays NaN); then gate * sigmoid(gate) * up.
    Without one: SiLU(gate) * up, the sigmoid taken as 1 / (1 + exp(-g))."""
    g = np.array(g, dtype=F32, ndmin=1)
    u = np.array(u, dtype=F32, ndmin=1)
    lim = F32(limit)
    with np.errstate(over="ignore", invalid="ignore"):
        if lim > F32(1e-6):
            g = np.where(np.isnan(g), lim, np.minimum(g, lim)).astype(F32)
            u = np.where(np.isnan(u), u, np.clip(u, -lim, lim)).astype(F32)
            e = np.exp(-g).astype(F32)
            return ((g / (F32(1.0) + e)).astype(F32) * u).astype(F32)
        e = np.exp(-g).astype(F32)
        s = (F32(1.0) / (F32(1.0) + e)).astype(F32)
        return ((g * s).astype(F32) * u).astype(F32)


def quantize_q8k(x):
    """The activation blocks of a row: [(qs: 256 int8 values, d: f32)], one
    per 256 values, the last filled up with zeros. The scale comes from the
    first value of largest magnitude m: iscale = -127 / m, qs = round-half-even
    of iscale * x clamped to -128..127 (NaN products give -128), d = 1 / iscale."""
    x = np.asarray(x, dtype=F32).ravel()
    blocks = []
    for b in range(0, len(x), 256):
        v = np.zeros(256, dtype=F32)
        part = x[b:b + 256]
        v[:len(part)] = part
        mag = np.abs(v)
        mag_nan_free = np.where(np.isnan(mag), F32(0.0), mag)
        amax = mag_nan_free.max()
        if amax == 0.0:
            blocks.append((np.zeros(256, dtype=np.int8), F32(0.0)))
            continue
        m = v[int(np.argmax(mag_nan_free == amax))]
        iscale = F32(F32(-127.0) / m)
        with np.errstate(invalid="ignore"):
            p = (iscale * v).astype(F32)
            q = np.rint(p)  # ties to even
            q = np.where(np.isnan(q), -128.0, np.clip(q, -128.0, 127.0))
        blocks.append((q.astype(np.int8), F32(F32(1.0) / iscale)))
    return blocks


def q8k_values(x):
    """The row as the quantised kernels see it: d * qs, cut to the row's length."""
    x = np.asarray(x, dtype=F32).ravel()
    if len(x) == 0:
        return x.copy()
    out = np.concatenate([(d * qs.astype(F32)).astype(F32) for qs, d in quantize_q8k(x)])
    return out[:len(x)]


def _mat_vec(w, x):
    """One product, each row's dot product taken in float64 and rounded to f32."""
    w = np.asarray(w, dtype=np.float64)
    return (w @ np.asarray(x, dtype=np.float64)).astype(F32)


def experts_ffn(routes, x, limit, n_out, quantised=False):
    """The routed-expert contribution of one token.

    routes: [(gate, up, down, weight)] in the router's order, each matrix as
    rows x columns of (dequantised) values: gate and up n_ff x n_in, down
    n_out x n_ff. Every expert's output d = down . swiglu(gate . x, up . x)
    is added as out = weight * d + out, the product rounded to f32 before the
    sum, expert after expert from zeros. With quantised=True every product's
    input (x, and each expert's activation vector) is first turned into its
    activation blocks, as the quantised CPU kernels read it."""
    out = np.zeros(int(n_out), dtype=F32)
    x = np.asarray(x, dtype=F32)
    xin = q8k_values(x) if quantised else x
    for gate, up, down, weight in routes:
        a = swiglu(_mat_vec(gate, xin), _mat_vec(up, xin), limit)
        d = _mat_vec(down, q8k_values(a) if quantised else a)
        out = ((F32(weight) * d).astype(F32) + out).astype(F32)
    return out


# -------------------------------------------------------------- top-k choice

def _total_order_key(score):
    """The IEEE 754 total order of an f32 as an unsigned integer key."""
    bits = int(np.array([score], dtype=F32).view(np.uint32)[0])
    return (~bits) & 0xFFFFFFFF if bits & 0x80000000 else bits | 0x80000000


def select_top_k(pairs, k):
    """Positions of the k best (score, position) pairs: all of them in list
    order when k >= len(pairs); otherwise the k best under the total order of
    the scores (-NaN < -inf < ... < -0 < +0 < ... < +inf < +NaN), equal scores
    ranked by the lower position, returned in ascending position order (the
    routine returns them in no particular order; compare as sets)."""
    pairs = [(F32(s), int(p)) for s, p in pairs]
    if not pairs:
        return []
    if k >= len(pairs):
        return [p for _, p in pairs]
    ranked = sorted(pairs, key=lambda sp: (-_total_order_key(sp[0]), sp[1]))
    return sorted(p for _, p in ranked[:k])


def route_sigmoid_floor(logits, k, bias, normalise=True, scale=1.0):
    """The sigmoid router whose weights divide by the sum of the chosen scores
    floored at 2^-14: the min(k, N) best of score + bias are chosen (equal keys
    to the lower index; the bias only chooses), the chosen scores summed in
    rank order, weight = scale * score / max(sum, 2^-14) when normalising,
    else scale * score. Returns [(expert, weight)] best first."""
    s = sigmoid(logits)
    rank = (s + np.asarray(bias, dtype=F32)[:len(s)]).astype(F32)
    chosen = _top_k(rank, min(int(k), len(s)))
    w = np.array([s[i] for i in chosen], dtype=F32)
    if normalise:
        w = (w / max(_sum_in_order(w), F32(2.0 ** -14))).astype(F32)
    w = (w * F32(scale)).astype(F32)
    return list(zip(chosen, (float(v) for v in w)))


def argmax_total(values):
    """The first index of the largest value under the IEEE 754 total order
    (-NaN < -inf < ... < -0 < +0 < ... < +inf < +NaN), for float32 or float64
    rows; -1 for an empty row."""
    v = np.asarray(values)
    if v.size == 0:
        return -1
    if v.dtype == np.float32:
        bits, sign, ut = v.view(np.uint32), np.uint32(0x80000000), np.uint32
    else:
        v = v.astype(np.float64)
        bits, sign, ut = v.view(np.uint64), np.uint64(0x8000000000000000), np.uint64
    neg = (bits & sign) != ut(0)
    keys = np.where(neg, ~bits, bits | sign)
    return int(np.argmax(keys))

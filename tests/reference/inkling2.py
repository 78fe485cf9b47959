#!/usr/bin/python3
"""NumPy oracle of the Inkling 2 family (`inkling2` and `inkling2_loop`
files), written from the family's definitions: a looped core of layers that
runs several times per token with gated loop messages, attention-residual
mixing of closed blocks in place of a plain residual stream, attention with
short convolutions on keys and values (static taps, and dynamic taps on
full-attention layers), query/key clipping, a relative-position bias, sink
logits, a softmax with a virtual zero logit, a length-dependent scale on
full-attention layers, a sliding window on the others and a sigmoid output
gate; SiTU experts chosen by a sigmoid router with a selection bias; the
output mix, norm, head and soft-cap.

    inkling2.py MODEL.gguf --tokens 1,2,3 --out LOGITS.f64

runs the tokens one at a time as a decoder does (positions 0 .. n-1) and
writes the logits of every position as raw little-endian float64, position
after position (min(vocab_size_unpadded, rows of output.weight) values per
position). Everything is computed in float64 except the values the engine
stores in half precision: the key/value cache rows (rounded f32 -> f16 when
appended) and the loop controllers' down, gain and forget matrices (f16 at
load).

Switches:
  --out F            the logits of every position (.f64 raw, .npy or .json).
                     Without it one line per position is printed.
  --ctx N            an explicit context size (replaces context_length as
                     the sequence limit, as the command-line option does).
  --generate K       prints the K greedy ids after the prompt, comma-separated
                     (the largest logit wins, ties to the lower id), each fed
                     back one at a time; at most limit - prompt length ids.
  --stop IDS         comma-separated stop ids for --generate: the output ends
                     before the first one.
  --score-input F    teacher-forces {"prompt": [...], "continuation": [...]}
                     and prints {"argmax": [...], "top5": [[[id, logprob]..]..]}
                     on one line (log-probabilities in float64).
  --perplexity L     takes --tokens as the whole token stream, cuts it into
                     chunks of L tokens, runs each from an empty sequence and
                     scores positions L/2 + 1 .. L - 1; prints
                     "PPL = {:.4f} over C chunks of L tokens (S scored)".
  --chunks N         with --perplexity: at most N chunks.
  --q8-activations   the CPU products read their input as the engine's CPU
                     roads do: block-encoded weights with a one-row kernel
                     (Q4_0 .. Q8_1, Q2_K .. Q6_K) whose matrix has the experts
                     flag (the expert stacks, attn_rel, attn_sink_proj) or at
                     least 512 rows and whose row length is a whole number of
                     the type's blocks (32 values for Q8_0, 256 for the K
                     types) take the 8-bit activation blocks of their input
                     (family_ops.quantize_q8k); the other products take the
                     reference road's rounding, as with --cpu-ref. Without
                     either switch every input is used as it is.
  --cpu-ref          the CPU products as the reference road computes them
                     (the engine's TORVEX_CPU_REF): Q8_0 inputs, and Q5_K
                     inputs of matrices without the experts flag, rounded by
                     blocks of 32 (d = amax / 127, halves away from zero, d
                     kept in half precision); Q5_K inputs of expert matrices
                     by blocks of 256 (q / iscale, iscale = -127 / m); every
                     other input as it is.
  --trace            prints the engine's trace lines of every dump point on
                     standard error, "TRACE name-N [a b c ... x y z] sum=S":
                     Qcur, Kcur, Vcur (prepared queries, keys, values; N the
                     physical layer), attn_out, ffn_inp, ffn_out, l_out (N the
                     run index) and result_norm (N = 0), so that a difference
                     can be found stage by stage.

Readings taken where the definitions leave room:
  - a relative_clip <= 0 zeroes the relative coefficients (the host clip
    min(1, max(0, c / (|x| + 1e-6)))).
  - A file whose context_length is 0 is refused at load (unless --ctx).
  - The expert stacks' own companion scales (ffn_gate_up_exps.scale and
    ffn_down_exps.scale, one F32 value when there is one expert) are applied
    once, as the per-expert scales; every other matrix takes its companion
    "<stem>.scale" (F32, exactly one value) as a factor on its products.
  - A core that does not start at a block boundary still drops the first
    block appended after the core was entered, as the loop driver says.
  - Each loop controller has its own rank (its down tensor's length / 2E).
  - A float-typed attention.log_scale_floor is refused (it is read as an
    unsigned integer; the message is the full key).
  - The sliding trim keeps W rows; it changes no result, since a token sees
    the last W positions either way.
  - Perplexity's vocabulary is vocab_size_unpadded (or vocab_size); a head
    with fewer rows fails with "{} logits, vocabulary {}".

A file that cannot be read or that the loader refuses ends with "error: ..."
on standard error and exit status 1.
"""

import argparse
import json
import math
import os
import sys

import numpy as np

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import family_ops  # noqa: E402
import ggufread  # noqa: E402

F64 = np.float64


class ModelError(Exception):
    pass


def f16(x):
    """Values as the engine stores them in half precision: f32, then f16
    (round to nearest even), widened back."""
    with np.errstate(over="ignore"):
        return np.asarray(x, dtype=F64).astype(np.float32).astype(np.float16).astype(F64)


def f32(x):
    return float(np.float32(x))


def f32_text(x):
    """An f32 in its shortest plain decimal form: 0, -1.5, 0.0000001, NaN."""
    if math.isnan(x):
        return "NaN"
    if math.isinf(x):
        return "inf" if x > 0 else "-inf"
    return np.format_float_positional(np.float32(x), trim="-")


# ------------------------------------------------------------ hyper-parameters

class _Meta:
    def __init__(self, metadata, prefix):
        self.md, self.prefix = metadata, prefix

    def key(self, k):
        return f"{self.prefix}.{k}"

    def raw(self, k):
        full = self.key(k)
        if full not in self.md:
            raise ModelError(f"missing GGUF key {full}")
        return self.md[full]

    @staticmethod
    def _u64(v, full):
        if isinstance(v, bool):
            return int(v)
        if isinstance(v, int) and v >= 0:
            return v
        raise ModelError(full)

    def u64(self, k):
        return self._u64(self.raw(k), self.key(k))

    def f32(self, k):
        v, full = self.raw(k), self.key(k)
        if isinstance(v, bool):
            return float(v)
        if isinstance(v, int):
            if v < 0:
                raise ModelError(full)
            return f32(v)
        if isinstance(v, float):
            return f32(v)
        raise ModelError(full)

    def u64_array(self, k):
        v, full = self.raw(k), self.key(k)
        if not isinstance(v, list):
            raise ModelError(full)
        return [self._u64(x, full) for x in v]

    def uniform(self, k):
        vals = self.u64_array(k)
        if not vals or any(x != vals[0] for x in vals):
            raise ModelError(f"{self.key(k)}: layers differ")
        return vals[0]


class Hparams:
    """The fixed shape of a model, read as the family's loader reads it."""

    def __init__(self, metadata, ctx=0):
        arch = metadata.get("general.architecture")
        self.dialect = "inkling2" if arch == "inkling2" else "inkling2_loop"
        m = _Meta(metadata, self.dialect)
        if self.dialect == "inkling2":
            self.core_start = m.u64("loop.core_start")
            self.core_end = m.u64("loop.core_end")
            try:
                self.n_loops = m.u64("num_loops")
            except ModelError as e:
                raise ModelError(f"inkling2 files without a looped core are not supported: {e}")
        else:
            self.core_start = m.u64("loop.start")
            self.core_end = m.u64("loop.end")
            self.n_loops = m.u64("loop.count")
        if self.core_start >= self.core_end or self.n_loops == 0:
            raise ModelError("bad loop range")
        core = self.core_end - self.core_start
        extra = (self.n_loops - 1) * core if self.dialect == "inkling2" else 0
        if extra >= 2 ** 64:
            raise ModelError("bad loop range")
        block_count = m.u64("block_count")
        if block_count < extra:
            raise ModelError("block_count is below the layer runs of the loop")
        pattern = [x != 0 for x in m.u64_array("attention.sliding_window_pattern")]
        if len(pattern) != block_count:
            raise ModelError(f"sliding_window_pattern: {len(pattern)} entries for {block_count} layers")
        self.n_layer = block_count - extra
        if self.core_end > self.n_layer:
            raise ModelError("bad loop range")
        self.swa = pattern[:self.core_end] + pattern[self.core_end + extra:]
        ctx_len = m.u64("context_length")
        self.n_ctx = ctx if ctx else ctx_len
        self.n_embd = m.u64("embedding_length")
        self.n_head = m.uniform("attention.head_count")
        self.n_head_kv = m.uniform("attention.head_count_kv")
        self.head_dim = m.u64("attention.key_length")
        self.n_expert = m.u64("expert_count")
        self.n_expert_used = m.u64("expert_used_count")
        self.n_ff_exp = m.u64("expert_feed_forward_length")
        try:
            self.n_vocab = m.u64("vocab_size_unpadded")
        except ModelError:
            self.n_vocab = m.u64("vocab_size")
        self.eps = m.f32("attention.layer_norm_rms_epsilon")
        self.n_swa = m.u64("attention.sliding_window")
        self.conv_l_cache = m.u64("shortconv.l_cache")
        self.expert_weights_scale = m.f32("expert_weights_scale")
        self.situ_beta = m.f32("activation.situ_beta")
        self.situ_linear_beta = m.f32("activation.situ_linear_beta")
        self.attn_res_block = m.u64("attn_res.block_size")
        self.final_logit_softcap = m.f32("final_logit_softcapping")
        self.rel_length = m.u64("attention.relative_length")
        self.rel_extent = m.u64("attention.relative_extent")
        self.qk_clip = m.f32("attention.qk_clip")
        self.rel_clip = m.f32("attention.relative_clip")
        self.log_scale_floor = f32(m.u64("attention.log_scale_floor"))
        self.log_scale_alpha = m.f32("attention.log_scale_alpha")
        if self.n_head_kv == 0 or self.n_head % self.n_head_kv:
            raise ModelError(f"head_count {self.n_head} is not a multiple of head_count_kv {self.n_head_kv}")
        if self.conv_l_cache < 2 or self.attn_res_block == 0 or self.rel_extent == 0 or self.n_swa == 0:
            raise ModelError("bad shortconv, block or window size")
        if m.u64("attention.value_length") != self.head_dim:
            raise ModelError("key and value head widths differ")
        if not self.qk_clip > 0:
            raise ModelError(f"attention.qk_clip must be positive (got {f32_text(self.qk_clip)})")
        varying = metadata.get(m.key("loop.varying"))
        if varying is True or (isinstance(varying, int) and not isinstance(varying, bool) and varying > 0):
            raise ModelError("loop.varying is not supported")
        if self.n_ctx == 0:
            raise ModelError(f"{m.key('context_length')} is 0: the model has no context size (give --ctx)")
        if self.head_dim == 0 or self.n_embd == 0:
            raise ModelError("zero head or embedding width")

    @property
    def core(self):
        return self.core_end - self.core_start

    @property
    def n_runs(self):
        return self.n_layer + (self.n_loops - 1) * self.core


def run_map(hp):
    """(slot, layer) of every executed layer run, in execution order."""
    out = [(i, i) for i in range(hp.core_start)]
    for r in range(hp.n_loops):
        for i in range(hp.core_start, hp.core_end):
            out.append((i, i) if r == 0 else (hp.n_layer + (r - 1) * hp.core + (i - hp.core_start), i))
    out += [(i, i) for i in range(hp.core_end, hp.n_layer)]
    return out


# ------------------------------------------------------------------- kernels

def rms(x, eps=1e-6):
    x = np.asarray(x, dtype=F64)
    return x / math.sqrt(float(np.dot(x, x)) / len(x) + eps)


def rms_into(x, width, eps, weight=None):
    """rms_eps(x) over its own length written into `width` values (the rest 0),
    times the weight over the first min(width, len(weight)) values."""
    y = rms(x, eps)
    out = np.zeros(width)
    n = min(width, len(y))
    out[:n] = y[:n]
    if weight is not None:
        k = min(width, len(weight))
        out[:k] *= weight[:k]
    return out


def attn_res_mix(blocks, cur, query):
    """A learned query per row attends over the normalised candidates: the
    blocks, last appended first, then cur."""
    b = len(cur)
    cands = []
    for x in list(reversed(blocks)) + [cur]:
        r = rms(x)
        c = np.zeros(b)
        c[:min(b, len(r))] = r[:b]
        cands.append(c)
    cands = np.array(cands)
    query = np.asarray(query, dtype=F64)
    out = np.zeros(len(query))
    for j in range(len(query) // b):
        q = query[j * b:(j + 1) * b]
        s = cands @ q / math.sqrt(b)
        e = np.exp(s - max(-math.inf, float(np.max(s))))
        out[j * b:(j + 1) * b] = (e / e.sum()) @ cands
    return out


def short_conv_step(x, w, dyn, hist, L):
    """One causal short-convolution step; returns (y, new history rows)."""
    x = np.asarray(x, dtype=F64)
    n = len(x)
    h = np.zeros((L - 1, n))
    flat = np.asarray(hist, dtype=F64).ravel()[:(L - 1) * n]
    h.ravel()[:len(flat)] = flat
    s = np.vstack([h, x[None, :]])  # s[k], k = 0 oldest .. L-1 current
    W = np.asarray(w, dtype=F64)[:n * L].reshape(n, L)
    acc = np.einsum("ck,kc->c", W, s)
    norm = L + 1
    if dyn is not None:
        dyn = np.asarray(dyn, dtype=F64)
        rows = len(dyn) // L
        per = n // rows
        D = dyn[:rows * L].reshape(rows, L)[np.arange(n) // per]  # (n, L)
        acc = acc + np.einsum("cl,lc->c", D, s[::-1])
        norm = 2 * L + 1
    return (x + acc) / math.sqrt(norm), s[1:].copy()


def clip(x, c):
    """x times min(1, max(0, c / (|x| + 1e-6)))."""
    n = math.sqrt(float(np.dot(x, x)))
    return x * min(1.0, max(0.0, c / (n + 1e-6)))


def sigmoid(x):
    return 1.0 / (1.0 + np.exp(np.clip(-np.asarray(x, dtype=F64), -87.0, 88.0)))


def softmax_virtual_zero(s):
    """Weights of a row with a virtual zero logit beside it (they sum below 1)."""
    m = max(0.0, float(np.max(s)))
    e = np.exp(s - m)
    return e / (math.exp(-m) + e.sum())


def attend(q, keys, values, sink, coef, table, X, scale):
    """One query head over the visible rows (n x hd, oldest first): scores
    -sink + relative term + scale * q.k, the virtual-zero softmax, the
    weighted values. table is the kept R x X relative table (flat)."""
    n = len(keys)
    s = np.full(n, -sink)
    R = len(coef)
    if R > 0:
        lim = min(n, X)
        for j in range(n - lim, n):
            dist = n - 1 - j
            for d in range(R):
                s[j] += coef[d] * table[d * X + X - 1 - dist]
    s = s + scale * (keys @ q)
    return softmax_virtual_zero(s) @ values


def loop_controller(cur, msg, down, gain, forget):
    """The gated update of one message slot: down (M x 2E), gain and forget
    (M x E) as kept in half precision."""
    E = len(cur)
    u = np.zeros(2 * E)
    rc, rm = rms(cur), rms(msg)
    u[:min(E, len(rc))] = rc[:E]
    u[E:E + min(E, len(rm))] = rm[:E]
    M = len(down) // (2 * E)
    gate = down[:M * 2 * E].reshape(M, 2 * E) @ u
    gv = gate @ gain[:M * E].reshape(M, E)
    fv = gate @ forget[:M * E].reshape(M, E)
    msg = np.asarray(msg, dtype=F64)[:E]
    return cur - cur * np.tanh(np.clip(fv, -10, 10)) + np.tanh(np.clip(gv, -10, 10)) * msg


def situ_row(row, s, F, beta, lin):
    row = np.asarray(row, dtype=F64)
    g = s * row[:F]
    u = s * row[F:2 * F]
    if lin > 0:
        u = lin * np.tanh(np.clip(u / lin, -10, 10))
    return sigmoid(g) * beta * np.tanh(np.clip(g / beta, -10, 10)) * u


def router_topk(router, bias, down_scale, x, k, weights_scale):
    """[(expert, weight)] best first: sigmoid scores, chosen by score + bias
    (ties to the lower index), weights the chosen plain scores normalised
    over them, times the weights scale and the expert's down scale."""
    E = len(x)
    rows = np.asarray(router, dtype=F64)[:(len(router) // E) * E].reshape(-1, E)
    s = sigmoid(rows @ x)
    keys = s + bias[:len(s)]
    order = sorted(range(len(s)), key=lambda e: (-keys[e], e))[:min(k, len(s))]
    total = sum(float(s[e]) for e in order)
    return [(e, weights_scale * (float(s[e]) / (total + 1e-20)) * down_scale[e]) for e in order]


def softcap(logits, c):
    return c * np.tanh(logits / c)


# ----------------------------------------------------------------- the model

# Block-encoded weight types whose CPU products have a one-row kernel that
# reads its input as 8-bit activation blocks.
KERNEL_TYPES = (ggufread.Q4_0, ggufread.Q4_1, ggufread.Q5_0, ggufread.Q5_1, ggufread.Q8_0, ggufread.Q8_1,
                ggufread.Q2_K, ggufread.Q3_K, ggufread.Q4_K, ggufread.Q5_K, ggufread.Q6_K)


def round_32(x):
    """The reference road's 32-value input rounding: every whole block of 32
    values becomes round(v / d) * h, d = amax / 127 (halves away from zero),
    h = d in half precision; a block with d = 0 stays; f32 steps."""
    x = np.asarray(x, dtype=np.float32).copy()
    for b in range(0, len(x) - len(x) % 32, 32):
        blk = x[b:b + 32]
        d = np.float32(np.max(np.abs(blk)) / np.float32(127.0))
        if d == 0:
            continue
        h = np.float32(np.float16(d))
        r = (blk / d).astype(np.float32)
        q = np.sign(r) * np.floor(np.abs(r) + np.float32(0.5))
        x[b:b + 32] = (q * h).astype(np.float32)
    return x.astype(F64)


def round_256(x):
    """The reference road's 256-value input rounding: every whole block of 256
    values, m its first value of largest magnitude (sign kept), becomes +0 when
    m is 0, else q / iscale with iscale = -127 / m and q = the nearest integer
    to iscale * v (ties to even), at most 127; f32 steps."""
    x = np.asarray(x, dtype=np.float32).copy()
    for b in range(0, len(x) - len(x) % 256, 256):
        blk = x[b:b + 256]
        mag = np.abs(blk)
        m = blk[int(np.argmax(mag))]
        if m == 0:
            x[b:b + 256] = 0.0
            continue
        iscale = np.float32(np.float32(-127.0) / m)
        q = np.minimum(np.rint((iscale * blk).astype(np.float32)), 127.0).astype(np.float32)
        x[b:b + 256] = (q / iscale).astype(np.float32)
    return x.astype(F64)


class Mat:
    """A weight matrix: dequantised rows (rows x cols), the factor of its
    products, and what decides how the CPU products read their input (the
    weight type and the experts flag) when 8-bit activations are asked for."""

    def __init__(self, w, scale=1.0, ggml_type=ggufread.F32, experts=False, roads=None):
        self.w, self.scale = np.asarray(w, dtype=F64), float(scale)
        self.ggml_type, self.experts, self.roads = ggml_type, experts, roads

    @property
    def rows(self):
        return self.w.shape[0]

    @property
    def cols(self):
        return self.w.shape[1]

    def input(self, x, rows=None):
        """The input as the product reads it (rows: the rows of the product's
        matrix, an expert slice's when it is one). roads: None (exact inputs),
        "fast" (the CPU roads with their fast kernels) or "ref" (the reference
        road only, as with TORVEX_CPU_REF)."""
        x = np.asarray(x, dtype=F64)[:self.cols]
        if self.roads is None or self.ggml_type == ggufread.F32:
            return x
        bs = ggufread.TYPES[self.ggml_type][1]
        rows = self.rows if rows is None else rows
        if (self.roads == "fast" and self.ggml_type in KERNEL_TYPES and (self.experts or rows >= 512)
                and self.cols % bs == 0):
            return family_ops.q8k_values(x).astype(F64)
        if self.ggml_type == ggufread.Q8_0 or (self.ggml_type == ggufread.Q5_K and not self.experts):
            return round_32(x)
        if self.ggml_type == ggufread.Q5_K:
            return round_256(x)
        return x

    def __call__(self, x):
        y = self.w @ self.input(x)
        return y * self.scale if self.scale != 1.0 else y

    def slice(self, first, count, x):
        """Rows first .. first + count - 1 times x (an expert of a stack)."""
        y = self.w[first:first + count] @ self.input(x, count)
        return y * self.scale if self.scale != 1.0 else y


class Layer:
    pass


class RunCache:
    def __init__(self):
        self.k = None  # per K/V head: list of f16-rounded rows
        self.v = None
        self.k_hist = self.v_hist = self.a_hist = self.f_hist = np.zeros(0)


class Model:
    def __init__(self, path, ctx=0, roads=None, trace=None):
        self.roads = roads
        self.trace = trace
        self.gguf = ggufread.open_model(path)
        self.hp = hp = Hparams(self.gguf.metadata, ctx)
        self.layers = [self._layer(i, hp.swa[i]) for i in range(hp.n_layer)]
        self.loop_blocks = self._loop_blocks()
        self.embd = self._tensor("token_embd.weight")
        self.embd_norm = self.f32list("token_embd_norm.weight")
        self.output_res_query = self.f32list("output_res_query.weight")
        self.output_norm = self.f32list("output_norm.weight")
        self.output = self.mat("output.weight")
        if self.embd.ne0 != hp.n_embd or self.output.cols != hp.n_embd:
            raise ModelError(f"token_embd.weight / output.weight: rows of {hp.n_embd} values expected")
        self.n_ctx_limit = hp.n_ctx
        self.reset()

    # -- loading helpers
    def _tensor(self, name):
        t = self.gguf.tensors.get(name)
        if t is None:
            raise ModelError(f"missing tensor {name}")
        if t.ggml_type not in ggufread.TYPES:
            raise ModelError(f"tensor {name}: unsupported type id {t.ggml_type}")
        if not t.dims or t.dims[0] == 0:
            raise ModelError(f"tensor {name} has no values")
        return t

    def has(self, name):
        return name in self.gguf.tensors

    def f32list(self, name):
        return self._tensor(name).dequantize().astype(F64).ravel()

    def companion_scale(self, name):
        if not name.endswith(".weight"):
            return 1.0
        c = self.gguf.tensors.get(name[:-7] + ".scale")
        if c is None or c.ggml_type != ggufread.F32 or len(c.data) != 4:
            return 1.0
        return float(np.frombuffer(bytes(c.data), "<f4")[0])

    def mat(self, name, companion=True, experts=None):
        t = self._tensor(name)
        return Mat(t.dequantize(), self.companion_scale(name) if companion else 1.0, t.ggml_type,
                   "_exps" in name if experts is None else experts, self.roads)

    def _layer(self, i, sliding):
        hp = self.hp
        E, H, G, hd, L = hp.n_embd, hp.n_head, hp.n_head_kv, hp.head_dim, hp.conv_l_cache
        R, X, N = hp.rel_length, hp.rel_extent, hp.n_expert
        n = lambda s: f"blk.{i}.{s}"  # noqa: E731
        ly = Layer()
        ly.sliding = sliding
        ly.attn_res_query = self.f32list(n("attn_res_query.weight")) if self.has(n("attn_res_query.weight")) else None
        if sliding:
            ly.attn_norms = [self.f32list(n("attn_norm.weight"))]
        else:
            ly.attn_norms = [self.f32list(n(f"attn_{s}_inp_norm.weight")) for s in ("q", "k", "v")]
        for f in ("q", "k", "v", "output", "gate"):
            setattr(ly, f, self.mat(n(f"attn_{f}.weight")))
        ly.rel = self.mat(n("attn_rel.weight"), experts=True)
        ly.sink = self.mat(n("attn_sink_proj.weight"), experts=True)
        ly.k_conv_proj = ly.v_conv_proj = None
        if not sliding:
            ly.k_conv_proj = self.mat(n("attn_k_conv_proj.weight"))
            ly.v_conv_proj = self.mat(n("attn_v_conv_proj.weight"))
        ly.q_clip = self.f32list(n("attn_q_clip.weight"))
        stored = self.f32list(n("attn_rel_bias.weight"))
        if len(stored) != R * X:
            raise ModelError(f"attn_rel_bias: {len(stored)} values for {X} distances of {R}")
        ly.rel_table = np.array([stored[(X - 1 - j) * R + q] for q in range(R) for j in range(X)])
        ly.rel_clip = self.f32list(n("attn_rel_clip.weight"))
        ly.k_conv = self.f32list(n("attn_k_conv.weight"))
        ly.v_conv = self.f32list(n("attn_v_conv.weight"))
        ly.post_conv = self.f32list(n("attn_post_conv.weight"))
        ly.ffn_post_conv = self.f32list(n("ffn_post_conv.weight"))
        ly.ffn_res_query = self.f32list(n("ffn_res_query.weight"))
        ly.ffn_norm = self.f32list(n("ffn_norm.weight"))
        ly.router = self.f32list(n("ffn_gate_inp.weight"))
        ly.bias = self.f32list(n("exp_probs_b.bias")) if self.has(n("exp_probs_b.bias")) else np.zeros(N)
        ly.gate_up = self.mat(n("ffn_gate_up_exps.weight"), companion=False)
        ly.down = self.mat(n("ffn_down_exps.weight"), companion=False)
        ly.gate_up_scale = (self.f32list(n("ffn_gate_up_exps.scale")) if self.has(n("ffn_gate_up_exps.scale"))
                            else np.ones(N))
        ly.down_scale = (self.f32list(n("ffn_down_exps.scale")) if self.has(n("ffn_down_exps.scale"))
                         else np.ones(N))
        # Shapes the forward relies on.
        F = hp.n_ff_exp
        checks = [
            (ly.q.rows == H * hd and ly.q.cols == E, "attn_q.weight"),
            (ly.k.rows == G * hd and ly.k.cols == E, "attn_k.weight"),
            (ly.v.rows == G * hd and ly.v.cols == E, "attn_v.weight"),
            (ly.output.rows == E and ly.output.cols == H * hd, "attn_output.weight"),
            (ly.rel.rows == H * R and ly.rel.cols == E, "attn_rel.weight"),
            (ly.sink.rows == H and ly.sink.cols == E, "attn_sink_proj.weight"),
            (ly.gate.cols == E, "attn_gate.weight"),
            (len(ly.k_conv) >= G * hd * L, "attn_k_conv.weight"),
            (len(ly.v_conv) >= G * hd * L, "attn_v_conv.weight"),
            (len(ly.post_conv) >= E * L, "attn_post_conv.weight"),
            (len(ly.ffn_post_conv) >= E * L, "ffn_post_conv.weight"),
            (len(ly.router) >= N * E, "ffn_gate_inp.weight"),
            (len(ly.bias) >= N, "exp_probs_b.bias"),
            (ly.gate_up.rows == N * 2 * F and ly.gate_up.cols == E, "ffn_gate_up_exps.weight"),
            (ly.down.rows == N * E and ly.down.cols == F, "ffn_down_exps.weight"),
            (len(ly.gate_up_scale) >= N, "ffn_gate_up_exps.scale"),
            (len(ly.down_scale) >= N, "ffn_down_exps.scale"),
        ]
        for proj in (ly.k_conv_proj, ly.v_conv_proj):
            if proj is not None:
                taps = proj.rows // L
                checks.append((proj.rows % L == 0 and taps >= 1 and (G * hd) % taps == 0
                               and proj.cols == E, "attn_k_conv_proj.weight / attn_v_conv_proj.weight"))
        if ly.attn_res_query is not None:
            checks.append((len(ly.attn_res_query) >= E, "attn_res_query.weight"))
        for ok, what in checks:
            if not ok:
                raise ModelError(f"blk.{i}.{what}: shape does not fit the model")
        return ly

    def _loop_blocks(self):
        hp = self.hp
        E = hp.n_embd
        newer = self.has("loop_res_query.weight")
        if newer:
            lrq = self.f32list("loop_res_query.weight")
            lkv = self.f32list("loop_kv_res_query.weight")
        blocks = []
        for c in range(hp.core_start, hp.core_end):
            k = c - hp.core_start
            if newer:
                if len(lrq) < (2 * k + 2) * E or len(lkv) < (2 * k + 2) * E:
                    raise ModelError("loop_res_query: too few rows for the core layers")
                row = lambda a, r: a[r * E:(r + 1) * E]  # noqa: E731
                msg_query = np.concatenate([row(lrq, 2 * k), row(lkv, 2 * k), row(lkv, 2 * k + 1),
                                            row(lrq, 2 * k + 1)])
            else:
                msg_query = self.f32list(f"blk.{c}.loop_msg_query.weight")
                if len(msg_query) < 4 * E:
                    raise ModelError(f"blk.{c}.loop_msg_query.weight: fewer than 4 rows of {E} values")
            kinds = {}
            for kind in ("down", "gain", "forget"):
                mats = []
                for b, a in (("q", "attn"), ("k", "k"), ("v", "v"), ("ffn", "mlp")):
                    s = f"{a}_ctrl_{kind}" if newer else f"{b}_{kind}"
                    v = self.f32list(f"blk.{c}.loop_{s}.weight")
                    if kind != "down":
                        r = len(v) // E
                        v = np.array([v[i // E + r * (i % E)] for i in range(len(v))])
                    mats.append(f16(v))
                kinds[kind] = mats
            for j in range(4):
                M = len(kinds["down"][j]) // (2 * E)  # each controller has its own rank
                if M == 0 or len(kinds["gain"][j]) < M * E or len(kinds["forget"][j]) < M * E:
                    raise ModelError(f"blk.{c}: loop controller tensors do not fit the model")
            blocks.append((msg_query, kinds["down"], kinds["gain"], kinds["forget"]))
        return blocks

    # -- sequence state
    def reset(self):
        self.tokens = []
        self.caches = [RunCache() for _ in range(self.hp.n_runs)]

    def embed(self, tok):
        hp = self.hp
        if tok < 0 or tok >= self.embd.ne1:
            raise ModelError(f"token {tok} is outside the vocabulary")
        _, bs, bb = ggufread.TYPES[self.embd.ggml_type]
        rb = (self.embd.ne0 // bs) * bb
        x = ggufread.dequantize(self.embd.ggml_type, self.embd.data[tok * rb:(tok + 1) * rb], self.embd.ne0)
        x = x.astype(F64)
        x = x / math.sqrt(float(np.dot(x, x)) / hp.n_embd + hp.eps)
        k = min(len(x), len(self.embd_norm))
        x[:k] *= self.embd_norm[:k]
        return x

    def dump(self, name, layer, values):
        """The engine's trace line of a dump point, on the trace stream."""
        if self.trace is None:
            return
        v = [f32_text(float(np.float32(x))) for x in values]
        total = float(np.sum(np.asarray(values, dtype=np.float32), dtype=np.float32)) if len(values) else 0.0
        print(f"TRACE {name}-{layer} [{' '.join(v[:3])} ... {' '.join(v[-3:])}] sum={total:.6f}", file=self.trace)

    # -- one layer run of one token
    def layer(self, slot, li, hidden, blocks, msgs, pos):
        hp = self.hp
        ly, rc = self.layers[li], self.caches[slot]
        E, H, G, hd, L = hp.n_embd, hp.n_head, hp.n_head_kv, hp.head_dim, hp.conv_l_cache
        R, X, W, g = hp.rel_length, hp.rel_extent, hp.n_swa, hp.n_head // hp.n_head_kv
        lb = None
        if msgs is not None:
            lb = self.loop_blocks[min(max(li, hp.core_start), hp.core_end - 1) - hp.core_start]
        # attention inputs
        if ly.attn_res_query is None:
            rows = [hidden.copy()]
        else:
            r = attn_res_mix(blocks, hidden, ly.attn_res_query)
            rows = [r[j * E:(j + 1) * E] for j in range(len(r) // E)]
        if msgs is not None:
            rows = [loop_controller(rows[min(j, len(rows) - 1)], msgs[j * E:(j + 1) * E],
                                    lb[1][j], lb[2][j], lb[3][j]) for j in range(3)]
        n_in = max(len(rows), len(ly.attn_norms))
        inputs = [rms_into(rows[min(i, len(rows) - 1)], E, hp.eps, ly.attn_norms[min(i, len(ly.attn_norms) - 1)])
                  for i in range(n_in)]
        inp = lambda slot_: inputs[min(slot_, n_in - 1)]  # noqa: E731
        q, c, sink, gate = ly.q(inp(0)), ly.rel(inp(0)), ly.sink(inp(0)), ly.gate(inp(0))
        k, v = ly.k(inp(1)), ly.v(inp(2))
        kdyn = ly.k_conv_proj(inp(1)) if ly.k_conv_proj is not None else None
        vdyn = ly.v_conv_proj(inp(2)) if ly.v_conv_proj is not None else None
        # cache upkeep: the lazy sliding trim
        if rc.k is None or len(rc.k) != G:
            rc.k, rc.v = [[] for _ in range(G)], [[] for _ in range(G)]
        if ly.sliding and len(rc.k[0]) >= 2 * W:
            rc.k = [rows_[-W:] for rows_ in rc.k]
            rc.v = [rows_[-W:] for rows_ in rc.v]
        r0 = len(rc.k[0])
        k, rc.k_hist = short_conv_step(k, ly.k_conv, kdyn, rc.k_hist, L)
        v, rc.v_hist = short_conv_step(v, ly.v_conv, vdyn, rc.v_hist, L)
        # prepare q, k, v and the relative coefficients
        n = min(len(q), len(ly.q_clip))
        q[:n] *= ly.q_clip[:n]
        for h in range(len(q) // hd):
            q[h * hd:(h + 1) * hd] = clip(q[h * hd:(h + 1) * hd], hp.qk_clip)
        for h in range(len(k) // hd):
            k[h * hd:(h + 1) * hd] = clip(k[h * hd:(h + 1) * hd], hp.qk_clip)
            v[h * hd:(h + 1) * hd] = rms(v[h * hd:(h + 1) * hd], hp.eps)
        n = min(len(c), len(ly.rel_clip))
        c[:n] *= ly.rel_clip[:n]
        if R > 0:
            for h in range(len(c) // R):
                c[h * R:(h + 1) * R] = clip(c[h * R:(h + 1) * R], hp.rel_clip)
        if not ly.sliding:
            ratio = (pos + 1) / hp.log_scale_floor if hp.log_scale_floor else math.inf
            s = 1.0 + hp.log_scale_alpha * math.log(max(1.0, ratio))
            q, c = q * s, c * s
        self.dump("Qcur", li, q)
        self.dump("Kcur", li, k)
        self.dump("Vcur", li, v)
        for h in range(G):
            rc.k[h].append(f16(k[h * hd:(h + 1) * hd]))
            rc.v[h].append(f16(v[h * hd:(h + 1) * hd]))
        # attention
        w = r0 + 1
        start = max(0, w - W) if ly.sliding else 0
        out = np.zeros(H * hd)
        for h in range(H):
            kv = h // g
            keys = np.array(rc.k[kv][start:w])
            vals = np.array(rc.v[kv][start:w])
            out[h * hd:(h + 1) * hd] = attend(q[h * hd:(h + 1) * hd], keys, vals, sink[h],
                                              c[h * R:(h + 1) * R], ly.rel_table, X, 1.0 / math.sqrt(hd))
        ng = min(H * hd, len(gate))
        out[:ng] *= sigmoid(gate[:ng])
        a, rc.a_hist = short_conv_step(ly.output(out), ly.post_conv, None, rc.a_hist, L)
        self.dump("attn_out", slot, a)
        # block step
        if li % hp.attn_res_block == 0:
            blocks.append(hidden)
            hidden = a
        else:
            n = min(len(a), len(hidden))
            hidden = a[:n] + hidden[:n]
        self.dump("ffn_inp", slot, hidden)
        # experts
        f = attn_res_mix(blocks, hidden, ly.ffn_res_query)
        if msgs is not None:
            f = loop_controller(f, msgs[3 * E:], lb[1][3], lb[2][3], lb[3][3])
        x = rms_into(f, E, hp.eps, ly.ffn_norm)
        y = self.experts(ly, x)
        m, rc.f_hist = short_conv_step(y, ly.ffn_post_conv, None, rc.f_hist, L)
        self.dump("ffn_out", slot, m)
        n = min(len(m), len(hidden))
        hidden = hidden[:n] + m[:n]
        self.dump("l_out", slot, hidden)
        return hidden

    def experts(self, ly, x):
        hp = self.hp
        N, F, E = hp.n_expert, hp.n_ff_exp, hp.n_embd
        y = np.zeros(E)
        for e, wt in router_topk(ly.router, ly.bias, ly.down_scale, x, hp.n_expert_used, hp.expert_weights_scale):
            gu = ly.gate_up.slice(e * 2 * F, 2 * F, x)
            h = situ_row(gu, ly.gate_up_scale[e], F, hp.situ_beta, hp.situ_linear_beta)
            y = y + wt * ly.down.slice(e * E, E, h)
        return y

    # -- one token through the whole stack
    def step(self, tok):
        hp = self.hp
        if len(self.tokens) + 1 > self.n_ctx_limit:
            raise ModelError(f"context is limited to {self.n_ctx_limit} tokens")
        pos = len(self.tokens)
        hidden = self.embed(tok)
        blocks = []
        for k in range(hp.core_start):
            hidden = self.layer(k, k, hidden, blocks, None, pos)
        entry = hidden.copy()
        nb = len(blocks)
        for p in range(hp.n_loops):
            pair = None
            if p >= 1:
                appended = blocks[nb:]
                del blocks[nb:]
                pair = (appended[1:], hidden)
                hidden = entry.copy()
            for k in range(hp.core_start, hp.core_end):
                if p == 0:
                    hidden = self.layer(k, k, hidden, blocks, None, pos)
                else:
                    msgs = attn_res_mix(pair[0], pair[1], self.loop_blocks[k - hp.core_start][0])
                    slot = hp.n_layer + (p - 1) * hp.core + (k - hp.core_start)
                    hidden = self.layer(slot, k, hidden, blocks, msgs, pos)
        for k in range(hp.core_end, hp.n_layer):
            hidden = self.layer(k, k, hidden, blocks, None, pos)
        self.tokens.append(tok)
        x = attn_res_mix(blocks, hidden, self.output_res_query)
        x = rms_into(x, hp.n_embd, hp.eps, self.output_norm)
        self.dump("result_norm", 0, x)
        logits = self.output(x)
        V = min(hp.n_vocab, self.output.rows)
        logits = logits[:V]
        if hp.final_logit_softcap != 0:
            logits = softcap(logits, hp.final_logit_softcap)
        return logits

    def run(self, tokens):
        return np.array([self.step(t) for t in tokens])


# ------------------------------------------------------------------ commands

def greedy(row):
    return int(np.argmax(row))


def generate(model, prompt, k, stop=()):
    if not prompt:
        raise ModelError("the prompt is empty")
    if len(prompt) >= model.n_ctx_limit:
        raise ModelError(f"prompt is too long: {len(prompt)} tokens, the limit is {model.n_ctx_limit} "
                         "(the request exceeds the available context size; raise --ctx)")
    logits = None
    for t in prompt:
        logits = model.step(t)
    out = []
    limit = min(k, model.n_ctx_limit - len(prompt))
    t = greedy(logits)
    while len(out) < limit:
        if t in stop:
            break
        out.append(t)
        if len(out) == limit:
            break
        t = greedy(model.step(t))
    return out


def score_positions(model, prompt, continuation):
    rows = model.run(list(prompt) + list(continuation[:-1]))[len(prompt) - 1:]
    argmax, top5 = [], []
    for row in rows:
        mx = float(np.max(row))
        lse = mx + math.log(float(np.sum(np.exp(row - mx))))
        order = sorted(range(len(row)), key=lambda j: (-row[j], j))
        argmax.append(order[0])
        top5.append([[j, float(row[j] - lse)] for j in order[:5]])
    return {"argmax": argmax, "top5": top5}


def perplexity(model, tokens, L, chunks=None):
    if L < 4:
        raise ModelError(f"{len(tokens)} tokens: need at least one chunk of --ctx-len {L} (>= 4)")
    C = len(tokens) // L
    if chunks is not None:
        C = min(C, chunks)
    if C == 0:
        raise ModelError(f"{len(tokens)} tokens: need at least one chunk of --ctx-len {L} (>= 4)")
    model.n_ctx_limit = max(1, min(L, model.hp.n_ctx))
    V = model.hp.n_vocab
    P = L // 2
    nll_sum, scored = 0.0, 0
    for c in range(C):
        chunk = tokens[c * L:(c + 1) * L]
        model.reset()
        for i in range(L - 1):
            logits = model.step(chunk[i])
            if i < P:
                continue
            if len(logits) != V:
                raise ModelError(f"{len(logits)} logits, vocabulary {V}")
            m = float(np.max(logits))
            lse = m + math.log(float(np.sum(np.exp(logits - m))))
            nll_sum += lse - float(logits[chunk[i + 1]])
            scored += 1
    return math.exp(nll_sum / scored), C, scored


def _write(path, arr):
    if path.endswith(".npy"):
        np.save(path, arr)
    elif path.endswith(".json"):
        with open(path, "w") as f:
            json.dump({"logits": arr.tolist()}, f)
    else:
        np.asarray(arr, dtype="<f8").tofile(path)


def _ids(text):
    return [int(t) for t in text.split(",") if t.strip()]


def main(argv=None):
    ap = argparse.ArgumentParser(description="Inkling 2 NumPy oracle")
    ap.add_argument("model")
    ap.add_argument("--tokens", type=_ids, default=[])
    ap.add_argument("--out")
    ap.add_argument("--ctx", type=int, default=0)
    ap.add_argument("--generate", type=int, default=0)
    ap.add_argument("--stop", type=_ids, default=[])
    ap.add_argument("--score-input")
    ap.add_argument("--perplexity", type=int, default=0)
    ap.add_argument("--chunks", type=int, default=None)
    ap.add_argument("--q8-activations", action="store_true")
    ap.add_argument("--cpu-ref", action="store_true")
    ap.add_argument("--trace", action="store_true")
    args = ap.parse_args(argv)
    try:
        model = Model(args.model, ctx=args.ctx, roads="ref" if args.cpu_ref else "fast" if args.q8_activations else None,
                      trace=sys.stderr if args.trace else None)
        if args.score_input:
            with open(args.score_input) as f:
                doc = json.load(f)
            if not doc.get("prompt") or not doc.get("continuation"):
                raise ModelError("empty prompt or continuation")
            print(json.dumps(score_positions(model, doc["prompt"], doc["continuation"]), separators=(",", ":")))
            return 0
        if not args.tokens:
            ap.error("--tokens is required")
        if args.perplexity:
            ppl, C, scored = perplexity(model, args.tokens, args.perplexity, args.chunks)
            print(f"PPL = {ppl:.4f} over {C} chunks of {args.perplexity} tokens ({scored} scored)")
            return 0
        if args.generate:
            print(",".join(str(t) for t in generate(model, args.tokens, args.generate, set(args.stop))))
            return 0
        logits = model.run(args.tokens)
    except (ModelError, ggufread.GgufError, OSError, ValueError) as e:
        print(f"error: {e}", file=sys.stderr)
        return 1
    if args.out:
        _write(args.out, logits)
    else:
        for t, row in zip(args.tokens, logits):
            print(f"token {t}: argmax {greedy(row)} max {float(np.max(row)):.6g}")
    return 0


if __name__ == "__main__":
    sys.exit(main())

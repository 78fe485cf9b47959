#!/usr/bin/python3
"""NumPy oracle of the deepseek41 family, written from the family's
definitions alone: four hyper-connected residual streams per token with the
Sinkhorn-mixed sites, the n-gram memory branch, latent attention with one
shared key/value row per token (sliding window, compressed rows pooled by an
optional gate, per-head sink logits, YaRN rotation on compressed layers,
de-rotated outputs and the grouped low-rank output projection), routed
experts chosen by sqrt-softplus scores plus a bias with the clamped SwiGLU,
and the shared expert.

    deepseek.py MODEL.gguf --tokens 1,2,3 --out LOGITS.f64

runs the tokens one at a time as a decoder does (positions 0 .. n-1) and
writes the logits of every position as little-endian float64, position after
position. Values are computed in float64; the attention's master rows are
kept as float32, and the hyper-connection mix and the expert activation are
the float32 formulas of their definitions.

Switches:

  --generate K        after the prompt, print the K greedy token ids on one
                      line, comma-separated (stops before a stop id).
  --ties high|low     greedy ties: "high" (default) keeps the highest token id
                      among equal largest logits, "low" the lowest.
  --stop IDS          comma-separated stop ids for --generate (empty: none);
                      default the tokenizer's: "tokenizer.ggml.eos_token_id",
                      "tokenizer.ggml.eog_token_ids" and the ids of the
                      texts "<|im_end|>" and "<|endoftext|>".
  --force-topk DIR    forced expert choice: per layer l, the file
                      DIR/ffn_moe_topk-l.f32 holds six little-endian u32
                      expert indices per position; a complete in-range row
                      replaces the router's choice for that token, weighted
                      by the normalised sqrt-softplus scores of the six.
  --q8-activations    products of block-encoded weights take their input as
                      the CPU kernels see it: the 8-bit activation blocks on
                      the fast road (expert stacks, or 512 rows and more),
                      the 32-value rounding for Q8_0 (and Q5_K) on the
                      row-decoding road.
  --f16-rows          attention reads the key/value, compressed and sink
                      rows rounded to half precision, as the device row store
                      holds them.
  --dump-dir DIR      write the named intermediates of every token (each step
                      runs one token) as the engine's dump does: f32 records
                      appended to DIR/NAME-LAYER.f32, DIR/NAME.f32 for the
                      model-wide ones (layer -1).
  --trace             print a "TRACE NAME-LAYER [a b c ... x y z] sum=S" line
                      on standard error for every intermediate.
  --ple FILE          the n-gram table file ("per_layer_token_embd.weight"),
                      in place of the model's own; without it a model that
                      lacks the table takes the one GGUF beside it whose name
                      holds "ple" and which carries the tensor.

A file that cannot be read or a model that cannot run (missing keys or
tensors, inconsistent metadata, token ids outside the vocabulary) ends with
"error: ..." on standard error and exit status 1.
"""

import argparse
import math
import os
import struct
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
sys.dont_write_bytecode = True

import numpy as np  # noqa: E402

import family_ops  # noqa: E402
import ggufread  # noqa: E402

F32 = np.float32
F64 = np.float64
ARCH = "deepseek41"
U64 = (1 << 64) - 1


class DsError(Exception):
    pass


# ------------------------------------------------------------ hyper-parameters

def _is_int(v):
    return isinstance(v, int) and not isinstance(v, bool)


class Meta:
    """Typed getters over the metadata map, keys under "deepseek41."."""

    def __init__(self, md):
        self.md = md

    def key(self, suffix):
        return f"{ARCH}.{suffix}"

    def raw(self, suffix):
        k = self.key(suffix)
        if k not in self.md:
            raise DsError(f"missing GGUF key {k}")
        return self.md[k]

    @staticmethod
    def _u64(v):
        if isinstance(v, bool):
            return int(v)
        if _is_int(v) and v >= 0:
            return v
        return None

    @staticmethod
    def _f32(v):
        if isinstance(v, bool):
            return float(F32(int(v)))
        if _is_int(v):
            return float(F32(v)) if v >= 0 else None
        if isinstance(v, float):
            return float(F32(v))
        return None

    def u64(self, suffix):
        v = self._u64(self.raw(suffix))
        if v is None:
            raise DsError(self.key(suffix))
        return v

    def f32(self, suffix):
        v = self._f32(self.raw(suffix))
        if v is None:
            raise DsError(self.key(suffix))
        return v

    def u64_or_zero(self, suffix):
        v = self.md.get(self.key(suffix))
        v = self._u64(v) if v is not None and not isinstance(v, list) else None
        return 0 if v is None else v

    def u64_list(self, suffix):
        v = self.raw(suffix)
        if not isinstance(v, list):
            raise DsError(self.key(suffix))
        out = [self._u64(x) for x in v]
        if any(x is None for x in out):
            raise DsError(self.key(suffix))
        return out

    def f32_list(self, suffix):
        v = self.raw(suffix)
        if not isinstance(v, list):
            raise DsError(self.key(suffix))
        out = [self._f32(x) for x in v]
        if any(x is None for x in out):
            raise DsError(self.key(suffix))
        return out


class Hparams:
    pass


def resolve_sources(codes, kv_list, idx_list, n_layer):
    """Per-layer key/value and indexer source layers (-1 = none): a source
    layer resolves to itself, a compressed layer to the latest earlier source
    of its code."""
    if any(x >= n_layer for x in kv_list) or any(x >= n_layer for x in idx_list):
        raise DsError("kv/index source layer out of range")
    kv_set, idx_set = set(kv_list), set(idx_list)
    K = X = -1
    out_codes, kv_src, idx_src = [], [], []
    for i in range(n_layer):
        c = codes[i]
        if i in kv_set:
            if c == 0:
                raise DsError(f"source layer {i} has compress ratio 0")
            K = i
        if i in idx_set:
            if c == 0:
                raise DsError(f"source layer {i} has compress ratio 0")
            X = i
        if c >= 3:
            raise DsError(f"layer {i}: compress ratio code {c}")
        out_codes.append(c)
        if c == 0:
            kv_src.append(-1)
            idx_src.append(-1)
            continue
        if not (K >= 0 and X >= K and codes[K] == c and codes[X] == c):
            raise DsError(f"layer {i}: ratio {c} without a matching kv/index source")
        kv_src.append(K)
        idx_src.append(X)
    return out_codes, kv_src, idx_src


def collect_token_map(items):
    """Memory ids of the token map: integers and Bools as stored. The reader
    keeps no element width, so a negative value is taken as an I32 when it
    fits 32 bits."""
    out = []
    for v in items:
        if isinstance(v, bool) or (_is_int(v) and v >= -(1 << 31)):
            out.append(int(v))
        else:
            raise DsError("token_map")
    return out


def read_hparams(g):
    md = g.metadata
    m = Meta(md)
    arch = md.get("general.architecture")
    if arch != ARCH:
        raise DsError(f"architecture '{arch if isinstance(arch, str) else ''}' is not deepseek41")
    h = Hparams()
    h.n_layer = m.u64("block_count")
    ratios = m.u64_list("attention.compress_ratios")
    if len(ratios) < h.n_layer:
        raise DsError(f"compress_ratios has {len(ratios)} entries for {h.n_layer} layers")
    kv_list = m.u64_list("attention.kv_source_layers")
    idx_list = m.u64_list("attention.indexer.source_layers")
    h.codes, h.kv_src, h.index_src = resolve_sources(ratios, kv_list, idx_list, h.n_layer)
    h.engram = None
    if m.key("ple.layers") in md:
        e = Hparams()
        e.layers = m.u64_list("ple.layers")
        e.N = m.u64("ple.ngram_size")
        e.H = m.u64("ple.heads_per_ngram")
        e.M = m.u64_list("ple.layer_multipliers")
        e.O = m.u64_list("ple.head_offsets")
        e.V = m.u64_list("ple.head_vocab_sizes")
        nl = len(e.layers)
        if (len(e.M) != nl * e.N or len(e.O) != nl * max(e.N - 1, 0) * e.H
                or len(e.V) != len(e.O)):
            raise DsError("engram metadata is inconsistent")
        tm = m.raw("engram.token_map")
        if not isinstance(tm, list):
            raise DsError("engram.token_map")
        e.token_map = collect_token_map(tm)
        e.pad_token_id = m.u64("engram.pad_token_id")
        if (e.pad_token_id >= len(e.token_map) or any(x >= h.n_layer for x in e.layers)
                or any(a >= b for a, b in zip(e.layers, e.layers[1:]))):
            raise DsError("engram layers or pad token out of range")
        e.D = m.u64("embedding_length_per_layer_input")
        h.engram = e
    if "token_embd.weight" not in g.tensors:
        raise DsError("missing token_embd.weight")
    for name in ("n_embd:embedding_length", "n_head:attention.head_count",
                 "head_dim:attention.key_length", "n_rot:rope.dimension_count",
                 "q_lora_rank:attention.q_lora_rank", "n_groups:attention.output_group_count",
                 "out_lora_rank:attention.output_lora_rank"):
        field, suffix = name.split(":")
        setattr(h, field, m.u64(suffix))
    dims = g.tensors["token_embd.weight"].dims
    if len(dims) < 2:
        raise DsError("token_embd.weight has fewer than two dimensions")
    h.n_vocab = dims[1]
    h.rms_eps = m.f32("attention.layer_norm_rms_epsilon")
    h.window = m.u64("attention.sliding_window")
    h.hc_n = m.u64("hyper_connection.count")
    h.hc_eps = m.f32("hyper_connection.epsilon")
    h.hc_iters = m.u64("hyper_connection.sinkhorn_iterations")
    h.n_expert = m.u64("expert_count")
    h.n_expert_used = m.u64("expert_used_count")
    h.n_ff_exp = m.u64("expert_feed_forward_length")
    h.n_expert_shared = m.u64("expert_shared_count")
    h.gating_func = m.u64("expert_gating_func")
    wn = m.raw("expert_weights_norm")
    h.weights_norm = (isinstance(wn, bool) or _is_int(wn)) and int(wn) > 0
    h.expert_weights_scale = m.f32("expert_weights_scale")
    h.clamp_exp = m.f32_list("swiglu_clamp_exp")
    h.clamp_shexp = m.f32_list("swiglu_clamp_shexp")
    h.rope_freq_base = m.f32("rope.freq_base")
    h.compress_rope_freq_base = m.f32("attention.compress_rope_freq_base")
    h.rope_scaling_factor = m.f32("rope.scaling.factor")
    h.rope_orig_ctx = m.u64("rope.scaling.original_context_length")
    h.yarn_beta_fast = m.f32("rope.scaling.yarn_beta_fast")
    h.yarn_beta_slow = m.f32("rope.scaling.yarn_beta_slow")
    h.idx_n_head = m.u64("attention.indexer.head_count")
    h.idx_head_dim = m.u64("attention.indexer.key_length")
    h.idx_top_k = m.u64("attention.indexer.top_k")
    h.idx_block_size = m.u64_or_zero("attention.indexer.candidate_block_size")
    h.idx_top_k_blocks = m.u64_or_zero("attention.indexer.candidate_top_k_blocks")
    if h.hc_n != 4:
        raise DsError("only 4 hyper-connection streams are supported")
    if len(h.clamp_exp) < h.n_layer or len(h.clamp_shexp) < h.n_layer:
        raise DsError("swiglu clamp arrays too short")
    if h.n_head == 0 or h.n_groups == 0 or h.n_head % h.n_groups or h.idx_top_k == 0:
        raise DsError("bad attention dimensions")
    if h.head_dim == 0 or h.n_rot > h.head_dim or h.n_rot % 2:
        raise DsError("rope dims must be even and at most the head width")
    return h


# -------------------------------------------------------------------- rotation

class RopeYarn:
    def __init__(self, corr_low, corr_high, n_rot, freq_base, freq_scale, ext_factor):
        self.corr_low, self.corr_high = F32(corr_low), F32(corr_high)
        self.n_rot, self.freq_base = int(n_rot), F32(freq_base)
        self.freq_scale, self.ext_factor = F32(freq_scale), F32(ext_factor)
        self.table = {}


def rope_yarn_for_layer(h, layer):
    if h.codes[layer] == 0:
        return RopeYarn(0, 0, h.n_rot, h.rope_freq_base, 1.0, 0.0)
    base = F32(h.compress_rope_freq_base)
    n = F32(h.n_rot)
    orig = F32(h.rope_orig_ctx)
    pi = F32(3.1415927)
    lb = F32(math.log(base))
    div = F32(lb + lb)

    def corr(beta):
        inner = F32(orig / F32(F32(F32(2.0) * pi) * F32(beta)))
        return F32(F32(n * F32(math.log(inner))) / div)

    low = max(F32(math.floor(corr(h.yarn_beta_fast))), F32(0.0))
    hi = F32(math.ceil(corr(h.yarn_beta_slow)))
    top = F32(n - F32(1.0))
    if not math.isnan(top):
        hi = min(hi, top)
    return RopeYarn(low, hi, h.n_rot, base, F32(F32(1.0) / F32(h.rope_scaling_factor)), 1.0)


def rope_cos_sin(p, pos):
    """cos and sin of every pair's angle at a position (f32 arithmetic)."""
    if pos not in p.table:
        p.table[pos] = _rope_cos_sin(p, pos)
    return p.table[pos]


def _rope_cos_sin(p, pos):
    half = p.n_rot // 2
    x = F32(pos)
    n = F32(p.n_rot)
    cs = []
    for j in range(half):
        freq = F32(np.power(p.freq_base, F32(F32(F32(-2.0) * F32(j)) / n)))
        ext = F32(x * freq)
        interp = F32(ext * p.freq_scale)
        if p.ext_factor != 0 or math.isnan(p.ext_factor):
            den = max(F32(p.corr_high - p.corr_low), F32(0.001))
            ramp = F32(F32(F32(j) - p.corr_low) / den)
            ramp = min(max(ramp, F32(0.0)), F32(1.0))
            mix = F32(p.ext_factor * F32(F32(1.0) - ramp))
            theta = F32(F32(ext * mix) + F32(interp * F32(F32(1.0) - mix)))
        else:
            theta = interp
        cs.append((math.cos(float(theta)), math.sin(float(theta))))
    return cs


def apply_rope(p, row, pos, inverse=False):
    """Rotates the trailing n_rot values of a row in adjacent pairs (a copy)."""
    row = np.array(row, dtype=F64)
    half = p.n_rot // 2
    if half == 0:
        return row
    if p.n_rot > len(row):
        raise DsError("rotated width exceeds the row")
    d = -1.0 if inverse else 1.0
    start = len(row) - p.n_rot
    for j, (c, s) in enumerate(rope_cos_sin(p, pos)):
        a, b = row[start + 2 * j], row[start + 2 * j + 1]
        row[start + 2 * j] = c * a - s * (d * b)
        row[start + 2 * j + 1] = d * (s * a) + c * b
    return row


# -------------------------------------------------------------------- matrices

_NO_FAST = {ggufread.F32, ggufread.F16, ggufread.BF16, ggufread.I32}


class Mat:
    """A weight matrix over one tensor: rows x cols (cols = first dimension),
    with the scale of its ".scale" companion."""

    def __init__(self, g, name, q8=False):
        t = g.tensors.get(name)
        if t is None:
            raise DsError(f"missing tensor {name}")
        if t.ggml_type not in ggufread.TYPES or t.ggml_type == ggufread.I32:
            raise DsError(f"tensor {name}: unsupported type id {t.ggml_type}")
        if not t.dims:
            raise DsError(f"tensor {name} has no dimensions")
        self.name, self.t, self.q8 = name, t, q8
        self.cols = t.dims[0]
        self.rows = 1
        for d in t.dims[1:]:
            self.rows *= d
        self.experts = "_exps" in name
        self.type = t.ggml_type
        _, bs, bb = ggufread.TYPES[t.ggml_type]
        if self.cols % bs:
            raise DsError(f"tensor {name}: row length {self.cols} is not a whole number of blocks")
        self.row_bytes = self.cols // bs * bb
        self.scale = 1.0
        if name.endswith(".weight"):
            c = g.tensors.get(name[:-7] + ".scale")
            if c is not None and c.ggml_type == ggufread.F32 and len(c.data) == 4:
                self.scale = float(np.frombuffer(bytes(c.data), "<f4")[0])
        self._dense = None
        self.first_row = 0

    def sub(self, first, count):
        """A view of `count` rows from `first` (one expert of a stack)."""
        v = object.__new__(Mat)
        v.__dict__.update(self.__dict__)
        v.rows, v.first_row, v._dense = count, self.first_row + first, None
        v._parent = self
        return v

    def row(self, i, n=None):
        if i >= self.rows:
            raise DsError(f"tensor {self.name}: row {i} past its {self.rows} rows")
        at = (self.first_row + i) * self.row_bytes
        raw = self.t.data[at:at + self.row_bytes]
        v = ggufread.dequantize(self.type, raw, self.cols).astype(F64)
        if n is not None:
            v = v[:n]
        if self.scale != 1.0:
            v = (v.astype(F32) * F32(self.scale)).astype(F64)
        return v

    def dense(self):
        """The rows dequantised (without the scale), float64."""
        if self._dense is None:
            parent = getattr(self, "_parent", None)
            if parent is not None:
                full = parent.dense()
                self._dense = full[self.first_row - parent.first_row:][:self.rows]
            else:
                at = self.first_row * self.row_bytes
                raw = self.t.data[at:at + self.rows * self.row_bytes]
                self._dense = ggufread.dequantize(self.type, raw, self.rows * self.cols) \
                    .reshape(self.rows, self.cols).astype(F64)
        return self._dense

    def _input(self, x):
        if not self.q8 or self.type in _NO_FAST:
            return x
        _, bs, _ = ggufread.TYPES[self.type]
        fast = (self.experts or self.rows >= 512) and self.cols % bs == 0
        if fast:
            return family_ops.q8k_values(x).astype(F64)
        if self.type == ggufread.Q8_0 or (self.type == ggufread.Q5_K and not self.experts):
            return _round32(np.asarray(x, F32)).astype(F64)
        return x

    def vec(self, x):
        x = np.asarray(x, dtype=F64)
        if len(x) != self.cols:
            raise DsError(f"tensor {self.name}: input of {len(x)} values for {self.cols} columns")
        y = self.dense() @ self._input(x)
        return y * self.scale if self.scale != 1.0 else y


def _round32(x):
    """Every whole block of 32 values rounded to the Q8_0 grid of its own
    maximum (halves away from zero, the step stored as half precision)."""
    x = np.array(x, dtype=F32)
    for b in range(0, len(x) - 31, 32):
        v = x[b:b + 32]
        d = F32(F32(np.max(np.abs(v))) / F32(127.0))
        if d == 0:
            continue
        q = (v / d).astype(F32)
        r = np.copysign(np.floor(np.abs(q) + F32(0.5)), q).astype(F32)
        x[b:b + 32] = (r * F32(np.float16(d))).astype(F32)
    return x


def load_f32(g, name):
    m = Mat(g, name)
    v = m.dense().ravel()
    if m.scale != 1.0:
        v = (v.astype(F32) * F32(m.scale)).astype(F64)
    return v


# ----------------------------------------------------------------- small maths

def rms_norm(x, w=None, eps=1e-6):
    """x / sqrt(eps + mean(x^2)), times the weight over its length."""
    x = np.asarray(x, dtype=F64)
    inv = 1.0 / math.sqrt(float(eps) + float(np.dot(x, x)) / len(x))
    y = x * inv
    if w is not None:
        n = min(len(w), len(y))
        y[:n] = y[:n] * np.asarray(w[:n], dtype=F64)
    return y


def softplus(x):
    x = float(x)
    return x if x > 20.0 else math.log1p(math.exp(x)) if x < 700 else x


def route_experts(logits, bias, k, normalise, scale):
    """[(expert, weight)] in rank order: ranked by sqrt(softplus(logit)) +
    bias, ties to the lower index; weights from the scores alone."""
    n = len(logits)
    score = [math.sqrt(softplus(F32(v))) for v in logits]
    key = [float(F32(F32(score[j]) + F32(bias[j]))) for j in range(n)]
    order = sorted(range(n), key=lambda j: (-key[j], j))
    chosen = order[:min(k, n)]
    total = 0.0
    for j in chosen:
        total += score[j]
    out = []
    for j in chosen:
        if normalise and k >= 2:
            w = scale * (score[j] / (total + float(F32(1e-20))))
        else:
            w = scale * score[j]
        out.append((j, w))
    return out


def swiglu_clamped(g, u, limit):
    return family_ops.swiglu(np.asarray(g, F32), np.asarray(u, F32), F32(limit)).astype(F64)


def sinkhorn(logits, scale, base, eps, iters):
    res, pre, post = family_ops.sinkhorn_mix(np.asarray(logits, F32), scale, base, eps, iters)
    return res.astype(F64), pre.astype(F64), post.astype(F64)


def pre_mix(streams, w):
    x = streams.reshape(4, -1)
    return w[0] * x[0] + w[1] * x[1] + w[2] * x[2] + w[3] * x[3]


def post_mix(branch, streams, res, post):
    x = streams.reshape(4, -1)
    out = np.empty_like(x)
    for s in range(4):
        out[s] = (post[s] * branch + res[s] * x[0] + res[4 + s] * x[1]
                  + res[8 + s] * x[2] + res[12 + s] * x[3])
    return out.ravel()


def pool_compressed(kv_rows, gate_rows):
    """Per value index: the softmax over the group's gate values weights the
    group's compressor inputs (no gate: all gates 0, a plain mean)."""
    kv = np.asarray(kv_rows, dtype=F64)
    gt = np.asarray(gate_rows, dtype=F64)
    out = np.zeros(kv.shape[1])
    for d in range(kv.shape[1]):
        col = gt[:, d]
        finite = col[~np.isnan(col)]
        m = finite.max() if len(finite) else -math.inf
        w = np.exp(col - m)
        s = w.sum()
        out[d] = float(np.sum((w / s) * kv[:, d]))
    return out


def attend(q, rows, sink, scale):
    """One head over its visible rows with a sink logit (no value row)."""
    if not rows:
        return np.zeros(len(q))
    K = np.asarray(rows, dtype=F64)
    sc = (K[:, :len(q)] @ q) * scale
    valid = sc[~np.isnan(sc)]
    m = max(float(sink), float(valid.max()) if len(valid) else -math.inf)
    e = np.exp(sc - m)
    den = math.exp(float(sink) - m) + e.sum()
    return (e / den) @ K[:, :len(q)]


def f16(x):
    return np.asarray(x, dtype=F64).astype(np.float16).astype(F64)


# ------------------------------------------------------------------- the model

class Layer:
    pass


TABLE = "per_layer_token_embd.weight"


def attach_ngram_table(g, path, ple=None):
    """The n-gram table of a model with "ple.heads_per_ngram": from `ple`
    when given (it replaces the model's own), else the model's own tensor,
    else the one GGUF beside the model whose name holds "ple" and which
    carries the table."""
    arch = g.metadata.get("general.architecture")
    if not isinstance(arch, str) or f"{arch}.ple.heads_per_ngram" not in g.metadata:
        return
    if ple is None:
        if TABLE in g.tensors:
            return
        folder = os.path.dirname(path) or "."
        name = os.path.basename(path)
        found = []
        try:
            entries = os.listdir(folder)
        except OSError:
            entries = []
        for e in entries:
            stem, dot, ext = e.rpartition(".")
            if e == name or not dot or not stem or ext != "gguf" or "ple" not in e.lower():
                continue
            try:
                other = ggufread.parse(os.path.join(folder, e))
            except (OSError, ggufread.GgufError):
                continue
            if TABLE in other.tensors:
                found.append(os.path.join(folder, e))
        if not found:
            raise DsError(f"{path}: this file has no n-gram table ({TABLE}); put its GGUF (a name "
                          f"with PLE in it) next to the model or pass it with --ple")
        if len(found) > 1:
            raise DsError(f"{path}: several n-gram table files next to the model "
                          f"({', '.join(sorted(found))}); choose one with --ple")
        ple = found[0]
    try:
        other = ggufread.parse(ple)
    except (OSError, ggufread.GgufError) as e:
        raise DsError(f"{ple}: {e}") from None
    if TABLE not in other.tensors:
        raise DsError(f"{ple}: no tensor {TABLE}")
    g.tensors[TABLE] = other.tensors[TABLE]


class DeepSeek:
    def __init__(self, path, q8=False, f16_rows=False, force_topk=None, ple=None,
                 dump_dir=None, trace=False):
        try:
            g = ggufread.open_model(path)
        except (OSError, ggufread.GgufError) as e:
            raise DsError(f"{path}: {e}") from None
        attach_ngram_table(g, path, ple)
        self.g = g
        self.f16_rows = f16_rows
        self.force_topk = force_topk
        self.dump_dir, self.trace = dump_dir, trace
        h = self.h = read_hparams(g)
        E = h.n_embd

        def mat(name):
            return Mat(g, name, q8)

        self.layers = []
        for i in range(h.n_layer):
            p = f"blk.{i}."
            L = Layer()
            L.owns_compressor = h.kv_src[i] == i
            L.comp_kv = L.comp_gate = L.comp_norm = None
            if L.owns_compressor:
                L.comp_kv = mat(p + "attn_compressor_kv.weight")
                if h.codes[i] == 2 and (p + "attn_compressor_gate.weight") in g.tensors:
                    L.comp_gate = mat(p + "attn_compressor_gate.weight")
                L.comp_norm = load_f32(g, p + "attn_compressor_norm.weight")
            L.engram_kv = L.engram_gate = None
            if h.engram is not None and i in h.engram.layers:
                L.engram_kv = mat(p + "engram_kv.weight")
                L.engram_gate = load_f32(g, p + "engram_gate.weight")
                if L.engram_kv.rows < 5 * E:
                    raise DsError(f"tensor {p}engram_kv.weight: {L.engram_kv.rows} rows, "
                                  f"needs at least {5 * E}")
                want = (h.engram.N - 1) * h.engram.H * h.engram.D
                if L.engram_kv.cols != want:
                    raise DsError(f"tensor {p}engram_kv.weight: {L.engram_kv.cols} columns, "
                                  f"expected {want}")
                if len(L.engram_gate) < 4 * E:
                    raise DsError(f"tensor {p}engram_gate.weight: {len(L.engram_gate)} values, "
                                  f"needs at least {4 * E}")
            L.attn_norm = load_f32(g, p + "attn_norm.weight")
            L.sinks = load_f32(g, p + "attn_sinks.weight")
            if len(L.sinks) < h.n_head:
                raise DsError(f"tensor {p}attn_sinks.weight: {len(L.sinks)} values for {h.n_head} heads")
            L.q_a_norm = load_f32(g, p + "attn_q_a_norm.weight")
            L.kv_a_norm = load_f32(g, p + "attn_kv_a_norm.weight")
            L.q_a = mat(p + "attn_q_a.weight")
            L.q_b = mat(p + "attn_q_b.weight")
            L.kv = mat(p + "attn_kv.weight")
            L.out_a = mat(p + "attn_output_a.weight")
            L.out_b = mat(p + "attn_output_b.weight")
            L.hc = {}
            for site in ("attn", "ffn"):
                fn = mat(p + f"hc_{site}_fn.weight")
                base = load_f32(g, p + f"hc_{site}_base.weight")
                scale = load_f32(g, p + f"hc_{site}_scale.weight")
                if len(base) < 24:
                    raise DsError(f"tensor {p}hc_{site}_base.weight: {len(base)} values, needs 24")
                if len(scale) < 3:
                    raise DsError(f"tensor {p}hc_{site}_scale.weight: {len(scale)} values, needs 3")
                if fn.rows < 24 or fn.cols != 4 * E:
                    raise DsError(f"tensor {p}hc_{site}_fn.weight: {fn.rows} x {fn.cols}, "
                                  f"expected 24 x {4 * E}")
                L.hc[site] = (fn, base, scale)
            L.ffn_norm = load_f32(g, p + "ffn_norm.weight")
            L.router = mat(p + "ffn_gate_inp.weight")
            L.bias = load_f32(g, p + "exp_probs_b.bias")
            if len(L.bias) < h.n_expert:
                raise DsError(f"tensor {p}exp_probs_b.bias: {len(L.bias)} values for {h.n_expert} experts")
            L.gate_exps = mat(p + "ffn_gate_exps.weight")
            L.up_exps = mat(p + "ffn_up_exps.weight")
            L.down_exps = mat(p + "ffn_down_exps.weight")
            L.gate_sh = mat(p + "ffn_gate_shexp.weight")
            L.up_sh = mat(p + "ffn_up_shexp.weight")
            L.down_sh = mat(p + "ffn_down_shexp.weight")
            L.rope = rope_yarn_for_layer(h, i)
            self.layers.append(L)
        self.table = None
        if h.engram is not None:
            self.table = mat(TABLE)
            e = h.engram
            for c, (o, v) in enumerate(zip(e.O, e.V)):
                if v == 0:
                    raise DsError("ple.head_vocab_sizes: a head has 0 rows")
                if o + v > self.table.rows:
                    raise DsError(f"ple.head_offsets: head {c} ends at row {o + v}, past the "
                                  f"{self.table.rows} rows of per_layer_token_embd.weight")
            if self.table.cols < e.D:
                raise DsError(f"per_layer_token_embd.weight: rows of {self.table.cols} values, "
                              f"needs {e.D}")
        self.embd = mat("token_embd.weight")
        self.out_norm = load_f32(g, "output_norm.weight")
        self.output = mat("output.weight")
        self.reset()

    def reset(self):
        n = self.h.n_layer
        self.raw = [[] for _ in range(n)]
        self.compressed = [[] for _ in range(n)]
        self.pending_kv = [[] for _ in range(n)]
        self.pending_gate = [[] for _ in range(n)]
        self.history = []

    # ------------------------------------------------------------- branches

    def memory_id(self, x):
        tm = self.h.engram.token_map
        return tm[x] if x < len(tm) else -1

    def engram(self, li, streams):
        h, e, L = self.h, self.h.engram, self.layers[li]
        E = h.n_embd
        j = e.layers.index(li)
        P = len(self.history) - 1
        pad = self.memory_id(e.pad_token_id)
        m0 = self.memory_id(self.history[P])
        ids = [pad if m0 < 0 else m0]
        bad = m0 < 0
        for k in range(1, e.N):
            v = self.memory_id(self.history[P - k]) if P >= k else -1
            bad = bad or v < 0
            ids.append(pad if bad else v)
        mem = np.zeros((e.N - 1) * e.H * e.D)
        hsh = (e.M[j * e.N] * (ids[0] & U64)) & U64
        for k in range(1, e.N):
            hsh = ((e.M[j * e.N + k] * (ids[k] & U64)) & U64) ^ hsh
            for gi in range(e.H):
                c = j * (e.N - 1) * e.H + (k - 1) * e.H + gi
                row = hsh % e.V[c] + e.O[c]
                at = ((k - 1) * e.H + gi) * e.D
                mem[at:at + e.D] = self.table.row(row, e.D)
        kv = L.engram_kv.vec(mem)
        out = streams.copy().reshape(4, E)
        v = kv[4 * E:5 * E]
        for s in range(4):
            xn = rms_norm(out[s], None, h.rms_eps)
            kn = rms_norm(kv[s * E:(s + 1) * E], None, h.rms_eps)
            c = float(np.sum(xn * kn * L.engram_gate[s * E:(s + 1) * E])) / math.sqrt(E)
            sign = -1.0 if math.copysign(1.0, c) < 0 else 1.0
            gate = 1.0 / (1.0 + math.exp(-sign * math.sqrt(max(abs(c), 1e-6))))
            out[s] = out[s] + gate * v
        return out.ravel()

    def site_mix(self, L, site, streams):
        fn, base, scale = L.hc[site]
        y = rms_norm(streams, None, self.h.rms_eps)
        logits = fn.vec(y)[:24]
        return sinkhorn(logits, scale[:3], base[:24], self.h.hc_eps, self.h.hc_iters)

    def stored(self, row):
        return f16(row) if self.f16_rows else np.asarray(row, F32).astype(F64)

    def attention(self, li, a, X):
        h, L = self.h, self.layers[li]
        qr = rms_norm(L.q_a.vec(a), L.q_a_norm, h.rms_eps)
        kv = rms_norm(L.kv.vec(a), L.kv_a_norm, h.rms_eps)
        self.dump("qr_norm", li, qr)
        kv = np.asarray(apply_rope(L.rope, kv, X), F32).astype(F64)
        self.dump("kv", li, kv)
        R = h.codes[li]
        if L.owns_compressor:
            self.pending_kv[li].append(np.asarray(L.comp_kv.vec(a), F32).astype(F64))
            gate = L.comp_gate.vec(a) if L.comp_gate is not None else np.zeros(h.head_dim)
            self.pending_gate[li].append(np.asarray(gate, F32).astype(F64))
            if len(self.pending_kv[li]) == R:
                pooled = pool_compressed(self.pending_kv[li], self.pending_gate[li])
                self.pending_kv[li], self.pending_gate[li] = [], []
                pooled = rms_norm(pooled, L.comp_norm, h.rms_eps)
                self.dump("comp_latent", li, pooled)
                c = len(self.compressed[li])
                pooled = apply_rope(L.rope, pooled, c * R)
                self.compressed[li].append(np.asarray(pooled, F32).astype(F64))
        self.raw[li].append(kv)
        q = L.q_b.vec(qr).reshape(h.n_head, h.head_dim)
        src = max(0, h.kv_src[li])
        Z = max(0, X + 1 - h.window)
        rows = self.raw[li][Z:X + 1] if h.window > 0 else []
        I = 0 if R == 0 else min((X + 1) // R, len(self.compressed[src]))
        rows = list(rows) + list(self.compressed[src][:I])
        rows = [self.stored(r) for r in rows]
        scale = float(F32(1.0) / F32(math.sqrt(float(F32(h.head_dim)))))
        q = np.array([apply_rope(L.rope, q[hd], X) for hd in range(h.n_head)])
        self.dump("q", li, q)
        o = np.zeros((h.n_head, h.head_dim))
        for hd in range(h.n_head):
            sink = float(F32(np.float16(L.sinks[hd]))) if self.f16_rows else L.sinks[hd]
            out = attend(q[hd], rows, sink, scale)
            o[hd] = apply_rope(L.rope, out, X, inverse=True)
        o = o.ravel()
        self.dump("attn_derope", li, o)
        w = h.n_head * h.head_dim // h.n_groups
        olr = h.out_lora_rank
        wo_a = np.concatenate([L.out_a.sub(gi * olr, olr).vec(o[gi * w:(gi + 1) * w])
                               for gi in range(h.n_groups)])
        self.dump("attn_wo_a", li, wo_a)
        return L.out_b.vec(wo_a)

    def forced_routes(self, li, logits, X):
        path = os.path.join(self.force_topk, f"ffn_moe_topk-{li}.f32")
        try:
            with open(path, "rb") as f:
                data = f.read()
        except OSError:
            return None
        if len(data) < 24 * (X + 1):
            return None
        idx = struct.unpack("<6I", data[24 * X:24 * X + 24])
        if any(i >= self.h.n_expert for i in idx):
            return None
        sc = [math.sqrt(softplus(F32(logits[i]))) for i in idx]
        total = 0.0
        for s in sc:
            total += s
        return [(i, self.h.expert_weights_scale * (s / (total + float(F32(1e-20)))))
                for i, s in zip(idx, sc)]

    def moe(self, li, f, logits, X):
        h, L = self.h, self.layers[li]
        self.dump("ffn_moe_logits", li, logits)
        routes = route_experts(logits, L.bias, h.n_expert_used, h.weights_norm,
                               h.expert_weights_scale)
        if self.force_topk:
            forced = self.forced_routes(li, logits, X)
            if forced is not None:
                routes = forced
        self.dump("ffn_moe_topk", li, [e for e, _ in routes])
        E = h.n_embd
        gr = L.gate_exps.rows // h.n_expert
        dr = L.down_exps.rows // h.n_expert
        acc = np.zeros(E)
        for e, w in routes:
            g = L.gate_exps.sub(e * gr, gr).vec(f)
            u = L.up_exps.sub(e * gr, gr).vec(f)
            a = swiglu_clamped(g, u, h.clamp_exp[li])
            d = L.down_exps.sub(e * dr, dr).vec(a[:L.down_exps.cols])
            acc = w * d[:E] + acc
        self.dump("ffn_moe_out", li, acc)
        g = L.gate_sh.vec(f)
        u = L.up_sh.vec(f)
        a = swiglu_clamped(g, u, h.clamp_shexp[li])
        d = L.down_sh.vec(a)[:E]
        self.dump("ffn_shexp", li, d)
        return d + acc

    # ------------------------------------------------------------------ step

    def step(self, token, want_logits=True):
        h = self.h
        E = h.n_embd
        if token < 0 or token >= self.embd.rows or token >= h.n_vocab:
            raise DsError(f"token id {token} is outside the vocabulary of {h.n_vocab} tokens")
        X = len(self.history)
        self.history.append(token)
        row = self.embd.row(token, E)
        streams = np.concatenate([row] * 4)
        pre_w = np.array([1.0, 0.0, 0.0, 0.0])
        self.dump("hc_init", -1, streams)
        for li, L in enumerate(self.layers):
            if L.engram_kv is not None:
                streams = self.engram(li, streams)
                self.dump("engram_out", li, streams)
            self.dump("layer_inp", li, streams)
            x = pre_mix(streams, pre_w)
            self.dump("hc_attn_pre", li, x)
            a = rms_norm(x, L.attn_norm, h.rms_eps)
            self.dump("attn_norm", li, a)
            resA, preA, postA = self.site_mix(L, "attn", streams)
            o = self.attention(li, a, X)
            self.dump("attn_out", li, o)
            streams = post_mix(o, streams, resA, postA)
            self.dump("hc_attn_post", li, streams)
            y = pre_mix(streams, preA)
            self.dump("hc_ffn_pre", li, y)
            f = rms_norm(y, L.ffn_norm, h.rms_eps)
            self.dump("ffn_norm", li, f)
            resF, preF, postF = self.site_mix(L, "ffn", streams)
            logits = L.router.vec(f)
            e = self.moe(li, f, logits, X)
            self.dump("ffn_out", li, e)
            streams = post_mix(e, streams, resF, postF)
            self.dump("l_out", li, streams)
            pre_w = preF
        if not want_logits:
            return None
        hv = pre_mix(streams, pre_w)
        self.dump("hc_out", -1, hv)
        r = rms_norm(hv, self.out_norm, h.rms_eps)
        self.dump("result_norm", -1, r)
        logits = self.output.vec(r)
        self.dump("result_output", -1, logits)
        return logits

    def dump(self, name, layer, values):
        """One record of a named intermediate: appended as f32 to
        DIR/name-layer.f32 (DIR/name.f32 for layer -1), and a TRACE line."""
        if not self.dump_dir and not self.trace:
            return
        v = np.asarray(values, dtype=F64).ravel().astype(F32)
        if self.dump_dir:
            file = f"{self.dump_dir}/{name}-{layer}.f32" if layer >= 0 else f"{self.dump_dir}/{name}.f32"
            with open(file, "ab") as f:
                f.write(v.astype("<f4").tobytes())
        if self.trace:
            sys.stderr.write(trace_line(name, layer, v))


def trace_line(name, layer, v):
    total = F32(-0.0)
    for x in v:
        total = F32(total + x)
    head = " ".join(f"{float(x):12.4f}" for x in v[:3])
    tail = " ".join(f"{float(x):12.4f}" for x in v[-3:])
    return f"TRACE {name}-{layer} [{head} ... {tail}] sum={float(total):.6f}\n"


def greedy(logits, ties="high"):
    v = np.asarray(logits, dtype=F64)
    best = float(np.nanmax(v)) if not np.all(np.isnan(v)) else math.nan
    hits = [i for i, x in enumerate(v) if x == best]
    if not hits:
        return 0
    return hits[-1] if ties == "high" else hits[0]


def stop_ids(md):
    """The tokenizer's stop ids: the end-of-sequence id, the end-of-generation
    list, and the ids of "<|im_end|>" and "<|endoftext|>" in the vocabulary."""
    out = set()
    eos = ggufread.as_count(md.get("tokenizer.ggml.eos_token_id"))
    if eos is not None:
        out.add(eos)
    for v in md.get("tokenizer.ggml.eog_token_ids") or []:
        if ggufread.as_count(v) is not None and not isinstance(v, float):
            out.add(ggufread.as_count(v))
    tokens = md.get("tokenizer.ggml.tokens")
    if isinstance(tokens, list):
        for text in ("<|im_end|>", "<|endoftext|>"):
            if text in tokens:
                out.add(tokens.index(text))
    return out


def _ids(text, what):
    try:
        return [int(t) for t in text.split(",") if t.strip()]
    except ValueError:
        raise DsError(f"{what}: '{text}' is not a comma-separated list of token ids") from None


def main(argv=None):
    ap = argparse.ArgumentParser(description="deepseek41 NumPy oracle")
    ap.add_argument("model")
    ap.add_argument("--tokens", default="")
    ap.add_argument("--out")
    ap.add_argument("--generate", type=int, default=0)
    ap.add_argument("--ties", choices=("high", "low"), default="high")
    ap.add_argument("--stop")
    ap.add_argument("--force-topk")
    ap.add_argument("--q8-activations", action="store_true")
    ap.add_argument("--f16-rows", action="store_true")
    ap.add_argument("--ple")
    ap.add_argument("--dump-dir")
    ap.add_argument("--trace", action="store_true")
    args = ap.parse_args(argv)
    try:
        tokens = _ids(args.tokens, "--tokens")
        m = DeepSeek(args.model, q8=args.q8_activations, f16_rows=args.f16_rows,
                     force_topk=args.force_topk, ple=args.ple, dump_dir=args.dump_dir,
                     trace=args.trace)
        out = open(args.out, "wb") if args.out else None
        last = None
        try:
            for t in tokens:
                last = m.step(t)
                if out:
                    out.write(last.astype("<f8").tobytes())
        finally:
            if out:
                out.close()
        if args.generate > 0:
            if last is None:
                raise DsError("--generate needs at least one prompt token")
            stops = set(_ids(args.stop, "--stop")) if args.stop is not None else stop_ids(m.g.metadata)
            made = []
            while len(made) < args.generate:
                t = greedy(last, args.ties)
                if t in stops:
                    break
                made.append(t)
                if len(made) < args.generate:
                    last = m.step(t)
            print(",".join(str(t) for t in made))
    except DsError as e:
        print(f"error: {e}", file=sys.stderr)
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main())

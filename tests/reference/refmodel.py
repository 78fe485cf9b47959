"""Plain NumPy forward pass of the main architecture (reference for the tests).

Weights are dequantised exactly to float32 by ggufread and then used in
float64; every activation is float64. The structure follows the model: token
embedding, per layer an RMS norm, a mixer (full attention or a gated
delta-rule recurrence), a residual add, a second norm, a dense or
mixture-of-experts feed-forward block, a residual add; then the final norm and
the vocabulary product.

    model = Model.load("m.gguf")
    state = model.new_state()
    logits = model.forward(state, [1, 2, 3], chunk=2)   # (3, n_vocab)
"""

import math

import numpy as np

import ggufread

ATTN, DELTA = "Attn", "Delta"

_ARCHS = {
    # name: (q_gate, k_interleave, aliases, interval rule when recurrent_layers is absent)
    "qwen3": (False, False, (("post_attention_norm.weight", "ffn_norm.weight"),), False),
    "qwen3moe": (False, False, (("post_attention_norm.weight", "ffn_norm.weight"),), False),
    "flint": (False, False, (("post_attention_norm.weight", "ffn_norm.weight"),), False),
    "qwen35": (True, False, (), True),
    "qwen35moe": (True, False, (), True),
    "qwen4exp": (True, False, (), True),
    "qwen3next": (True, True, (), True),
    "sensenova_loop": (True, False, (("mhc_attn.weight", "hc_attn_fn.weight"), ("mhc_attn.bias", "hc_attn_fn.bias"),
                                     ("mhc_ffn.weight", "hc_ffn_fn.weight"), ("mhc_ffn.bias", "hc_ffn_fn.bias")), True),
}


class ModelError(Exception):
    pass


def silu(x):
    return x / (1.0 + np.exp(-x))


def sigmoid(x):
    return 1.0 / (1.0 + np.exp(-x))


def rms_norm(x, w, eps, width):
    """x * w / sqrt(eps + mean(x^2)) over min(width, len(x), len(w)) elements, zero-padded to width."""
    out = np.zeros(width)
    n = min(width, len(x), len(w))
    out[:n] = x[:n] * w[:n] / math.sqrt(eps + float(np.dot(x, x)) / len(x))
    return out


def head_rms_norm(h, w, eps):
    """Per-row RMS norm of a (heads, dim) array with one shared weight row."""
    s = np.sum(h * h, axis=-1, keepdims=True)
    return h * (1.0 / np.sqrt(eps + s / h.shape[-1])) * w


def sorted_indices(values, k):
    """Indices by descending value (total order of floats, NaN by sign), ties by lower index."""
    bits = np.asarray(values, np.float64).view(np.int64)
    key = np.where(bits >= 0, bits, bits ^ np.int64(0x7FFFFFFFFFFFFFFF))
    return np.argsort(-key, kind="stable")[:min(k, len(values))]


# ---------------------------------------------------------------- configuration

class Config:
    """The model configuration read from GGUF metadata and the tensor directory."""

    def __init__(self, f):
        md = f.metadata
        arch = md.get("general.architecture")
        if arch is None:
            raise ModelError("missing GGUF key general.architecture")
        if not isinstance(arch, str):
            raise ModelError("general.architecture")
        if arch not in _ARCHS:
            raise ModelError(f"unsupported architecture '{arch}'")
        self.arch = arch
        self.q_gate, self.k_interleave, self.aliases, interval_rule = _ARCHS[arch]

        def key(k):
            return f"{arch}.{k}"

        def count(k):
            return ggufread.as_count(md.get(key(k))) or 0

        def required(k):
            if key(k) not in md:
                raise ModelError(f"missing GGUF key {key(k)}")
            v = ggufread.as_count(md[key(k)])
            if v is None:
                raise ModelError(f"{key(k)}: not an integer")
            return v

        def real(k, default):
            v = ggufread.as_real(md.get(key(k)))
            return default if v is None else v

        def flags(k, default):
            v = md.get(key(k))
            if v is None:
                return [default] * self.n_layer
            if not isinstance(v, list):
                raise ModelError(f"{key(k)}: not an array")
            if len(v) < self.n_layer:
                raise ModelError(f"{key(k)} has {len(v)} entries for {self.n_layer} layers")
            return [(e is True) or (isinstance(e, int) and not isinstance(e, bool) and e > 0)
                    for e in v[:self.n_layer]]

        self.n_nextn = count("nextn_predict_layers")
        self.n_layer = required("block_count") - self.n_nextn
        if key("attention.recurrent_layers") in md:
            self.layers = [DELTA if r else ATTN for r in flags("attention.recurrent_layers", False)]
        elif interval_rule:
            interval = count("full_attention_interval") or 4
            self.layers = [ATTN if (i + 1) % interval == 0 else DELTA for i in range(self.n_layer)]
        else:
            self.layers = [ATTN] * self.n_layer
        has_delta = DELTA in self.layers
        self.n_embd = required("embedding_length")
        self.n_head = required("attention.head_count")
        self.head_dim = count("attention.key_length") or self.n_embd // self.n_head
        self.n_expert = count("expert_count")
        self.n_dense = count("leading_dense_block_count")
        self.hc_n = count("hyper_connection.count")
        self.mhc_streams = count("mhc.streams")
        self.n_embd_ple = count("embedding_length_per_layer_input")
        self.swa = flags("attention.sliding_window_pattern", False)
        self.rope_layer = flags("attention.rope_pattern", True)
        self.n_swa = count("attention.sliding_window")
        if self.n_swa == 0 and any(self.swa):
            raise ModelError("sliding-window layers without attention.sliding_window")
        if "token_embd.weight" not in f.tensors:
            raise ModelError("missing tensor token_embd.weight")
        self.n_head_kv = required("attention.head_count_kv")
        self.n_rot = count("rope.dimension_count") or self.head_dim
        sections = md.get(key("rope.dimension_sections"))
        self.mrope_sections = None
        if isinstance(sections, list) and len(sections) >= 4 and all(
                ggufread.as_count(s) is not None for s in sections[:4]):
            self.mrope_sections = [ggufread.as_count(s) for s in sections[:4]]
        self.rope_base = real("rope.freq_base", 10000.0)
        eps = ggufread.as_real(md.get(key("attention.layer_norm_rms_epsilon")))
        if eps is None:
            raise ModelError("missing rms epsilon")
        self.eps = eps
        self.n_vocab = f.tensors["token_embd.weight"].dims[1]
        self.n_ff = count("feed_forward_length")
        self.n_expert_used = count("expert_used_count")
        self.n_ff_exp = count("expert_feed_forward_length")
        self.n_ff_shexp = count("expert_shared_feed_forward_length")
        self.expert_weights_scale = real("expert_weights_scale", 0.0)
        self.router_sigmoid = arch == "flint" and count("expert_gating_func") == 2
        self.attn_sinks = "blk.0.attn_sinks.weight" in f.tensors
        ssm = required if has_delta else count
        self.ssm_d_inner = ssm("ssm.inner_size")
        self.ssm_d_state = ssm("ssm.state_size")
        self.ssm_n_group = ssm("ssm.group_count")
        self.ssm_dt_rank = ssm("ssm.time_step_rank")
        self.ssm_conv = ssm("ssm.conv_kernel")
        self.idx_n_head = count("attention.indexer.head_count")
        self.idx_head_dim = count("attention.indexer.key_length")
        self.idx_top_k = count("attention.indexer.top_k")
        if has_delta and (self.ssm_n_group == 0 or self.ssm_dt_rank == 0 or self.ssm_dt_rank % self.ssm_n_group
                          or self.ssm_d_inner % self.ssm_dt_rank):
            raise ModelError(f"bad ssm dims: group_count {self.ssm_n_group}, time_step_rank {self.ssm_dt_rank}, "
                             f"inner_size {self.ssm_d_inner}")
        self.mhc_layer_kinds = self._mhc_kinds(md, key)
        self.phys_layer = self._phys_layers(f, md, key)
        self.hadamard = Hadamard.read(f)

    def _mhc_kinds(self, md, key):
        """One code per layer (bit 0 enter, bit 1 leave), from mhc.layer_kinds or the mhc.start/end range."""
        n = self.n_layer
        given = md.get(key("mhc.layer_kinds"))
        if isinstance(given, list) and len(given) >= n:
            return [(ggufread.as_count(v) or 0) & 0xFF for v in given[:n]]
        start, end = (ggufread.as_count(md.get(key(k))) or 0 for k in ("mhc.start", "mhc.end"))
        if not self.mhc_streams or end <= start:
            return []
        loops = ggufread.as_count(md.get(key("loop.count"))) or 1
        limit = min(start + (end - start) * loops, n)
        return [0 if i < start or i >= limit else 1 if i == start else 2 if i + 1 == limit else 4 for i in range(n)]

    def _phys_layers(self, f, md, key):
        def has_weights(i):
            return f"blk.{i}.attn_norm.weight" in f.tensors or f"blk.{i}.hc_attn_norm.weight" in f.tensors
        n = self.n_layer
        ls, le = (ggufread.as_count(md.get(key(k))) or 0 for k in ("loop.start", "loop.end"))
        loop = (ls, le) if le > ls else None
        if loop is None:
            kinds = self.mhc_layer_kinds
            first = next((i for i, k in enumerate(kinds) if k & 1), None)
            last = None if first is None else next((j for j in range(first, len(kinds)) if kinds[j] & 2), None)
            if last is not None:
                loop = (first, last + 1)
        missing = [i for i in range(n) if not has_weights(i)]
        d = missing[0] if missing else None
        out = []
        for i in range(n):
            if has_weights(i):
                out.append(i)
            elif loop:
                s, e = loop
                out.append(s + max(i - s, 0) % (e - s))
            elif d:
                k = next((j for j in range(d, n) if has_weights(j)), n)
                span = min(k - d, d) or 1
                out.append(d - span + (i - d) % span)
            else:
                out.append(i)
        return out


class Hadamard:
    """Weight rotation of rotated model files: sign vectors per width, block size, dense flag."""

    def __init__(self, signs, block, dense, grouped):
        self.signs, self.block, self.dense, self.grouped = signs, block, dense, grouped

    @staticmethod
    def read(f):
        md = f.metadata
        p = "zodiv.hadamard."
        if p + "version" not in md:
            return None
        block = ggufread.as_count(md.get(p + "block_size")) or 0
        if block < 2 or block & (block - 1):
            raise ModelError(f"unsupported zodiv.hadamard block_size {block}")
        names = [n for n in md.get(p + "weight_names", []) if isinstance(n, str)]
        inverse = [n for n in md.get(p + "inverse_weight_names", []) if isinstance(n, str)]
        widths = sorted({f.tensors[n].dims[0] for n in names + inverse if n in f.tensors})
        mode = md.get(p + "sign_mode")
        if mode == "identity":
            signs = {w: np.ones(w) for w in widths}
        elif mode == "explicit":
            values = np.asarray(md.get(p + "sign_values", []), np.float64)
            signs, at = {}, 0
            for w in md.get(p + "sign_widths", []):
                signs.setdefault(w, values[at:at + w])
                at += w
        else:
            raise ModelError(f"unsupported zodiv.hadamard.sign_mode {mode!r}")
        return Hadamard(signs, block, bool(inverse), md.get(p + "gdn_v_grouped") is True)

    def sign(self, n):
        if n not in self.signs:
            raise ModelError(f"no zodiv.hadamard signs for width {n}")
        return self.signs[n]

    def blocks(self, x):
        """Normalised Walsh-Hadamard transform of every whole block of `block` values."""
        x = np.array(x, np.float64)
        b = self.block
        whole = len(x) // b * b
        h = np.array([[1.0]])
        while h.shape[0] < b:
            h = np.block([[h, h], [h, -h]])
        x[:whole] = (x[:whole].reshape(-1, b) @ h.T / math.sqrt(b)).reshape(-1)
        return x

    def rotate(self, x):
        return self.blocks(x * self.sign(len(x)))

    def rotate_grouped(self, x, groups, heads):
        d = heads // groups
        if self.grouped and d > 1:
            e = len(x) // heads
            i = np.arange(len(x))
            x = x[(i % e) + e * ((i // e) // d + groups * ((i // e) % d))]
        return self.rotate(x)


# ---------------------------------------------------------------- 8-bit activations

# Weight types whose products take 8-bit activation blocks on the fast CPU
# path, with the mask a row length must clear (n & mask == 0).
Q8_ACTIVATION_MASKS = {
    ggufread.Q4_0: 255, ggufread.Q4_1: 255, ggufread.Q5_0: 255, ggufread.Q5_1: 255, ggufread.Q8_0: 255,
    ggufread.Q8_1: 31, ggufread.Q2_K: 255, ggufread.Q3_K: 255, ggufread.Q4_K: 255, ggufread.Q5_K: 255,
    ggufread.Q6_K: 255,
}


def quantize_q8k(x):
    """A float row as the fast CPU path's activation blocks give it back, in float64.

    Blocks of 256 values (the last one padded with zeros), each from the
    float32 values: m = the first value of largest magnitude (NaN skipped),
    iscale = -127 / m, q = the nearest integer to iscale * v with ties to even,
    clamped to -128 .. 127 (NaN gives -128), d = 1 / iscale; an all-zero block
    gives zeros. Every operation in float32, as the quantiser does it."""
    x = np.asarray(x, np.float32)
    n = len(x)
    nb = (n + 255) // 256
    blocks = np.zeros(nb * 256, np.float32)
    blocks[:n] = x
    out = np.zeros(nb * 256, np.float64)
    for b in range(nb):
        v = blocks[256 * b:256 * (b + 1)]
        mag = np.where(np.isnan(v), np.float32(0), np.abs(v))
        amax = mag.max()
        if amax == 0:
            continue
        m = v[int(np.argmax(mag == amax))]
        iscale = np.float32(-127.0) / m
        with np.errstate(invalid="ignore"):
            p = np.rint(iscale * v)  # float32 product, ties to even
        q = np.where(np.isnan(p), -128.0, np.clip(p, -128, 127)).astype(np.float64)
        d = np.float32(1.0) / iscale
        out[256 * b:256 * (b + 1)] = float(d) * q  # exact: d times a small integer
    return out[:n]


class Q8Matrix(np.ndarray):
    """A weight whose products quantise the activations first, as the fast CPU
    path does: `W @ x` quantises x; `X @ W.T` quantises each row of X. Results
    are plain arrays."""

    def __array_ufunc__(self, ufunc, method, *inputs, **kwargs):
        plain = [np.asarray(a) if isinstance(a, Q8Matrix) else a for a in inputs]
        if ufunc is np.matmul and method == "__call__" and len(inputs) == 2:
            left, right = inputs
            if isinstance(left, Q8Matrix) and not isinstance(right, Q8Matrix):
                r = plain[1]
                plain[1] = quantize_q8k(r) if r.ndim == 1 else np.stack([quantize_q8k(c) for c in r.T]).T
            elif isinstance(right, Q8Matrix) and not isinstance(left, Q8Matrix):
                x = plain[0]
                plain[0] = quantize_q8k(x) if x.ndim == 1 else np.stack([quantize_q8k(row) for row in x])
        return getattr(ufunc, method)(*plain, **kwargs)


# ---------------------------------------------------------------- weights

class Weights:
    """Tensor lookup by name with aliases, shared blocks, fused-tensor splits and .scale companions."""

    def __init__(self, f, cfg, q8_activations=False):
        self.f, self.cfg = f, cfg
        self.q8_activations = q8_activations
        self.cache = {}
        self.splits = {}  # name -> float32 rows taken from a fused tensor
        self.split_types = {}  # name -> type of the fused tensor it came from
        for k in range(cfg.n_layer):
            if cfg.phys_layer[k] == k:
                self._split_fused(k)

    def _split_fused(self, k):
        c = self.cfg
        fused = self._find(f"blk.{k}.attn_qkv_gate.weight")
        if fused is not None:
            rows = fused.ne1
            want = 2 * c.ssm_d_inner + 2 * c.ssm_n_group * c.ssm_d_state
            if rows != want:
                raise ModelError(f"blk.{k}.attn_qkv_gate: {rows} rows, expected {want}")
            w = self._dequant(fused)
            cut = c.ssm_d_inner + 2 * c.ssm_n_group * c.ssm_d_state
            self.splits[f"blk.{k}.attn_qkv.weight"] = w[:cut]
            self.splits[f"blk.{k}.attn_gate.weight"] = w[cut:]
            self._note_split(k, fused, "attn_qkv", "attn_gate")
        fused = self._find(f"blk.{k}.ssm_beta_alpha.weight")
        if fused is not None:
            if c.ssm_dt_rank == 0 or fused.ne1 != 2 * c.ssm_dt_rank:
                raise ModelError(f"blk.{k}.ssm_beta_alpha: {fused.ne1} rows for {c.ssm_dt_rank}")
            w = self._dequant(fused)
            self.splits[f"blk.{k}.ssm_beta.weight"] = w[:c.ssm_dt_rank]
            self.splits[f"blk.{k}.ssm_alpha.weight"] = w[c.ssm_dt_rank:]
            self._note_split(k, fused, "ssm_beta", "ssm_alpha")
        fused = self._find(f"blk.{k}.ssm_ba.weight")
        if fused is not None:
            if (c.ssm_n_group == 0 or c.ssm_dt_rank == 0 or c.ssm_dt_rank % c.ssm_n_group
                    or fused.ne1 != 2 * c.ssm_dt_rank):
                raise ModelError(f"blk.{k}.ssm_ba: {fused.ne1} rows for group_count {c.ssm_n_group}, "
                                 f"time_step_rank {c.ssm_dt_rank}")
            g = c.ssm_dt_rank // c.ssm_n_group
            w = self._dequant(fused).reshape(c.ssm_n_group, 2 * g, -1)
            self.splits[f"blk.{k}.ssm_beta.weight"] = w[:, :g].reshape(c.ssm_dt_rank, -1)
            self.splits[f"blk.{k}.ssm_alpha.weight"] = w[:, g:].reshape(c.ssm_dt_rank, -1)
            self._note_split(k, fused, "ssm_beta", "ssm_alpha")

    def _note_split(self, k, fused, *parts):
        for part in parts:
            self.split_types[f"blk.{k}.{part}.weight"] = fused.ggml_type

    def _find(self, name):
        t = self.f.tensors.get(name)
        if t is None:
            for suffix, repl in self.cfg.aliases:
                if name.endswith(suffix):
                    t = self.f.tensors.get(name[:-len(suffix)] + repl)
                    if t is not None:
                        break
        return t

    def _dequant(self, t):
        w = t.dequantize()
        if t.name.endswith(".weight"):
            s = self.f.tensors.get(t.name[:-len(".weight")] + ".scale")
            if s is not None and s.ggml_type == ggufread.F32 and len(s.data) == 4:
                scale = np.frombuffer(bytes(s.data), "<f4")[0]
                if scale != 1.0:
                    w = w * scale
        return w

    def get(self, name, required=True):
        """The tensor as a float64 array of shape (ne1, ne0), or None when optional and absent."""
        if name in self.cache:
            return self.cache[name]
        if name in self.splits:
            w = self.splits[name]
            ggml_type = self.split_types[name]
        else:
            t = self._find(name)
            if t is None:
                if required:
                    raise ModelError(f"missing tensor {name}")
                return None
            w = self._dequant(t)
            ggml_type = t.ggml_type
        w = np.asarray(w, np.float64)
        mask = Q8_ACTIVATION_MASKS.get(ggml_type)
        if self.q8_activations and mask is not None and w.shape[-1] & mask == 0:
            w = w.view(Q8Matrix)
        self.cache[name] = w
        return w

    def layer(self, i, name, required=True):
        block = self.cfg.phys_layer[i] if i < len(self.cfg.phys_layer) else i
        if block != i:
            w = self.get(f"blk.{i}.{name}", required=False)
            if w is not None:
                return w
        return self.get(f"blk.{block}.{name}", required)

    def vector(self, i, name, required=True):
        w = self.layer(i, name, required)
        return None if w is None else w.reshape(-1)


# ---------------------------------------------------------------- state

class AttnCache:
    def __init__(self):
        self.k, self.v, self.idx_k = [], [], []


class DeltaCache:
    def __init__(self, cfg):
        c = cfg.ssm_d_inner + 2 * cfg.ssm_n_group * cfg.ssm_d_state
        hv = cfg.ssm_d_inner // max(cfg.ssm_dt_rank, 1)
        self.conv = np.zeros((cfg.ssm_conv - 1, c))
        self.state = np.zeros((cfg.ssm_dt_rank, hv, cfg.ssm_d_state))


class State:
    def __init__(self, cfg):
        self.layers = [AttnCache() if k == ATTN else DeltaCache(cfg) for k in cfg.layers]
        self.n_past = 0
        # per-layer embeddings: (previous token, the one before), -1 for none; the
        # convolution rows of the PLE block, oldest first
        self.ple_history = [-1, -1]
        # Per PLE layer: its 9 convolution rows (oldest first), made at its first block.
        self.ple_conv = {} if cfg.n_embd_ple else None


class Ple:
    """The per-layer-embedding description: n-gram hash multipliers and head regions of the table."""

    def __init__(self, f, cfg):
        md = f.metadata

        def key(k):
            return f"{cfg.arch}.ple.{k}"

        def count(k):
            if key(k) not in md:
                raise ModelError(f"missing GGUF key {key(k)}")
            v = ggufread.as_count(md[key(k)])
            if v is None:
                raise ModelError(key(k))
            return v

        def values(k):
            v = md.get(key(k))
            if v is None:
                raise ModelError(f"missing GGUF key {key(k)}")
            if not isinstance(v, list) or any(ggufread.as_count(e) is None for e in v):
                raise ModelError(key(k))
            return [ggufread.as_count(e) for e in v]

        self.heads = count("heads_per_ngram")
        if count("ngram_size") != 3 or self.heads == 0 or count("conv_kernel") != 4:
            raise ModelError("unsupported PLE geometry")
        self.multipliers = values("layer_multipliers")
        self.offsets = values("head_offsets")
        self.sizes = values("head_vocab_sizes")
        self.eos = count("eos_token_id")
        if (len(self.multipliers) != 3 or len(self.offsets) != 2 * self.heads or len(self.sizes) != len(self.offsets)
                or 0 in self.sizes or len(self.offsets) * cfg.n_embd_ple != cfg.n_embd):
            raise ModelError("bad PLE metadata")

    def rows(self, history, token):
        """Table rows of a token (bigram heads, then trigram heads); advances the history."""
        mask = (1 << 64) - 1
        e = self.eos
        h0, h1 = history
        p1 = e if h0 < 0 else h0
        p2 = e if h0 < 0 or h1 < 0 or h0 == e else h1
        history[:] = [token, h0]
        m = self.multipliers
        out = []
        for n in (2, 3):
            h = ((token * m[0]) & mask) ^ ((p1 * m[1]) & mask)
            if n == 3:
                h ^= (p2 * m[2]) & mask
            for head in range(self.heads):
                k = (n - 2) * self.heads + head
                out.append(self.offsets[k] + h % self.sizes[k])
        return out


# ---------------------------------------------------------------- model

class Model:
    def __init__(self, f, q8_activations=False):
        self.cfg = Config(f)
        self.w = Weights(f, self.cfg, q8_activations)
        self.ple = Ple(f, self.cfg) if self.cfg.n_embd_ple else None

    @staticmethod
    def load(path, q8_activations=False):
        """q8_activations: the products of block-encoded weights take their
        input as the fast CPU path's 8-bit activation blocks hold it."""
        return Model(ggufread.open_model(path), q8_activations)

    def new_state(self):
        return State(self.cfg)

    def _rot(self, x):
        h = self.cfg.hadamard
        return h.rotate(x) if h is not None and h.dense else x

    def _rot_rows(self, xs):
        return np.stack([self._rot(x) for x in xs])

    # -- rotary
    def rope_angles(self, p):
        """Angle of every rotated pair (n_rot / 2 values) at a position p: a text
        position, or four components (time, row, column, fourth) of an image token."""
        c = self.cfg
        r = c.n_rot
        j = np.arange(r // 2)
        comps = tuple(p) if isinstance(p, (tuple, list)) else (p, p, p, p)
        if c.mrope_sections is not None:
            f = np.float32(c.rope_base) ** np.float32(np.float32(-2.0) / np.float32(r))
            # Element by element: numpy's vectorised float32 power is not correctly
            # rounded on every processor (its AVX-512 form differs by an ulp).
            powers = np.array([f ** np.float32(k) for k in range(r // 2)], dtype=np.float32)
            # Pair k takes the component of its section.
            bounds = np.cumsum(c.mrope_sections[:3])
            comp = np.array([0 if k < bounds[0] else 1 if k < bounds[1] else 2 if k < bounds[2] else 3
                             for k in range(r // 2)])
            pos = np.array([np.float32(comps[x]) for x in comp], dtype=np.float32)
            return (powers * pos).astype(np.float64)
        return comps[0] * np.power(float(c.rope_base), -2.0 * j / r)

    def apply_rope(self, heads, p):
        """Rotates pairs (j, j + n_rot/2) of every row of a (heads, dim) array."""
        c = self.cfg
        r = c.n_rot
        if r <= 1:
            return heads
        theta = self.rope_angles(p)
        if c.mrope_sections is not None:
            cos = np.cos(theta.astype(np.float32)).astype(np.float64)
            sin = np.sin(theta.astype(np.float32)).astype(np.float64)
        else:
            cos = np.cos(theta).astype(np.float32).astype(np.float64)
            sin = np.sin(theta).astype(np.float32).astype(np.float64)
        out = heads.copy()
        x0, x1 = heads[:, :r // 2], heads[:, r // 2:r]
        out[:, :r // 2] = x0 * cos - x1 * sin
        out[:, r // 2:r] = x0 * sin + x1 * cos
        return out

    # -- attention
    def visible(self, i, p):
        c = self.cfg
        if i < len(c.swa) and c.swa[i]:
            return list(range(max(0, p + 1 - c.n_swa), p + 1))
        return list(range(p + 1))

    def attention_core(self, i, q, k, v, cache, positions, p):
        c = self.cfg
        hd = c.head_dim
        rope = not (i < len(c.rope_layer) and not c.rope_layer[i])
        stride = 2 * hd if c.q_gate else hd
        qg = q.reshape(c.n_head, stride)
        qh = head_rms_norm(qg[:, :hd], self.w.vector(i, "attn_q_norm.weight"), c.eps)
        kh = head_rms_norm(k.reshape(c.n_head_kv, hd), self.w.vector(i, "attn_k_norm.weight"), c.eps)
        if rope:
            rp = p if getattr(self, "rope_pos", None) is None else self.rope_pos
            qh, kh = self.apply_rope(qh, rp), self.apply_rope(kh, rp)
        cache.k.append(kh)
        cache.v.append(v.reshape(c.n_head_kv, hd))
        keys = np.stack([cache.k[t] for t in positions])    # (T, n_head_kv, hd)
        vals = np.stack([cache.v[t] for t in positions])
        group = np.arange(c.n_head) // (c.n_head // c.n_head_kv)
        scores = np.einsum("hd,thd->ht", qh, keys[:, group]) / math.sqrt(hd)  # (n_head, T)
        sinks = self.w.vector(i, "attn_sinks.weight") if c.attn_sinks else None
        out = np.zeros((c.n_head, hd))
        for h in range(c.n_head):
            s = scores[h]
            if sinks is not None and h < len(sinks):
                m = max(float(sinks[h]), float(np.max(s)))
                den = math.exp(sinks[h] - m) + np.sum(np.exp(s - m))
            else:
                m = float(np.max(s))
                den = np.sum(np.exp(s - m))
            out[h] = (np.exp(s - m) / den) @ vals[:, group[h]]
        if c.q_gate:
            out = out * sigmoid(qg[:, hd:])
        return out.reshape(-1)

    def indexer_positions(self, i, x, cache, p):
        """Positions chosen by the sparse-attention indexer, or None when it selects nothing."""
        c = self.cfg
        if c.idx_top_k == 0 or i >= c.n_layer:
            return None
        kp = self.w.layer(i, "indexer.k_proj.weight", required=False)
        if kp is None:
            return None
        cache.idx_k.append(kp @ x)
        n = p + 1
        if n // 4 <= c.idx_top_k // 4:
            return None
        dh = c.idx_head_dim
        q = (self.w.layer(i, "indexer.q_proj.weight") @ x).reshape(c.idx_n_head, dh)
        q = self.apply_rope(head_rms_norm(q, self.w.vector(i, "indexer.q_norm.weight"), c.eps), p)
        knorm = self.w.vector(i, "indexer.k_norm.weight")
        scores = []
        for b in range(n // 4):
            key = np.mean(np.stack(cache.idx_k[4 * b:4 * b + 4]), axis=0)[None, :]
            key = self.apply_rope(head_rms_norm(key, knorm, c.eps), 4 * b)[0]
            scores.append(np.sum(np.maximum(0.0, q @ key)) / math.sqrt(dh))
        kept = sorted(sorted_indices(scores, c.idx_top_k // 4))
        return [4 * b + t for b in kept for t in range(4)] + list(range(4 * (n // 4), n))

    def attention_layer(self, i, x, cache, p):
        positions = self.indexer_positions(i, x, cache, p)
        if positions is None:
            positions = self.visible(i, p)
        xr = self._rot(x)
        q = self.w.layer(i, "attn_q.weight") @ xr
        k = self.w.layer(i, "attn_k.weight") @ xr
        v = self.w.layer(i, "attn_v.weight") @ xr
        a = self.attention_core(i, q, k, v, cache, positions, p)
        return self.w.layer(i, "attn_output.weight") @ self._rot(a)

    # -- delta-net
    def delta_net_core(self, i, qkv, z, b, a, cache):
        c = self.cfg
        ds, kg, vh = c.ssm_d_state, c.ssm_n_group, c.ssm_dt_rank
        hv = c.ssm_d_inner // max(vh, 1)
        g_width = kg * ds
        beta = sigmoid(b)
        t = a + self.w.vector(i, "ssm_dt.bias")
        t = np.where(t > 20.0, t, np.log1p(np.exp(np.minimum(t, 20.0))))
        decay = np.exp(t * self.w.vector(i, "ssm_a"))
        taps = self.w.layer(i, "ssm_conv1d.weight")               # (C, K)
        window = np.vstack([cache.conv, qkv[None, :]])              # (K, C), oldest first
        conv = silu(np.sum(window.T * taps, axis=1))
        cache.conv = window[1:].copy()
        q = conv[:g_width].reshape(kg, ds)
        k = conv[g_width:2 * g_width].reshape(kg, ds)
        v = conv[2 * g_width:].reshape(vh, hv)
        q = q / np.maximum(np.linalg.norm(q, axis=1, keepdims=True), c.eps)
        k = k / np.maximum(np.linalg.norm(k, axis=1, keepdims=True), c.eps)
        m = np.arange(vh)
        key_head = m // (vh // kg) if c.k_interleave else m % kg
        qn, kn = q[key_head], k[key_head]                           # (vh, ds)
        s = cache.state * decay[:, None, None]                      # (vh, hv, ds)
        u = (v - np.einsum("mjd,md->mj", s, kn)) * beta[:, None]
        s = s + u[:, :, None] * kn[:, None, :]
        cache.state = s
        o = np.einsum("mjd,md->mj", s, qn) / math.sqrt(ds)
        o = o / np.sqrt(np.sum(o * o, axis=1, keepdims=True) / hv + c.eps) * self.w.vector(i, "ssm_norm.weight")
        zz = z.reshape(vh, hv)
        act = sigmoid(zz) if c.arch == "qwen4exp" else silu(zz)
        y = (act * o).reshape(-1)
        h = c.hadamard
        if h is not None and h.dense:
            y = h.rotate_grouped(y, kg, vh)
        return y

    def delta_net_layer(self, i, x, cache):
        xr = self._rot(x)
        qkv = self.w.layer(i, "attn_qkv.weight") @ xr
        z = self.w.layer(i, "attn_gate.weight") @ xr
        b = self.w.layer(i, "ssm_beta.weight") @ x
        a = self.w.layer(i, "ssm_alpha.weight") @ x
        return self.w.layer(i, "ssm_out.weight") @ self.delta_net_core(i, qkv, z, b, a, cache)

    # -- feed-forward
    def gated_ffn(self, gate, up, down, x, rotate):
        xr = self.cfg.hadamard.rotate(x) if rotate else x
        h = silu(gate @ xr) * (up @ xr)
        return down @ (self.cfg.hadamard.rotate(h) if rotate else h)

    def _rotate_dense(self):
        h = self.cfg.hadamard
        return h is not None and h.dense

    def dense_ffn(self, i, x):
        w = self.w
        return self.gated_ffn(w.layer(i, "ffn_gate.weight"), w.layer(i, "ffn_up.weight"),
                              w.layer(i, "ffn_down.weight"), x, self._rotate_dense())

    def route(self, i, x):
        c = self.cfg
        logits = self.w.layer(i, "ffn_gate_inp.weight") @ x
        if c.router_sigmoid:
            probs = sigmoid(logits)
        else:
            e = np.exp(logits - np.max(logits))
            probs = e / np.sum(e)
        kept = sorted_indices(probs, c.n_expert_used)
        d = float(np.sum(probs[kept]))
        if not d >= 2.0 ** -14:
            d = 2.0 ** -14
        f = (1.0 / d) * (c.expert_weights_scale or 1.0)
        return [(int(e), f * probs[e]) for e in kept]

    def moe_block_ffn(self, i, x):
        c, w = self.cfg, self.w
        stacks = [w.layer(i, n).reshape(c.n_expert, -1, w.layer(i, n).shape[1])
                  for n in ("ffn_gate_exps.weight", "ffn_up_exps.weight", "ffn_down_exps.weight")]
        out = np.zeros(c.n_embd)
        rotate = c.hadamard is not None
        for e, weight in self.route(i, x):
            out = out + weight * self.gated_ffn(stacks[0][e], stacks[1][e], stacks[2][e], x, rotate)
        up = w.layer(i, "ffn_up_shexp.weight", required=False)
        if up is None:
            return out
        gate_inp = w.layer(i, "ffn_gate_inp_shexp.weight", required=False)
        share = 1.0 if gate_inp is None else float(sigmoid((gate_inp @ x)[0]))
        s = self.gated_ffn(w.layer(i, "ffn_gate_shexp.weight"), up, w.layer(i, "ffn_down_shexp.weight"), x,
                           self._rotate_dense())
        return out + share * s

    def ffn(self, i, x):
        c = self.cfg
        if c.n_expert and i >= c.n_dense:
            return self.moe_block_ffn(i, x)
        return self.dense_ffn(i, x)

    # -- whole model
    def embed(self, token):
        c = self.cfg
        emb = self.w.get("token_embd.weight")
        x = np.array(emb[min(token, c.n_vocab - 1)])
        h = c.hadamard
        if h is not None and h.dense:
            x = h.blocks(x) * h.sign(c.n_embd)
        return x

    def norm(self, i, name, x):
        return rms_norm(x, self.w.vector(i, name), self.cfg.eps, self.cfg.n_embd)

    def output_head(self, x):
        q = rms_norm(x, self.w.get("output_norm.weight").reshape(-1), self.cfg.eps, self.cfg.n_embd)
        out = self.w.get("output.weight", required=False)
        if out is None:
            out = self.w.get("token_embd.weight")
        return out @ self._rot(q)

    # -- per-layer embeddings
    def per_layer_embeddings(self, state, token):
        """The token's PLE vector (n_embd values, chunk i = table row i of its row list), or empty."""
        if self.ple is None:
            return np.zeros(0)
        rows = self.ple.rows(state.ple_history, token)
        table = self.w.get("per_layer_token_embd.weight")
        w = self.cfg.n_embd_ple
        out = np.zeros(self.cfg.n_embd)
        for i in range(min(len(rows), self.cfg.n_embd // w)):
            if rows[i] >= table.shape[0]:
                raise ModelError(f"PLE row {rows[i]} past the table's {table.shape[0]} rows")
            out[i * w:(i + 1) * w] = table[rows[i]]
        return out

    def ple_block(self, i, streams, e, state):
        """Gated value per stream, then a causal convolution of kernel 4, dilation 3; updates streams."""
        c = self.cfg
        n, S = c.n_embd, c.hc_n
        key = self.w.layer(i, "ple_key.weight") @ e
        value = self.w.layer(i, "ple_value.weight") @ e
        nk, nq, nc = (self.w.vector(i, f"ple_norm_{k}.weight") for k in ("key", "query", "conv"))
        gated = np.zeros(S * n)
        normed = np.zeros(S * n)
        for ch in range(S):
            part = slice(ch * n, (ch + 1) * n)
            kn = rms_norm(key[part], nk[part], c.eps, n)
            qn = rms_norm(streams[part], nq[part], c.eps, n)
            score = float(np.dot(kn, qn)) / math.sqrt(n)
            gate = sigmoid(np.sign(score) * math.sqrt(max(abs(score), 1e-6)))
            o = np.zeros(n)
            m = min(n, len(value))
            o[:m] = gate * value[:m]
            gated[part] = o
            normed[part] = rms_norm(o, nc[part], c.eps, n)
        taps = self.w.layer(i, "ple_conv1d.weight").reshape(-1)[:4 * S * n].reshape(S * n, 4)
        r = state.ple_conv.get(i, np.zeros((9, S * n)))
        y = taps[:, 3] * normed + taps[:, 0] * r[0] + taps[:, 1] * r[3] + taps[:, 2] * r[6]
        streams += silu(y) + gated
        state.ple_conv[i] = np.vstack([r[1:], normed[None, :]])

    # -- hyper-connections
    def hc_mix(self, prefix, streams):
        """(block input, inject values) of the streams through the tensors prefix + norm/down/up/inject."""
        c = self.cfg
        n, S = c.n_embd, c.hc_n
        norm = self.w.get(prefix + "norm.weight").reshape(-1)
        normed = np.zeros(len(streams))
        for ch in range(min(S, len(norm) // n)):
            st = streams[ch * n:(ch + 1) * n]
            normed[ch * n:(ch + 1) * n] = st * norm[ch * n:(ch + 1) * n] / math.sqrt(c.eps + float(np.mean(st * st)))
        z = silu((self.w.get(prefix + "down.weight") @ normed) / S)
        u = self.w.get(prefix + "up.weight") @ z
        if len(u) > len(streams):
            raise ModelError(f"{prefix}up.weight: {len(u)} outputs for {len(streams)} stream values")
        x = np.zeros(n)
        np.add.at(x, np.arange(len(u)) % n, sigmoid(u) * normed[:len(u)] / S)
        inject = self.w.get(prefix + "inject.weight", required=False)
        return x, (np.zeros(0) if inject is None else inject @ normed)

    @staticmethod
    def hc_write_back(streams, o, inject):
        n, m = len(o), len(inject)
        for ch in range(min(len(streams) // n, m)):
            streams[ch * n:(ch + 1) * n] += 2.0 * sigmoid(inject[ch] / m) * o

    def mixer(self, i, x, cache, p):
        if isinstance(cache, DeltaCache):
            return self.delta_net_layer(i, x, cache)
        return self.attention_layer(i, x, cache, p)

    def hc_step(self, state, token):
        c = self.cfg
        streams = np.tile(self.embed(token), c.hc_n)
        e = self.per_layer_embeddings(state, token)
        p = state.n_past
        for i in range(c.n_layer):
            if self.w.layer(i, "ple_key.weight", required=False) is not None:
                self.ple_block(i, streams, e, state)
            x, inject = self.hc_mix(f"blk.{i}.hc_attn_", streams)
            self.hc_write_back(streams, self.mixer(i, x, state.layers[i], p), inject)
            x, inject = self.hc_mix(f"blk.{i}.hc_ffn_", streams)
            self.hc_write_back(streams, self.moe_block_ffn(i, x), inject)
        state.n_past += 1
        x, _ = self.hc_mix("output_hc_", streams)
        return self.w.get("output.weight") @ x

    # -- mHC
    def mhc_pre(self, i, name, streams, S):
        """(block input, post weights, residual mix) of one mHC block."""
        n = self.cfg.n_embd
        p = streams / math.sqrt(float(np.sum(streams * streams)) / len(streams) + 1e-6)
        logits = self.w.layer(i, name + ".weight") @ p
        bias = self.w.vector(i, name + ".bias")
        m = min(len(logits), len(bias))
        logits[:m] += bias[:m]
        if len(logits) < 2 * S or 2 * S < len(logits) < 2 * S + S * S:
            raise ModelError(f"blk.{i}.{name}: {len(logits)} logits for {S} streams")
        pre = sigmoid(logits[:S])
        post = 2.0 * sigmoid(logits[S:2 * S])
        res = sinkhorn(logits[2 * S:2 * S + S * S].reshape(S, S)) if len(logits) > 2 * S else np.eye(S)
        x = np.zeros(n)
        for s in range(S):
            x += pre[s] * streams[s * n:(s + 1) * n]
        return x, post, res

    @staticmethod
    def mhc_post(streams, o, post, res, S):
        n = len(o)
        old = streams[:S * n].reshape(S, n)
        out = streams.copy()
        out[:S * n] = (post[:, None] * o[None, :] + res @ old).reshape(-1)
        return out

    def mhc_step(self, state, token):
        c = self.cfg
        S = c.mhc_streams
        x = self.embed(token)
        p = state.n_past
        streams = None
        for i in range(c.n_layer):
            kinds = c.mhc_layer_kinds[i] if i < len(c.mhc_layer_kinds) else 0
            cache = state.layers[i]
            if kinds == 0:
                x = x + self.mixer(i, self.norm(i, "attn_norm.weight", x), cache, p)
                x = x + self.ffn(i, self.norm(i, "post_attention_norm.weight", x))
                continue
            if kinds & 1:
                streams = np.tile(x, S)
            if streams is None:
                raise ModelError(f"layer {i}: mHC streams read before any layer entered them")
            h, post, res = self.mhc_pre(i, "mhc_attn", streams, S)
            streams = self.mhc_post(streams, self.mixer(i, self.norm(i, "attn_norm.weight", h), cache, p), post,
                                    res, S)
            h, post, res = self.mhc_pre(i, "mhc_ffn", streams, S)
            streams = self.mhc_post(streams, self.ffn(i, self.norm(i, "post_attention_norm.weight", h)), post, res,
                                    S)
            if kinds & 2:
                x = streams.reshape(S, -1).mean(axis=0)
        state.n_past += 1
        return self.output_head(x)

    def step(self, state, token, embedding=None, pos=None):
        """One decode step: the logits of the token at position state.n_past.

        `embedding` replaces the token's embedding (an image row) and `pos`
        (four components) the rotary position of the step."""
        if self.cfg.hc_n:
            return self.hc_step(state, token)
        if self.cfg.mhc_streams:
            return self.mhc_step(state, token)
        x = self.embed(token) if embedding is None else np.asarray(embedding, dtype=np.float64)
        p = state.n_past
        self.rope_pos = pos
        for i in range(self.cfg.n_layer):
            cache = state.layers[i]
            a = self.norm(i, "attn_norm.weight", x)
            if isinstance(cache, DeltaCache):
                x = x + self.delta_net_layer(i, a, cache)
            else:
                x = x + self.attention_layer(i, a, cache, p)
            x = x + self.ffn(i, self.norm(i, "post_attention_norm.weight", x))
        state.n_past += 1
        self.rope_pos = None
        return self.output_head(x)

    def has_indexer(self):
        return self.cfg.idx_top_k != 0 and any(
            self.w.layer(i, "indexer.k_proj.weight", required=False) is not None for i in range(self.cfg.n_layer))

    def prefill_chunk(self, state, tokens):
        """A chunk of tokens layer by layer, projections as batched products; logits of every token."""
        c, w = self.cfg, self.w
        n = len(tokens)
        hidden = np.stack([self.embed(t) for t in tokens])
        base = state.n_past
        for i in range(c.n_layer):
            cache = state.layers[i]
            a = np.stack([self.norm(i, "attn_norm.weight", h) for h in hidden])
            x = self._rot_rows(a)
            if isinstance(cache, DeltaCache):
                qkv = x @ w.layer(i, "attn_qkv.weight").T
                z = x @ w.layer(i, "attn_gate.weight").T
                b = a @ w.layer(i, "ssm_beta.weight").T
                al = a @ w.layer(i, "ssm_alpha.weight").T
                o = np.stack([self.delta_net_core(i, qkv[t], z[t], b[t], al[t], cache) for t in range(n)])
                hidden = hidden + o @ w.layer(i, "ssm_out.weight").T
            else:
                q = x @ w.layer(i, "attn_q.weight").T
                k = x @ w.layer(i, "attn_k.weight").T
                v = x @ w.layer(i, "attn_v.weight").T
                o = np.stack([self.attention_core(i, q[t], k[t], v[t], cache, self.visible(i, base + t), base + t)
                              for t in range(n)])
                hidden = hidden + self._rot_rows(o) @ w.layer(i, "attn_output.weight").T
            f = np.stack([self.norm(i, "post_attention_norm.weight", h) for h in hidden])
            hidden = hidden + np.stack([self.ffn(i, row) for row in f])
        state.n_past += n
        return np.stack([self.output_head(h) for h in hidden])

    def forward(self, state, tokens, chunk=0):
        """Logits of every token, shape (len(tokens), n_vocab).

        chunk 0 runs decode steps one token at a time; chunk N runs batched
        chunks of at most N tokens (models with an indexer always step)."""
        if not tokens:
            return np.zeros((0, self.cfg.n_vocab))
        streams = self.cfg.hc_n or self.cfg.mhc_streams
        if chunk <= 0 or len(tokens) == 1 or self.has_indexer() or streams:
            return np.stack([self.step(state, t) for t in tokens])
        parts = [self.prefill_chunk(state, tokens[at:at + chunk]) for at in range(0, len(tokens), chunk)]
        return np.concatenate(parts)


def sinkhorn(m, rounds=20):
    """Alternating row and column log-normalisations of a logit matrix, then exp."""
    m = np.array(m, np.float64)
    for _ in range(rounds):
        for axis in (1, 0):
            top = np.max(m, axis=axis, keepdims=True)
            m = m - (top + np.log(np.sum(np.exp(m - top), axis=axis, keepdims=True)))
    return np.exp(m)


def log_softmax(logits):
    m = np.max(logits, axis=-1, keepdims=True)
    return logits - m - np.log(np.sum(np.exp(logits - m), axis=-1, keepdims=True))


def score(logits, tokens):
    """Log-probability of each next token: entry t is log p(tokens[t+1] | tokens[..t])."""
    lp = log_softmax(np.asarray(logits)[:-1])
    return lp[np.arange(len(tokens) - 1), np.asarray(tokens[1:])]


def perplexity(logits, tokens):
    s = score(logits, tokens)
    return float(np.exp(-np.mean(s))) if len(s) else float("nan")


def score_positions(model, prompt, continuation, chunk=0):
    """Teacher-forced statistics of every continuation position: the argmax and the five
    best (token, log-probability) pairs of the distribution for continuation token i."""
    logits = model.forward(model.new_state(), list(prompt) + list(continuation[:-1]), chunk)[len(prompt) - 1:]
    lp = log_softmax(logits)
    top = [sorted_indices(row, 5) for row in logits]
    return {"argmax": [int(sorted_indices(row, 1)[0]) for row in logits],
            "top5": [[[int(j), float(row[j])] for j in t] for t, row in zip(top, lp)]}


def perplexity_chunks(model, tokens, ctx_len, max_chunks=None, chunk=0):
    """Perplexity by chunks of ctx_len tokens, each from an empty context, scored over the
    tokens after the first half: exp(mean negative log-likelihood); also the running value
    after each chunk and the number of scored tokens."""
    n_chunks = len(tokens) // ctx_len
    if max_chunks is not None:
        n_chunks = min(n_chunks, max_chunks)
    if ctx_len < 4 or n_chunks == 0:
        raise ModelError(f"{len(tokens)} tokens: need at least one chunk of --ctx-len {ctx_len} (>= 4)")
    first = ctx_len // 2 + 1  # prefix positions 0 .. ctx_len / 2
    nll, scored, running = 0.0, 0, []
    for c in range(n_chunks):
        part = list(tokens[c * ctx_len:(c + 1) * ctx_len])
        state = model.new_state()
        logits = np.concatenate([model.forward(state, part[:first], chunk),
                                 model.forward(state, part[first:-1])])
        lp = log_softmax(logits[first - 1:])
        nll -= float(np.sum(lp[np.arange(len(lp)), part[first:]]))
        scored += len(lp)
        running.append(math.exp(nll / scored))
    return {"ppl": running[-1], "chunks": n_chunks, "scored": scored, "running": running}


def generate(model, tokens, count, chunk=0):
    """Greedy continuation: the prompt's logits, then `count` argmax tokens fed back one by one."""
    state = model.new_state()
    logits = model.forward(state, list(tokens), chunk)
    out = []
    last = logits[-1]
    for _ in range(count):
        t = int(np.argmax(last))
        out.append(t)
        last = model.step(state, t)
    return out

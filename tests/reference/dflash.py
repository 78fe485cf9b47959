#!/usr/bin/python3
"""NumPy oracle of the DFlash drafter: the draft file, its context built from
the target's captured hidden rows, and one drafted block (dynamic
convolutions, rotary embedding, the non-causal block attention over the
sliding context window, the feed-forward, the target's output head and the
optional low-rank candidate selector).

Command
-------
    dflash.py DRAFT.gguf --target TARGET.gguf --last ID
              [--features FEAT.f32] [--context IDS] [--out OUT.f64]
              [--limit N] [--chunks N,N,...] [--mask-id ID]

DRAFT.gguf   the draft file. Keys under "dflash." (each one defaulted when
             missing or of a type the reader does not take), tensors without
             a prefix ("fc.weight", "enc.output_norm.weight",
             "output_norm.weight", "blk.{i}.*", "selector_*.weight").
             Matrices take a 4-byte F32 ".scale" companion (the stem with
             ".weight" replaced by ".scale").
--target     the target model file; only "token_embd.weight" (one row of D
             values per token id, read as it is stored: no ".scale"
             companion) and "output.weight" (V rows over D, with its
             ".scale" companion) are read. V, the output row count, is the
             vocabulary size.
--features   little-endian float32 context rows, one row of F values per
             context position in position order, F being the column count
             of "fc.weight" (capture-layer count x the target's hidden-row
             width, the captured layers concatenated in increasing layer
             order): exactly the rows the target engine hands the drafter.
             Omitted or empty: no context (the block attends to itself).
--context    comma-separated token ids of the context positions, one per
             feature row. The drafter's arithmetic does not read these ids;
             they are checked against the row count and the vocabulary.
--last       the last token d: the token the engine has chosen and emitted
             but not yet run through the target; it fills block row 0 and
             sits at rotary position ctx_len.
--limit      the draft limit handed to the block drafting. When omitted the
             engine's default is taken: f - 1, where f is the environment's
             TORVEX_DFLASH_BLOCK read as an unsigned decimal (one leading
             "+" allowed) clamped into 2 .. max(block_size, 2), and
             min(max(block_size, 2), 4) when it is unset or not a number.
             The block drafts n = min(block_size - 1, limit) tokens
             (block_size 0 drafts none).
--chunks     append the context in several calls of these sizes (they must
             add up to the row count); the result must not depend on it.
--mask-id    use this id instead of the file's mask token.
--out        float64 little-endian logits of the drafted slots, slot-major:
             n rows of V values, row i being the target output head applied
             to drafted row i (before any selector rescoring).

Standard output: one line, the drafted ids comma-separated (empty when none).
Exit status 0; 1 with a message on standard error for a file it cannot read
or a draft file the loader refuses (the drafter's own messages, such as
"missing tensor fc.weight"); 2 for bad arguments.

Arithmetic
----------
Products, norms, softmax and the dynamic convolutions are taken in float64
over the float32 weights as the file decodes them. The context keys and
values are stored as float32 (the drafter's context arrays hold f32). The
rotary angles are formed as the drafter forms them: theta = f32(pos) x
powf(rope_base, f32(-2 i) / f32(hd)) in float32. Argmax ranks by the IEEE
total order, the lowest id winning ties.

Selector: k = min(selector_top_k, V), raised to 1 from 0. When V > k the
candidates are the k largest logits (ties to the lower id) scored in
descending logit order, otherwise every id in id order; the first candidate
with the strictly largest score wins (a NaN score never wins).
"""

import argparse
import math
import os
import sys

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
sys.dont_write_bytecode = True

import numpy as np  # noqa: E402

import family_ops  # noqa: E402
import ggufread  # noqa: E402

F32 = np.float32
DEFAULT_TARGET_LAYERS = [1, 6, 11, 16, 21]


class DraftError(Exception):
    """A load failure; `cause` holds the inner error when the drafter nests one."""

    def __init__(self, message, cause=None):
        super().__init__(message)
        self.cause = cause

    def full(self):
        return str(self) if self.cause is None else f"{self}: {self.cause.full()}"


# ------------------------------------------------------------ metadata readers

def meta_u64(value):
    """A metadata value read as unsigned: unsigned integers and Bool as they
    are, signed integers when 0 or more; None for anything else."""
    if isinstance(value, bool):
        return int(value)
    if isinstance(value, int) and value >= 0:
        return value
    return None


def meta_f32(value):
    """F32 as it is, F64 narrowed, integers >= 0 and Bool converted; None else."""
    if isinstance(value, bool):
        return float(value)
    if isinstance(value, int):
        return float(F32(value)) if value >= 0 else None
    if isinstance(value, float):
        return float(F32(value))
    return None


def u64_or(md, key, default):
    v = meta_u64(md.get(key))
    return default if v is None else v


def f32_or(md, key, default):
    v = meta_f32(md.get(key))
    return float(F32(default)) if v is None else v


def parse_target_layers(value):
    """The file counts layers from 1: each usable element minus 1 (0 stays 0)."""
    out = []
    if isinstance(value, list):
        for e in value:
            u = meta_u64(e)
            if u is not None:
                out.append(u - 1 if u > 0 else 0)
    return out or list(DEFAULT_TARGET_LAYERS)


# ------------------------------------------------------------ tensor readers

def companion_scale(gguf, name):
    """The matrix scale: a 4-byte F32 companion "{stem}.scale" of a ".weight" name."""
    if not name.endswith(".weight"):
        return 1.0
    t = gguf.tensors.get(name[:-len(".weight")] + ".scale")
    if t is None or t.ggml_type != ggufread.F32 or len(t.data) != 4:
        return 1.0
    return float(np.frombuffer(bytes(t.data), "<f4")[0])


def load_matrix(gguf, name, scaled=True):
    """rows x cols float64 values of a tensor (times its scale), or DraftError."""
    t = gguf.tensors.get(name)
    if t is None:
        raise DraftError(f"missing tensor {name}")
    if t.ggml_type not in ggufread.TYPES:
        raise DraftError(f"tensor {name}: unsupported type id {t.ggml_type}")
    w = t.dequantize().astype(np.float64)
    s = companion_scale(gguf, name) if scaled else 1.0
    if s != 1.0:
        w = w * s
    return w


def load_vector(gguf, name):
    """load_f32_tensor: every value, times the scale, as one float64 row."""
    return load_matrix(gguf, name).ravel()


# ------------------------------------------------------------ the drafter

class DFlash:
    """The drafter: hyper-parameters, weights and its growing context."""

    def __init__(self, gguf):
        md = gguf.metadata
        self.n_layer = u64_or(md, "dflash.block_count", 5)
        self.n_embd = u64_or(md, "dflash.embedding_length", 2560)
        self.n_head = u64_or(md, "dflash.attention.head_count", 20)
        self.n_head_kv = u64_or(md, "dflash.attention.head_count_kv", 5)
        self.head_dim = u64_or(md, "dflash.attention.key_length", 128)
        self.eps = f32_or(md, "dflash.attention.layer_norm_rms_epsilon", 0.00001)
        self.rope_base = f32_or(md, "dflash.rope.freq_base", 10000000.0)
        self.block_size = u64_or(md, "dflash.block_size", 8)
        self.conv_kernel_size = u64_or(md, "dflash.conv_kernel_size", 0)
        self.conv_group_size = u64_or(md, "dflash.conv_group_size", 16)
        self.sliding_window = u64_or(md, "dflash.attention.sliding_window", 2048)
        self.mask_token_id = u64_or(md, "tokenizer.ggml.mask_token_id", 259839) & 0xFFFFFFFF
        self.target_layers = parse_target_layers(md.get("dflash.target_layers"))

        self.fc = load_matrix(gguf, "fc.weight")
        self.enc_output_norm = load_vector(gguf, "enc.output_norm.weight")
        self.output_norm = load_vector(gguf, "output_norm.weight")
        self.layers = []
        for i in range(self.n_layer):
            b = f"blk.{i}."
            lay = {"attn_conv": None, "ffn_conv": None}
            if self.conv_kernel_size != 0:
                for conv in ("attn_conv", "ffn_conv"):
                    if b + conv + "_base" in gguf.tensors:
                        # the base is read like a norm; it carries no ".weight" so no scale
                        lay[conv] = (load_vector(gguf, b + conv + "_base"),
                                     load_matrix(gguf, b + conv + "_proj.weight"))
            for key, kind in (("attn_norm", "v"), ("attn_q", "m"), ("attn_k", "m"), ("attn_v", "m"),
                              ("attn_q_norm", "v"), ("attn_k_norm", "v"), ("attn_output", "m"),
                              ("ffn_norm", "v"), ("ffn_gate", "m"), ("ffn_up", "m"), ("ffn_down", "m")):
                name = b + key + ".weight"
                lay[key] = load_vector(gguf, name) if kind == "v" else load_matrix(gguf, name)
            self.layers.append(lay)
        self.selector_rank = u64_or(md, "dflash.selector_rank", 0)
        self.selector_top_k = u64_or(md, "dflash.selector_top_k", 16)
        self.selector = None
        if self.selector_rank > 0 and "selector_hidden.weight" in gguf.tensors:
            parts = []
            for name in ("selector_hidden.weight", "selector_predecessor.weight", "selector_successor.weight"):
                try:
                    parts.append(load_matrix(gguf, name))
                except DraftError as e:
                    raise DraftError(name, e) from None
            self.selector = tuple(parts)
        self.reset_context()

    # derived sizes
    @property
    def q_dim(self):
        return self.n_head * self.head_dim

    @property
    def kv_dim(self):
        return self.n_head_kv * self.head_dim

    def reset_context(self):
        self.ctx_k = [np.zeros((0, self.kv_dim), dtype=F32) for _ in range(self.n_layer)]
        self.ctx_v = [np.zeros((0, self.kv_dim), dtype=F32) for _ in range(self.n_layer)]
        self.ctx_len = 0

    # ---------------------------------------------------------------- pieces

    def rms(self, x, w):
        """Row-wise RMS norm over the last axis with the drafter's eps."""
        x = np.asarray(x, dtype=np.float64)
        ms = np.sum(x * x, axis=-1, keepdims=True) / x.shape[-1]
        return x / np.sqrt(ms + self.eps) * np.asarray(w, dtype=np.float64)

    def head_norm(self, rows, heads, w):
        """RMS norm of every head slice of hd values (the same weight per head)."""
        n = rows.shape[0]
        h = rows.reshape(n, heads, self.head_dim)
        return self.rms(h, w).reshape(n, heads * self.head_dim)

    def rope(self, row, heads, pos):
        return dflash_rope(row, heads, self.head_dim, pos, self.rope_base)

    def append_context(self, rows):
        """Turns m captured rows (m x F) into context keys and values."""
        rows = np.asarray(rows, dtype=np.float64)
        m = rows.shape[0]
        if m == 0:
            return
        e = self.rms(rows @ self.fc.T, self.enc_output_norm)
        for li, lay in enumerate(self.layers):
            k = self.head_norm(e @ lay["attn_k"].T, self.n_head_kv, lay["attn_k_norm"])
            for i in range(m):
                k[i] = self.rope(k[i], self.n_head_kv, self.ctx_len + i)
            v = e @ lay["attn_v"].T
            self.ctx_k[li] = np.concatenate([self.ctx_k[li], k.astype(F32)])
            self.ctx_v[li] = np.concatenate([self.ctx_v[li], v.astype(F32)])
        self.ctx_len += m

    def attention(self, li, q, k, v):
        """Every block row and query head over the context window and the whole block."""
        hd, group = self.head_dim, self.n_head // self.n_head_kv
        w_start = self.ctx_len - self.sliding_window if self.ctx_len >= self.sliding_window else 0
        keys = np.concatenate([self.ctx_k[li][w_start:self.ctx_len].astype(np.float64), k])
        vals = np.concatenate([self.ctx_v[li][w_start:self.ctx_len].astype(np.float64), v])
        scale = float(F32(1.0) / F32(math.sqrt(hd)))
        out = np.zeros_like(q)
        for h in range(self.n_head):
            kv = h // group
            qh = q[:, h * hd:(h + 1) * hd]
            kh = keys[:, kv * hd:(kv + 1) * hd]
            vh = vals[:, kv * hd:(kv + 1) * hd]
            s = (qh @ kh.T) * scale
            s = np.exp(s - s.max(axis=1, keepdims=True))
            s /= s.sum(axis=1, keepdims=True)
            out[:, h * hd:(h + 1) * hd] = s @ vh
        return out

    def conv(self, x, taps, base, half):
        return dflash_dynamic_conv(x, taps, base, self.n_embd, self.conv_group_size,
                                   self.conv_kernel_size, x.shape[0], half)

    def draft_block(self, last, embed, output, limit):
        """Drafts min(block_size - 1, limit) tokens after `last`; returns (ids, logits)."""
        n = min(max(self.block_size - 1, 0), limit)
        if n == 0:
            return [], np.zeros((0, output.shape[0]))
        x = np.concatenate([embed[last][None, :], np.repeat(embed[self.mask_token_id][None, :], n, axis=0)])
        x = x.astype(np.float64)
        L = n + 1
        for li, lay in enumerate(self.layers):
            h = self.rms(x, lay["attn_norm"])
            a = h
            if lay["attn_conv"] is not None:
                base, proj = lay["attn_conv"]
                t = h @ proj.T
                a = self.conv(h, t, base, 0)
            q = self.head_norm(a @ lay["attn_q"].T, self.n_head, lay["attn_q_norm"])
            k = self.head_norm(a @ lay["attn_k"].T, self.n_head_kv, lay["attn_k_norm"])
            v = a @ lay["attn_v"].T
            for r in range(L):
                q[r] = self.rope(q[r], self.n_head, self.ctx_len + r)
                k[r] = self.rope(k[r], self.n_head_kv, self.ctx_len + r)
            o = self.attention(li, q, k, v) @ lay["attn_output"].T
            if lay["attn_conv"] is not None:
                o = self.conv(o, t, base, 1)
            x = x + o
            f0 = self.rms(x, lay["ffn_norm"])
            f = f0
            if lay["ffn_conv"] is not None:
                fbase, fproj = lay["ffn_conv"]
                u = f0 @ fproj.T
                f = self.conv(f0, u, fbase, 0)
            g = f @ lay["ffn_gate"].T
            y = (g / (1.0 + np.exp(-g)) * (f @ lay["ffn_up"].T)) @ lay["ffn_down"].T
            if lay["ffn_conv"] is not None:
                y = self.conv(y, u, fbase, 1)
            x = x + y
        r = self.rms(x[1:], self.output_norm)
        z = r @ output.T
        if self.selector is None:
            return [family_ops.argmax_total(row) for row in z], z
        return self.select(r, z, last), z

    def select(self, r, z, last):
        hidden, pred, succ = self.selector
        s = r @ hidden.T
        vocab = z.shape[1]
        k = min(self.selector_top_k, vocab) or 1
        prev, out = last, []
        for i in range(z.shape[0]):
            if vocab > k:
                order = sorted(range(vocab), key=lambda c: (-_total_key(z[i][c]), c))
                cands = order[:k]
            else:
                cands = list(range(vocab))
            u = pred[prev] * s[i]
            best, choice = -math.inf, cands[0]
            for c in cands:
                score = z[i][c] + float(np.dot(u, succ[c]))
                if score > best:
                    best, choice = score, c
            out.append(choice)
            prev = choice
        return out


def _total_key(value):
    """The IEEE total-order rank of a float64 as an unsigned integer."""
    bits = int(np.array([value], dtype=np.float64).view(np.uint64)[0])
    return (~bits) & 0xFFFFFFFFFFFFFFFF if bits >> 63 else bits | (1 << 63)


def dflash_rope(row, heads, hd, pos, base):
    """Rotates (x[i], x[i + hd/2]) of every head by theta_i = pos * base^(-2i/hd),
    the angle formed in float32; an odd head keeps its last value."""
    x = np.array(row, dtype=np.float64)
    half = hd // 2
    if half == 0:
        return x
    i = np.arange(half, dtype=F32)
    with np.errstate(over="ignore", invalid="ignore"):
        theta = (F32(pos) * np.power(F32(base), (i * F32(-2.0)) / F32(hd))).astype(F32)
    c = np.cos(theta.astype(np.float64))
    s = np.sin(theta.astype(np.float64))
    for h in range(heads):
        o = h * hd
        a, b = x[o:o + half].copy(), x[o + half:o + 2 * half].copy()
        x[o:o + half] = a * c - b * s
        x[o + half:o + 2 * half] = a * s + b * c
    return x


def dflash_dynamic_conv(x, taps, base, D, g, c, L, half):
    """Causal depthwise convolution along the block: row j mixes rows j .. j - c + 1
    with per-channel weights base + the row's own group taps."""
    o = D // g
    x = np.asarray(x, dtype=np.float64)
    taps = np.asarray(taps, dtype=np.float64)
    base = np.asarray(base, dtype=np.float64)
    y = np.zeros((L, D))
    group_of = np.arange(D) // g
    for j in range(L):
        for k in range(min(c, j + 1)):
            at = (half * c + k)
            w = base[at * D:(at + 1) * D] + taps[j][at * o + group_of]
            y[j] += w * x[j - k]
    return y


def engine_block_length(block_size, env_value):
    """f: TORVEX_DFLASH_BLOCK clamped into 2 .. max(block_size, 2), else min(max(block_size, 2), 4)."""
    top = max(block_size, 2)
    text = env_value if env_value is not None else ""
    digits = text[1:] if text.startswith("+") else text
    if digits and digits.isascii() and digits.isdigit():
        return min(max(int(digits), 2), top)
    return min(top, 4)


# ------------------------------------------------------------ the command

def read_features(path, width):
    if path is None:
        return np.zeros((0, width), dtype=F32)
    try:
        raw = np.fromfile(path, dtype="<f4")
    except OSError as e:
        raise DraftError(f"cannot read {path}: {e.strerror}") from None
    if width == 0 or raw.size % width:
        raise DraftError(f"{path}: {raw.size} floats are not whole context rows of {width}")
    return raw.reshape(-1, width)


def parse_ids(text, what):
    if text is None or text.strip() == "":
        return []
    try:
        ids = [int(t) for t in text.split(",")]
    except ValueError:
        raise DraftError(f"{what}: expected comma-separated token ids, got '{text}'") from None
    if any(i < 0 for i in ids):
        raise DraftError(f"{what}: token ids are not negative")
    return ids


def open_gguf(path):
    try:
        return ggufread.open_model(path)
    except OSError as e:
        raise DraftError(f"cannot read {path}: {e.strerror}") from None
    except ggufread.GgufError as e:
        raise DraftError(f"cannot read {path}: {e}") from None


def run(args):
    drafter = DFlash(open_gguf(args.draft))
    target = open_gguf(args.target)
    embed = load_matrix(target, "token_embd.weight", scaled=False)
    output = load_matrix(target, "output.weight")
    vocab = output.shape[0]
    if args.mask_id is not None:
        drafter.mask_token_id = args.mask_id
    rows = read_features(args.features, drafter.fc.shape[1])
    context = parse_ids(args.context, "--context")
    if args.context is not None and len(context) != rows.shape[0]:
        raise DraftError(f"--context lists {len(context)} ids for {rows.shape[0]} feature rows")
    for t in context + [args.last, drafter.mask_token_id]:
        if t >= embed.shape[0]:
            raise DraftError(f"token {t} is outside the vocabulary of {embed.shape[0]} embedding rows")
    chunks = parse_ids(args.chunks, "--chunks") if args.chunks else [rows.shape[0]]
    if sum(chunks) != rows.shape[0]:
        raise DraftError(f"--chunks add up to {sum(chunks)}, the features hold {rows.shape[0]} rows")
    at = 0
    for m in chunks:
        drafter.append_context(rows[at:at + m])
        at += m
    limit = args.limit
    if limit is None:
        limit = engine_block_length(drafter.block_size, os.environ.get("TORVEX_DFLASH_BLOCK")) - 1
    ids, logits = drafter.draft_block(args.last, embed, output, limit)
    for t in ids:
        if t >= vocab:
            raise DraftError(f"drafted token {t} is outside the vocabulary")
    print(",".join(str(t) for t in ids))
    if args.out:
        np.asarray(logits, dtype="<f8").tofile(args.out)


def main(argv):
    p = argparse.ArgumentParser(prog="dflash.py", description="NumPy oracle of the DFlash drafter")
    p.add_argument("draft")
    p.add_argument("--target", required=True)
    p.add_argument("--features")
    p.add_argument("--context")
    p.add_argument("--last", type=int, required=True)
    p.add_argument("--out")
    p.add_argument("--limit", type=int)
    p.add_argument("--chunks")
    p.add_argument("--mask-id", type=int)
    args = p.parse_args(argv[1:])
    try:
        run(args)
    except DraftError as e:
        print(f"dflash.py: {e.full()}", file=sys.stderr)
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))

#!/usr/bin/python3
"""NumPy oracle of the DSpark drafter: the draft file with the loader's
checks and messages, the context built from the target's four captured
feature rows per position (softmax fusion, context keys and values, the
Markov context, cut back by truncation), and one drafting call (the
non-causal block pass over the context window, the final norm and the
sequential Markov head through the target's output head).

Command
-------
    dspark.py DRAFT.gguf --target TARGET.gguf --last ID
              [--features FEAT.f32] [--context IDS] [--out OUT.f64]
              [--blocks] [--append P:N:ROWS ...] [--position P] [--want N]
              [--vocab N] [--target-eps EPS]

DRAFT.gguf   the draft file ("general.architecture" "dflash", keys under
             "dflash.", its own tensor names). Layer matrices take a 4-byte
             F32 ".scale" companion; the Markov matrices and every vector are
             read without one.
--target     the target model file. Read from it: "token_embd.weight" (one
             row of n_embd values per token id, as stored: no companion
             scale), "token_embd_norm.weight" and the RMS epsilon (only when
             the draft file has no "token_embd_norm.weight"),
             "output.weight" with its ".scale" companion, and the unpadded
             vocabulary size. Keys are under "inkling2." when the target's
             architecture is "inkling2", else under "inkling2_loop.":
             "attention.layer_norm_rms_epsilon", "vocab_size_unpadded"
             (else "vocab_size").
--vocab, --target-eps   use these instead of the target's keys.
--features   little-endian float32 target features. Without --append (one
             append of every position, p = 0, n = rows = N): one row per
             context position in position order, each row the four captured
             runs' hidden states (capture point 0 first) of n_embd values
             each, so 4 x n_embd floats per row. With --blocks the same
             values in the append call's own layout instead: four blocks of
             N rows of n_embd values, block j holding capture point j.
             Omitted or empty: no context (then nothing is drafted).
--append     P:N:ROWS, repeatable: the appends in order, each taking the next
             ROWS x 4 x n_embd floats of the file in the call's layout (four
             blocks of ROWS rows) and appending positions P .. P+N-1 from the
             first N rows of each block (P below the context length cuts
             the context back to P first; N = 0 changes nothing). An append
             with P above the context length is refused: it would leave a
             gap the drafter must not draft from.
--context    comma-separated token ids of the context positions; not read by
             the arithmetic, only checked against the final context length.
--last       the last token of the sequence, not yet run by the target, at
             position p.
--position   p, the number of positions the target has processed; default:
             the context length after the appends. A context shorter than p
             drafts nothing; a longer one is attended up to p - 1.
--want       the number of proposals asked for; default 15 (the engine's
             cap). n_draft = min(want, block_size - 1), 0 for block_size 0.
--out        float64 little-endian, slot-major: for each proposal the scores
             it was chosen from. HiddenOut head: the target's output-head
             values of the slot's hidden row over the first min(vocabulary,
             output rows) ids. VocabLogits head: (target logit + Markov
             logit) + bias over the first n = min(vocabulary, output rows,
             markov_w2 rows, bias length) ids.

Standard output: one line, the proposed ids comma-separated (empty when none).
Exit status 0; 1 with a message on standard error for an unreadable file, a
draft file the loader refuses (its own messages, such as "dspark: missing
tensor markov_w1.weight") or inputs that do not fit; 2 for bad arguments.

Arithmetic
----------
Products, norms, softmax and the Markov gates in float64 over the float32
weights as the file decodes them; the context keys, values and Markov rows
are stored as float32 (the drafter's context arrays hold f32). The rotary
angle is pos x rope_base ^ (-2i / head_dim) in float64, its cosine and sine
rounded to float32, every pair (x[i], x[i + head_dim/2]) of the head turned.
Every arg-max ranks by the IEEE total order, the lowest id winning ties (the
output-head arg-max of a row of fewer than two values is 0; the VocabLogits
choice over n = 0 ids is 0).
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
from dflash import DraftError, load_matrix, open_gguf, parse_ids
from dflash import meta_f32 as meta_f32_or_none  # noqa: E402

F32 = np.float32


# ------------------------------------------------------------ loader helpers

def _as_u64(value):
    if isinstance(value, bool):
        return int(value)
    if isinstance(value, int) and value >= 0:
        return value
    return None


def meta_u64(md, key):
    if key not in md:
        raise DraftError(f"missing GGUF key {key}")
    v = _as_u64(md[key])
    if v is None:
        raise DraftError(key)
    return v


def meta_f32(md, key):
    if key not in md:
        raise DraftError(f"missing GGUF key {key}")
    v = md[key]
    if isinstance(v, float):
        return float(F32(v))
    u = _as_u64(v)
    if u is None:
        raise DraftError(key)
    return float(F32(u))


def defaulted(reader, md, key, default):
    try:
        return reader(md, key)
    except DraftError:
        return default


def as_bools(values):
    """Unsigned integers true when not zero, signed ones when above zero, Bool as it is."""
    out = []
    for v in values:
        if isinstance(v, bool):
            out.append(v)
        elif isinstance(v, int):
            out.append(v > 0)
        else:
            out.append(False)
    return out


def host_mat(gguf, name):
    """A Markov-side matrix: no companion scale; "dspark: missing tensor {}"."""
    if name not in gguf.tensors:
        raise DraftError(f"dspark: missing tensor {name}")
    return load_matrix(gguf, name, scaled=False)


def vec(gguf, name):
    return host_mat(gguf, name).ravel()


def layer_mat(gguf, i, name):
    """A layer matrix through the plain matrix loader (companion scale, its own message)."""
    return load_matrix(gguf, f"blk.{i}.{name}")


# ------------------------------------------------------------ the drafter

class DSpark:
    def __init__(self, gguf, path):
        md = gguf.metadata
        if "general.architecture" not in md:
            raise DraftError("missing GGUF key general.architecture")
        arch = md["general.architecture"]
        if arch != "dflash":
            raise DraftError(f"{path}: expected architecture 'dflash', got '{arch if isinstance(arch, str) else ''}'")
        self.n_layer = meta_u64(md, "dflash.block_count")
        self.n_embd = meta_u64(md, "dflash.embedding_length")
        self.n_ff = meta_u64(md, "dflash.feed_forward_length")
        self.n_head = meta_u64(md, "dflash.attention.head_count")
        self.n_head_kv = meta_u64(md, "dflash.attention.head_count_kv")
        self.head_dim = meta_u64(md, "dflash.attention.key_length")
        self.rope_base = defaulted(meta_f32, md, "dflash.rope.freq_base", float(F32(1000000.0)))
        self.eps = defaulted(meta_f32, md, "dflash.attention.layer_norm_rms_epsilon", float(F32(0.000001)))
        self.block_size = defaulted(meta_u64, md, "dflash.block_size", 8)
        self.sliding_window = defaulted(meta_u64, md, "dflash.attention.sliding_window", 1024)

        key = "dflash.attention.sliding_window_pattern"
        if key not in md:
            raise DraftError(f"missing GGUF key {key}")
        if not isinstance(md[key], list):
            raise DraftError(key)
        pattern = as_bools(md[key])
        if len(pattern) != self.n_layer:
            raise DraftError(f"dspark: sliding_window_pattern len {len(pattern)} != {self.n_layer}")
        key = "dflash.target_layers"
        if key not in md:
            raise DraftError(f"missing GGUF key {key}")
        if not isinstance(md[key], list):
            raise DraftError(key)
        if len(md[key]) != 4:
            raise DraftError(f"dspark: expected 4 target_layers, got {len(md[key])}")
        self.target_layers = []
        for e in md[key]:
            u = _as_u64(e)
            if u is None:
                raise DraftError("dflash.target_layers entry")
            self.target_layers.append(u)

        self.markov_w1 = host_mat(gguf, "markov_w1.weight")
        self.rank = self.markov_w1.shape[1]
        want = (self.n_layer + 1) * 4
        if "dspark_fuse.weight" in gguf.tensors:
            fuse = vec(gguf, "dspark_fuse.weight")
            if fuse.size != want:
                raise DraftError(f"dspark_fuse.weight len {fuse.size} != {want}")
        else:
            parts = []
            for i in range(self.n_layer):
                m = vec(gguf, f"blk.{i}.ctx_mix.weight")
                if m.size != 4:
                    raise DraftError(f"blk.{i}.ctx_mix.weight len {m.size} != 4")
                parts.append(m)
            m = vec(gguf, "markov_ctx_mix.weight")
            if m.size != 4:
                raise DraftError(f"markov_ctx_mix.weight len {m.size} != 4")
            parts.append(m)
            fuse = np.concatenate(parts)
        self.fuse = fuse.reshape(self.n_layer + 1, 4)
        self.markov_ctx_norm = vec(gguf, "dspark_norm.weight" if "dspark_norm.weight" in gguf.tensors
                                   else "markov_ctx_norm.weight")
        self.token_embd_norm = vec(gguf, "token_embd_norm.weight") if "token_embd_norm.weight" in gguf.tensors \
            else None
        mask = vec(gguf, "mask_embd.weight")
        if mask.size < self.n_embd or mask.size % self.n_embd:
            raise DraftError(f"dspark: mask_embd.weight len {mask.size} is not rows of {self.n_embd}")
        self.mask_embd = mask.reshape(-1, self.n_embd)
        self.output_norm = vec(gguf, "output_norm.weight")
        self.joint_proj = host_mat(gguf, "joint_proj.weight")
        self.joint_proj_bias = vec(gguf, "joint_proj.bias")
        if "markov_w2.weight" in gguf.tensors:
            w2 = host_mat(gguf, "markov_w2.weight")
            b2 = vec(gguf, "markov_w2.bias")
            if w2.shape[1] != self.rank:
                raise DraftError(f"dspark: markov_w2.weight has {w2.shape[1]} columns, markov_w1 gives rank {self.rank}")
            if b2.size != w2.shape[0]:
                raise DraftError(f"dspark: markov_w2.bias len {b2.size} != {w2.shape[0]} rows of markov_w2.weight")
            self.head = ("vocab", w2, b2)
        else:
            self.head = ("hidden", host_mat(gguf, "dspark_hidden_out.weight"), vec(gguf, "dspark_hidden_out.bias"))
        self.layers = []
        for i in range(self.n_layer):
            lay = {}
            ctx_name = "dflare_norm.weight" if f"blk.{i}.dflare_norm.weight" in gguf.tensors else "ctx_norm.weight"
            lay["ctx_norm"] = vec(gguf, f"blk.{i}.{ctx_name}")
            for name in ("attn_k_ctx", "attn_v_ctx"):
                lay[name] = layer_mat(gguf, i, name + ".weight")
            for name in ("attn_k_ctx_norm", "attn_norm"):
                lay[name] = vec(gguf, f"blk.{i}.{name}.weight")
            for name in ("attn_q", "attn_k", "attn_v", "attn_output"):
                lay[name] = layer_mat(gguf, i, name + ".weight")
            for name in ("attn_q_norm", "attn_k_norm", "ffn_norm"):
                lay[name] = vec(gguf, f"blk.{i}.{name}.weight")
            for name in ("ffn_gate", "ffn_up", "ffn_down"):
                lay[name] = layer_mat(gguf, i, name + ".weight")
            lay["sliding"] = pattern[i]
            self.layers.append(lay)
        self.truncate(0, force=True)

    @property
    def kv_dim(self):
        return self.n_head_kv * self.head_dim

    # ---------------------------------------------------------------- context

    def truncate(self, k, force=False):
        if force:
            self.ctx_k = [np.zeros((0, self.kv_dim), dtype=F32) for _ in range(self.n_layer)]
            self.ctx_v = [np.zeros((0, self.kv_dim), dtype=F32) for _ in range(self.n_layer)]
            self.markov_ctx = np.zeros((0, self.n_embd), dtype=F32)
            self.ctx_len = 0
            return
        if k < self.ctx_len:
            self.ctx_k = [a[:k] for a in self.ctx_k]
            self.ctx_v = [a[:k] for a in self.ctx_v]
            self.markov_ctx = self.markov_ctx[:k]
            self.ctx_len = k

    def rms(self, x, w):
        """RMS norm over the last axis, times the weight over its first min(width, len) values."""
        x = np.asarray(x, dtype=np.float64)
        y = x / np.sqrt(np.sum(x * x, axis=-1, keepdims=True) / x.shape[-1] + self.eps)
        w = np.asarray(w, dtype=np.float64)
        m = min(x.shape[-1], w.size)
        y[..., :m] = y[..., :m] * w[:m]
        return y

    def head_norm(self, rows, heads, w):
        n = rows.shape[0]
        return self.rms(rows.reshape(n, heads, self.head_dim), w).reshape(n, heads * self.head_dim)

    def rope(self, rows, heads, first_pos):
        """Row t turned at position first_pos + t."""
        return np.stack([dspark_rope(r, heads, self.head_dim, first_pos + t, self.rope_base)
                         for t, r in enumerate(rows)]) if len(rows) else rows

    def fuse_features(self, n, rows, feats, index, weight):
        w = self.fuse[index].astype(np.float64)
        w = np.exp(w - w.max())
        w = w / w.sum()
        blocks = feats.reshape(4, rows, self.n_embd)[:, :n].astype(np.float64)
        x = np.zeros((n, self.n_embd))
        for j in range(4):
            x = x + w[j] * blocks[j]
        return self.rms(x, weight)

    def append(self, p, n, rows, feats):
        """Positions p .. p+n-1 from the first n of `rows` rows of each capture block."""
        if n == 0:
            return
        feats = np.asarray(feats, dtype=F32).ravel()
        if feats.size != rows * self.n_embd * 4:
            raise DraftError("dspark: invalid target_feats size")
        if n > rows:
            raise DraftError(f"dspark: append of {n} positions from {rows} feature rows")
        if p > self.ctx_len:
            raise DraftError(f"dspark: append at position {p} leaves a gap after the context of {self.ctx_len}")
        self.truncate(p)
        for i, lay in enumerate(self.layers):
            fused = self.fuse_features(n, rows, feats, i, lay["ctx_norm"])
            k = self.head_norm(fused @ lay["attn_k_ctx"].T, self.n_head_kv, lay["attn_k_ctx_norm"])
            k = self.rope(k, self.n_head_kv, p)
            v = fused @ lay["attn_v_ctx"].T
            self.ctx_k[i] = np.concatenate([self.ctx_k[i], k.astype(F32)])
            self.ctx_v[i] = np.concatenate([self.ctx_v[i], v.astype(F32)])
        mrows = self.fuse_features(n, rows, feats, self.n_layer, self.markov_ctx_norm)
        self.markov_ctx = np.concatenate([self.markov_ctx, mrows.astype(F32)])
        self.ctx_len = p + n

    # ---------------------------------------------------------------- drafting

    def draft(self, target, last, p, want):
        """Returns (proposals, score rows)."""
        n_draft = 0 if self.block_size == 0 else min(want, self.block_size - 1)
        if p == 0 or n_draft <= 0 or self.ctx_len < p:
            return [], []
        B, E, hd = self.block_size, self.n_embd, self.head_dim
        hidden = np.zeros((B, E))
        if self.token_embd_norm is None:
            hidden[0] = target.embed_normed(last)
        else:
            hidden[0] = self.rms(target.embed(last), self.token_embd_norm)
        if self.mask_embd.size < (B - 1) * E:
            hidden[1:] = self.mask_embd[0]
        else:
            hidden[1:] = self.mask_embd[:B - 1]
        group = self.n_head // self.n_head_kv
        scale = 1.0 / math.sqrt(hd)
        for i, lay in enumerate(self.layers):
            a = self.rms(hidden, lay["attn_norm"])
            q = self.rope(self.head_norm(a @ lay["attn_q"].T, self.n_head, lay["attn_q_norm"]), self.n_head, p)
            k = self.rope(self.head_norm(a @ lay["attn_k"].T, self.n_head_kv, lay["attn_k_norm"]), self.n_head_kv, p)
            v = a @ lay["attn_v"].T
            s0 = max(0, p - self.sliding_window) if lay["sliding"] else 0
            keys = np.concatenate([self.ctx_k[i][s0:p].astype(np.float64), k])
            vals = np.concatenate([self.ctx_v[i][s0:p].astype(np.float64), v])
            att = np.zeros((B, self.n_head * hd))
            for h in range(self.n_head):
                kv = h // group
                sc = (q[:, h * hd:(h + 1) * hd] @ keys[:, kv * hd:(kv + 1) * hd].T) * scale
                sc = np.exp(sc - sc.max(axis=1, keepdims=True))
                sc = sc / sc.sum(axis=1, keepdims=True)
                att[:, h * hd:(h + 1) * hd] = sc @ vals[:, kv * hd:(kv + 1) * hd]
            hidden = hidden + att @ lay["attn_output"].T
            f = self.rms(hidden, lay["ffn_norm"])
            g = f @ lay["ffn_gate"].T
            hidden = hidden + ((g / (1.0 + np.exp(-g))) * (f @ lay["ffn_up"].T)) @ lay["ffn_down"].T
        out = self.rms(hidden, self.output_norm)

        R = self.rank
        state = np.zeros(R)
        mctx = self.markov_ctx[p - 1].astype(np.float64)
        prev, ids, scores = last, [], []
        kind, w, bias = self.head
        if kind == "vocab":
            logits = target.logits(out[1:n_draft + 1])
            n = min(target.vocab_rows, w.shape[0], bias.size)
        for step in range(n_draft):
            state, values = self.markov_step(state, prev, out[step + 1], mctx)
            if kind == "hidden":
                h = w @ values + out[step + 1]
                m = min(E, bias.size)
                h[:m] = h[:m] + bias[:m]
                row = target.logits(h[None, :])[0]
                choice = family_ops.argmax_total(row) if row.size >= 2 else 0
            else:
                row = (logits[step][:n] + (w @ values)[:n]) + bias[:n]
                choice = family_ops.argmax_total(row) if n > 0 else 0
            ids.append(choice)
            scores.append(row)
            prev = choice
        return ids, scores

    def markov_step(self, state, token, out_row, mctx):
        R = self.rank
        joint = np.concatenate([state, self.markov_w1[token], out_row, mctx])
        q = self.joint_proj @ joint
        m = min(3 * R, self.joint_proj_bias.size)
        q[:m] = q[:m] + self.joint_proj_bias[:m]
        z = 1.0 / (1.0 + np.exp(-q[:R]))
        c = np.tanh(q[R:2 * R])
        new_state = c + z * (state - c)
        return new_state, np.tanh(q[2 * R:3 * R])


def dspark_rope(row, heads, hd, pos, base):
    """Turns (x[i], x[i + hd/2]) of every head by pos * base^(-2i/hd) (float64
    angle, float32 cosine and sine)."""
    x = np.array(row, dtype=np.float64)
    half = hd // 2
    if half == 0:
        return x
    i = np.arange(half, dtype=np.float64)
    ang = pos * np.power(float(base), -2.0 * i / hd)
    c = np.cos(ang).astype(F32).astype(np.float64)
    s = np.sin(ang).astype(F32).astype(np.float64)
    for h in range(heads):
        o = h * hd
        a, b = x[o:o + half].copy(), x[o + half:o + 2 * half].copy()
        x[o:o + half] = a * c - b * s
        x[o + half:o + 2 * half] = a * s + b * c
    return x


class Target:
    """The target services the drafter borrows: its embedding rows and output head."""

    def __init__(self, gguf, vocab=None, eps=None):
        md = gguf.metadata
        self.prefix = "inkling2" if md.get("general.architecture") == "inkling2" else "inkling2_loop"
        self.gguf = gguf
        self.embd = load_matrix(gguf, "token_embd.weight", scaled=False)
        self.output = load_matrix(gguf, "output.weight")
        self._eps = eps
        if vocab is None:
            for key in ("vocab_size_unpadded", "vocab_size"):
                vocab = _as_u64(md.get(f"{self.prefix}.{key}"))
                if vocab is not None:
                    break
        if vocab is None:
            raise DraftError(f"target: missing GGUF key {self.prefix}.vocab_size (or pass --vocab)")
        self.vocab = vocab
        self.vocab_rows = min(vocab, self.output.shape[0])

    def embed(self, token):
        if token >= self.embd.shape[0]:
            raise DraftError(f"token {token} is outside the vocabulary")
        return self.embd[token].copy()

    def embed_normed(self, token):
        x = self.embed(token)
        eps = self._eps
        if eps is None:
            key = f"{self.prefix}.attention.layer_norm_rms_epsilon"
            eps = meta_f32_or_none(self.gguf.metadata.get(key))
            if eps is None:
                raise DraftError(f"target: missing GGUF key {key} (or pass --target-eps)")
        t = self.gguf.tensors.get("token_embd_norm.weight")
        if t is None:
            raise DraftError("target: missing tensor token_embd_norm.weight")
        w = t.dequantize().astype(np.float64).ravel()
        y = x / np.sqrt(float(eps) + np.sum(x * x) / x.size)
        m = min(x.size, w.size)
        y[:m] = y[:m] * w[:m]
        return y

    def logits(self, rows):
        """The output head over the first min(vocabulary, rows) ids."""
        return (np.asarray(rows, dtype=np.float64) @ self.output.T)[:, :self.vocab_rows]


# ------------------------------------------------------------ the command

def read_floats(path):
    if path is None:
        return np.zeros(0, dtype=F32)
    try:
        return np.fromfile(path, dtype="<f4")
    except OSError as e:
        raise DraftError(f"cannot read {path}: {e.strerror}") from None


def parse_append(text):
    try:
        p, n, rows = (int(v) for v in text.split(":"))
    except ValueError:
        raise DraftError(f"--append: expected P:N:ROWS, got '{text}'") from None
    if min(p, n, rows) < 0:
        raise DraftError(f"--append: negative value in '{text}'")
    return p, n, rows


def run(args):
    path = args.draft
    drafter = DSpark(open_gguf(path), path)
    target = Target(open_gguf(args.target), args.vocab, args.target_eps)
    feats = read_floats(args.features)
    width = 4 * drafter.n_embd
    if args.append:
        at = 0
        for text in args.append:
            p, n, rows = parse_append(text)
            size = rows * width
            if at + size > feats.size:
                raise DraftError(f"--append {text}: the features file ends after {feats.size} floats")
            drafter.append(p, n, rows, feats[at:at + size])
            at += size
        if at != feats.size:
            raise DraftError(f"the appends read {at} of the {feats.size} feature floats")
    else:
        if feats.size % width:
            raise DraftError(f"{args.features}: {feats.size} floats are not whole rows of 4 x {drafter.n_embd}")
        n = feats.size // width
        if not args.blocks:  # one row per position -> four capture blocks
            feats = feats.reshape(n, 4, drafter.n_embd).transpose(1, 0, 2).ravel()
        drafter.append(0, n, n, feats)
    context = parse_ids(args.context, "--context")
    if args.context is not None and len(context) != drafter.ctx_len:
        raise DraftError(f"--context lists {len(context)} ids for a context of {drafter.ctx_len} positions")
    for t in context + [args.last]:
        if t >= target.vocab:
            raise DraftError(f"token {t} is outside the vocabulary of {target.vocab}")
    if args.last >= drafter.markov_w1.shape[0]:
        raise DraftError(f"token {args.last} has no markov_w1.weight row")
    p = drafter.ctx_len if args.position is None else args.position
    if p < 0 or args.want < 0:
        raise DraftError("--position and --want are not negative")
    ids, scores = drafter.draft(target, args.last, p, args.want)
    print(",".join(str(t) for t in ids))
    if args.out:
        flat = np.concatenate(scores) if scores else np.zeros(0)
        np.asarray(flat, dtype="<f8").tofile(args.out)


def main(argv):
    ap = argparse.ArgumentParser(prog="dspark.py", description="NumPy oracle of the DSpark drafter")
    ap.add_argument("draft")
    ap.add_argument("--target", required=True)
    ap.add_argument("--features")
    ap.add_argument("--context")
    ap.add_argument("--last", type=int, required=True)
    ap.add_argument("--out")
    ap.add_argument("--blocks", action="store_true")
    ap.add_argument("--append", action="append")
    ap.add_argument("--position", type=int)
    ap.add_argument("--want", type=int, default=15)
    ap.add_argument("--vocab", type=int)
    ap.add_argument("--target-eps", type=float)
    args = ap.parse_args(argv[1:])
    try:
        run(args)
    except DraftError as e:
        print(f"dspark.py: {e.full()}", file=sys.stderr)
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))

#!/usr/bin/python3
"""A small GGUF reader and NumPy row dequantisers.

Independent of the C++ code: it parses the file layout itself (versions 2 and
3, metadata, tensor directory, alignment, split parts) and decodes the plain
element types and the ggml block formats Q4_0, Q4_1, Q5_0, Q5_1, Q8_0, Q2_K,
Q3_K, Q4_K, Q5_K and Q6_K from their block layouts. Decoding is done in
float32 with the operation order of the formats (scale products first, then
times the integer code, then the minimum), so results are bit-exact.

Usage as a tool: ggufread.py dump FILE OUTDIR writes every tensor of FILE as
OUTDIR/NAME.f32 (raw little-endian float32, row after row).
"""

import os
import re
import struct
import sys

import numpy as np

F32, F16, Q4_0, Q4_1, Q5_0, Q5_1, Q8_0, Q8_1 = 0, 1, 2, 3, 6, 7, 8, 9
Q2_K, Q3_K, Q4_K, Q5_K, Q6_K, BF16 = 10, 11, 12, 13, 14, 30
I32 = 26

# GGUF type id -> (name, block size, block bytes)
TYPES = {
    F32: ("F32", 1, 4), F16: ("F16", 1, 2), BF16: ("BF16", 1, 2), I32: ("I32", 1, 4),
    Q4_0: ("Q4_0", 32, 18), Q4_1: ("Q4_1", 32, 20), Q5_0: ("Q5_0", 32, 22),
    Q5_1: ("Q5_1", 32, 24), Q8_0: ("Q8_0", 32, 34), Q8_1: ("Q8_1", 32, 36),
    Q2_K: ("Q2_K", 256, 84), Q3_K: ("Q3_K", 256, 110), Q4_K: ("Q4_K", 256, 144),
    Q5_K: ("Q5_K", 256, 176), Q6_K: ("Q6_K", 256, 210),
}

_SCALAR = {0: "<u1", 1: "<i1", 2: "<u2", 3: "<i2", 4: "<u4", 5: "<i4", 6: "<f4",
           10: "<u8", 11: "<i8", 12: "<f8"}


class GgufError(Exception):
    pass


class Tensor:
    def __init__(self, name, dims, ggml_type, data):
        self.name, self.dims, self.ggml_type, self.data = name, dims, ggml_type, data

    @property
    def ne0(self):
        return self.dims[0] if self.dims else 0

    @property
    def ne1(self):
        n = 1
        for d in self.dims[1:]:
            n *= d
        return n

    def dequantize(self):
        """All elements as float32, shape (ne1, ne0)."""
        if self.ggml_type not in TYPES:
            raise GgufError(f"tensor {self.name}: unsupported type id {self.ggml_type}")
        return dequantize(self.ggml_type, self.data, self.ne0 * self.ne1).reshape(self.ne1, self.ne0)


class GgufFile:
    def __init__(self, metadata, tensors, version):
        self.metadata, self.tensors, self.version = metadata, tensors, version


class _Cursor:
    def __init__(self, buf):
        self.buf, self.pos = buf, 0

    def take(self, n):
        if self.pos + n > len(self.buf):
            raise GgufError("GGUF truncated")
        out = self.buf[self.pos:self.pos + n]
        self.pos += n
        return out

    def unpack(self, fmt):
        return struct.unpack(fmt, self.take(struct.calcsize(fmt)))[0]

    def string(self):
        n = self.unpack("<Q")
        return bytes(self.take(n)).decode("utf-8", errors="replace")

    def value(self, type_id):
        if type_id in _SCALAR:
            return np.frombuffer(self.take(np.dtype(_SCALAR[type_id]).itemsize), _SCALAR[type_id])[0].item()
        if type_id == 7:
            return self.take(1)[0] != 0
        if type_id == 8:
            return self.string()
        if type_id == 9:
            elem, count = self.unpack("<I"), self.unpack("<Q")
            if count > len(self.buf) - self.pos:
                raise GgufError("GGUF array length exceeds remaining data")
            if elem in _SCALAR:  # fast path for numeric arrays
                dt = np.dtype(_SCALAR[elem])
                return np.frombuffer(self.take(count * dt.itemsize), dt).tolist()
            return [self.value(elem) for _ in range(count)]
        raise GgufError(f"unknown GGUF value type {type_id}")


def parse(path):
    """One GGUF file: metadata dict, tensors by name (data as memoryview slices)."""
    with open(path, "rb") as f:
        buf = memoryview(f.read())
    if len(buf) < 4:
        raise GgufError("GGUF truncated")
    if bytes(buf[:4]) != b"GGUF":
        raise GgufError(f"{path}: not a GGUF file")
    c = _Cursor(buf)
    c.take(4)
    version = c.unpack("<I")
    if version not in (2, 3):
        raise GgufError(f"unsupported GGUF version {version}")
    n_tensors, n_kv = c.unpack("<Q"), c.unpack("<Q")
    metadata = {}
    for _ in range(n_kv):
        key = c.string()
        metadata[key] = c.value(c.unpack("<I"))
    entries = []
    for _ in range(n_tensors):
        name = c.string()
        n_dims = c.unpack("<I")
        dims = [c.unpack("<Q") for _ in range(n_dims)]
        entries.append((name, dims, c.unpack("<I"), c.unpack("<Q")))
    align = as_count(metadata.get("general.alignment"))
    if align is None:
        align = 32
    if align == 0:
        raise GgufError("invalid GGUF alignment")
    data_start = -(-c.pos // align) * align
    tensors = {}
    for name, dims, ggml_type, offset in entries:
        size = 0
        if ggml_type in TYPES:
            _, bs, bb = TYPES[ggml_type]
            rows = 1
            for d in dims[1:]:
                rows *= d
            size = (dims[0] // bs) * bb * rows if dims else 0
            if data_start + offset + size > len(buf):
                raise GgufError(f"{path}: GGUF truncated (tensor {name} lies past the end of the file)")
        start = data_start + offset
        tensors[name] = Tensor(name, dims, ggml_type, buf[start:start + size])
    return GgufFile(metadata, tensors, version)


def open_model(path):
    """A model file, joined with its further split parts when it is the first of several."""
    first = parse(path)
    count = as_count(first.metadata.get("split.count")) or 1
    if count < 2:
        return first
    suffix = f"-00001-of-{count:05}.gguf"
    base = os.path.basename(path)
    if not base.endswith(suffix):
        raise GgufError(f"{path}: split model; open its first shard (*{suffix})")
    prefix = os.path.join(os.path.dirname(path), base[:-len(suffix)])
    for part in range(2, count + 1):
        other = parse(f"{prefix}-{part:05}-of-{count:05}.gguf")
        for name, t in other.tensors.items():
            if name in first.tensors:
                raise GgufError(f"tensor {name} in two shards")
            first.tensors[name] = t
    return first


def as_count(v):
    """A metadata value as a non-negative integer, or None."""
    if isinstance(v, bool):
        return int(v)
    if isinstance(v, int) and v >= 0:
        return v
    return None


def as_real(v):
    """A metadata value as a float32 number, or None."""
    if isinstance(v, bool):
        return float(v)
    if isinstance(v, int):
        return float(np.float32(v)) if v >= 0 else None
    if isinstance(v, float):
        return float(np.float32(v))
    return None


# ---------------------------------------------------------------- dequantisation

def _f16(b, at):
    """f16 field at byte `at` of every block row, widened to float32, shape (nb, 1)."""
    return np.ascontiguousarray(b[:, at:at + 2]).view("<f2").astype(np.float32)


def _bf16(raw):
    u = np.frombuffer(raw, "<u2").astype(np.uint32)
    nan = (u & 0x7FFF) > 0x7F80
    u = np.where(nan, u | 0x0040, u)
    return (u << 16).view(np.float32)


def _k_scales(sc):
    """Eight 6-bit scales and minimums of Q4_K/Q5_K from their 12 bytes, shape (nb, 8) each."""
    sc = sc.astype(np.int32)
    s = np.empty((sc.shape[0], 8), np.int32)
    m = np.empty_like(s)
    s[:, :4] = sc[:, 0:4] & 63
    m[:, :4] = sc[:, 4:8] & 63
    s[:, 4:] = (sc[:, 8:12] & 0xF) | ((sc[:, 0:4] >> 6) << 4)
    m[:, 4:] = (sc[:, 8:12] >> 4) | ((sc[:, 4:8] >> 6) << 4)
    return s.astype(np.float32), m.astype(np.float32)


def _q4_0(b):
    d, qs = _f16(b, 0), b[:, 2:].astype(np.int32)
    q = np.concatenate([qs & 15, qs >> 4], axis=1) - 8
    return d * q.astype(np.float32)


def _q4_1(b):
    d, m, qs = _f16(b, 0), _f16(b, 2), b[:, 4:].astype(np.int32)
    q = np.concatenate([qs & 15, qs >> 4], axis=1)
    return d * q.astype(np.float32) + m


def _q5_bits(qh, qs):
    bits = (qh[:, None] >> np.arange(32, dtype=np.uint32)) & 1
    lo = (qs & 15) | (bits[:, :16] << 4)
    hi = (qs >> 4) | (bits[:, 16:] << 4)
    return np.concatenate([lo, hi], axis=1).astype(np.int32)


def _q5_0(b):
    d = _f16(b, 0)
    qh = np.ascontiguousarray(b[:, 2:6]).view("<u4")[:, 0]
    q = _q5_bits(qh, b[:, 6:].astype(np.uint32)) - 16
    return d * q.astype(np.float32)


def _q5_1(b):
    d, m = _f16(b, 0), _f16(b, 2)
    qh = np.ascontiguousarray(b[:, 4:8]).view("<u4")[:, 0]
    q = _q5_bits(qh, b[:, 8:].astype(np.uint32))
    return d * q.astype(np.float32) + m


def _q8_0(b):
    return _f16(b, 0) * b[:, 2:34].view(np.int8).astype(np.float32)


def _q2_k(b):
    sc, qs = b[:, 0:16].astype(np.int32), b[:, 16:80].astype(np.int32)
    d, dmin = _f16(b, 80), _f16(b, 82)
    out = np.empty((b.shape[0], 256), np.float32)
    for half in range(2):
        q = qs[:, 32 * half:32 * half + 32]
        for j in range(4):
            codes = ((q >> (2 * j)) & 3).astype(np.float32)
            for k in range(2):
                s = sc[:, 8 * half + 2 * j + k:8 * half + 2 * j + k + 1]
                dl, ml = d * (s & 15).astype(np.float32), dmin * (s >> 4).astype(np.float32)
                at = 128 * half + 32 * j + 16 * k
                out[:, at:at + 16] = dl * codes[:, 16 * k:16 * k + 16] - ml
    return out


def _q3_k(b):
    hm, qs, sc = b[:, 0:32].astype(np.int32), b[:, 32:96].astype(np.int32), b[:, 96:108].astype(np.int32)
    d = _f16(b, 108)
    scales = np.empty((b.shape[0], 16), np.int32)
    for i in range(16):
        low = (sc[:, i] & 15) if i < 8 else (sc[:, i - 8] >> 4)
        high = (sc[:, 8 + i % 4] >> (2 * (i // 4))) & 3
        scales[:, i] = (low | (high << 4)) - 32
    out = np.empty((b.shape[0], 256), np.float32)
    for half in range(2):
        q = qs[:, 32 * half:32 * half + 32]
        for j in range(4):
            bit = 4 * half + j
            codes = ((q >> (2 * j)) & 3) - np.where((hm >> bit) & 1, 0, 4)
            for k in range(2):
                dl = d * scales[:, 8 * half + 2 * j + k:8 * half + 2 * j + k + 1].astype(np.float32)
                at = 128 * half + 32 * j + 16 * k
                out[:, at:at + 16] = dl * codes[:, 16 * k:16 * k + 16].astype(np.float32)
    return out


def _q45_k(b, five):
    d, dmin = _f16(b, 0), _f16(b, 2)
    s, m = _k_scales(b[:, 4:16])
    qh = b[:, 16:48].astype(np.int32) if five else None
    qs = b[:, 48:176].astype(np.int32) if five else b[:, 16:144].astype(np.int32)
    out = np.empty((b.shape[0], 256), np.float32)
    for c in range(4):
        q = qs[:, 32 * c:32 * c + 32]
        for k, codes in enumerate((q & 15, q >> 4)):
            j = 2 * c + k
            if five:
                codes = codes + (((qh >> j) & 1) << 4)
            dl, ml = d * s[:, j:j + 1], dmin * m[:, j:j + 1]
            out[:, 64 * c + 32 * k:64 * c + 32 * k + 32] = dl * codes.astype(np.float32) - ml
    return out


def _q6_k(b):
    ql, qh = b[:, 0:128].astype(np.int32), b[:, 128:192].astype(np.int32)
    sc = b[:, 192:208].view(np.int8).astype(np.float32)
    d = _f16(b, 208)
    out = np.empty((b.shape[0], 256), np.float32)
    for half in range(2):
        l = ql[:, 64 * half:64 * half + 64]
        h = qh[:, 32 * half:32 * half + 32]
        parts = (
            (l[:, :32] & 15) | ((h & 3) << 4),
            (l[:, 32:] & 15) | (((h >> 2) & 3) << 4),
            (l[:, :32] >> 4) | (((h >> 4) & 3) << 4),
            (l[:, 32:] >> 4) | (((h >> 6) & 3) << 4),
        )
        for r, q in enumerate(parts):
            for k in range(2):
                dl = d * sc[:, 8 * half + 2 * r + k:8 * half + 2 * r + k + 1]
                at = 128 * half + 32 * r + 16 * k
                out[:, at:at + 16] = dl * (q[:, 16 * k:16 * k + 16] - 32).astype(np.float32)
    return out


def _q8_1(b):
    return _f16(b, 0) * b[:, 4:36].view(np.int8).astype(np.float32)


_BLOCK_DECODERS = {Q4_0: _q4_0, Q4_1: _q4_1, Q5_0: _q5_0, Q5_1: _q5_1, Q8_0: _q8_0, Q8_1: _q8_1,
                   Q2_K: _q2_k, Q3_K: _q3_k, Q4_K: lambda b: _q45_k(b, False),
                   Q5_K: lambda b: _q45_k(b, True), Q6_K: _q6_k}


def dequantize(ggml_type, raw, n):
    """The first n elements (whole blocks) of `raw` as a flat float32 array."""
    _, bs, bb = TYPES[ggml_type]
    nb = n // bs
    raw = bytes(raw[:nb * bb])
    if ggml_type == F32:
        return np.frombuffer(raw, "<f4").astype(np.float32)
    if ggml_type == F16:
        return np.frombuffer(raw, "<f2").astype(np.float32)
    if ggml_type == BF16:
        return _bf16(raw)
    if ggml_type == I32:
        return np.frombuffer(raw, "<i4").astype(np.float32)
    blocks = np.frombuffer(raw, np.uint8).reshape(nb, bb)
    with np.errstate(over="ignore", invalid="ignore"):
        return _BLOCK_DECODERS[ggml_type](blocks).reshape(-1)


def _safe_name(name):
    return re.sub(r"[^A-Za-z0-9._-]", "_", name)


def main(argv):
    if len(argv) != 4 or argv[1] != "dump":
        print("usage: ggufread.py dump FILE OUTDIR", file=sys.stderr)
        return 2
    f = open_model(argv[2])
    os.makedirs(argv[3], exist_ok=True)
    for name, t in f.tensors.items():
        t.dequantize().astype("<f4").tofile(os.path.join(argv[3], _safe_name(name) + ".f32"))
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))

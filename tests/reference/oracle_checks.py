"""What the checks of the oracles share: the NumPy import (a check exits 77,
skipped, without it), GGUF v3 images written from metadata and tensors, a
temporary folder for the files, and the run of an oracle's command line.

    import sys
    sys.dont_write_bytecode = True
    from oracle_checks import HERE, np, gguf_bytes, typed  # noqa: E402

    data = gguf_bytes(typed({"general.architecture": "raon1"}), [tensor("w.weight", w)])
"""

import os
import struct
import subprocess
import sys
import tempfile

HERE = os.path.dirname(os.path.abspath(__file__))
sys.dont_write_bytecode = True  # keep the source folder clean

try:
    import numpy as np
except ImportError:
    print("skipped: python3-numpy is not installed")
    sys.exit(77)

import ggufread  # noqa: E402

# The metadata value type ids.
U8, I8T, U32, I32, F32T, BOOL, STR, ARR, U64T, F64T = 0, 1, 4, 5, 6, 7, 8, 9, 10, 12


def gguf_bytes(metadata, tensors, version=3, alignment=32):
    """A GGUF image: metadata {key: (type id, value)} (an array's value is
    (element type id, items)), tensors [(name, dims, ggml type id, bytes)]
    stored in order, each at an aligned offset."""
    def s(text):
        b = text.encode()
        return struct.pack("<Q", len(b)) + b

    def value(tid, v):
        if tid == STR:
            return s(v)
        if tid == ARR:
            elem, items = v
            return struct.pack("<IQ", elem, len(items)) + b"".join(value(elem, x) for x in items)
        return np.array(v, ggufread._SCALAR.get(tid, "<u1")).tobytes()

    out = b"GGUF" + struct.pack("<IQQ", version, len(tensors), len(metadata))
    for k, (tid, v) in metadata.items():
        out += s(k) + struct.pack("<I", tid) + value(tid, v)
    at = 0
    for name, dims, tid, data in tensors:
        out += s(name) + struct.pack("<I", len(dims)) + b"".join(struct.pack("<Q", d) for d in dims)
        out += struct.pack("<IQ", tid, at)
        at += -(-len(data) // alignment) * alignment
    out += b"\0" * (-len(out) % alignment)
    for _, _, _, data in tensors:
        out += data + b"\0" * (-len(data) % alignment)
    return out


def _typed(v):
    if isinstance(v, bool):
        return (BOOL, v)
    if isinstance(v, int):
        return (I32, v) if v < 0 else (U32, v)
    if isinstance(v, float):
        return (F32T, v)
    if isinstance(v, str):
        return (STR, v)
    items = [_typed(x) for x in v]
    return (ARR, (items[0][0] if items else U32, [x[1] for x in items]))


def typed(md):
    """Metadata of plain values {key: value} with their type ids: a bool,
    a whole number (U32, I32 when negative), a float (F32), a string, or a
    list of one of those (its first item's type; U32 when empty)."""
    return {k: _typed(v) for k, v in md.items()}


def tensor(name, a):
    """The F32 tensor entry of a 1-D or 2-D array (rows of its last axis)."""
    a = np.asarray(a, dtype=np.float32)
    dims = [a.shape[-1]] + ([a.shape[0]] if a.ndim == 2 else [])
    return (name, dims, ggufread.F32, a.tobytes())


def array_tensors(arrays):
    """The tensor entries of {name: array}: F16 for float16 arrays, else F32,
    the last axis first; a scalar is one element."""
    out = []
    for name, a in arrays.items():
        half = isinstance(a, np.ndarray) and a.dtype == np.float16
        a = np.asarray(a, dtype=np.float16 if half else np.float32)
        dims = list(reversed(a.shape)) if a.ndim else [1]
        out.append((name, dims, ggufread.F16 if half else ggufread.F32, a.tobytes()))
    return out


class Files:
    """A temporary folder for the files of a check (a context manager)."""

    def __enter__(self):
        self.dir = tempfile.TemporaryDirectory()
        return self

    def __exit__(self, *exc):
        self.dir.cleanup()

    def put(self, name, data):
        """Writes `data` as `name` in the folder; its path."""
        path = os.path.join(self.dir.name, name)
        with open(path, "wb") as f:
            f.write(data)
        return path


def run_script(script, *args, **kw):
    """The run of the oracle `script` of this folder with `args`, its output
    captured as text."""
    return subprocess.run([sys.executable, os.path.join(HERE, script), *args], capture_output=True, text=True,
                          **kw)

#!/usr/bin/python3
"""An independent writer and reader of prompt-cache files ("TORVEXPC"), and the
fingerprint as CPython's bytes hash (SipHash-1-3 with zero keys when run with
PYTHONHASHSEED=0).

    PYTHONHASHSEED=0 prompt_cache_file.py fingerprint 1,2,3      # words, as u64
    PYTHONHASHSEED=0 prompt_cache_file.py golden OUT 1,2,3 ID     # a fixed file
    prompt_cache_file.py dump FILE                                # JSON summary

ID is the model identity: "arch,name,n_layer,n_embd,n_vocab,tokenizer,metadata".

File layout, little-endian, no padding: "TORVEXPC", u32 version 2, the
identity (architecture and name each as u32 length and bytes, then u64
n_layer, n_embd, n_vocab, tokenizer digest, metadata digest), u64
fingerprint, u32 entry count; per entry u64 owner tag, u32 n, n u32 tokens,
u32 part count; per part two u64 context words, u32 state block count, blocks
(u64 length, bytes), u32 KV block count, blocks. Nothing follows.
"""

import json
import os
import struct
import sys

MAGIC = b"TORVEXPC"


def fingerprint(words):
    if os.environ.get("PYTHONHASHSEED") != "0":
        raise SystemExit("run with PYTHONHASHSEED=0")
    return hash(b"".join(struct.pack("<Q", w) for w in words)) & (2 ** 64 - 1)


def golden_entries():
    """Two entries of two parts each: varied tags, tokens, context words and blocks (one empty)."""
    def block(n, seed):
        return bytes((seed + 7 * i) & 0xFF for i in range(n))
    return [
        {"tag": 0xFEDCBA9876543210, "tokens": [5, 6, 7],
         "parts": [{"ple": [1, 2], "state": [block(12, 1), block(0, 0)], "kv": [block(9, 3)]},
                   {"ple": [2 ** 64 - 1, 0], "state": [block(4, 9)], "kv": [block(6, 4), block(3, 5)]}]},
        {"tag": 3, "tokens": [299],
         "parts": [{"ple": [0, 0], "state": [], "kv": [block(1, 200)]},
                   {"ple": [7, 8], "state": [block(2, 50)], "kv": []}]},
    ]


def identity_bytes(identity):
    arch, name, *words = identity.split(",")
    out = bytearray()
    for text in (arch, name):
        raw = text.encode()
        out += struct.pack("<I", len(raw)) + raw
    return bytes(out + struct.pack("<5Q", *(int(w) for w in words)))


def write(path, fp, identity, entries):
    out = bytearray(MAGIC + struct.pack("<I", 2) + identity_bytes(identity) + struct.pack("<QI", fp, len(entries)))
    for e in entries:
        out += struct.pack("<QI", e["tag"], len(e["tokens"]))
        out += struct.pack(f"<{len(e['tokens'])}I", *e["tokens"])
        out += struct.pack("<I", len(e["parts"]))
        for p in e["parts"]:
            out += struct.pack("<QQ", *p["ple"])
            for blocks in (p["state"], p["kv"]):
                out += struct.pack("<I", len(blocks))
                for b in blocks:
                    out += struct.pack("<Q", len(b)) + b
    with open(path, "wb") as f:
        f.write(out)


def read(path):
    with open(path, "rb") as f:
        data = f.read()
    at = 0

    def take(fmt):
        nonlocal at
        v = struct.unpack_from(fmt, data, at)
        at += struct.calcsize(fmt)
        return v if len(v) > 1 else v[0]

    if data[:8] != MAGIC:
        raise SystemExit("not a prompt cache file")
    at = 8
    version = take("<I")
    texts = []
    for _ in range(2):
        length = take("<I")
        texts.append(data[at:at + length].decode())
        at += length
    words = list(take("<5Q"))
    fp, count = take("<Q"), take("<I")
    entries = []
    for _ in range(count):
        tag, n = take("<Q"), take("<I")
        tokens = list(take(f"<{n}I")) if n != 1 else [take("<I")]
        parts = []
        for _ in range(take("<I")):
            ple = list(take("<QQ"))
            lists = []
            for _ in range(2):
                blocks = []
                for _ in range(take("<I")):
                    length = take("<Q")
                    blocks.append(data[at:at + length].hex())
                    at += length
                lists.append(blocks)
            parts.append({"ple": ple, "state": lists[0], "kv": lists[1]})
        entries.append({"tag": tag, "tokens": tokens, "parts": parts})
    if at != len(data):
        raise SystemExit(f"{len(data) - at} bytes after the last entry")
    identity = {"arch": texts[0], "name": texts[1], "n_layer": words[0], "n_embd": words[1], "n_vocab": words[2],
                "tokenizer": words[3], "metadata": words[4]}
    return {"version": version, "identity": identity, "fingerprint": fp, "entries": entries}


def main(argv):
    if len(argv) >= 2 and argv[0] == "fingerprint":
        print(fingerprint([int(w) for w in argv[1].split(",") if w]))
    elif len(argv) >= 4 and argv[0] == "golden":
        write(argv[1], fingerprint([int(w) for w in argv[2].split(",") if w]), argv[3], golden_entries())
    elif len(argv) >= 2 and argv[0] == "dump":
        print(json.dumps(read(argv[1]), separators=(",", ":")))
    else:
        print(__doc__, file=sys.stderr)
        return 2
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))

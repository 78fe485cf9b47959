#!/usr/bin/env python3
"""Key ids of the server's customer keys, computed independently.

SipHash-1-3 (one compression round, three finalisation rounds) with an
all-zero 128-bit key, written from the published algorithm (Aumasson and
Bernstein, "SipHash: a fast short-input PRF"). Each key id is the hash of the
key's bytes followed by one byte 0xff, with 0 replaced by 1.

Every hash is also checked against Python's own hash of bytes, which is
SipHash-1-3 with a zero key when PYTHONHASHSEED=0.

Usage: siphash_ref.py HEX,HEX,...   (one key per comma-separated hex string)
Prints one decimal key id per line.
"""
import os
import sys

MASK = (1 << 64) - 1


def rotl(x, b):
    return ((x << b) | (x >> (64 - b))) & MASK


def sipround(v0, v1, v2, v3):
    v0 = (v0 + v1) & MASK
    v1 = rotl(v1, 13) ^ v0
    v0 = rotl(v0, 32)
    v2 = (v2 + v3) & MASK
    v3 = rotl(v3, 16) ^ v2
    v0 = (v0 + v3) & MASK
    v3 = rotl(v3, 21) ^ v0
    v2 = (v2 + v1) & MASK
    v1 = rotl(v1, 17) ^ v2
    v2 = rotl(v2, 32)
    return v0, v1, v2, v3


def siphash13(data, k0=0, k1=0):
    v0 = k0 ^ 0x736F6D6570736575
    v1 = k1 ^ 0x646F72616E646F6D
    v2 = k0 ^ 0x6C7967656E657261
    v3 = k1 ^ 0x7465646279746573
    n = len(data)
    full = n - n % 8
    for i in range(0, full, 8):
        m = int.from_bytes(data[i:i + 8], "little")
        v3 ^= m
        v0, v1, v2, v3 = sipround(v0, v1, v2, v3)
        v0 ^= m
    last = int.from_bytes(data[full:], "little") | ((n & 0xFF) << 56)
    v3 ^= last
    v0, v1, v2, v3 = sipround(v0, v1, v2, v3)
    v0 ^= last
    v2 ^= 0xFF
    for _ in range(3):
        v0, v1, v2, v3 = sipround(v0, v1, v2, v3)
    return v0 ^ v1 ^ v2 ^ v3


def main():
    check = os.environ.get("PYTHONHASHSEED") == "0" and sys.hash_info.algorithm == "siphash13"
    for hexkey in sys.argv[1].split(",")[:-1] if sys.argv[1].endswith(",") else sys.argv[1].split(","):
        data = bytes.fromhex(hexkey) + b"\xff"
        h = siphash13(data)
        if check:
            ours_signed = h - (1 << 64) if h >= 1 << 63 else h
            if ours_signed != -1 and (hash(data) & MASK) != h:
                print(f"mismatch with Python's hash for {hexkey}", file=sys.stderr)
                return 1
        print(h if h != 0 else 1)
    return 0


if __name__ == "__main__":
    sys.exit(main())

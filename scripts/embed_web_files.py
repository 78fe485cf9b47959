#!/usr/bin/env python3
"""Writes the C++ source that holds the chat page and the KaTeX files.

Every KaTeX file is checked against the committed manifest (name, MIME type,
size, SHA-256) first; a missing or different file stops the build, naming it.
"""
import argparse
import hashlib
import os
import sys


def literal(data: bytes) -> str:
    """The bytes as adjacent C++ string literals, 120 source bytes a line."""
    lines, line = [], []
    width = 0
    for b in data:
        if b == 0x5C:
            piece = "\\\\"
        elif b == 0x22:
            piece = '\\"'
        elif 0x20 <= b < 0x7F and b != 0x3F:  # "?" escaped: no trigraph can form
            piece = chr(b)
        else:
            piece = "\\%03o" % b
        line.append(piece)
        width += len(piece)
        if width >= 120:
            lines.append('"' + "".join(line) + '"')
            line, width = [], 0
    if line or not lines:
        lines.append('"' + "".join(line) + '"')
    return "\n    ".join(lines)


def main() -> int:
    ap = argparse.ArgumentParser()
    ap.add_argument("--manifest", required=True)
    ap.add_argument("--katex-dir", required=True)
    ap.add_argument("--page", required=True)
    ap.add_argument("--out", required=True)
    a = ap.parse_args()

    entries = []
    with open(a.manifest, encoding="utf-8") as f:
        for raw in f:
            line = raw.rstrip("\n")
            if not line or line.startswith("#"):
                continue
            name, mime, size, digest = line.split("\t")
            entries.append((name, mime, int(size), digest))

    problems = []
    blobs = []
    for name, mime, size, digest in entries:
        path = os.path.join(a.katex_dir, name)
        try:
            with open(path, "rb") as f:
                data = f.read()
        except OSError as e:
            problems.append(f"{path}: {e.strerror} (run scripts/setup, which installs katex from tests/clients)")
            continue
        if len(data) != size:
            problems.append(f"{path}: {len(data)} bytes, the manifest says {size}")
            continue
        got = hashlib.sha256(data).hexdigest()
        if got != digest:
            problems.append(f"{path}: SHA-256 {got}, the manifest says {digest}")
            continue
        blobs.append((name, mime, data))
    if problems:
        for p in problems:
            print(f"embed_web_files: {p}", file=sys.stderr)
        return 1

    with open(a.page, "rb") as f:
        page = f.read()

    out = ["// Written by scripts/embed_web_files.py at build time; do not edit.",
           '#include "serve/web_files.hpp"', "", "namespace torvex {", "namespace {", ""]
    out.append(f"constexpr char kPage[] =\n    {literal(page)};")
    for i, (name, mime, data) in enumerate(blobs):
        out.append(f"// {name}")
        out.append(f"constexpr char kFile{i}[] =\n    {literal(data)};")
    out.append("")
    out.append("constexpr WebFile kKatex[] = {")
    for i, (name, mime, data) in enumerate(blobs):
        out.append(f'    {{"{name}", "{mime}", std::string_view(kFile{i}, {len(data)})}},')
    out.append("};")
    out.append("")
    out.append("}  // namespace")
    out.append("")
    out.append(f"std::string_view chat_page() {{ return std::string_view(kPage, {len(page)}); }}")
    out.append("std::span<const WebFile> katex_assets() { return kKatex; }")
    out.append("")
    out.append("}  // namespace torvex")
    text = "\n".join(out) + "\n"
    tmp = a.out + ".tmp"
    with open(tmp, "w", encoding="ascii") as f:
        f.write(text)
    os.replace(tmp, a.out)
    return 0


if __name__ == "__main__":
    sys.exit(main())

#!/usr/bin/env python3
"""Writes the decoder test pictures into a folder, each with the RGB bytes
Pillow decodes from it (name.rgb), as the decoders' independent oracle.

PNG 8 bit RGB, palette, grey+alpha, 16-bit RGB (written by hand: Pillow has
no 16-bit RGB writer; its expected bytes are the high bytes), JPEG, lossless
WebP, and a 300 x 200 PNG for fetches."""
import struct
import sys
import zlib

from PIL import Image


def pattern(w, h, seed):
    out = bytearray()
    for y in range(h):
        for x in range(w):
            out += bytes(((x * 37 + y * 11 + seed) % 256, (x * 5 + y * 53 + 2 * seed) % 256, (x * y + seed) % 256))
    return bytes(out)


def save(folder, name, img, **kw):
    img.save(f"{folder}/{name}", **kw)
    back = Image.open(f"{folder}/{name}").convert("RGB")
    with open(f"{folder}/{name}.rgb", "wb") as f:
        f.write(back.tobytes())


def png16(folder, name, w, h):
    raw = bytearray()
    expect = bytearray()
    for y in range(h):
        raw.append(0)
        for x in range(w):
            for c in range(3):
                v = (x * 4099 + y * 7919 + c * 25111) % 65536
                raw += struct.pack(">H", v)
                expect.append(v >> 8)

    def chunk(kind, data):
        return struct.pack(">I", len(data)) + kind + data + struct.pack(">I", zlib.crc32(kind + data) & 0xFFFFFFFF)

    data = b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", struct.pack(">IIBBBBB", w, h, 16, 2, 0, 0, 0))
    data += chunk(b"IDAT", zlib.compress(bytes(raw))) + chunk(b"IEND", b"")
    with open(f"{folder}/{name}", "wb") as f:
        f.write(data)
    with open(f"{folder}/{name}.rgb", "wb") as f:
        f.write(bytes(expect))


def main():
    folder = sys.argv[1]
    rgb = Image.frombytes("RGB", (23, 17), pattern(23, 17, 3))
    save(folder, "rgb8.png", rgb)
    save(folder, "palette.png", rgb.convert("P", palette=Image.ADAPTIVE, colors=16))
    save(folder, "palette_trns.png", rgb.convert("P", palette=Image.ADAPTIVE, colors=16), transparency=3)
    save(folder, "rgb_trns.png", rgb, transparency=(3, 14, 3))
    la = Image.frombytes("LA", (9, 7), bytes((i * 29) % 256 for i in range(9 * 7 * 2)))
    save(folder, "grey_alpha.png", la)
    save(folder, "interlaced.png", rgb, interlace=1)
    png16(folder, "rgb16.png", 11, 5)
    save(folder, "photo.jpg", Image.frombytes("RGB", (40, 24), pattern(40, 24, 9)), quality=90)
    save(folder, "grey.jpg", rgb.convert("L"), quality=95)
    save(folder, "lossless.webp", rgb, lossless=True)
    save(folder, "fetch.png", Image.frombytes("RGB", (300, 200), pattern(300, 200, 1)))


if __name__ == "__main__":
    main()

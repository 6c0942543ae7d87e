#!/usr/bin/env python3
"""Draws the program icon (a white lightning mark on the accent colour #5ea1ff, in a
rounded square) and writes every icon file the package needs:

    32x32.png, 128x128.png
    icon.ico   PNG images of 16, 32, 48, 64, 128 and 256 px, 32 bits per pixel
    icon.icns  PNG images of 16, 32, 64, 128 and 256 px

Python standard library only, so the icons can be regenerated on any machine:
    python3 src-host/icons/generate.py
"""
import os
import struct
import zlib

ACCENT = (0x5E, 0xA1, 0xFF)
MARK = (0xFF, 0xFF, 0xFF)
SUPERSAMPLE = 4

# The lightning mark in unit coordinates (0..1, y downwards).
BOLT = [(0.58, 0.10), (0.26, 0.55), (0.47, 0.55), (0.40, 0.90), (0.74, 0.43),
        (0.53, 0.43), (0.62, 0.10)]
CORNER = 0.22  # corner radius of the rounded square, in units of the side


def inside_polygon(x, y, poly):
    hit = False
    j = len(poly) - 1
    for i in range(len(poly)):
        xi, yi = poly[i]
        xj, yj = poly[j]
        if (yi > y) != (yj > y) and x < (xj - xi) * (y - yi) / (yj - yi) + xi:
            hit = not hit
        j = i
    return hit


def inside_rounded_square(x, y):
    cx = min(max(x, CORNER), 1 - CORNER)
    cy = min(max(y, CORNER), 1 - CORNER)
    return (x - cx) ** 2 + (y - cy) ** 2 <= CORNER ** 2


def render(size):
    """RGBA bytes, rows top to bottom, with coverage anti-aliasing by supersampling."""
    n = SUPERSAMPLE
    out = bytearray()
    for py in range(size):
        for px in range(size):
            shape = mark = 0
            for sy in range(n):
                for sx in range(n):
                    x = (px + (sx + 0.5) / n) / size
                    y = (py + (sy + 0.5) / n) / size
                    if inside_rounded_square(x, y):
                        shape += 1
                        if inside_polygon(x, y, BOLT):
                            mark += 1
            if shape == 0:
                out += bytes(4)
                continue
            t = mark / shape
            rgb = [round(a * (1 - t) + b * t) for a, b in zip(ACCENT, MARK)]
            out += bytes(rgb + [round(255 * shape / (n * n))])
    return bytes(out)


def png(size, rgba):
    def chunk(kind, data):
        body = kind + data
        return struct.pack(">I", len(data)) + body + struct.pack(">I", zlib.crc32(body))

    stride = size * 4
    raw = b"".join(b"\x00" + rgba[r * stride:(r + 1) * stride] for r in range(size))
    header = struct.pack(">IIBBBBB", size, size, 8, 6, 0, 0, 0)
    return (b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", header) +
            chunk(b"IDAT", zlib.compress(raw, 9)) + chunk(b"IEND", b""))


def ico(images):
    """`images`: list of (size, png bytes). Every entry is stored as PNG, 32 bits."""
    head = struct.pack("<HHH", 0, 1, len(images))
    offset = 6 + 16 * len(images)
    entries = b""
    data = b""
    for size, blob in images:
        dim = 0 if size >= 256 else size
        entries += struct.pack("<BBBBHHII", dim, dim, 0, 0, 1, 32, len(blob), offset)
        offset += len(blob)
        data += blob
    return head + entries + data


def icns(images):
    kinds = {16: b"icp4", 32: b"icp5", 64: b"icp6", 128: b"ic07", 256: b"ic08"}
    body = b"".join(kinds[s] + struct.pack(">I", 8 + len(b)) + b
                    for s, b in images if s in kinds)
    return b"icns" + struct.pack(">I", 8 + len(body)) + body


def main():
    here = os.path.dirname(os.path.abspath(__file__))
    pngs = {s: png(s, render(s)) for s in (16, 32, 48, 64, 128, 256)}
    files = {
        "32x32.png": pngs[32],
        "128x128.png": pngs[128],
        "icon.ico": ico(sorted(pngs.items())),
        "icon.icns": icns(sorted(pngs.items())),
    }
    for name, blob in files.items():
        with open(os.path.join(here, name), "wb") as f:
            f.write(blob)


if __name__ == "__main__":
    main()

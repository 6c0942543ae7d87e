#!/usr/bin/env python3
"""Build step: writes the 16 x 16 image of an .ico file (a 32-bit PNG entry) as raw RGBA,
rows top to bottom, into a C++ source.   ico_rgba.py <icon.ico> <output.cpp>"""
import struct
import sys
import zlib


def png_entry(ico, side):
    _, kind, count = struct.unpack_from("<HHH", ico, 0)
    if kind != 1:
        sys.exit("not an icon file")
    for i in range(count):
        w, h, _, _, _, _, size, offset = struct.unpack_from("<BBBBHHII", ico, 6 + 16 * i)
        if (w or 256) == side and (h or 256) == side:
            return ico[offset:offset + size]
    sys.exit(f"no {side} x {side} image in the icon")


def paeth(a, b, c):
    p = a + b - c
    pa, pb, pc = abs(p - a), abs(p - b), abs(p - c)
    return a if pa <= pb and pa <= pc else (b if pb <= pc else c)


def decode_rgba(png):
    if png[:8] != b"\x89PNG\r\n\x1a\n":
        sys.exit("the 16 x 16 image is not stored as PNG")
    pos, idat, header = 8, b"", None
    while pos < len(png):
        length, kind = struct.unpack_from(">I4s", png, pos)
        body = png[pos + 8:pos + 8 + length]
        if kind == b"IHDR":
            header = struct.unpack(">IIBBBBB", body)
        elif kind == b"IDAT":
            idat += body
        pos += 12 + length
    width, height, depth, colour, _, _, interlace = header
    if depth != 8 or colour != 6 or interlace != 0:
        sys.exit("the 16 x 16 image is not 8-bit RGBA without interlacing")
    raw, stride, bpp = zlib.decompress(idat), width * 4, 4
    out, prev = bytearray(), bytearray(stride)
    for row in range(height):
        start = row * (stride + 1)
        kind, line = raw[start], bytearray(raw[start + 1:start + 1 + stride])
        for x in range(stride):
            a = line[x - bpp] if x >= bpp else 0
            b = prev[x]
            c = prev[x - bpp] if x >= bpp else 0
            line[x] = (line[x] + [0, a, b, (a + b) // 2, paeth(a, b, c)][kind]) & 0xFF
        out += line
        prev = line
    return bytes(out)


def main():
    ico_path, out_path = sys.argv[1:3]
    with open(ico_path, "rb") as f:
        rgba = decode_rgba(png_entry(f.read(), 16))
    assert len(rgba) == 16 * 16 * 4
    body = ",".join(str(b) for b in rgba)
    with open(out_path, "w") as f:
        f.write("// Generated from icons/icon.ico. Do not edit.\n"
                "#include \"app/manifest_data.h\"\n\n"
                "namespace kestrava::manifest_data {\n"
                f"const unsigned char window_icon_rgba[1024] = {{{body}}};\n"
                "const int window_icon_side = 16;\n"
                "}  // namespace kestrava::manifest_data\n")


if __name__ == "__main__":
    main()

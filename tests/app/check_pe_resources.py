#!/usr/bin/env python3
"""Checks the resources of the built kestrava.exe, read from the PE file with wrestool
(icoutils), natively: GUI subsystem, icon group 32512 with the six PNG images of
icons/icon.ico, the version block and an application manifest with only the
Common-Controls dependency.

    check_pe_resources.py <kestrava.exe> <src-host folder>
"""
import struct
import subprocess
import sys
import xml.etree.ElementTree as ET

failures = []


def check(condition, what):
    if not condition:
        failures.append(what)


def resource(exe, kind, name):
    return subprocess.run(["wrestool", "-x", "--raw", f"--type={kind}", f"--name={name}", exe],
                          check=True, capture_output=True).stdout


def subsystem(exe):
    with open(exe, "rb") as f:
        data = f.read(4096)
    pe = struct.unpack_from("<I", data, 0x3C)[0]
    check(data[pe:pe + 4] == b"PE\0\0", "PE signature")
    return struct.unpack_from("<H", data, pe + 24 + 68)[0]


def ico_images(path):
    with open(path, "rb") as f:
        ico = f.read()
    count = struct.unpack_from("<H", ico, 4)[0]
    images = []
    for i in range(count):
        w, _, _, _, _, _, size, offset = struct.unpack_from("<BBBBHHII", ico, 6 + 16 * i)
        images.append((w or 256, ico[offset:offset + size]))
    return images


def check_icons(exe, src):
    group = resource(exe, 14, 32512)
    check(len(group) >= 6, "icon group 32512 exists")
    _, kind, count = struct.unpack_from("<HHH", group, 0)
    check(kind == 1 and count == 6, f"icon group holds six icons (got {count})")
    expected = dict(ico_images(f"{src}/icons/icon.ico"))
    sizes = []
    for i in range(count):
        w, h, _, _, _, bits, size, ident = struct.unpack_from("<BBBBHHIH", group, 6 + 14 * i)
        side = w or 256
        sizes.append(side)
        check(bits == 32, f"{side} px image has 32 bits per pixel")
        image = resource(exe, 3, ident)
        check(image.startswith(b"\x89PNG\r\n\x1a\n"), f"{side} px image is stored as PNG")
        check(image == expected.get(side), f"{side} px image is the one of icons/icon.ico")
        check(len(image) == size, f"{side} px image size matches its directory entry")
    check(sorted(sizes) == [16, 32, 48, 64, 128, 256], f"icon sizes {sorted(sizes)}")


def read_node(data, pos):
    """One node of the version block tree: (key, value bytes, value type, children, end)."""
    length, value_length, value_type = struct.unpack_from("<HHH", data, pos)
    end = pos + length
    key_end = data.index(b"\0\0", pos + 6)
    while (key_end - (pos + 6)) % 2:
        key_end = data.index(b"\0\0", key_end + 1)
    key = data[pos + 6:key_end].decode("utf-16-le")
    cursor = (key_end + 2 + 3) & ~3
    size = value_length * 2 if value_type == 1 else value_length
    value = data[cursor:cursor + size]
    cursor = (cursor + size + 3) & ~3
    children = []
    while cursor < end:
        child = read_node(data, cursor)
        children.append(child)
        cursor = (child[4] + 3) & ~3
    return key, value, value_type, children, end


def check_version(exe):
    data = resource(exe, 16, 1)
    key, fixed, _, children, _ = read_node(data, 0)
    check(key == "VS_VERSION_INFO", "version block key")
    fields = struct.unpack_from("<13I", fixed, 0)
    check(fields[0] == 0xFEEF04BD, "fixed file info signature")
    file_ms, file_ls, prod_ms, prod_ls = fields[2:6]
    check((file_ms, file_ls) == (0x00000001, 0x00000000), "file version 0.1.0.0")
    check((prod_ms, prod_ls) == (0x00000001, 0x00000000), "product version 0.1.0.0")
    check(fields[6:13] == (0x3F, 0, 0x40004, 1, 0, 0, 0),
          f"flags mask, flags, OS, type, subtype, date: {fields[6:13]}")
    blocks = {c[0]: c for c in children}
    tables = blocks["StringFileInfo"][3]
    check([t[0] for t in tables] == ["000004b0"], "one string table, language 0000, code page 04b0")
    strings = {s[0]: s[1].decode("utf-16-le").rstrip("\0") for s in tables[0][3]}
    check(strings == {"CompanyName": "kestrava", "FileDescription": "Kestrava",
                      "FileVersion": "0.1.0", "ProductName": "Kestrava",
                      "ProductVersion": "0.1.0"}, f"strings {strings}")
    translation = blocks["VarFileInfo"][3][0]
    check(translation[0] == "Translation" and translation[1] == struct.pack("<HH", 0, 0x04B0),
          "translation 0x0000, 0x04b0")


def check_manifest(exe):
    text = resource(exe, 24, 1)
    root = ET.fromstring(text)
    ns = "{urn:schemas-microsoft-com:asm.v1}"
    check(root.tag == ns + "assembly", "manifest root")
    check([c.tag for c in root] == [ns + "dependency"], "only one dependency, nothing else")
    identities = root.findall(f"{ns}dependency/{ns}dependentAssembly/{ns}assemblyIdentity")
    check(len(identities) == 1, "one assembly identity")
    check(identities and identities[0].attrib == {
        "type": "win32", "name": "Microsoft.Windows.Common-Controls", "version": "6.0.0.0",
        "processorArchitecture": "*", "publicKeyToken": "6595b64144ccf1df", "language": "*"},
        "Common-Controls 6.0.0.0 dependency")


def main():
    exe, src = sys.argv[1:3]
    check(subsystem(exe) == 2, "GUI subsystem")
    check_icons(exe, src)
    check_version(exe)
    check_manifest(exe)
    for failure in failures:
        print("FAILED:", failure)
    print("ok" if not failures else f"{len(failures)} failed")
    sys.exit(1 if failures else 0)


if __name__ == "__main__":
    main()

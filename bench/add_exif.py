#!/usr/bin/env python3
"""Puts a camera's EXIF block (make, model, orientation 1, 300 dpi, date,
exposure) into a JPEG file, right after its start, as a camera writes it:

    add_exif.py IN.jpg OUT.jpg
"""
import struct
import sys


def ifd(entries, next_offset, base):
    """IFD bytes for (tag, type, count, value bytes) entries at offset `base`."""
    sizes = {2: 1, 3: 2, 4: 4, 5: 8}
    head = struct.pack("<H", len(entries))
    data_at = base + 2 + 12 * len(entries) + 4
    body, data = b"", b""
    for tag, kind, count, value in sorted(entries):
        if sizes[kind] * count <= 4:
            body += struct.pack("<HHI", tag, kind, count) + value.ljust(4, b"\0")
        else:
            body += struct.pack("<HHII", tag, kind, count, data_at + len(data))
            data += value + (b"\0" if len(value) % 2 else b"")
    return head + body + struct.pack("<I", next_offset) + data


def exif_block():
    ascii_ = lambda s: (2, len(s) + 1, s.encode() + b"\0")
    rational = lambda n, d: (5, 1, struct.pack("<II", n, d))
    sub_entries = [(0x829A, *rational(1, 250)), (0x829D, *rational(28, 10)),
                   (0x8827, 3, 1, struct.pack("<H", 200)), (0x9003, *ascii_("2024:05:17 10:42:07"))]
    # IFD0 first; its EXIF pointer is known once IFD0's size is.
    def ifd0(exif_at):
        return ifd([(0x010F, *ascii_("Nivrel bench")), (0x0110, *ascii_("camera-like")),
                    (0x0112, 3, 1, struct.pack("<H", 1)), (0x011A, *rational(300, 1)),
                    (0x011B, *rational(300, 1)), (0x0128, 3, 1, struct.pack("<H", 2)),
                    (0x0132, *ascii_("2024:05:17 10:42:07")), (0x8769, 4, 1, struct.pack("<I", exif_at))], 0, 8)
    size0 = len(ifd0(0))
    tiff = b"II*\0" + struct.pack("<I", 8) + ifd0(8 + size0) + ifd(sub_entries, 0, 8 + size0)
    return b"Exif\0\0" + tiff


def main():
    data = open(sys.argv[1], "rb").read()
    assert data[:2] == b"\xff\xd8", "not a JPEG file"
    block = exif_block()
    app1 = b"\xff\xe1" + struct.pack(">H", len(block) + 2) + block
    rest = data[2:]
    if rest[:2] == b"\xff\xe0":  # after JFIF's APP0, where cameras that write both put it
        length = struct.unpack(">H", rest[2:4])[0]
        out = data[:2] + rest[:2 + length] + app1 + rest[2 + length:]
    else:
        out = data[:2] + app1 + rest
    open(sys.argv[2], "wb").write(out)


main()

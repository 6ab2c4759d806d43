#!/usr/bin/env python3
"""Composites an RGBA PNG over a grey checkerboard, the way an image editor
shows transparency, and writes the RGB result. It turns nivrel-run's output
into chart-result.png:

    build/cli/nivrel-run examples/chart.png /tmp/chart-alpha.png
    python3 examples/on_checkerboard.py /tmp/chart-alpha.png examples/chart-result.png
"""

import sys

sys.dont_write_bytecode = True  # keep the examples folder free of caches
import pngfile  # noqa: E402

CHECK_SIZE = 8
LIGHT, DARK = 153, 102


def composite(width, height, rgba):
    out = bytearray()
    for y in range(height):
        for x in range(width):
            r, g, b, a = rgba[(y * width + x) * 4:(y * width + x) * 4 + 4]
            check = LIGHT if (x // CHECK_SIZE + y // CHECK_SIZE) % 2 == 0 else DARK
            out += bytes((c * a + check * (255 - a) + 127) // 255 for c in (r, g, b))
    return bytes(out)


def main():
    if len(sys.argv) != 3:
        sys.exit("usage: on_checkerboard.py IN-RGBA.png OUT.png")
    width, height, color_type, pixels = pngfile.read(sys.argv[1])
    if color_type != 6:
        sys.exit(f"{sys.argv[1]}: expected an RGBA PNG")
    pngfile.write(sys.argv[2], width, height, 2, composite(width, height, pixels))


if __name__ == "__main__":
    main()

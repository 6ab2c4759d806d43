#!/usr/bin/env python3
"""Writes chart.png, the sample image: hues across and lightness from white
down to black, above a row of pure primaries, secondaries and greys.

    python3 examples/make_chart.py [OUT.png]      (default: examples/chart.png)
"""

import colorsys
import os
import sys

sys.dont_write_bytecode = True  # keep the examples folder free of caches
import pngfile  # noqa: E402

WIDTH, HEIGHT = 384, 256
GRADIENT_HEIGHT = 208
SWATCHES = [
    (255, 0, 0), (0, 255, 0), (0, 0, 255), (0, 255, 255), (255, 0, 255), (255, 255, 0),
    (255, 255, 255), (204, 204, 204), (153, 153, 153), (102, 102, 102), (51, 51, 51), (0, 0, 0),
]


def chart_pixels():
    pixels = bytearray()
    for y in range(HEIGHT):
        for x in range(WIDTH):
            if y < GRADIENT_HEIGHT:
                hue = x / WIDTH
                lightness = 1 - y / (GRADIENT_HEIGHT - 1)
                rgb = colorsys.hls_to_rgb(hue, lightness, 1.0)
                pixels += bytes(round(c * 255) for c in rgb)
            else:
                pixels += bytes(SWATCHES[x * len(SWATCHES) // WIDTH])
    return bytes(pixels)


def main():
    here = os.path.dirname(os.path.abspath(__file__))
    out = sys.argv[1] if len(sys.argv) > 1 else os.path.join(here, "chart.png")
    pngfile.write(out, WIDTH, HEIGHT, 2, chart_pixels())


if __name__ == "__main__":
    main()

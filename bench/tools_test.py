#!/usr/bin/env python3
"""The benchmark's own checkers: same_pixels (every peer's output holds
nivrel-run's pixels at its depth) and rounds.py (interleaved timing).

  tools_test.py SAME_PIXELS

Inputs are tiny PNG files written here, so that each case shows one fault.
"""
import os
import struct
import subprocess
import sys
import tempfile
import unittest
import zlib

SAME_PIXELS = None
ROUNDS = os.path.join(os.path.dirname(os.path.abspath(__file__)), "rounds.py")


def write_png(path, width, height, bits, colour, samples):
    """A PNG of colour type COLOUR (6 RGBA, 2 RGB) from a flat list of samples."""
    channels = {6: 4, 2: 3}[colour]
    pack = ">%dH" if bits == 16 else ">%dB"
    row = width * channels
    raw = b"".join(b"\0" + struct.pack(pack % row, *samples[y * row:(y + 1) * row]) for y in range(height))

    def chunk(kind, data):
        return struct.pack(">I", len(data)) + kind + data + struct.pack(">I", zlib.crc32(kind + data))

    with open(path, "wb") as f:
        f.write(b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", struct.pack(">IIBBBBB", width, height, bits, colour, 0, 0, 0)))
        f.write(chunk(b"IDAT", zlib.compress(raw)) + chunk(b"IEND", b""))


def same_pixels(*args):
    result = subprocess.run([SAME_PIXELS, *args], capture_output=True, text=True)
    return result.returncode, result.stdout


RGBA = [10, 20, 30, 20, 200, 100, 50, 150, 0, 0, 0, 0, 255, 255, 255, 255]  # 2 x 2


class SamePixels(unittest.TestCase):
    def setUp(self):
        self.dir = tempfile.TemporaryDirectory()
        self.addCleanup(self.dir.cleanup)

    def png(self, name, bits=8, colour=6, samples=RGBA, width=2, height=2):
        path = os.path.join(self.dir.name, name)
        write_png(path, width, height, bits, colour, samples)
        return path

    def test_pixels_and_depth(self):
        reference = self.png("n.png")
        off = list(RGBA)
        off[7] += 1
        off[13] -= 3
        wide = [s * 257 for s in RGBA]
        cases = [  # other file, its message ("" for the same pixels)
            (self.png("same.png"), ""),
            (self.png("off.png", samples=off),
             "2 of 16 samples differ, by at most 3; the first: pixel (1,0) channel 3 is 151, not 150"),
            (self.png("wide.png", bits=16, samples=wide), "16-bit, not 8-bit like the reference"),
            (self.png("rgb.png", colour=2, samples=RGBA[:12]), "not an 8- or 16-bit RGBA PNG"),
            (self.png("small.png", samples=RGBA[:8], height=1), "size differs"),
        ]
        for other, message in cases:
            with self.subTest(other=os.path.basename(other)):
                code, out = same_pixels(reference, other)
                self.assertEqual(out, f"{other}: {message}\n" if message else "")
                self.assertEqual(code, 1 if message else 0)

    def test_output_depth_follows_the_input(self):
        input16 = self.png("in16.png", bits=16, colour=2, samples=[1000] * 12)
        input8 = self.png("in8.png", colour=2, samples=[100] * 12)
        narrow, wide = self.png("n8.png"), self.png("n16.png", bits=16, samples=[s * 257 for s in RGBA])
        for given, reference, message in [(input16, narrow, "8-bit output for a 16-bit input"),
                                          (input8, wide, "16-bit output for an 8-bit input"),
                                          (input16, wide, ""), (input8, narrow, "")]:
            with self.subTest(input=os.path.basename(given), reference=os.path.basename(reference)):
                code, out = same_pixels("--input", given, reference, reference)
                self.assertEqual(out, f"{reference}: {message}\n" if message else "")
                self.assertEqual(code, 1 if message else 0)

    def test_folders_file_by_file(self):
        folders = {}
        for name in ("in", "n", "m"):
            folders[name] = os.path.join(self.dir.name, name)
            os.mkdir(folders[name])
        write_png(os.path.join(folders["in"], "a.png"), 2, 2, 8, 6, RGBA)
        write_png(os.path.join(folders["in"], "b-16.png"), 2, 2, 16, 6, [s * 257 for s in RGBA])
        for folder in ("n", "m"):
            write_png(os.path.join(folders[folder], "a.png"), 2, 2, 8, 6, RGBA)
            write_png(os.path.join(folders[folder], "b-16.png"), 2, 2, 16, 6, [s * 257 for s in RGBA])
        self.assertEqual(same_pixels("--folders", folders["in"], folders["n"], folders["m"]), (0, ""))
        # A peer that wrote its 16-bit file at 8 bits, and one that left a file out.
        narrowed = os.path.join(folders["m"], "b-16.png")
        write_png(narrowed, 2, 2, 8, 6, RGBA)
        self.assertEqual(same_pixels("--folders", folders["in"], folders["n"], folders["m"]),
                         (1, f"{narrowed}: 8-bit, not 16-bit like the reference\n"))
        os.remove(narrowed)
        code, out = same_pixels("--folders", folders["in"], folders["n"], folders["m"])
        self.assertEqual(code, 1)
        self.assertEqual(out.splitlines()[0], f"{folders['m']}: holds 1 files, not 2")


class Rounds(unittest.TestCase):
    def rounds(self, *args):
        result = subprocess.run([sys.executable, ROUNDS, *args], capture_output=True, text=True, check=True)
        lines = [line.split("|") for line in result.stdout.splitlines()]
        return {line[1]: line for line in lines if line[0] == "tool"}, lines

    def test_rounds_interleave_and_turn(self):
        with tempfile.TemporaryDirectory() as scratch:
            log = os.path.join(scratch, "log")
            tools = []
            for name in "abc":
                tools += ["--tool", name, f"echo p{name} >>{log}", f"echo {name} >>{log}"]
            results, lines = self.rounds("--rounds", "3", "--warmup", "1", *tools)
            with open(log) as f:
                runs = f.read().split()
        # Each run is prepared first; the warm-up, then rounds starting at a, b, c.
        self.assertEqual(runs[0::2], ["p" + r for r in runs[1::2]])
        self.assertEqual("".join(runs[1::2]), "abc" + "abc" + "bca" + "cab")
        self.assertEqual([line[0] for line in lines], ["load", "shell", "tool", "tool", "tool"])
        for name in "abc":
            self.assertEqual(results[name][2], "ok")
            self.assertEqual(len(results[name]), 10)

    def test_a_failing_tool_is_not_run_again_and_says_why(self):
        with tempfile.TemporaryDirectory() as scratch:
            count = os.path.join(scratch, "count")
            failing = f"echo run >>{count}; echo first >&2; echo second >&2; exit 3"
            results, _ = self.rounds("--rounds", "4", "--tool", "good", "", "true", "--tool", "bad", "", failing)
            with open(count) as f:
                self.assertEqual(f.read().split(), ["run"])
        self.assertEqual(results["bad"][2:], ["fails", "", "", "", "", "", "", "exit 3: first … second"])
        self.assertEqual(results["good"][2], "ok")

    def test_ratios_are_medians_of_each_round(self):
        sys.path.insert(0, os.path.dirname(ROUNDS))
        import rounds
        per_round = [{"n": 1.0, "v": 4.0}, {"n": 3.0, "v": 3.0}, {"n": 2.0, "v": 10.0}]
        self.assertEqual(rounds.median_ratio(per_round, "n", "v"), 0.25)
        self.assertEqual(rounds.median_ratio(per_round, "v", "n"), 4.0)
        self.assertIsNone(rounds.median_ratio([{"n": 1.0}], "n", "v"))


if __name__ == "__main__":
    SAME_PIXELS = sys.argv.pop(1)
    unittest.main()

#!/usr/bin/env python3
"""Times several commands by interleaved rounds, for bench/compare-tools.

  rounds.py [--rounds R] [--warmup W] --tool NAME PREPARE COMMAND [--tool ...]

Each command runs through sh -c, its output thrown away and its errors kept.
After W warm-up rounds (not counted), each of R rounds runs every tool once,
the first tool of round k being tool k (the order turns, so that no tool
always follows the same one). PREPARE (or "") runs before each run, untimed.

A run's wall time is a monotonic clock from the spawn to the reap, less the
median start-up of the shell alone (measured first, as hyperfine does); its
peak memory is the kernel's count for the finished command (/usr/bin/time's
%M): the largest single process among those it waited for. A tool that fails (exits non-zero) in a
warm-up is not run again; one that fails later is marked failing.

Prints lines of fields split by "|" (REASON last, as it may hold one):
  load    MIN MAX               1-minute load average, before the rounds and after each
  shell   SECONDS               the shell's start-up (with /usr/bin/time's), taken off every figure
  tool    NAME STATUS MEDIAN MIN MAX PEAK_MB FIRST_OVER_THIS OVER_FIRST REASON
STATUS is ok or fails (REASON: what it wrote on stderr, its first and last line). The two
ratios are medians of the per-round ratios, each round's first tool's time
over this tool's and the reverse: a round's tools run back to back, under
the same load, so the ratio of a round drifts less than either time.
"""
import argparse
import os
import statistics
import sys
import tempfile
import time


def load_now():
    with open("/proc/loadavg") as f:
        return float(f.read().split()[0])


def run_once(command, scratch):
    """(exit status, seconds, peak bytes) of sh -c COMMAND, started by
    /usr/bin/time: a child of this program would count its memory too."""
    errors, peak = os.path.join(scratch, "errors"), os.path.join(scratch, "peak")
    actions = [
        (os.POSIX_SPAWN_OPEN, 0, "/dev/null", os.O_RDONLY, 0),
        (os.POSIX_SPAWN_OPEN, 1, "/dev/null", os.O_WRONLY, 0),
        (os.POSIX_SPAWN_OPEN, 2, errors, os.O_WRONLY | os.O_CREAT | os.O_TRUNC, 0o600),
    ]
    argv = ["time", "-f", "%M", "-o", peak, "/bin/sh", "-c", command]
    start = time.monotonic()
    pid = os.posix_spawn("/usr/bin/time", argv, os.environ, file_actions=actions)
    _, status, _ = os.wait4(pid, 0)
    seconds = time.monotonic() - start
    with open(peak) as f:
        kib = [line for line in f.read().split("\n") if line.strip().isdigit()]
    return os.waitstatus_to_exitcode(status), seconds, int(kib[-1]) * 1024 if kib else 0


def reason_in(path):
    """The first line a failing run wrote on stderr (where the cause usually
    is), and its last, where they differ."""
    with open(path, errors="replace") as f:
        lines = [line.strip() for line in f if line.strip()]
    if not lines:
        return "no message"
    return lines[0] if len(lines) == 1 else f"{lines[0]} … {lines[-1]}"


class Tool:
    def __init__(self, name, prepare, command):
        self.name, self.prepare, self.command = name, prepare, command
        self.times, self.peak, self.failed = [], 0, None

    def run(self, scratch, shell):
        if self.prepare:
            os.system(self.prepare)
        code, seconds, peak = run_once(self.command, scratch)
        if code != 0:
            self.failed = f"exit {code}: {reason_in(os.path.join(scratch, 'errors'))}"
            return None
        self.peak = max(self.peak, peak)
        return max(seconds - shell, 0.0)


def time_rounds(tools, rounds, warmup, scratch):
    shell = statistics.median(run_once("", scratch)[1] for _ in range(10))
    loads = [load_now()]
    for _ in range(warmup):
        for tool in tools:
            if not tool.failed:
                tool.run(scratch, shell)
    per_round = []
    for k in range(rounds):
        order = tools[k % len(tools):] + tools[:k % len(tools)]
        seconds = {}
        for tool in order:
            if not tool.failed:
                seconds[tool.name] = tool.run(scratch, shell)
        per_round.append(seconds)
        loads.append(load_now())
    return shell, loads, per_round


def median_ratio(per_round, a, b):
    ratios = [r[a] / r[b] for r in per_round if r.get(a) is not None and r.get(b)]
    return statistics.median(ratios) if ratios else None


def report(tools, shell, loads, per_round):
    print(f"load|{min(loads):.1f}|{max(loads):.1f}")
    print(f"shell|{shell:.4f}")
    first = tools[0].name
    for tool in tools:
        times = [r[tool.name] for r in per_round if r.get(tool.name) is not None]
        if tool.failed or not times:
            print(f"tool|{tool.name}|fails|||||||{tool.failed or 'no run'}")
            continue
        ratios = (median_ratio(per_round, first, tool.name), median_ratio(per_round, tool.name, first))
        fields = [statistics.median(times), min(times), max(times)]
        text = [f"{x:.4f}" for x in fields] + [str(round(tool.peak / 2**20))]
        text += ["" if r is None else f"{r:.4f}" for r in ratios]
        print("|".join(["tool", tool.name, "ok"] + text + [""]))


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    parser.add_argument("--rounds", type=int, default=5)
    parser.add_argument("--warmup", type=int, default=1)
    parser.add_argument("--tool", nargs=3, action="append", required=True, metavar=("NAME", "PREPARE", "COMMAND"))
    args = parser.parse_args()
    if args.rounds < 1 or args.warmup < 0:
        parser.error("--rounds must be 1 or more, --warmup 0 or more")
    tools = [Tool(*t) for t in args.tool]
    if len({t.name for t in tools}) != len(tools):
        parser.error("two tools have the same name")
    with tempfile.TemporaryDirectory() as scratch:
        report(tools, *time_rounds(tools, args.rounds, args.warmup, scratch))


if __name__ == "__main__":
    sys.exit(main())

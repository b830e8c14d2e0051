#!/usr/bin/env python3
"""Instructions per call of the benchmark's cases, counted by callgrind.

    python bench/callgrind.py                      # the table (a few minutes under valgrind)
    python bench/callgrind.py --cases 'map_px|rename_with_map\\(stub, m\\)'
    python bench/callgrind.py --annotate 'map_px_fields_to_vendor\\(list of 1000'
    python bench/callgrind.py --keep /tmp/cg       # keep the dump files

Wall times drift from run to run; instruction counts do not, so this is the
figure to compare between two builds of the module. One valgrind run covers
every case. Each case runs N times and then 2N times, and callgrind dumps its
counters at each boundary (--dump-before on a marker function the code under
test never calls, getppid); the cost of one call is (cost of 2N - cost of N) / N,
which cancels whatever the boundaries themselves cost. The empty loop is
measured the same way and taken off, as in bench_coerce.py.

--annotate prints, for the matching cases, the functions with the largest
inclusive cost per call (from callgrind_annotate on the 2N segment): which
C-API call costs what.
"""

from __future__ import annotations

import argparse
import contextlib
import os
import re
import shutil
import subprocess
import sys
import tempfile
import textwrap
from pathlib import Path

HERE = Path(__file__).resolve().parent
MARKER = "getppid"


def selected_rows(pattern):
    """(label, statement) pairs for every variant of every case, from bench_coerce's tables."""
    import bench_coerce as bc

    frame_rows = [row for row in bc.frame_rows("daily") if "columns=False" not in row.case]
    out = []
    for section, group in (("stub", bc.stub_rows("python") + bc.translation_rows() + bc.error_rows()),
                           ("cstub", bc.stub_rows("c")), ("daily", frame_rows)):
        for row in group:
            if pattern and not re.search(pattern, row.case):
                continue
            for part in ("module", "ref", "peer"):
                stmt = getattr(row, part)
                if stmt:
                    out.append((section, row, part, stmt))
    return out


# ---------------------------------------------------------------------------
# Inside valgrind


def run_inside(pattern, n, n_frame):
    sys.path.insert(0, str(HERE))
    import bench_coerce as bc

    daily, _ = bc.make_frames()
    ns = bc.bench_namespace(daily)
    ns["df"] = daily
    ns["_repeat"] = __import__("itertools").repeat
    cases = [("stub", None, "pass", "pass")] + selected_rows(pattern)
    loops = []
    for section, row, part, stmt in cases:
        body = textwrap.indent(stmt, " " * 8)
        exec(f"def _loop(n):\n    for _ in _repeat(None, n):\n{body}\n", ns)
        loops.append((ns.pop("_loop"), n_frame if section == "daily" else n, section))
    marker = os.getppid
    kinds = {"stub": "python", "cstub": "c"}
    for loop, count, section in loops:
        # The stub companions are bound only around the stub-frame cases.
        with bc.stub_companions(kinds[section]) if section in kinds else contextlib.nullcontext():
            loop(max(count // 4, 20))  # warm: the interpreter adapts its instructions to the types it meets
            marker()
            loop(count)
            marker()
            loop(2 * count)
            marker()
    print(f"orvane-cases: {len(cases)}", file=sys.stderr)


# ---------------------------------------------------------------------------
# Outside: run valgrind, read the dumps


def dump_total(path):
    with open(path) as f:
        for line in f:
            if line.startswith("summary:") or line.startswith("totals:"):
                return int(line.split()[1])
    raise RuntimeError(f"no totals in {path}")


# Frames of the timing loop itself, above the call under test.
_OUTER = re.compile(r"PROGRAM TOTALS|main|Py_RunMain|Py_BytesMain|_PyRun_|run_mod|run_eval_code|PyEval_EvalCode|0x[0-9a-f]+$")


def annotate(path, per):
    out = subprocess.run(
        ["callgrind_annotate", "--inclusive=yes", "--threshold=100", "--auto=no", str(path)],
        check=True, capture_output=True, text=True,
    ).stdout
    costs = {}
    for line in out.splitlines():
        # "cost (pct)  file:function [object]"; the call counts "(Nx)" are dropped
        m = re.match(r"\s*([\d,]+)\s+\(\s*[\d.]+%\)\s+[^\s:]*:(.*?)(?: \(\d+x\))?(?: \[.*\])?$", line)
        if not m:
            continue
        name = m.group(2).strip()
        if _OUTER.search(name) and not name.startswith("orvane"):
            continue
        cost = int(m.group(1).replace(",", "")) / per
        if cost >= 5:
            costs[name] = max(cost, costs.get(name, 0))
    return sorted(((cost, name) for name, cost in costs.items()), reverse=True)


def main(argv=None):
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--cases", default="", help="regular expression: only the cases whose name matches")
    parser.add_argument("-n", type=int, default=200, help="calls per stub-frame segment (default 200)")
    parser.add_argument("--n-frame", type=int, default=10, help="calls per realistic-frame segment (default 10)")
    parser.add_argument("--annotate", default="", help="regular expression: per-function costs of these cases")
    parser.add_argument("--top", type=int, default=25, help="functions shown per annotated case")
    parser.add_argument("--keep", default="", help="directory that keeps the dump files")
    parser.add_argument("--inside", action="store_true", help=argparse.SUPPRESS)
    args = parser.parse_args(argv)
    if args.inside:
        return run_inside(args.cases, args.n, args.n_frame)

    if not shutil.which("valgrind"):
        sys.exit("valgrind is not installed")
    workdir = Path(args.keep) if args.keep else Path(tempfile.mkdtemp(prefix="orvane-cg-"))
    workdir.mkdir(parents=True, exist_ok=True)
    for old in workdir.glob("callgrind.out.*"):
        old.unlink()
    cmd = [
        "valgrind", "--tool=callgrind", f"--dump-before={MARKER}",
        f"--callgrind-out-file={workdir}/callgrind.out.%p",
        sys.executable, str(Path(__file__).resolve()), "--inside",
        "--cases", args.cases, "-n", str(args.n), "--n-frame", str(args.n_frame),
    ]
    env = dict(os.environ, PYTHONHASHSEED="0")
    proc = subprocess.run(cmd, capture_output=True, text=True, env=env)
    if proc.returncode != 0:
        sys.exit(proc.stderr[-3000:])
    found = re.search(r"^orvane-cases: (\d+)$", proc.stderr, re.M)
    if not found:
        sys.exit(proc.stderr[-3000:])
    ncases = int(found.group(1))
    dumps = sorted(workdir.glob("callgrind.out.*.*"), key=lambda p: int(p.suffix[1:]))
    # Three dumps per case, at the ends of its warm, N and 2N segments (the
    # first warm segment also holds start-up); then the final dump at exit.
    if len(dumps) not in (3 * ncases, 3 * ncases + 1):
        sys.exit(f"expected {3 * ncases} dumps, found {len(dumps)}: was {MARKER} called elsewhere?")

    sys.path.insert(0, str(HERE))
    cases = [("stub", None, "pass", "pass")] + selected_rows(args.cases)
    per_call = {}
    for i, (section, row, part, _stmt) in enumerate(cases):
        count = args.n_frame if section == "daily" else args.n
        first, second = dumps[3 * i + 1], dumps[3 * i + 2]
        per_call[(row.case if row else "pass", part)] = (dump_total(second) - dump_total(first)) / count
        if row and args.annotate and re.search(args.annotate, row.case) and part == "module":
            print(f"\n{row.case} [{part}]: inclusive instructions per call, top {args.top}")
            for cost, name in annotate(second, 2 * count)[: args.top]:
                print(f"  {cost:12,.0f}  {name}")

    loop = per_call.pop(("pass", "pass"))
    print(f"\nInstructions per call (callgrind, N={args.n} stub / {args.n_frame} frame; "
          f"empty loop {loop:.0f} taken off)")
    print(f"  {'case':<58} {'module':>10} | {'ref':<6} {'instr':>10} {'ratio':>6} | {'peer':>10} {'ratio':>6}")
    seen = []
    for section, row, part, _stmt in cases[1:]:
        if row.case in seen:
            continue
        seen.append(row.case)
        m = per_call[(row.case, "module")] - loop
        line = f"  {row.case:<58} {m:>10,.0f} |"
        if row.ref:
            r = per_call[(row.case, "ref")] - loop
            line += f" {row.ref_kind:<6} {r:>10,.0f} {m / r if r else float('inf'):6.3f} |"
        else:
            line += " " * 26 + "|"
        if row.peer:
            p = per_call[(row.case, "peer")] - loop
            line += f" {p:>10,.0f} {m / p if p else float('inf'):6.3f}"
        print(line)
    if not args.keep:
        shutil.rmtree(workdir, ignore_errors=True)


if __name__ == "__main__":
    main()

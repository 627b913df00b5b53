#!/usr/bin/env python3
"""Paired runs of calldata and its peers on documents of several sizes.

Every round runs each program on the same document, in an order that turns
from round to round, so load on the machine falls on all of them alike. Each
timed run follows an untimed one of the same program, so that none is timed
in the state of memory that another left (a peer that frees 500 MiB leaves
cache-hot small pages that the next program's faults find first).
A run goes through run_once (bench/calldata/run_once.c), which forks and
execs the program with standard output on /dev/null and reports the wall time
around fork and wait and the peak RSS from wait4.
  measure.py RUN_ONCE DOCDIR OUT.tsv SIZE:ROUNDS... -- NAME=COMMAND...
COMMAND has {} where the document's path goes. Prints the table in Markdown.
"""

import os
import statistics
import subprocess
import sys

RUN_ONCE = ""


def run(argv: list[str]) -> tuple[float, int]:
    r = subprocess.run([RUN_ONCE] + argv, capture_output=True, text=True)
    if r.returncode != 0:
        sys.exit(f"{argv} failed: {r.returncode} {r.stderr}")
    ns, kib = r.stdout.split()
    return int(ns) / 1e9, int(kib) * 1024


def main() -> None:
    global RUN_ONCE
    sep = sys.argv.index("--")
    RUN_ONCE, docdir, out = sys.argv[1], sys.argv[2], sys.argv[3]
    sizes = [tuple(int(x) for x in a.split(":")) for a in sys.argv[4:sep]]
    progs = [a.split("=", 1) for a in sys.argv[sep + 1:]]
    rows = []
    for size, rounds in sizes:
        doc = os.path.join(docdir, f"doc_{size}.json")
        nbytes = os.path.getsize(doc)
        walls = {name: [] for name, _ in progs}
        rss = {name: [] for name, _ in progs}
        argvs = {name: [doc if w == "{}" else w for w in cmd.split()] for name, cmd in progs}
        for name in argvs:  # a warm-up each: page cache, CPU frequency
            run(argvs[name])
        for r in range(rounds):
            names = [n for n, _ in progs]
            k = r % len(names)
            for name in names[k:] + names[:k]:
                run(argvs[name])
                w, m = run(argvs[name])
                walls[name].append(w)
                rss[name].append(m)
        for name, _ in progs:
            rows.append((size, nbytes, name, rounds, statistics.median(walls[name]),
                         statistics.median(rss[name])))
        print(f"  {size} bytes: {rounds} rounds done", file=sys.stderr)
    with open(out, "w") as f:
        f.write("size\tbytes\tprogram\trounds\twall_s\trss_bytes\n")
        for row in rows:
            f.write("\t".join(str(x) for x in row) + "\n")
    table(rows, [n for n, _ in progs])


def human(n: int) -> str:
    for unit, div in (("MiB", 1 << 20), ("KiB", 1 << 10)):
        if n >= div and n % div == 0:
            return f"{n // div} {unit}"
    return f"{n / 1000:.1f} KB"


def table(rows, names) -> None:
    ours, peers = names[0], names[1:]
    by = {(r[0], r[2]): r for r in rows}
    sizes = sorted({r[0] for r in rows})
    print(f"| document | {ours} wall | " + " | ".join(f"{ours} / {p}" for p in peers)
          + " | GB/s " + ", ".join(names) + f" | peak RSS / document, " + ", ".join(names) + " |")
    print("|---" * (3 + len(peers) + 1) + "|")
    for s in sizes:
        o = by[(s, ours)]
        ratios = " | ".join(f"{o[4] / by[(s, p)][4]:.2f}" for p in peers)
        gbs = ", ".join(f"{by[(s, n)][1] / by[(s, n)][4] / 1e9:.3g}" for n in names)
        mem = ", ".join(f"{by[(s, n)][5] / by[(s, n)][1]:.2f}" for n in names)
        print(f"| {human(s)} | {o[4] * 1e3:.2f} ms | {ratios} | {gbs} | {mem} |")
    per = {s: by[(s, ours)][4] / (by[(s, ours)][1] / (1 << 20)) * 1e3 for s in sizes if s >= 1 << 20}
    if per:
        lo, hi = min(per.values()), max(per.values())
        print()
        print(f"{ours} time per MiB: " + ", ".join(f"{human(s)} {v:.3f} ms" for s, v in per.items())
              + f"; largest / smallest {hi / lo:.2f}")


if __name__ == "__main__":
    main()

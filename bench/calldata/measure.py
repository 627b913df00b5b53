#!/usr/bin/env python3
"""Paired runs of calldata and its peers on documents of several sizes.

Every round runs each program on the same document, in an order that turns
from round to round, so load on the machine falls on all of them alike. Each
timed run follows an untimed one of the same program, so that none is timed
in the state of memory that another left (a peer that frees 500 MiB leaves
cache-hot small pages that the next program's faults find first).
A run goes through run_once (bench/calldata/run_once.c), which forks and
execs the program with standard output on /dev/null (or, for a NAME ending in
"(pipe)", on a pipe that it reads to the end) and reports the wall time
around fork and wait and the peak RSS from wait4.
  measure.py RUN_ONCE DOCDIR OUT.tsv SIZE:ROUNDS... -- NAME[@MAXBYTES]=COMMAND...
COMMAND has {} where the document's path goes; a program with @MAXBYTES runs
only on documents up to that size. Prints the table in Markdown: the first
program against each other one as the median over rounds of their ratio in
the same round (paired), and for "NAME (pipe)" against "PEER (pipe)" alike.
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
    progs = []
    for a in sys.argv[sep + 1:]:
        name, cmd = a.split("=", 1)
        limit = None
        if "@" in name:
            name, limit = name.split("@")
            limit = int(limit)
        progs.append((name, cmd, limit))
    rows = []
    paired = {}
    for size, rounds in sizes:
        doc = os.path.join(docdir, f"doc_{size}.json")
        nbytes = os.path.getsize(doc)
        here = [(n, c) for n, c, lim in progs if lim is None or size <= lim]
        walls = {name: [] for name, _ in here}
        rss = {name: [] for name, _ in here}
        argvs = {}
        for name, cmd in here:
            argv = [doc if w == "{}" else w for w in cmd.split()]
            argvs[name] = (["--pipe"] if name.endswith("(pipe)") else []) + argv
        for name in argvs:  # a warm-up each: page cache, CPU frequency
            run(argvs[name])
        for r in range(rounds):
            names = [n for n, _ in here]
            k = r % len(names)
            for name in names[k:] + names[:k]:
                run(argvs[name])
                w, m = run(argvs[name])
                walls[name].append(w)
                rss[name].append(m)
        for name, _ in here:
            rows.append((size, nbytes, name, rounds, statistics.median(walls[name]),
                         statistics.median(rss[name])))
        for a in walls:
            for b in walls:
                paired[(size, a, b)] = statistics.median(
                    x / y for x, y in zip(walls[a], walls[b]))
        print(f"  {size} bytes: {rounds} rounds done", file=sys.stderr)
    with open(out, "w") as f:
        f.write("size\tbytes\tprogram\trounds\twall_s\trss_bytes\n")
        for row in rows:
            f.write("\t".join(str(x) for x in row) + "\n")
    with open(out + ".paired", "w") as f:
        f.write("size\tprogram\tpeer\tpaired_median_ratio\n")
        for (size, a, b), v in paired.items():
            f.write(f"{size}\t{a}\t{b}\t{v:.4f}\n")
    table(rows, [n for n, _, _ in progs], paired)


def human(n: int) -> str:
    for unit, div in (("MiB", 1 << 20), ("KiB", 1 << 10)):
        if n >= div and n % div == 0:
            return f"{n // div} {unit}"
    return f"{n / 1000:.1f} KB"


def table(rows, names, paired) -> None:
    nulls = [n for n in names if not n.endswith("(pipe)")]
    pipes = [n for n in names if n.endswith("(pipe)")] or [""]
    ours, peers = nulls[0], nulls[1:]
    by = {(r[0], r[2]): r for r in rows}
    sizes = sorted({r[0] for r in rows})

    def ratio(s, a, b):
        v = paired.get((s, a, b))
        return "" if v is None else f"{v:.2f}"

    print(f"| document | {ours} wall | " + " | ".join(f"/ {p}" for p in peers) + " | "
          + " | ".join(f"{pipes[0]} / {p}" for p in pipes[1:])
          + " | GB/s " + ", ".join(nulls) + " | peak RSS / document, " + ", ".join(nulls) + " |")
    print("|---" * (2 + len(peers) + max(len(pipes) - 1, 0) + 2) + "|")
    for s in sizes:
        o = by[(s, ours)]
        cells = [ratio(s, ours, p) for p in peers] + [ratio(s, pipes[0], p) for p in pipes[1:]]
        gbs = ", ".join(f"{by[(s, n)][1] / by[(s, n)][4] / 1e9:.3g}" if (s, n) in by else "-"
                        for n in nulls)
        mem = ", ".join(f"{by[(s, n)][5] / by[(s, n)][1]:.2f}" if (s, n) in by else "-"
                        for n in nulls)
        print(f"| {human(s)} | {o[4] * 1e3:.2f} ms | " + " | ".join(cells) + f" | {gbs} | {mem} |")


if __name__ == "__main__":
    main()

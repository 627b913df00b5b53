#!/usr/bin/python3
"""The logger against spdlog, each row of bench/README.md's log table: both
sides in one run of one binary, interleaved at random, medians of the
repetitions, the ratio ours over spdlog's (below 1: faster).

    BENCH_DIR=/dev/shm bench/log_table.py [build/bench] [repetitions]
"""
import json
import os
import statistics
import subprocess
import sys

build = sys.argv[1] if len(sys.argv) > 1 else "build/bench"
reps = sys.argv[2] if len(sys.argv) > 2 else "7"

# (row, binary, ours, spdlog's)
rows = [
    ("file, 1 thread, one write a line", "log_sinks_bench",
     "BM_FileOurs/real_time/threads:1", "BM_FileSpdlogFlushed/real_time/threads:1"),
    ("file, 1 thread, buffered (64 KiB)", "log_sinks_bench",
     "BM_FileOursBuffered64K/real_time/threads:1", "BM_FileSpdlogBuffered/real_time/threads:1"),
    ("file, 8 threads, one write a line", "log_sinks_bench",
     "BM_FileOurs/real_time/threads:8", "BM_FileSpdlogFlushed/real_time/threads:8"),
    ("file, 8 threads, buffered (64 KiB)", "log_sinks_bench",
     "BM_FileOursBuffered64K/real_time/threads:8", "BM_FileSpdlogBuffered/real_time/threads:8"),
    ("terminal format vs colour console sink, /dev/null", "log_sinks_bench",
     "BM_TerminalOurs", "BM_TerminalSpdlog"),
    ("floor: the bare write(2) of the line, 1 thread / spdlog's call", "log_sinks_bench",
     "BM_FileBareWrite/real_time/threads:1", "BM_FileSpdlogFlushed/real_time/threads:1"),
    ("floor: the bare write(2) of the line, 1 thread / our call", "log_sinks_bench",
     "BM_FileBareWrite/real_time/threads:1", "BM_FileOurs/real_time/threads:1"),
    ("floor: the bare write(2), 8 threads, no lock / spdlog's call", "log_sinks_bench",
     "BM_FileBareWrite/real_time/threads:8", "BM_FileSpdlogFlushed/real_time/threads:8"),
    ("a call below the level", "log_bench", "BM_DebugFilteredOut", "BM_SpdlogDebugFilteredOut"),
    ("a call the per-file verbosity disables (no pattern names the file)", "log_bench",
     "BM_DebugOffByVerbosityNoMatch", "BM_SpdlogDebugFilteredOut"),
    ("a call the verbosity's level disables (no pattern)", "log_bench",
     "BM_DebugOffByVerbosity", "BM_SpdlogDebugFilteredOut"),
]
extra = {"log_sinks_bench": ["BM_FileOursNoHash/real_time/threads:1",
                             "BM_FileOursNoHashBuffered64K/real_time/threads:1"]}


def run(binary, names):
    filt = "^(" + "|".join(names) + ")$"
    out = subprocess.run(
        [os.path.join(build, binary), "--benchmark_filter=" + filt,
         "--benchmark_repetitions=" + reps, "--benchmark_enable_random_interleaving=true",
         "--benchmark_min_time=0.1", "--benchmark_format=json"],
        check=True, capture_output=True, text=True).stdout
    times, allocs = {}, {}
    for b in json.loads(out)["benchmarks"]:
        if b.get("run_type") != "iteration":
            continue
        name = b["run_name"]
        times.setdefault(name, []).append(b["real_time"])
        if "allocs" in b:
            allocs.setdefault(name, []).append(b["allocs"])
    return ({k: statistics.median(v) for k, v in times.items()},
            {k: max(v) for k, v in allocs.items()})


medians, allocs = {}, {}
for binary in sorted({r[1] for r in rows}):
    names = [n for r in rows if r[1] == binary for n in r[2:]] + extra.get(binary, [])
    m, a = run(binary, sorted(set(names)))
    medians.update(m)
    allocs.update(a)

print("| case | ours ns | spdlog ns | ratio |")
print("|---|---|---|---|")
for row, _, ours, theirs in rows:
    o, t = medians[ours], medians[theirs]
    print(f"| {row} | {o:.3g} | {t:.3g} | {o / t:.2f} |")
print()
print("allocations a call (1 thread):")
for name, n in sorted(allocs.items()):
    print(f"  {name}: {n:.2f}")

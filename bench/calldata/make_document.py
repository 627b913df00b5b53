#!/usr/bin/env python3
"""Writes a bundle proof document of about SIZE bytes in the fixture's shape.

The values and layout of rollup/cmd/test/fixture/generate.py (compact, keys
in the producer's order, 46 words of instances) with as many 32-byte proof
words as bring the document to SIZE bytes, from a generator seeded by SEED
and SIZE: the same arguments always write the same file. Also writes the
calldata line the document must print, to check the commands against.
  make_document.py SIZE OUT.json [OUT.line] [--seed SEED]
"""

import argparse
import json
import os
import random
import sys

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)),
                                "..", "..", "rollup", "cmd", "test", "fixture"))
from generate import bundle, document  # noqa: E402


def text(size: int, seed: int, words: int) -> tuple[bytes, dict]:
    b = bundle(random.Random(seed * 1_000_003 + size), words)
    return json.dumps(document(b), separators=(",", ":")).encode(), b


def main() -> None:
    ap = argparse.ArgumentParser()
    ap.add_argument("size", type=int)
    ap.add_argument("out")
    ap.add_argument("line", nargs="?")
    ap.add_argument("--seed", type=int, default=20240305)
    a = ap.parse_args()
    # Everything but the proof, then as many words as fill the rest (a word
    # is 32 bytes, 128/3 characters of base64).
    fixed = len(text(a.size, a.seed, 0)[0])
    doc, b = text(a.size, a.seed, max(0, round((a.size - fixed) * 3 / 4 / 32)))
    with open(a.out, "wb") as f:
        f.write(doc)
    if a.line:
        with open(a.line, "wb") as f:
            f.write((b["instances"][:384] + b["proof"]).hex().encode() + b"\n")


if __name__ == "__main__":
    main()

#!/usr/bin/env python3
"""Writes a bundle proof document of about SIZE bytes in the fixture's shape.

The shape of rollup/cmd/test/fixture/generate.py (compact, keys in the
producer's order, 46 words of instances) with as many 32-byte proof words as
bring the document to SIZE bytes; values from a generator seeded by SEED and
SIZE, so the same arguments always write the same file. Also writes the
calldata line the document must print, to check the commands against.
  make_document.py SIZE OUT.json [OUT.calldata] [--seed SEED]
"""

import argparse
import base64
import json
import random


def word(value: int) -> bytes:
    return value.to_bytes(32, "big")


def document(size: int, seed: int) -> tuple[bytes, bytes]:
    rng = random.Random(seed * 1_000_003 + size)

    def hash32() -> str:
        return "0x" + rng.randbytes(32).hex()

    bundle_info = {
        "chain_id": rng.randrange(100000, 1000000),
        "msg_queue_hash": hash32(),
        "num_batches": rng.randrange(10, 100),
        "prev_state_root": hash32(),
        "prev_batch_hash": hash32(),
        "post_state_root": hash32(),
        "batch_hash": hash32(),
        "withdraw_root": hash32(),
    }
    pi_hash = rng.randbytes(32)
    words = [word(rng.getrandbits(88)) for _ in range(12)]
    words += [word(rng.getrandbits(248)) for _ in range(2)]
    words += [word(b) for b in pi_hash]
    instances = b"".join(words)
    vk = rng.randbytes(64)
    git_version = rng.randbytes(4).hex()[:7]

    def text(proof: bytes) -> bytes:
        doc = {
            "metadata": {"bundle_info": bundle_info, "bundle_pi_hash": "0x" + pi_hash.hex()},
            "proof": {
                "proof": base64.b64encode(proof).decode(),
                "instances": base64.b64encode(instances).decode(),
            },
            "vk": base64.b64encode(vk).decode(),
            "git_version": git_version,
        }
        return json.dumps(doc, separators=(",", ":")).encode()

    # Everything but the proof, then as many words as fill the rest (a word
    # is 32 bytes, 128/3 characters of base64).
    fixed = len(text(b""))
    words = max(0, round((size - fixed) * 3 / 4 / 32))
    proof = rng.randbytes(32 * words)
    return text(proof), (instances[:384] + proof).hex().encode() + b"\n"


def main() -> None:
    ap = argparse.ArgumentParser()
    ap.add_argument("size", type=int)
    ap.add_argument("out")
    ap.add_argument("calldata", nargs="?")
    ap.add_argument("--seed", type=int, default=20240305)
    a = ap.parse_args()
    doc, line = document(a.size, a.seed)
    with open(a.out, "wb") as f:
        f.write(doc)
    if a.calldata:
        with open(a.calldata, "wb") as f:
            f.write(line)


if __name__ == "__main__":
    main()

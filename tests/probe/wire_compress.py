#!/usr/bin/env python3
"""Drives `quorvane-probe wire` as an outside user would: commands on stdin, answers ending in `end`."""
import subprocess
import sys
import zlib

probe = sys.argv[1]


def raw_deflate(data: bytes) -> bytes:
    c = zlib.compressobj(9, zlib.DEFLATED, -15)
    return c.compress(data) + c.flush()


over = raw_deflate(bytes(16 * 1024 * 1024 + 1))
commands = [
    ("compress 0 0102", ["ok 000102"]),
    ("compress 1 " + "00" * 255, ["ok 00" + "00" * 255]),
    ("compress 1 " + "AB" * 300, None),  # compressed: checked below
    ("compress 1", ["ok 00"]),
    ("decompress ", ["ok "]),
    ("decompress 00", ["ok "]),
    ("decompress 81a4", ["ok 81a4"]),
    ("decompress 01", ["error truncated DEFLATE stream"]),
    ("decompress 01" + over.hex(), ["error decompressed payload exceeds maximum allowed size"]),
    ("decompress 01" + raw_deflate(b"hello").hex() + "00", ["error trailing bytes after DEFLATE stream"]),
    ("decompress 0", ["error bad hex argument"]),
]
stdin = "".join(c + "\n" for c, _ in commands)
out = subprocess.run([probe, "wire"], input=stdin, capture_output=True, text=True, check=True).stdout
answers, current = [], []
for line in out.splitlines():
    if line == "end":
        answers.append(current)
        current = []
    else:
        current.append(line.rstrip(" ") if line.startswith("ok ") and line.strip() == "ok" else line)
failures = 0
if len(answers) != len(commands):
    print(f"expected {len(commands)} answers, got {len(answers)}")
    sys.exit(1)
for (cmd, want), got in zip(commands, answers):
    if want is None:
        ok = len(got) == 1 and got[0].startswith("ok 01") and len(got[0]) < 3 + 2 * 301
        ok = ok and zlib.decompress(bytes.fromhex(got[0][5:]), -15) == b"\xab" * 300
    else:
        ok = [g.rstrip() for g in got] == [w.rstrip() for w in want]
    if not ok:
        failures += 1
        print(f"FAIL {cmd[:60]}: got {[g[:80] for g in got]}")
print(f"{len(commands) - failures} passed, {failures} failed")
sys.exit(1 if failures else 0)

#!/usr/bin/env python3
"""Drives `quorvane-probe wire` as an outside user would: commands on stdin, answers ending in `end`."""
import sys
import zlib

import probe_driver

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


def matches(want, got):
    if want is None:
        ok = len(got) == 1 and got[0].startswith("ok 01") and len(got[0]) < 3 + 2 * 301
        return ok and zlib.decompress(bytes.fromhex(got[0][5:]), -15) == b"\xab" * 300
    return [g.rstrip() for g in got] == [w.rstrip() for w in want]


probe_driver.check(probe, "wire", commands, matches)

#!/usr/bin/env python3
"""Drives `quorvane-probe wire` outer/plain: decode, re-encode, and (for plain) the predicted length."""
import sys

import probe_driver

probe = sys.argv[1]

data = ("81a464617461" "85a7726f6f6d5f6964a27231a9646972656374696f6eaa636c695f746f5f617070a373657101"
        "a56e6f6e63659c0000000000000000000000cc80aa63697068657274657874c403010203")
commands = [
    ("outer " + data + "ffff", ["ok " + data]),
    ("outer 81a470696e67c0", ["ok a470696e67"]),
    ("outer a464617461", ["error invalid type: unit variant, expected struct variant"]),
    ("outer 0a", ["error invalid value: integer `10`, expected variant index 0 <= i < 10"]),
    ("outer", ["error IO error while reading marker: failed to fill whole buffer"]),
    ("plain 81a9686561727462656174c0", ["ok a9686561727462656174 10"]),
    ("plain 11", ["ok a9686561727462656174 10"]),
    ("plain 81ac70726f636573735f6578697480", ["ok 81ac70726f636573735f6578697481a4636f6465c0 21"]),
    ("plain 81ac70726f636573735f657869749107", ["ok 81ac70726f636573735f6578697481a4636f646507 21"]),
    ("plain 81a9686561727462656174 00", ["error IO error while reading marker: failed to fill whole buffer"]),
    ("plain 81a968656172746265617400", ["error wrong msgpack marker FixPos(0)"]),
    ("plain 811700", ["error invalid value: integer `23`, expected variant index 0 <= i < 23"]),
    ("plain 81ac70726f636573735f6578697490",
     ["error invalid length 0, expected struct variant PlainMsg::ProcessExit with 1 element"]),
    ("plain zz", ["error bad hex argument"]),
]
probe_driver.check(probe, "wire", commands, lambda want, got: got == want)

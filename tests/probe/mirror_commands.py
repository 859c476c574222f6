#!/usr/bin/env python3
"""Drives `quorvane-probe mirror` from the outside: patches from fed output, the resume decision
(up to date, replay, resync), app and local resizes with their size clamp, and the workspace shell
stream (input sequencing, stray messages that fail alone, clamped resize, exit)."""
import json
import sys

import probe_driver
from msgpack_lite import Bin, enc, from_hex

probe = sys.argv[1]


def msgs(got):
    """The answer's `msg` lines, decoded; None when any other line is present."""
    if any(not g.startswith("msg ") for g in got):
        return None
    return [from_hex(g[4:]) for g in got]


def kinds(decoded):
    return [next(iter(m)) for m in decoded]


def one(kind, check):
    def judge(got):
        m = msgs(got)
        return m is not None and kinds(m) == [kind] and check(m[0][kind])
    return judge


def exactly(lines):
    return lambda got: got == lines


def state(**want):
    def judge(got):
        if len(got) != 1 or not got[0].startswith("state "):
            return False
        st = json.loads(got[0][6:])
        keys = {"state_seq", "snapshot_id", "next_snapshot_id", "snapshot_issued", "attrs_sent", "attr_table_len",
                "next_line_id", "history_len", "retained_len", "transcript_len", "next_entry_id", "cols", "rows"}
        return set(st) == keys and all(st[k] == v for k, v in want.items())
    return judge


def resume_answer(mode, target, then):
    def judge(got):
        m = msgs(got)
        if not m or kinds(m)[0] != "resume_accepted_v2":
            return False
        head = m[0]["resume_accepted_v2"]
        return head == {"mode": mode, "target_state_seq": target} and then(m[1:])
    return judge


def snapshot_of(size, reset):
    def judge(rest):
        if kinds(rest)[:1] != ["terminal_snapshot_v2"]:
            return False
        snap = rest[0]["terminal_snapshot_v2"]
        return (snap["cols"], snap["rows"]) == size and snap["reset_app_cache"] is reset
    return judge


def resize_answer(seq, size):
    def judge(got):
        m = msgs(got)
        return (m is not None and kinds(m)[:2] == ["resize_ack_v2", "terminal_snapshot_v2"]
                and m[0]["resize_ack_v2"] == {"resize_seq": seq}
                and snapshot_of(size, False)(m[1:]))
    return judge


def row_text(row):
    return "".join(c["text"] for run in row["cells"] for c in run["cells"])


def ts(stream_id, message):
    return "stream " + enc({"stream_id": stream_id, "message": message}).hex()


def shell(kind, check=lambda v: True):
    """One terminal_stream_v2 on the workspace shell stream carrying `kind`."""
    def judge(got):
        m = msgs(got)
        if m is None or kinds(m) != ["terminal_stream_v2"]:
            return False
        s = m[0]["terminal_stream_v2"]
        return s["stream_id"] == "workspace_shell" and next(iter(s["message"])) == kind and check(s["message"][kind])
    return judge


def actions_then(action_lines, reply_kinds):
    def judge(got):
        n = len(action_lines)
        if got[:n] != action_lines:
            return False
        m = msgs(got[n:])
        return m is not None and [next(iter(x["terminal_stream_v2"]["message"])) for x in m] == reply_kinds
    return judge


def inp(seq, data, stream="s1"):
    return ts("workspace_shell", {"input": {"input_stream_id": stream, "input_seq": seq, "bytes": Bin(data)}})


cases = [
    ("state", state(state_seq=0, snapshot_id=1, snapshot_issued=False, cols=80, rows=24, retained_len=0)),
    ("feed 6869", one("terminal_patch_v2", lambda p: p["terminal_run_id"] == "ab12" and p["base_snapshot_id"] == 1
                      and (p["from_state_seq"], p["to_state_seq"]) == (1, 1)
                      and any("replace_row" in op and row_text(op["replace_row"]["line"]) == "hi" for op in p["ops"]))),
    ("feed ", exactly([])),
    ("resume ab12 1 1", resume_answer("up_to_date", 1, lambda rest: rest == [])),
    ("feed 0D0A41", lambda got: msgs(got) is not None and kinds(msgs(got)) == ["terminal_patch_v2"]),
    ("feed 42", lambda got: msgs(got) is not None and kinds(msgs(got)) == ["terminal_patch_v2"]),
    ("state", state(state_seq=3, retained_len=3)),
    # Two missed states come back as one merged patch.
    ("resume ab12 1 1", resume_answer("replaying_patches", 3, lambda rest: kinds(rest) == ["terminal_patch_v2"] and (
        rest[0]["terminal_patch_v2"]["from_state_seq"], rest[0]["terminal_patch_v2"]["to_state_seq"]) == (2, 3))),
    ("resume ab12 9 1", resume_answer("sending_snapshot", 3, snapshot_of((80, 24), True))),
    ("resume - 0 -", resume_answer("sending_snapshot", 3, snapshot_of((80, 24), True))),
    ("resize_event 9 0 0", resize_answer(9, (1, 1))),
    ("resize_event 10 100 4000", resize_answer(10, (100, 2621))),
    ("resize_event 11 5000 3", resize_answer(11, (4096, 3))),
    ("local_resize 80 24", exactly([])),
    ("state", state(state_seq=0, retained_len=0, cols=80, rows=24)),
    ("feed zz", exactly(["error bad hex argument"])),
    # The workspace shell stream.
    ("shell_start 7 80 24", shell("snapshot", lambda s: s["snapshot_id"] == 1 and s["state_seq"] == 0
                                  and (s["cols"], s["rows"]) == (80, 24))),
    ("shell_output 8 6869", exactly([])),
    (inp(1, b"ls\r"), actions_then(["action write 6c730d"], ["input_ack"])),
    (inp(1, b"ls\r"), actions_then([], ["input_ack"])),
    (inp(3, b"x"), exactly(["error workspace terminal input gap: expected 2, got 3"])),
    (ts("other", {"exit": {"code": 1}}), exactly(["error unknown terminal stream: other"])),
    (ts("workspace_shell", {"resize_ack": {"resize_seq": 1}}),
     exactly(["error unsupported inbound workspace terminal message"])),
    (inp(2, b"y"), actions_then(["action write 79"], ["input_ack"])),
    (inp(1, b"z", stream="s2"), actions_then(["action write 7a"], ["input_ack"])),
    # The shell gets the same clamped size as its mirror.
    (ts("workspace_shell", {"resize": {"resize_seq": 1, "cols": 0, "rows": 9000}}),
     actions_then(["action resize 1 4096"], ["resize_ack", "snapshot"])),
    (ts("workspace_shell", {"exit": {"code": 0}}), exactly(["action close"])),
    ("shell_exit 8 0", exactly([])),
    ("shell_exit 7 0", shell("exit", lambda v: v == {"code": 0})),
    ("shell_output 7 6869", exactly([])),
]

probe_driver.check(probe, "mirror", cases, lambda judge, got: judge(got))

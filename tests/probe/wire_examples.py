#!/usr/bin/env python3
"""Byte examples worked out by hand, checked through `quorvane-probe wire` from the outside: relay
frames, end-to-end messages, workspace requests and answers (accepted forms, defaults, error texts),
and payload compression against Python's own zlib."""
import sys
import zlib

import probe_driver
from msgpack_lite import Bin, Raw, enc

probe = sys.argv[1]


def s(text):
    return enc(text).hex()


def ok_plain(b):
    return f"ok {b.hex()} {len(b)}"


def plain(v):
    return "plain " + enc(v).hex()


def raw_deflate(data, level=6):
    c = zlib.compressobj(level, zlib.DEFLATED, -15)
    return c.compress(data) + c.flush()


class Inflates:
    """A compressed answer: 0x01 and any raw DEFLATE stream shorter than `data` that zlib inflates
    to it (the app inflates whatever stream it gets)."""

    def __init__(self, data):
        self.data = data

    def judge(self, got):
        if len(got) != 1 or not got[0].startswith("ok 01"):
            return False
        stream = bytes.fromhex(got[0][5:])
        d = zlib.decompressobj(-15)
        return len(stream) < len(self.data) and d.decompress(stream) == self.data and d.eof and not d.unused_data

    def __repr__(self):
        return f"ok 01 and a stream inflating to {self.data[:16].hex()}... ({len(self.data)} bytes)"


cases = []

# --- relay frames ---
data = ("81a46461746185a7726f6f6d5f6964a27231a9646972656374696f6eaa636c695f746f5f617070a373657101"
        "a56e6f6e63659c0000000000000000000000cc80aa63697068657274657874c403010203")
ack = "81a361636b83a7726f6f6d5f6964a27231a9646972656374696f6eaa6170705f746f5f636c69a3736571cd012c"
err = "81a56572726f7282a76d657373616765a466756c6ca4636f6465ac726174655f6c696d69746564"
err_no_code = "81a56572726f7281a76d657373616765a466756c6c"
peer_left = "81a9706565725f6c65667481a4726f6c65a3617070"
join_min = "83" + s("room_id") + s("r1") + s("role") + s("cli") + s("device_pubkey") + "c420" + "01" * 32
join_full = ("81" + s("join") + "88" + s("room_id") + s("r1") + s("role") + s("cli") + s("device_pubkey") +
             "dc0020" + "01" * 32 + s("pairing_token_proof") + "c0" + s("relay_admission") + "c0" +
             s("connection_salt") + "c0" + s("supports_join_accepted") + "c2" + s("app_join_intent") + s("resume"))
frame_names = "`join`, `join_accepted`, `peer_joined`, `peer_left`, `data`, `ack`, `evicted`, `ping`, `pong`, `error`"
cases += [
    ("outer " + data, "ok " + data),
    ("outer " + data.upper() + "ffff", "ok " + data),  # any-case hex in, trailing bytes ignored
    ("outer " + data[:-10] + "90", "ok " + data[:-10] + "90"),  # empty ciphertext
    ("outer " + ack, "ok " + ack),
    ("outer " + err, "ok " + err),
    ("outer " + err_no_code, "ok " + err_no_code),
    ("outer " + peer_left, "ok " + peer_left),
    ("outer 81" + s("join") + join_min, "ok " + join_full),
    ("outer 81" + s("join") + "94" + s("r1") + s("cli") + "c420" + "01" * 32 + "c0", "ok " + join_full),
    ("outer 81" + s("join") + "93" + s("r1") + s("cli") + "c420" + "01" * 32,
     "error invalid length 3, expected struct variant OuterFrame::Join with 8 elements"),
    ("outer 81" + s("join") + "83" + s("room_id") + s("r1") + s("role") + s("cli") + s("x") + "c0",
     "error missing field `device_pubkey`"),
    ("outer 81a470696e67c0", "ok a470696e67"),
    ("outer 07", "ok a470696e67"),
    ("outer ad6a6f696e5f6163636570746564", "ok ad6a6f696e5f6163636570746564"),
    ("outer 81a470696e67c3", "error wrong msgpack marker True"),
    ("outer a464617461", "error invalid type: unit variant, expected struct variant"),
    ("outer 0a", "error invalid value: integer `10`, expected variant index 0 <= i < 10"),
    ("outer a3666f6f", "error unknown variant `foo`, expected one of " + frame_names),
    ("outer 8104" + data[12:], "ok " + data),
    ("outer 81" + s("data") + "80", "error missing field `room_id`"),
    ("outer 82a470696e67c0a470696e67c0", "error array had incorrect length, expected 2"),
    ("outer ", "error IO error while reading marker: failed to fill whole buffer"),
    ("outer d0ff", "error invalid type: integer `-1`, expected variant identifier"),
]

# --- end-to-end messages ---
pe = b"\x81\xacprocess_exit\x81\xa4code"
status = enc({"cli_status": {"cpu_percent_x10": 200, "memory_bytes": 0, "rx_bytes_per_sec": 0,
                             "tx_bytes_per_sec": 0, "process_name": "", "collected_at_unix_ms": 0}})
meta = enc({"cli_metadata": {"project_path": "x", "project_id": None}})
stream_exit = (b"\x81\xb2terminal_stream_v2\x82\xa9stream_id\xafworkspace_shell\xa7message\x81\xa4exit"
               b"\x81\xa4code\x00")
cases += [
    ("plain a9686561727462656174", ok_plain(b"\xa9heartbeat")),
    ("plain 11", ok_plain(b"\xa9heartbeat")),
    ("plain 81a9686561727462656174c0", ok_plain(b"\xa9heartbeat")),
    ("plain 811100", "error wrong msgpack marker FixPos(0)"),
    (plain({"process_exit": {"code": None}}), ok_plain(pe + b"\xc0")),
    (plain({"process_exit": {"code": -1}}), ok_plain(pe + b"\xff")),
    (plain({"process_exit": {"code": 200}}), ok_plain(pe + b"\xcc\xc8")),
    (plain({"process_exit": {"code": -200}}), ok_plain(pe + b"\xd1\xff\x38")),
    (plain({"process_exit": {}}), ok_plain(pe + b"\xc0")),
    (plain({"process_exit": [7]}), ok_plain(pe + b"\x07")),
    (plain({"process_exit": []}), "error invalid length 0, expected struct variant PlainMsg::ProcessExit with 1 element"),
    (plain({"process_exit": Bin(b"")}), "error invalid length 0, expected struct variant PlainMsg::ProcessExit with 1 element"),
    (plain({"process_exit": Bin(b"\x07")}), "error invalid type: integer `7`, expected option"),
    (plain({"process_exit": [1, 2]}), "error array had incorrect length, expected 1"),
    ("plain " + (b"\x81\xacprocess_exit\x82\xa4code\x01\xa4code\x02").hex(), "error duplicate field `code`"),
    (plain("process_exit"), "error invalid type: unit variant, expected struct variant"),
    (plain("cli_status"), "error invalid type: unit variant, expected newtype variant"),
    (plain({23: None}), "error invalid value: integer `23`, expected variant index 0 <= i < 23"),
    (plain({"heartbeat": None, "x": None}), "error array had incorrect length, expected 2"),
    ("plain " + status.hex(), ok_plain(status)),
    (plain({"cli_status": {"cpu_percent_x10": 65536}}), "error invalid value: integer `65536`, expected u16"),
    (plain({"cli_status": {"cpu_percent_x10": 1, "rx_bytes_per_sec": 0}}), "error missing field `memory_bytes`"),
    ("plain " + meta.hex(), ok_plain(meta)),
    (plain({"cli_metadata": ["x"]}), ok_plain(meta)),
    (plain({19: {"project_id": None, "project_path": "x"}}), ok_plain(meta)),
    (plain({"cli_metadata": {}}), "error missing field `project_path`"),
    ("plain " + stream_exit.hex(), ok_plain(stream_exit)),
    (plain({"terminal_stream_v2": {"stream_id": "workspace_shell", "message": {10: {}}}}),
     ok_plain(stream_exit[:-1] + b"\xc0")),
    (plain({"terminal_stream_v2": {"stream_id": "s", "message": {11: {}}}}),
     "error invalid value: integer `11`, expected variant index 0 <= i < 11"),
    (plain({"terminal_stream_v2": {"stream_id": "s", "message": "exit"}}),
     "error invalid type: unit variant, expected struct variant"),
    (plain({"terminal_stream_v2": {"stream_id": "s", "message": {"exit": {"code": 2147483648}}}}),
     "error invalid value: integer `2147483648`, expected i32"),
    (plain({"terminal_stream_v2": {"stream_id": "s", "message": {"input": {"input_seq": 1, "bytes": []}}}}),
     "error missing field `input_stream_id`"),
    (plain({"resize_event_v2": Bin(b"\x01\x02\x03")}),
     ok_plain(enc({"resize_event_v2": {"resize_seq": 1, "cols": 2, "rows": 3, "input_stream_id": "legacy",
                                       "last_input_ack": 0}}))),
    (plain({"resize_ack_v2": Bin(b"\x05\x06")}), ok_plain(enc({"resize_ack_v2": {"resize_seq": 5}}))),
    (plain({"hello_v2": {"protocol_versions": [2], "capabilities": [
        "terminal_state", "zz", "compression", 0, {6: None}, {10: None}, {"compression": True}, [1]]}}),
     ok_plain(enc({"hello_v2": {"protocol_versions": [2],
                                "capabilities": ["terminal_state", "compression", "compression"]}}))),
    (plain({"hello_v2": {"protocol_versions": [2], "capabilities": ["terminal_state", "zz"]}})[:-6],
     "error IO error while reading marker: failed to fill whole buffer"),
]

# --- workspace requests: both argument orders, array forms, error texts ---
OPS = ("capabilities cancel list_directory search_files read_file git_summary git_status git_diff git_history "
       "git_commit_detail git_list_refs git_stage git_unstage git_discard git_apply_patch git_checkout "
       "git_create_branch git_rename_branch git_delete_branch git_create_tag git_commit git_remote "
       "git_commit_action git_reset shell_list shell_create shell_input shell_resize shell_snapshot shell_close "
       "shell_close_all").split()


def req(op, **fields):
    env = {"request_id": "r", "project_id": "p", "deadline_unix_ms": 5, "idempotency_key": None, "operation": op}
    env.update(fields)
    return {"workspace_request": env}


caps = ok_plain(enc(req({"op": "capabilities"})))
cancel = ok_plain(enc(req({"op": "cancel", "args": {"target_request_id": "x"}})))
cases += [
    (plain(req({"op": "capabilities"})), caps),
    (plain(req({"op": 0})), caps),
    (plain(req({"op": "capabilities", "args": None})), caps),
    (plain(req(["capabilities", None])), caps),
    (plain({"workspace_request": {0: "r", 1: "p", 2: 5, 4: {"op": 0}, 7: [1, 2]}}), caps),
    (plain(req({"op": "capabilities", "args": {}})),
     "error invalid type: map, expected unit variant WorkspaceRequest::Capabilities"),
    (plain(req(["capabilities"])), "error invalid length 1, expected adjacently tagged enum WorkspaceRequest"),
    (plain(req({"args": {"target_request_id": "x"}, "op": "cancel"})), cancel),
    (plain(req({"args": {0: "x"}, "op": 1})), cancel),
    (plain(req({"op": "cancel"})), "error missing field `args`"),
    (plain(req({"args": {}})), "error missing field `op`"),
    (plain(req({})), "error missing field `op`"),
    (plain(req({"op": "cancel", "args": ["x"]})),
     "error invalid type: sequence, expected struct variant WorkspaceRequest::Cancel"),
    (plain(req({"z": 1, "op": "git_status", "y": [{"a": [1]}]})), ok_plain(enc(req({"op": "git_status"})))),
    (plain(req(Raw(b"\x82" + enc("op") + enc("git_status") + enc("op") + enc("git_status")))),
     "error duplicate field `op`"),
    (plain(req({"op": "Cancel"})),
     "error unknown variant `Cancel`, expected one of " + ", ".join(f"`{o}`" for o in OPS)),
    (plain(req({"op": 31})), "error invalid value: integer `31`, expected variant index 0 <= i < 31"),
    (plain(req({"op": -1})), "error invalid type: integer `-1`, expected variant identifier"),
    (plain(req("git_status")),
     'error invalid type: string "git_status", expected adjacently tagged enum WorkspaceRequest'),
    (plain({"workspace_request": ["r", "p", 5, None, {"op": "shell_list"}]}),
     ok_plain(enc(req({"op": "shell_list"})))),
    (plain({"workspace_request": ["r", "p", 5, None, {"op": "shell_list"}, 1]}),
     "error array had incorrect length, expected 5"),
    (plain({"workspace_request": ["r", "p", 5, None]}),
     "error invalid length 4, expected struct WorkspaceRequestEnvelope with 5 elements"),
    (plain(req({"op": 0}, deadline_unix_ms=-1)), "error invalid value: integer `-1`, expected u64"),
    (plain(req({"op": 0}, deadline_unix_ms=1.5)), "error invalid type: floating point `1.5`, expected u64"),
    (plain(req({"op": 0}, deadline_unix_ms="x")), "error wrong msgpack marker FixStr(1)"),
    (plain({"workspace_request": Bin(b"")}),
     "error invalid length 0, expected struct WorkspaceRequestEnvelope with 5 elements"),
    (plain(req(Bin(b"\x01\x02"))), "error invalid type: integer `2`, expected struct variant WorkspaceRequest::Cancel"),
    (plain(req({"op": "list_directory", "args": {"path": "a", "offset": 1, "limit": 70000}})),
     "error invalid value: integer `70000`, expected u16"),
    # A string in a number field: marker error when read straight, kind error from a buffered value.
    (plain(req({"op": "list_directory", "args": {"path": "a", "offset": 1, "limit": "x"}})),
     "error wrong msgpack marker FixStr(1)"),
    (plain(req({"args": {"path": "a", "offset": 1, "limit": "x"}, "op": "list_directory"})),
     'error invalid type: string "x", expected u16'),
    # A 16-bit key counts as a position when read straight, not from a buffered value.
    (plain(req({"op": "shell_create", "args": {Raw(b"\xcd\x00\x00"): 5, "rows": 2}})),
     ok_plain(enc(req({"op": "shell_create", "args": {"cols": 5, "rows": 2}})))),
    (plain(req({"args": {Raw(b"\xcd\x00\x00"): 5, "rows": 2}, "op": "shell_create"})),
     "error invalid type: integer `0`, expected field identifier"),
    (plain(req({"op": "shell_input", "args": {"shell_id": "s", "input_seq": 1, "bytes": Bin(b"\x01")}})),
     ok_plain(enc(req({"op": "shell_input", "args": {"shell_id": "s", "input_seq": 1, "bytes": Bin(b"\x01")}})))),
    (plain(req({"args": {"shell_id": "s", "input_seq": 1, "bytes": Bin(b"\x01")}, "op": "shell_input"})),
     "error invalid type: byte array, expected a sequence"),
]

# --- workspace answers and events ---


def resp(result, **fields):
    env = {"request_id": "q", "project_id": "p", "result": result}
    env.update(fields)
    return {"workspace_response": env}


head = b"\x81\xb2workspace_response\x83\xaarequest_id\xa1q\xaaproject_id\xa1p\xa6result"
ack_msg = ok_plain(head + bytes.fromhex("81a24f6b81a46b696e64a361636b"))
err_result = (bytes.fromhex("81a345727283a4636f6465a96e6f745f666f756e64a76d657373616765") + enc("gone") +
              bytes.fromhex("a9726574727961626c65c3"))
cases += [
    (plain(resp({"Ok": {"kind": "ack"}})), ack_msg),
    (plain(resp({"Ok": {"kind": "ack", "value": None}})), ack_msg),
    (plain(resp({"Ok": {"value": None, "kind": "ack"}})), ack_msg),
    (plain(resp({"Ok": {"kind": 14}})), ack_msg),
    (plain(resp({"Ok": {"kind": "ack", "zz": [1, {}]}})), ack_msg),
    (plain(resp({"Ok": ["ack", None]})), ack_msg),
    (plain(resp({0: {"kind": "ack"}})), ack_msg),
    (plain({"workspace_response": {"result": {"Ok": {"kind": "ack"}}, "project_id": "p", "request_id": "q"}}), ack_msg),
    (plain(resp({"Ok": {"kind": "ack", "value": 0}})),
     "error invalid type: integer `0`, expected unit variant WorkspaceResponse::Ack"),
    (plain(resp({"Ok": {"kind": "directory"}})), "error missing field `value`"),
    (plain(resp({"Ok": {"value": {}}})), "error missing field `kind`"),
    (plain(resp({"Ok": {"kind": 15}})), "error invalid value: integer `15`, expected variant index 0 <= i < 15"),
    (plain(resp({"Ok": ["ack"]})), "error invalid length 1, expected adjacently tagged enum WorkspaceResponse"),
    (plain(resp("Ok")), "error invalid type: unit variant, expected newtype variant"),
    (plain(resp({"Ok": {"kind": "ack"}, "Err": None})), "error array had incorrect length, expected 2"),
    (plain(resp({2: None})), "error invalid value: integer `2`, expected `Ok` or `Err`"),
    ("plain " + (head + err_result).hex(), ok_plain(head + err_result)),
    (plain(resp({"Err": {"code": 13, "message": "gone", "retryable": True}})),
     ok_plain(enc(resp({"Err": {"code": "internal", "message": "gone", "retryable": True}})))),
    (plain(resp({"Err": {"code": {"busy": None}, "message": "gone", "retryable": True}})),
     ok_plain(enc(resp({"Err": {"code": "busy", "message": "gone", "retryable": True}})))),
    (plain(resp({"Err": {"code": 14, "message": "gone", "retryable": True}})),
     "error invalid value: integer `14`, expected variant index 0 <= i < 14"),
    (plain(resp({"Err": {"code": "busy", "message": "gone"}})), "error missing field `retryable`"),
    ("plain " + (head + b"\x81\xa3Err\x82\xa4code\xa4busy\xa4code\xa4busy").hex(), "error duplicate field `code`"),
    (plain({"workspace_response": {"request_id": "q"}}), "error missing field `project_id`"),
    (plain({"workspace_response": Bin(b"")}),
     "error invalid length 0, expected struct WorkspaceResponseEnvelope with 3 elements"),
    (plain({"workspace_event": {"project_id": "p", "event_seq": 3,
                                "event": {"value": {"fingerprint": "f"}, "kind": "git_status_changed"}}}),
     ok_plain(enc({"workspace_event": {"project_id": "p", "event_seq": 3,
                                       "event": {"kind": "git_status_changed", "value": {"fingerprint": "f"}}}}))),
]

# --- compression, against Python's zlib ---
text = b"hello world " * 50
over = raw_deflate(bytes(16 * 1024 * 1024 + 1), 9)
cases += [
    ("compress 1 " + "00" * 256, Inflates(bytes(256))),
    ("compress 1 " + text.hex().upper(), Inflates(text)),
    ("compress 1 " + "00" * 255, "ok 00" + "00" * 255),
    ("compress 0 " + text.hex(), "ok 00" + text.hex()),
    ("compress 1", "ok 00"),
    ("decompress 01" + over.hex(), "error decompressed payload exceeds maximum allowed size"),
    ("decompress 01" + raw_deflate(b"hello")[:-1].hex(), "error truncated DEFLATE stream"),
    ("decompress 01ff", "error invalid DEFLATE payload: invalid block type"),
    ("decompress 02", "ok 02"),
]

probe_driver.check(probe, "wire", cases,
                   lambda want, got: want.judge(got) if isinstance(want, Inflates) else got == [want])

#!/usr/bin/env python3
"""Drives the workspace shells of `quorvane-probe workspace` one command at a time, with /bin/sh as
the shell: creation at 0x0 and reuse, ids and titles, typing and resizing, an exit seen in one
poll, an old exit before a new start, a shell held at 64 chunks, and closes that leave no reader,
writer, master or zombie in the probe, also with a background job keeping the terminal."""
import hashlib
import os
import re
import select
import subprocess
import sys
import tempfile
import time

from msgpack_lite import Bin, enc, from_hex

probe = sys.argv[1]
tmp = tempfile.TemporaryDirectory()
root = os.path.realpath(tmp.name)
pid = hashlib.sha256(root.encode()).hexdigest()[:32]
NEVER = 2**64 - 1
# No command may hang the test: one that takes longer fails naming the command.
COMMAND_SECONDS = 30
failures = 0
passed = 0


def fail(what):
    print(f"FAIL {what}")
    sys.exit(1)


def check(ok, what):
    global failures, passed
    if ok:
        passed += 1
    else:
        failures += 1
        print(f"FAIL {what}")


env = {k: v for k, v in os.environ.items() if k not in ("ENV", "PS1")}
env.update(SHELL="/bin/sh", PS1="$ ")
proc = subprocess.Popen([probe, "workspace", "--root", root], stdin=subprocess.PIPE, stdout=subprocess.PIPE, env=env)
pending = b""


def ask(command):
    """Sends one command and returns its answer lines (before `end`)."""
    global pending
    proc.stdin.write(command.encode() + b"\n")
    proc.stdin.flush()
    end = time.monotonic() + COMMAND_SECONDS
    while not re.search(rb"(^|\n)end\n", pending):
        left = end - time.monotonic()
        if left <= 0 or not select.select([proc.stdout], [], [], left)[0]:
            proc.kill()
            fail(f"no answer to {command[:60]} within {COMMAND_SECONDS} s")
        chunk = os.read(proc.stdout.fileno(), 1 << 20)
        if not chunk:
            fail(f"the probe ended while answering {command[:60]}")
        pending += chunk
    m = re.search(rb"(^|\n)end\n", pending)
    answer, pending = pending[:m.start() + len(m.group(1))], pending[m.end():]
    return answer.decode().splitlines()


def request(op, args=None, rid="r"):
    operation = {"op": op} if args is None else {"op": op, "args": args}
    envelope = {"request_id": rid, "project_id": pid, "deadline_unix_ms": NEVER, "idempotency_key": None,
                "operation": operation}
    return ask("request " + enc({"workspace_request": envelope}).hex())


def answer(lines):
    """The result of a request's single response line."""
    if len(lines) != 1 or not lines[0].startswith("msg "):
        fail(f"expected one response, got {lines}")
    return from_hex(lines[0][4:])["workspace_response"]["result"]


def exact(op, args, result):
    """The response line of a request, byte for byte."""
    want = "msg " + enc({"workspace_response": {"request_id": "r", "project_id": pid, "result": result}}).hex()
    got = request(op, args)
    check(got == [want], f"{op} {args}: got {[g[:200] for g in got]}, want {result}")


def descriptor(sid, title, cols, rows, seq):
    return {"shell_id": sid, "title": title, "cols": cols, "rows": rows, "last_output_seq": seq, "exited": False,
            "exit_code": None}


def snapshot(d, seq):
    # An empty byte string goes out as the empty array.
    return {"Ok": {"kind": "shell_created", "value": {"descriptor": d, "first_output_seq": seq,
                                                      "last_output_seq": seq, "bytes": [],
                                                      "complete_screen": False}}}


ACK = {"Ok": {"kind": "ack"}}
NOT_FOUND = {"Err": {"code": "not_found", "message": "shell was not found", "retryable": False}}


def events(lines):
    out = []
    for line in lines:
        w = line.split(" ")
        if w[0] != "shell":
            fail(f"not a shell event: {line[:200]}")
        out.append((w[1], w[2], bytes.fromhex(w[3]) if w[1] == "output" else w[3:]))
    return out


def output(evs):
    return b"".join(e[2] for e in evs if e[0] == "output")


def type_(text):
    got = ask("shell-input " + text.encode().hex())
    check(got == ["ok"], f"typing {text!r}: {got}")


def until(text):
    """Polls until the output holds `text`; waiting for the next prompt too keeps the echo of the
    next typed line after it."""
    return events(ask("shells until " + text.encode().hex()))


def number(tag):
    """Polls until the shell printed "{tag}={digits}." and returns the digits."""
    seen, end = b"", time.monotonic() + COMMAND_SECONDS
    while time.monotonic() < end:
        seen += output(events(ask("shells")))
        m = re.search(tag.encode() + rb"=([0-9]+)\.", seen)
        if m:
            return int(m.group(1))
    fail(f"the shell never printed {tag}=")


def leftovers():
    """Shell threads, pty masters and unreaped children of the probe."""
    threads = masters = zombies = 0
    for task in os.listdir(f"/proc/{proc.pid}/task"):
        try:
            with open(f"/proc/{proc.pid}/task/{task}/comm") as f:
                threads += f.read().startswith("qv-shell-")
            with open(f"/proc/{proc.pid}/task/{task}/children") as f:
                children = f.read().split()
        except OSError:  # a thread that just ended
            continue
        for child in children:
            try:
                with open(f"/proc/{child}/stat") as s:
                    zombies += s.read().rsplit(")", 1)[1].split()[0] == "Z"
            except OSError:
                pass
    for fd in os.listdir(f"/proc/{proc.pid}/fd"):
        try:
            masters += os.readlink(f"/proc/{proc.pid}/fd/{fd}") in ("/dev/ptmx", "/dev/pts/ptmx")
        except OSError:
            pass
    return threads, masters, zombies


def settled(shell_pid, what):
    """Waits (bounded) until the probe holds nothing of its shells and the shell process is gone."""
    end = time.monotonic() + 10
    while time.monotonic() < end:
        if leftovers() == (0, 0, 0) and not os.path.exists(f"/proc/{shell_pid}"):
            check(True, what)
            return
        time.sleep(0.01)
    check(False, f"{what}: threads, masters, zombies = {leftovers()}, shell alive = {os.path.exists(f'/proc/{shell_pid}')}")


strays = []
try:
    # The first shell of the process: shell-1, "Shell 1", 0 x 0 made 1 x 1.
    exact("shell_create", {"cols": 0, "rows": 0}, snapshot(descriptor("shell-1", "Shell 1", 1, 1, 0), 0))
    first = until("$ ")
    check(first[0] == ("started", "shell-1", ["1", "1"]), f"started first: {first[:1]}")
    seq = sum(1 for e in first if e[0] == "output")
    # Reuse: the live shell as it stands, the asked size ignored.
    exact("shell_create", {"cols": 100, "rows": 40}, snapshot(descriptor("shell-1", "Shell 1", 1, 1, seq), seq))
    exact("shell_list", None, {"Ok": {"kind": "shell_list", "value": [descriptor("shell-1", "Shell 1", 1, 1, seq)]}})
    # Synchronisation requests are refused even for a live shell.
    exact("shell_input", {"shell_id": "shell-1", "input_seq": 1, "bytes": Bin(b"x")},
          {"Err": {"code": "unsupported", "message": "shell synchronization requires terminal_stream_v2",
                   "retryable": False}})

    check(ask("shell-resize 0 0") == ["ok"], "resize to 0 x 0")
    check(answer(request("shell_list"))["Ok"]["value"][0]["cols"] == 1, "0 columns became 1")
    check(ask("shell-resize 132 43") == ["ok"], "resize to 132 x 43")
    type_("stty size\r")
    check(b"\r\n43 132\r\n$ " in output(until("\r\n43 132\r\n$ ")), "the terminal has the new size")
    type_("echo hi\r")
    check(b"\r\nhi\r\n$ " in output(until("\r\nhi\r\n$ ")), "echo hi")

    # Nobody polls while the shell says goodbye and exits: one poll has the rest and the exit.
    type_("echo bye; exit\r")
    check(ask("shells ended") == [], "the shell ended")
    last = events(ask("shells"))
    check(last and last[-1] == ("exit", "shell-1", ["-"]), f"exit last: {last[-1:]}")
    check(b"\r\nbye\r\n" in output(last), f"bye before the exit: {output(last)!r}")
    check(all(e[0] == "output" for e in last[:-1]), "only output before the exit")
    exact("shell_close", {"shell_id": "shell-1"}, NOT_FOUND)
    check(ask("shell-input 78") == ["error not_found shell was not found"], "input without a live shell")

    # Ids never come back; titles do. A second close of a closed shell finds nothing.
    exact("shell_create", {"cols": 80, "rows": 24}, snapshot(descriptor("shell-2", "Shell 1", 80, 24, 0), 0))
    until("$ ")
    exact("shell_close", {"shell_id": "shell-2"}, ACK)
    exact("shell_close", {"shell_id": "shell-2"}, NOT_FOUND)
    check(events(ask("shells")) == [("exit", "shell-2", ["-"])], "a closed shell's exit")

    # A shell that ended unpolled still counts for the title, and its exit comes before the next start.
    exact("shell_create", {"cols": 80, "rows": 24}, snapshot(descriptor("shell-3", "Shell 1", 80, 24, 0), 0))
    until("$ ")
    type_("exit\r")
    check(ask("shells ended") == [], "shell-3 ended")
    exact("shell_create", {"cols": 80, "rows": 24}, snapshot(descriptor("shell-4", "Shell 2", 80, 24, 0), 0))
    order = [(e[0], e[1]) for e in events(ask("shells")) if e[0] != "output"]
    check(order == [("exit", "shell-3"), ("started", "shell-4")], f"old exit before new start: {order}")

    # Nobody polls a shell running yes: its reader stops with 64 chunks queued, nothing lost.
    type_("yes\r")
    check(ask("shells held") == [], "the queue filled")
    held = events(ask("shells"))
    check(len(held) == 64 and all(e[0] == "output" and len(e[2]) <= 32768 for e in held),
          f"64 chunks held: {len(held)}")
    stream = output(held)
    stream = stream[stream.index(b"y\r\n"):]
    stream = stream[:stream.rindex(b"y\r\n") + 3]
    check(stream == b"y\r\n" * (len(stream) // 3), "the held output is whole")
    exact("shell_close", {"shell_id": "shell-4"}, ACK)
    check(events(ask("shells")) == [("exit", "shell-4", ["-"])], "the busy shell's exit")
    end = time.monotonic() + 10
    while leftovers() != (0, 0, 0) and time.monotonic() < end:
        time.sleep(0.01)
    check(leftovers() == (0, 0, 0), f"closing a shell held at 64 chunks frees it: {leftovers()}")

    # A background job keeps the terminal: closing still ends the threads, frees the master and
    # reaps the shell.
    exact("shell_create", {"cols": 80, "rows": 24}, snapshot(descriptor("shell-5", "Shell 1", 80, 24, 0), 0))
    until("$ ")
    type_("echo shell=$$.\r")
    shell5 = number("shell")
    type_("sleep 1000 & echo job=$!.\r")
    strays.append(number("job"))
    exact("shell_close_all", None, ACK)
    check(events(ask("shells")) == [("exit", "shell-5", ["-"])], "close_all's exit")
    settled(shell5, "closing with sleep 1000 & running frees everything")
    exact("shell_close_all", None, ACK)
finally:
    for job in strays:
        try:
            os.kill(job, 9)
        except ProcessLookupError:
            pass
    proc.stdin.close()
    try:
        proc.wait(timeout=COMMAND_SECONDS)
    except subprocess.TimeoutExpired:
        proc.kill()
        fail("the probe did not end after its input closed")

check(proc.returncode == 0, f"probe exit status {proc.returncode}")
print(f"{passed} passed, {failures} failed")
sys.exit(1 if failures else 0)

#!/usr/bin/env python3
"""Drives `quorvane-probe workspace` from the outside over a real temporary project: the metadata,
each file operation round-tripped through its workspace_request and workspace_response bytes, the
lifecycle answers (other project, cancel before arrival, deadline, idempotency), refusals, and
bad input lines."""
import hashlib
import io
import os
import sqlite3
import struct
import subprocess
import sys
import tarfile
import tempfile
import zipfile
import zlib

import probe_driver
from msgpack_lite import Bin, enc, from_hex

probe = sys.argv[1]
tmp = tempfile.TemporaryDirectory()
root = os.path.join(tmp.name, "project")


def write(rel, data):
    path = os.path.join(root, rel)
    os.makedirs(os.path.dirname(path), exist_ok=True)
    with open(path, "wb") as f:
        f.write(data)


write("docs/guide.md", b"# Guide")
write("a.txt", b"alpha")
write("B.txt", b"bravo")
write("node_modules/guide.js", b"")
os.makedirs(os.path.join(root, "Zdir"))
os.mkfifo(os.path.join(root, "pipe.txt"))
image = os.urandom(1048576)  # a 1 MiB image that no frame could carry: the probe answers it as it is
write("photo.png", image)
os.symlink(root, os.path.join(tmp.name, "via-link"))


def png(width, height):
    """An RGB PNG of one flat colour."""
    def chunk(kind, body):
        return struct.pack(">I", len(body)) + kind + body + struct.pack(">I", zlib.crc32(kind + body))
    rows = b"".join(b"\0" + b"\x20\x80\xc0" * width for _ in range(height))
    return (b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", struct.pack(">IIBBBBB", width, height, 8, 2, 0, 0, 0))
            + chunk(b"IDAT", zlib.compress(rows)) + chunk(b"IEND", b""))


write("wide.png", png(600, 400))
with zipfile.ZipFile(os.path.join(root, "kit.zip"), "w") as z:
    z.writestr(zipfile.ZipInfo("dir/", (2024, 2, 29, 13, 45, 58)), b"")
    z.writestr(zipfile.ZipInfo("dir\\a.txt", (1980, 1, 1, 0, 0, 0)), b"hello")
    z.writestr(zipfile.ZipInfo("../escape", (2024, 2, 29, 13, 45, 58)), b"x")
tar_bytes = io.BytesIO()
with tarfile.open(fileobj=tar_bytes, mode="w:gz") as t:
    for name, data in (("./src/", None), ("./src/main.c", b"int main;")):
        info = tarfile.TarInfo(name)
        info.mtime = 1700000000
        if data is None:
            info.type = tarfile.DIRTYPE
            t.addfile(info)
        else:
            info.size = len(data)
            t.addfile(info, io.BytesIO(data))
write("src.tar.gz", tar_bytes.getvalue())
deflate = zlib.compressobj(9, zlib.DEFLATED, -15)
body = b"notes " * 100
write("notes.gz", b"\x1f\x8b\x08\x08" + struct.pack("<I", 1700000000) + b"\x00\x03inner.txt\x00"
      + deflate.compress(body) + deflate.flush() + struct.pack("<II", zlib.crc32(body), len(body)))
db = sqlite3.connect(os.path.join(root, "app data #1.sqlite"))
db.executescript("CREATE TABLE people (id INTEGER PRIMARY KEY, name TEXT NOT NULL, note);"
                 "CREATE INDEX people_name ON people(name);")
db.close()
db_size = os.path.getsize(os.path.join(root, "app data #1.sqlite"))

real = os.path.realpath(root)
pid = hashlib.sha256(real.encode()).hexdigest()[:32]
NEVER = 2**64 - 1


def request(op, args=None, rid="r1", project=None, deadline=NEVER, key=None):
    operation = {"op": op} if args is None else {"op": op, "args": args}
    env = {"request_id": rid, "project_id": pid if project is None else project, "deadline_unix_ms": deadline,
           "idempotency_key": key, "operation": operation}
    return "request " + enc({"workspace_request": env}).hex()


def answered(result, rid="r1"):
    """The answer lines of one request: its response and no events."""
    return ["msg " + enc({"workspace_response": {"request_id": rid, "project_id": pid, "result": result}}).hex()]


def err(code, message, retryable=False):
    return {"Err": {"code": code, "message": message, "retryable": retryable}}


def exactly(lines):
    return lambda got: got == lines


def ok_value(kind, check):
    """A single response whose Ok answer has `kind` and a value that `check` accepts."""
    def judge(got):
        if len(got) != 1 or not got[0].startswith("msg "):
            return False
        result = from_hex(got[0][4:])["workspace_response"]["result"]
        return "Ok" in result and result["Ok"]["kind"] == kind and check(result["Ok"].get("value"))
    return judge


def names(page):
    return [e["name"] for e in page["entries"]]


def text(path, language, content):
    return {"kind": "text", "path": path, "language": language, "content": content, "truncated": False}


capabilities = {"files": True, "git_read": True, "git_write": True, "shell": True, "directory_page_size": 100,
                "directory_entry_limit": 1000, "git_history_page_size": 20, "text_preview_limit": 524288,
                "image_preview_limit": 1048576, "shell_limit": 1}

cases = [
    ("metadata", exactly(["msg " + enc({"cli_metadata": {"project_path": real, "project_id": pid}}).hex()])),
    (request("capabilities"), exactly(answered({"Ok": {"kind": "capabilities", "value": capabilities}}))),
    (request("list_directory", {"path": "", "offset": 0, "limit": 100}),
     ok_value("directory", lambda v: names(v) == ["docs", "Zdir", "a.txt", "app data #1.sqlite", "B.txt", "kit.zip",
                                                  "notes.gz", "photo.png", "pipe.txt", "src.tar.gz", "wide.png"]
              and v["path"] == "" and v["has_more"] is False and v["next_offset"] is None)),
    (request("list_directory", {"path": "docs", "offset": 0, "limit": 0}),
     ok_value("directory", lambda v: [e["path"] for e in v["entries"]] == ["docs/guide.md"]
              and v["entries"][0]["size"] == 7 and v["entries"][0]["is_directory"] is False)),
    (request("search_files", {"query": " GUIDE ", "limit": 10}),
     ok_value("file_search", lambda v: [e["path"] for e in v["entries"]] == ["docs/guide.md"] and not v["capped"])),
    (request("read_file", {"path": "docs/guide.md", "max_bytes": 100, "image_variant": "thumbnail"}),
     exactly(answered({"Ok": {"kind": "file", "value": text("docs/guide.md", "markdown", "# Guide")}}))),
    (request("read_file", {"path": "photo.png", "max_bytes": 2**32 - 1, "image_variant": "original"}),
     ok_value("file", lambda v: v["kind"] == "image" and v["mime"] == "image/png" and v["bytes"] == Bin(image))),
    (request("read_file", {"path": "wide.png", "max_bytes": 2**32 - 1, "image_variant": "thumbnail"}),
     ok_value("file", lambda v: v["kind"] == "image" and v["mime"] == "image/jpeg" and (v["width"], v["height"]) == (512, 341)
              and v["bytes"][:2] == b"\xff\xd8" and v["truncated"] is False)),
    (request("read_file", {"path": "wide.png", "max_bytes": 2**32 - 1, "image_variant": "original"}),
     ok_value("file", lambda v: v["kind"] == "image" and v["mime"] == "image/png" and (v["width"], v["height"]) == (600, 400)
              and v["bytes"] == Bin(png(600, 400)))),
    # DOS times are UTC; "\\" separates; a name leaving the archive is skipped.
    (request("read_file", {"path": "kit.zip", "max_bytes": 0, "image_variant": "thumbnail"}),
     exactly(answered({"Ok": {"kind": "file", "value": {"kind": "archive", "path": "kit.zip", "format": "zip", "entries": [
         {"path": "dir/", "is_directory": True, "size": 0, "modified_unix_seconds": 1709214358},
         {"path": "dir/a.txt", "is_directory": False, "size": 5, "modified_unix_seconds": 315532800}],
         "has_more": False}}}))),
    (request("read_file", {"path": "src.tar.gz", "max_bytes": 0, "image_variant": "thumbnail"}),
     exactly(answered({"Ok": {"kind": "file", "value": {"kind": "archive", "path": "src.tar.gz", "format": "tar.gz", "entries": [
         {"path": "src/", "is_directory": True, "size": 0, "modified_unix_seconds": 1700000000},
         {"path": "src/main.c", "is_directory": False, "size": 9, "modified_unix_seconds": 1700000000}],
         "has_more": False}}}))),
    (request("read_file", {"path": "notes.gz", "max_bytes": 0, "image_variant": "thumbnail"}),
     exactly(answered({"Ok": {"kind": "file", "value": {"kind": "archive", "path": "notes.gz", "format": "gz", "entries": [
         {"path": "inner.txt", "is_directory": False, "size": 600, "modified_unix_seconds": 1700000000}],
         "has_more": False}}}))),
    (request("read_file", {"path": "app data #1.sqlite", "max_bytes": 0, "image_variant": "thumbnail"}),
     exactly(answered({"Ok": {"kind": "file", "value": {"kind": "database", "path": "app data #1.sqlite", "format": "sqlite",
         "size": db_size, "objects": [
             {"name": "people", "kind": "table", "columns": [
                 {"name": "id", "declared_type": "INTEGER", "nullable": False, "primary_key": True},
                 {"name": "name", "declared_type": "TEXT", "nullable": False, "primary_key": False},
                 {"name": "note", "declared_type": "", "nullable": True, "primary_key": False}]},
             {"name": "people_name", "kind": "index", "table_name": "people", "columns": []}],
         "has_more": False}}}))),
    (request("read_file", {"path": "pipe.txt", "max_bytes": 10, "image_variant": "thumbnail"}),
     exactly(answered(err("invalid_request", "path is not a file")))),
    (request("read_file", {"path": "../x", "max_bytes": 10, "image_variant": "thumbnail"}),
     exactly(answered(err("path_outside_project", "path is outside the current project")))),
    (request("list_directory", {"path": "", "offset": 0, "limit": 1}, project="f" * 32),
     exactly(answered(err("path_outside_project", "path is outside the current project")))),
    # A cancel before its request arrives refuses that request once.
    (request("cancel", {"target_request_id": "later"}, rid="c1"), exactly(answered({"Ok": {"kind": "ack"}}, "c1"))),
    (request("capabilities", rid="later"), exactly(answered(err("cancelled", "workspace request was cancelled", True),
                                                              "later"))),
    (request("capabilities", rid="later"), ok_value("capabilities", lambda v: v == capabilities)),
    (request("capabilities", deadline=0), exactly(answered(err("timeout", "workspace request timed out", True)))),
    # The cache key is the operation and the key: another path with the same key gets the stored preview.
    (request("read_file", {"path": "a.txt", "max_bytes": 100, "image_variant": "thumbnail"}, key="k"),
     exactly(answered({"Ok": {"kind": "file", "value": text("a.txt", "plain_text", "alpha")}}))),
    (request("read_file", {"path": "B.txt", "max_bytes": 100, "image_variant": "thumbnail"}, key="k"),
     exactly(answered({"Ok": {"kind": "file", "value": text("a.txt", "plain_text", "alpha")}}))),
    (request("shell_input", {"shell_id": "shell-1", "input_seq": 1, "bytes": Bin(b"x")}),
     exactly(answered(err("unsupported", "shell synchronization requires terminal_stream_v2")))),
    ("events", exactly([])),
    ("shells", exactly([])),
    ("request zz", exactly(["error bad hex argument"])),
    ("request " + enc({"heartbeat": None}).hex(), exactly(["error expected a workspace_request message, got heartbeat"])),
    ("request " + enc({"workspace_request": {"request_id": "r"}}).hex(), exactly(["error missing field `project_id`"])),
]

probe_driver.check(probe, "workspace", cases, lambda want, got: want(got), args=["--root", os.path.join(tmp.name, "via-link")],
                   done=False)

# The shell switch shows only in the capabilities' shell limit.
off = dict(capabilities, shell_limit=0)
probe_driver.check(probe, "workspace", [(request("capabilities"), exactly(answered({"Ok": {"kind": "capabilities", "value": off}})))],
                   lambda want, got: want(got), args=["--root", root, "--shell-limit", "0"], done=False)

# A project that cannot be resolved ends the probe with the start-up error.
missing = subprocess.run([probe, "workspace", "--root", os.path.join(tmp.name, "missing")], input="", capture_output=True,
                         text=True, timeout=60)
if missing.returncode != 1 or missing.stderr != "Error: path was not found\n":
    print(f"FAIL missing root: exit {missing.returncode}, stderr {missing.stderr!r}")
    sys.exit(1)
print("missing root refused")

#!/usr/bin/env python3
"""Drives `quorvane-probe workspace` over a real git repository: status and summary (the
fingerprint worked out here with hashlib), a diff page, history, a commit's detail and the refs,
each answer compared byte for byte with the response built here from git's own view."""
import hashlib
import os
import subprocess
import sys
import tempfile

import probe_driver
from msgpack_lite import Bin, enc

probe = sys.argv[1]
tmp = tempfile.TemporaryDirectory()
root = os.path.join(tmp.name, "repo")
os.makedirs(root)
env = dict(os.environ, HOME=tmp.name, GIT_CONFIG_NOSYSTEM="1", GIT_AUTHOR_NAME="Ada", GIT_AUTHOR_EMAIL="a@x",
           GIT_COMMITTER_NAME="Ada", GIT_COMMITTER_EMAIL="a@x", GIT_AUTHOR_DATE="1700000000 +0000",
           GIT_COMMITTER_DATE="1700000000 +0000")
for name in ("GIT_DIR", "GIT_WORK_TREE", "GIT_INDEX_FILE"):
    env.pop(name, None)
os.environ.clear()
os.environ.update(env)  # the probe's git sees the same configuration


def git(*args):
    return subprocess.run(["git", *args], cwd=root, env=env, check=True, capture_output=True, timeout=60).stdout


def write(rel, data):
    path = os.path.join(root, rel)
    os.makedirs(os.path.dirname(path), exist_ok=True)
    with open(path, "wb") as f:
        f.write(data)


git("init", "-q", "-b", "main")
write("a.txt", b"one\n")
write("old.txt", b"old\n")
git("add", "-A")
git("commit", "-q", "-m", "first")
git("tag", "v1")
write("a.txt", b"two\n")
git("mv", "old.txt", "new.txt")
write("notes/todo.md", b"- x\n")
head = git("rev-parse", "HEAD").decode().strip()
short = git("log", "-1", "--format=%h").decode().strip()

real = os.path.realpath(root)
pid = hashlib.sha256(real.encode()).hexdigest()[:32]
NEVER = 2**64 - 1


def request(op, args=None, rid="r1"):
    operation = {"op": op} if args is None else {"op": op, "args": args}
    envelope = {"request_id": rid, "project_id": pid, "deadline_unix_ms": NEVER, "idempotency_key": None,
                "operation": operation}
    return "request " + enc({"workspace_request": envelope}).hex()


def answered(kind, value, rid="r1"):
    return ["msg " + enc({"workspace_response": {"request_id": rid, "project_id": pid,
                                                 "result": {"Ok": {"kind": kind, "value": value}}}}).hex()]


def change(path, status, staged, old=None):
    return {"path": path, "old_path": old, "status": status, "staged": staged}


changes = [change("a.txt", "modified", False), change("new.txt", "renamed", True, "old.txt"),
           change("notes/todo.md", "untracked", False)]
digest = hashlib.sha256(b"main")
for c in changes:
    digest.update(c["path"].encode() + c["status"].encode() + (b"\x01" if c["staged"] else b"\x00")
                  + (c["old_path"] or "").encode())
fingerprint = digest.hexdigest()
diff = git("diff", "--no-ext-diff", "--no-color", "--", ".")
item = {"oid": head, "short_oid": short, "subject": "first", "author": "Ada", "authored_at_unix_ms": 1700000000000,
        "decorations": ["HEAD -> main", "tag: v1"], "parent_oids": []}
commit_diff = git("diff", "--no-ext-diff", "--no-color", "4b825dc642cb6eb9a060e54bf8d69288fbee4904", head, "--", ".")

cases = [
    (request("git_status"), answered("git_status", {"branch": "main", "changes": changes, "fingerprint": fingerprint})),
    (request("git_summary"), answered("git_summary", {"branch": "main", "upstream": None, "ahead": 0, "behind": 0,
                                                      "staged_count": 1, "unstaged_count": 1, "untracked_count": 1,
                                                      "fingerprint": fingerprint})),
    (request("git_diff", {"target": {"kind": "working_tree"}, "cursor": None, "max_bytes": 20}),
     answered("git_diff", {"bytes": Bin(diff[:20]), "next_cursor": "20", "truncated": True})),
    (request("git_history", {"query": "", "author": "", "reference": "", "cursor": None, "limit": 5}),
     answered("git_history", {"items": [item], "next_cursor": None})),
    (request("git_commit_detail", {"oid": head, "cursor": None, "max_bytes": 100000}),
     answered("git_commit_detail", {"item": item, "body": "first\n",
                                    "changed_paths": [change("a.txt", "a", False), change("old.txt", "a", False)],
                                    "diff": {"bytes": Bin(commit_diff), "next_cursor": None, "truncated": False}})),
    (request("git_list_refs"), answered("git_refs", [
        {"name": "refs/heads/main", "short_name": "main", "kind": "local", "current": True, "oid": head},
        {"name": "refs/tags/v1", "short_name": "v1", "kind": "tag", "current": False, "oid": head}])),
]

probe_driver.check(probe, "workspace", cases, lambda want, got: want == got, args=["--root", root])

#!/usr/bin/env python3
"""Drives one fresh `quorvane-probe workspace` process through git writes against a local bare
`origin` while a second clone pushes to it: fetch, pull, push and a commit with push_after. Every
answer and every git_progress event is compared byte for byte with the message built here, ids
included (the counter starts at 1 in a fresh process). A second fresh process fetches from a
loopback HTTP remote that asks for a password: git must fail at once, without a prompt, and the
user name in the remote's URL must not reach the app."""
import hashlib
import http.server
import os
import queue
import subprocess
import sys
import tempfile
import threading

from msgpack_lite import enc

TIMEOUT_SECONDS = 60
probe = sys.argv[1]
tmp = tempfile.TemporaryDirectory()
env = dict(os.environ, HOME=tmp.name, XDG_CONFIG_HOME=os.path.join(tmp.name, "xdg"), GIT_CONFIG_NOSYSTEM="1", GIT_AUTHOR_NAME="Ada", GIT_AUTHOR_EMAIL="a@x",
           GIT_COMMITTER_NAME="Ada", GIT_COMMITTER_EMAIL="a@x", GIT_AUTHOR_DATE="1700000000 +0000",
           GIT_COMMITTER_DATE="1700000000 +0000", LC_ALL="C")
for name in ("GIT_DIR", "GIT_WORK_TREE", "GIT_INDEX_FILE", "GIT_ASKPASS", "SSH_ASKPASS"):
    env.pop(name, None)
origin = os.path.join(tmp.name, "origin.git")
root = os.path.join(tmp.name, "work")
other = os.path.join(tmp.name, "other")


def git(cwd, *args, check=True):
    run = subprocess.run(["git", *args], cwd=cwd, env=env, capture_output=True, timeout=60)
    if check and run.returncode != 0:
        print(f"setup failed: git {' '.join(args)}: {run.stderr.decode()}")
        sys.exit(1)
    return run


def out(cwd, *args):
    return git(cwd, *args).stdout.decode().strip()


def commit_in(cwd, name, subject):
    with open(os.path.join(cwd, name), "a") as f:
        f.write(subject + "\n")
    git(cwd, "add", name)
    git(cwd, "commit", "-q", "-m", subject)


git(tmp.name, "init", "-q", "--bare", "-b", "main", origin)
git(tmp.name, "init", "-q", "-b", "main", root)
commit_in(root, "a.txt", "first")
git(root, "remote", "add", "origin", origin)
git(root, "push", "-q", "-u", "origin", "main")
git(root, "push", "-q", "origin", "main:refs/heads/doomed")
git(root, "fetch", "-q")
git(tmp.name, "clone", "-q", origin, other)

NEVER = 2**64 - 1
DOT, ARROW = "\u00b7", "\u2192"
CLEAN = hashlib.sha256(b"main").hexdigest()  # the fingerprint of a clean tree on main
proc = lines = pid_of_project = None


def start(project):
    """A fresh probe process serving `project`; its event numbers start again at 1."""
    global proc, lines, pid_of_project, seq
    pid_of_project = hashlib.sha256(os.path.realpath(project).encode()).hexdigest()[:32]
    proc = subprocess.Popen([probe, "workspace", "--root", project], stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                            text=True, env=env)
    lines = queue.Queue()
    threading.Thread(target=lambda out, q: [q.put(line.rstrip("\n")) for line in out], args=(proc.stdout, lines),
                     daemon=True).start()
    seq = 0


def stop():
    proc.stdin.close()
    proc.wait(timeout=TIMEOUT_SECONDS)


failures = 0
checks = 0
seq = 0
start(root)


def ask(command):
    """Sends one command; its answer lines up to `end`."""
    proc.stdin.write(command + "\n")
    proc.stdin.flush()
    got = []
    while True:
        try:
            line = lines.get(timeout=TIMEOUT_SECONDS)
        except queue.Empty:
            print(f"FAIL quorvane-probe gave no `end` for {command[:60]} within {TIMEOUT_SECONDS} s")
            proc.kill()
            sys.exit(1)
        if line == "end":
            return got
        got.append(line)


def request(op, args=None):
    operation = {"op": op} if args is None else {"op": op, "args": args}
    envelope = {"request_id": "r", "project_id": pid_of_project, "deadline_unix_ms": NEVER, "idempotency_key": None,
                "operation": operation}
    return "request " + enc({"workspace_request": envelope}).hex()


def msg(value):
    return "msg " + enc(value).hex()


def summary(ahead=0, behind=0):
    return {"branch": "main", "upstream": "origin/main", "ahead": ahead, "behind": behind, "staged_count": 0,
            "unstaged_count": 0, "untracked_count": 0, "fingerprint": CLEAN}


def mutation(n, ahead=0, behind=0):
    return msg({"workspace_response": {"request_id": "r", "project_id": pid_of_project, "result": {"Ok": {
        "kind": "git_mutation", "value": {"operation_id": f"git-{proc.pid}-{n}", "summary": summary(ahead, behind)}}}}})


def error(message, code="conflict"):
    return msg({"workspace_response": {"request_id": "r", "project_id": pid_of_project, "result": {"Err": {
        "code": code, "message": message, "retryable": False}}}})


def events(kind, n, texts, ok=True):
    global seq
    out_lines = []
    for i, text in enumerate(texts):
        last = i == len(texts) - 1
        seq += 1
        value = {"operation_id": f"{kind}-{proc.pid}-{n}", "phase": "completed" if last else "summary",
                 "message": text, "percent": 100 if last else None, "completed": last,
                 "success": ok if last else None}
        out_lines.append(msg({"workspace_event": {"project_id": pid_of_project, "event_seq": seq,
                                                  "event": {"kind": "git_progress", "value": value}}}))
    return out_lines


def check(name, command, want):
    global failures, checks
    checks += 1
    got = ask(command)
    if got != want:
        failures += 1
        print(f"FAIL {name}:\n  got  {got}\n  want {want}")


def short(cwd, rev):
    return out(cwd, "rev-parse", rev)[:7]


def failure_text(cwd, *args):
    """git's own message for a command that fails the same way again, as the runner cleans it."""
    run = git(cwd, *args, check=False)
    text = run.stderr.decode()
    assert run.returncode != 0 and "\r" not in text and "\x1b" not in text, text
    return "\n".join(line.rstrip() for line in text.split("\n")).strip()


fetch = request("git_remote", {"kind": "fetch"})
pull = request("git_remote", {"kind": "pull"})
push = request("git_remote", {"kind": "push"})

# Fetch: nothing new (1, 2); one update and two new refs (3, 4); only a pruned ref (5, 6).
check("fetch unchanged", fetch,
      [mutation(2)] + events("fetch", 1, ["[Fetch] origin/main", f"[Fetch] OK {DOT} remote refs unchanged"]))
old = short(root, "origin/main")
commit_in(other, "b.txt", "other one")
git(other, "push", "-q", "origin", "main", "main:refs/heads/new1", "main:refs/heads/new2")
new = short(other, "HEAD")
check("fetch one update and two new refs", fetch,
      [mutation(4, behind=1)] + events("fetch", 3, [
          "[Fetch] origin/main",
          f"[Fetch] OK {DOT} 3 remote refs {DOT} origin/main {old} {ARROW} {new}; 2 new remote refs"]))
git(other, "push", "-q", "origin", "--delete", "doomed")
check("fetch prune only", fetch,
      [mutation(6, behind=1)] + events("fetch", 5, ["[Fetch] origin/main", f"[Fetch] OK {DOT} remote refs unchanged"]))

# Pull: five commits (one already fetched) (7, 8); up to date (9, 10); diverged (11).
for i in range(2, 6):
    commit_in(other, "b.txt", f"other {i}")
git(other, "push", "-q", "origin", "main")
subjects = out(other, "log", "--format=%h %s", "-n", "3").split("\n")
check("pull five commits", pull,
      [mutation(8)] + events("pull", 7, [
          "[Pull] origin/main", f"[Pull] OK {DOT} 5 commits {DOT} 1 file {DOT} +5/-0",
          "[Pull] " + "; ".join(subjects) + "; 2 more"]))
check("pull up to date", pull,
      [mutation(10)] + events("pull", 9, ["[Pull] origin/main", f"[Pull] OK {DOT} already up to date"]))
commit_in(other, "b.txt", "theirs")
git(other, "push", "-q", "origin", "main")
git(root, "fetch", "-q")
commit_in(root, "a.txt", "ours")
refusal = failure_text(root, "pull", "--progress", "--ff-only")
check("pull diverged", pull, [error(refusal)] + events("pull", 11, [f"[Pull] FAILED {DOT} {refusal}"], ok=False))

# Push: nothing ahead (12, 13); one ahead (14, 15); a commit with push_after (16 commit, 17 push).
git(root, "reset", "-q", "--hard", "origin/main")
check("push nothing", push,
      [mutation(13)] + events("push", 12, [f"[Push] origin/main {DOT} OK {DOT} nothing to push"]))
before = short(root, "HEAD")
commit_in(root, "a.txt", "mine")
check("push one ahead", push,
      [mutation(15)] + events("push", 14, [f"[Push] origin/main {DOT} 1 commit {DOT} {before} {ARROW} "
                                           f"{short(root, 'HEAD')} {DOT} OK"]))
with open(os.path.join(root, "a.txt"), "a") as f:
    f.write("pushed along\n")
git(root, "add", "a.txt")
check("commit with push_after", request("git_commit", {"message": "along", "amend": False, "push_after": True}),
      [mutation(17)])
if out(origin, "log", "-1", "--format=%s", "main") != "along":
    failures += 1
    print("FAIL the commit with push_after did not reach origin")

stop()


class AskForPassword(http.server.BaseHTTPRequestHandler):
    def do_GET(self):
        self.send_response(401)
        self.send_header("WWW-Authenticate", 'Basic realm="locked"')
        self.send_header("Content-Length", "0")
        self.end_headers()

    def log_message(self, *args):
        pass


server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), AskForPassword)
threading.Thread(target=server.serve_forever, daemon=True).start()
locked = os.path.join(tmp.name, "locked")
git(tmp.name, "init", "-q", "-b", "main", locked)
url = f"http://ada@127.0.0.1:{server.server_address[1]}"
git(locked, "remote", "add", "origin", url + "/repo.git")
start(locked)
refusal = (f"fatal: could not read Password for 'http://[redacted]@127.0.0.1:{server.server_address[1]}': "
           "terminal prompts disabled")
check("fetch that asks for a password", request("git_remote", {"kind": "fetch"}),
      [error(refusal)] + events("fetch", 1, [f"[Fetch] FAILED {DOT} {refusal}"], ok=False))
stop()
server.shutdown()

print(f"{checks - failures} passed, {failures} failed")
sys.exit(1 if failures else 0)

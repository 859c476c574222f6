#!/usr/bin/env python3
"""A benchmark binary's exit: 1 when a benchmark reported an error, 0 when every one ran or
skipped itself; skips and failures named on standard error, standard output left to the display
(JSON stays JSON). Usage: reporter_check.py <qv_bench_reporter_check>"""
import json
import subprocess
import sys

binary = sys.argv[1]
problems = []


def run(*args):
    return subprocess.run([binary, *args], capture_output=True, text=True, timeout=120)


cases = [
    # filter, exit status, lines on stderr, texts that must not be on stderr
    ("BM_Runs", 0, [], ["skipped", "failed"]),
    ("BM_SkipsItself", 0, ["skipped BM_SkipsItself/iterations:1: the tool is not installed"], ["failed"]),
    ("BM_Fails", 1, ["failed BM_Fails/iterations:1: the answer was wrong"], ["skipped"]),
    (".", 1, ["skipped BM_SkipsItself/iterations:1: the tool is not installed",
              "failed BM_Fails/iterations:1: the answer was wrong"], []),
]
for name, status, lines, absent in cases:
    r = run("--benchmark_filter=" + name)
    err = r.stderr.splitlines()
    if r.returncode != status:
        problems.append(f"{name}: exit {r.returncode}, expected {status}\n{r.stdout}{r.stderr}")
    for line in lines:
        if line not in err:
            problems.append(f"{name}: no line {line!r} on stderr:\n{r.stderr}")
    for text in absent:
        if text in r.stderr:
            problems.append(f"{name}: {text!r} on stderr:\n{r.stderr}")

r = run("--benchmark_format=json")
try:
    names = [b["name"] for b in json.loads(r.stdout)["benchmarks"]]
    if names != ["BM_Runs/iterations:1", "BM_Fails/iterations:1"]:
        problems.append(f"JSON: benchmarks {names}")
except ValueError as e:
    problems.append(f"JSON: standard output is not JSON ({e}):\n{r.stdout}")
if r.returncode != 1:
    problems.append(f"JSON: exit {r.returncode}, expected 1")

for p in problems:
    print(p)
sys.exit(1 if problems else 0)

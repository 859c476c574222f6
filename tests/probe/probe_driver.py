#!/usr/bin/env python3
"""Shared plumbing of the probe scripts: send command lines to one `quorvane-probe` mode, split the
answers at `end`, compare them and print the tally. Imported by the scripts; running it alone does nothing."""
import subprocess
import sys

# No probe run may hang a test: a run that takes longer fails with the time-out named.
TIMEOUT_SECONDS = 120


def run(probe, mode, commands, args=()):
    """Sends one line per command and returns the answer lines of each command, in order."""
    stdin = "".join(c + "\n" for c in commands)
    try:
        out = subprocess.run([probe, mode, *args], input=stdin, capture_output=True, text=True, check=True,
                             timeout=TIMEOUT_SECONDS).stdout
    except subprocess.TimeoutExpired:
        print(f"FAIL quorvane-probe {mode} did not finish within {TIMEOUT_SECONDS} s")
        sys.exit(1)
    answers, current = [], []
    for line in out.splitlines():
        if line == "end":
            answers.append(current)
            current = []
        else:
            current.append(line)
    return answers


def check(probe, mode, cases, matches, args=(), done=True):
    """Runs (command, expected) cases; matches(expected, got) judges each. Exits 1 on any failure;
    otherwise exits 0 unless `done` is false (more checks follow)."""
    answers = run(probe, mode, [c for c, _ in cases], args)
    if len(answers) != len(cases):
        print(f"expected {len(cases)} answers, got {len(answers)}")
        sys.exit(1)
    failures = 0
    for (cmd, want), got in zip(cases, answers):
        if not matches(want, got):
            failures += 1
            print(f"FAIL {cmd[:60]}: got {[g[:200] for g in got]}, want {want}")
    print(f"{len(cases) - failures} passed, {failures} failed")
    if failures:
        sys.exit(1)
    if done:
        sys.exit(0)


if __name__ == "__main__":
    sys.exit(0)

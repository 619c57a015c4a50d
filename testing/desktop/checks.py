"""The verdict lines of the desktop end-to-end scripts: one "ok" or "FAIL" line a check, and the failures
kept for the exit status."""

failures = []


def check(condition, what):
    print(("ok    " if condition else "FAIL  ") + what, flush=True)
    if not condition:
        failures.append(what)
    return condition

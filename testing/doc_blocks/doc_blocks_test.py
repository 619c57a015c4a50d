#!/usr/bin/env python3
"""Runs the shell blocks of the README and docs/ that are marked runnable, as a user would type them.

A block is runnable when its fence reads ```sh runnable (GitHub takes the first word, so it still shows
as shell). Each page's runnable blocks run in order, each with `bash -e -o pipefail`, in one fresh home of
their own: the built programs on PATH as `quillory` and `quillory-desktop`, a state folder whose cloud is
the stand-in cloud and whose update checks are off (so nothing reaches the update feed or the real
service), and a keyring service name of its own. A block passes when it ends with status 0 and prints no
"error:" line.

Every other shell block may only name commands the program knows: the first word after `quillory` must
be `help` or appear as a command in `quillory help` or `quillory dev help`.

usage: doc_blocks_test.py SOURCE_DIR QUILLORY QUILLORY_DESKTOP FAKE_CLOUD
"""
import os
import re
import shutil
import subprocess
import sys
import tempfile
import time

PAGES = ["README.md", "docs/development.md", "docs/benchmarks.md"]
FENCE = re.compile(r"^(```+)\s*(\S*)\s*(.*)$")


def blocks(text):
    """(info words, first line number, lines) of every fenced block."""
    found = []
    lines = text.splitlines()
    i = 0
    while i < len(lines):
        m = FENCE.match(lines[i])
        if not m:
            i += 1
            continue
        fence, lang, rest = m.group(1), m.group(2), m.group(3).split()
        body = []
        j = i + 1
        while j < len(lines) and not lines[j].startswith(fence):
            body.append(lines[j])
            j += 1
        found.append(([lang] + rest, i + 2, body))
        i = j + 1
    return found


def known_commands(env, program):
    words = {"help"}
    for args in (["help"], ["dev", "help"]):
        out = subprocess.run([program] + args, env=env, capture_output=True, text=True, timeout=120).stdout
        for m in re.finditer(r"^\s+(?:quillory|quillory-desktop) (?:dev )?([a-z][a-z-]*)", out, re.M):
            words.add(m.group(1))
    return words


def start_cloud(fake_cloud, work):
    port_file = os.path.join(work, "cloud.port")
    with open(port_file, "w") as out, open(os.path.join(work, "cloud.err"), "w") as err:
        cloud = subprocess.Popen([fake_cloud], stdout=out, stderr=err)
    deadline = time.monotonic() + 60
    while time.monotonic() < deadline:
        with open(port_file) as f:
            port = f.readline().strip()
        if port:
            return cloud, f"http://127.0.0.1:{port}"
        if cloud.poll() is not None:
            break
        time.sleep(0.1)
    cloud.kill()
    sys.exit("doc blocks: the stand-in cloud did not start")


def fresh_home(work, name, programs, cloud_url):
    home = os.path.join(work, name)
    bin_dir = os.path.join(home, "bin")
    state = os.path.join(home, ".quillory-desktop")
    for d in (home, bin_dir, state):
        os.makedirs(d, mode=0o700)
    for name_on_path, program in programs.items():
        os.symlink(os.path.abspath(program), os.path.join(bin_dir, name_on_path))
    # The program refuses a state file others could read, as it would a user's.
    fd = os.open(os.path.join(state, "state.json"), os.O_WRONLY | os.O_CREAT | os.O_EXCL, 0o600)
    with os.fdopen(fd, "w") as f:
        f.write('{"base_url": "%s", "auto_update_checks": false, "open_at_login": false}\n' % cloud_url)
    env = {k: v for k, v in os.environ.items() if not k.startswith("QUILLORY_") and k != "XDG_CONFIG_HOME"}
    env.update(HOME=home, PATH=f"{bin_dir}:/usr/local/bin:/usr/bin:/bin",
               QUILLORY_DESKTOP_KEYRING_SERVICE=f"quillory-doc-blocks-{os.getpid()}-{name}")
    return home, env


def main():
    source_dir = sys.argv[1]
    programs = {"quillory": sys.argv[2], "quillory-desktop": sys.argv[3]}
    failures = []
    runnable_count = {}
    work = tempfile.mkdtemp(prefix="quillory-doc-blocks-")
    cloud = None
    try:
        cloud, cloud_url = start_cloud(sys.argv[4], work)
        _, probe_env = fresh_home(work, "known", programs, cloud_url)
        known = known_commands(probe_env, "quillory")
        if "status" not in known:
            failures.append("`quillory help` lists no commands the check can read")
        for page in PAGES:
            path = os.path.join(source_dir, page)
            if not os.path.exists(path):
                failures.append(f"{page}: missing")
                continue
            with open(path, encoding="utf-8") as f:
                found = blocks(f.read())
            home, env = fresh_home(work, page.replace("/", "_"), programs, cloud_url)
            runnable_count[page] = 0
            for info, line, body in found:
                if info[0] not in ("sh", "bash", "shell"):
                    continue
                for offset, text in enumerate(body):
                    m = re.match(r"^\s*(?:quillory|quillory-desktop)\s+([a-z][a-z-]*)", text)
                    if m and m.group(1) not in known:
                        failures.append(f"{page}:{line + offset}: `{m.group(1)}` is no command of `quillory help`")
                if "runnable" not in info[1:]:
                    continue
                runnable_count[page] += 1
                script = "\n".join(body) + "\n"
                run = subprocess.run(["bash", "-e", "-o", "pipefail", "-c", script], cwd=home, env=env,
                                     capture_output=True, text=True, timeout=300)
                errors = [l for l in (run.stdout + run.stderr).splitlines() if l.startswith("error:")]
                if run.returncode != 0 or errors:
                    failures.append(f"{page}:{line}: the block ended with status {run.returncode}\n"
                                    f"--- block\n{script}--- stdout\n{run.stdout}--- stderr\n{run.stderr}")
                else:
                    print(f"{page}:{line}: ok ({len(body)} lines)")
        if not runnable_count.get("README.md"):
            failures.append("README.md: no block marked ```sh runnable")
    finally:
        if cloud is not None:
            cloud.kill()
            cloud.wait()
        shutil.rmtree(work, ignore_errors=True)
    for failure in failures:
        print("FAIL " + failure, file=sys.stderr)
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())

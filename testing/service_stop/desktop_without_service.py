"""The tray whose local service could not start, because another program (or another user's tray) has its
port: the tray says so in its menu, `status` says it runs without its service, `stop` ends it, and the
removal steps of the README then leave nothing behind. Run under own_session.py (a display and a
D-Bus session of its own), with Debian's /usr/bin/python3.

    desktop_without_service.py QUILLORY_DESKTOP
"""

import os
import re
import socket
import subprocess
import sys
import tempfile

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "desktop"))
from checks import check, failures  # noqa: E402
from desktop_run import Desktop  # noqa: E402
import sn_watcher  # noqa: E402

# Bounds on a stall, not on speed: a loaded machine starts the sanitized shell slowly.
START_LIMIT = 120
MENU_LIMIT = 60

REMOVAL = ("quillory stop && quillory service uninstall && quillory config set open_at_login=false; "
           "quillory logout; rm ~/.local/bin/quillory && rm -r ~/.quillory-desktop")


def last_line(text):
    lines = text.splitlines()
    return lines[-1] if lines else ""


def menu_labels(item):
    return [(e["label"].replace("__", "_"), e["enabled"]) for e in item.layout()
            if e["visible"] and e["type"] != "separator"]


def main():
    program = sys.argv[1]
    watcher = sn_watcher.FakeWatcher()
    # The port is taken as another program would take it: bound and listening, never answering.
    squatter = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    squatter.bind(("127.0.0.1", 0))
    squatter.listen(8)
    port = squatter.getsockname()[1]
    with tempfile.TemporaryDirectory(prefix="quillory-desktop-noservice-") as home:
        state = os.path.join(home, ".quillory-desktop")
        shims = os.path.join(home, "shims")
        os.makedirs(shims)
        with open(os.path.join(shims, "systemctl"), "w") as f:
            f.write('#!/bin/sh\nprintf "%s\\n" "$*" >>"$HOME/systemctl.log"\nexit 0\n')
        os.chmod(os.path.join(shims, "systemctl"), 0o700)
        env = {
            "QUILLORY_DESKTOP_HOME": state,
            "QUILLORY_DESKTOP_IPC_ADDR": f"127.0.0.1:{port}",
            "PATH": os.path.join(home, ".local", "bin") + ":" + shims + ":/usr/bin:/bin",
        }
        desktop = Desktop(program, home, env, state=state)
        command_env = dict(os.environ)
        command_env.update({"HOME": home, "QUILLORY_DESKTOP_SECRETS": "memory",
                            "XDG_CONFIG_HOME": os.path.join(home, ".config"), "ASAN_OPTIONS": "detect_leaks=0"})
        command_env.update(env)
        del command_env["QUILLORY_DESKTOP_HOME"]  # the default folder, as the README's steps name it

        def command(*args, shell=None):
            argv = ["/bin/sh", "-c", shell] if shell else [program, *args]
            return subprocess.run(argv, env=command_env, cwd=home, capture_output=True, text=True, timeout=120)

        try:
            run(desktop, watcher, port, state, command)
        finally:
            desktop.stop()
            squatter.close()
            print("---- quillory-desktop said:")
            for line in desktop.output():
                print("  " + line)
    with tempfile.TemporaryDirectory(prefix="quillory-desktop-second-") as home:
        second_instance(program, home)
    print("ok" if not failures else f"{len(failures)} check(s) failed")
    return 1 if failures else 0


def run(desktop, watcher, port, state, command):
    failed = desktop.wait_for_line(r"failed to start IPC: ", START_LIMIT)
    if not check(failed is not None, "the shell says its local service did not start"):
        return
    down = f"Local service not running: port {port} is in use"
    item = watcher.wait_for_item(START_LIMIT, desktop.process.pid)
    if not check(item is not None, "the tray item registers"):
        return
    labels = []

    def menu_says_down():
        labels[:] = menu_labels(item)
        return (down, False) in labels

    sn_watcher.wait_until(menu_says_down, MENU_LIMIT, 0.1)
    check((down, False) in labels, f"the menu says {down!r}: {labels!r}")
    check(labels[-1:] == [("Quit Quillory Desktop", True)], "the menu still ends with Quit")

    status = command("status")
    check(status.returncode == 0, f"status succeeds: {status.stderr!r}")
    check("daemon_running:     false\n" in status.stdout, "status: no local service runs")
    said = re.search(r"^desktop: +(.*)$", status.stdout, re.M)
    check(said is not None and said.group(1) ==
          f"running without its local service (pid {desktop.process.pid}): port {port} is in use",
          f"status names the tray without its service: {said.group(0) if said else status.stdout!r}")

    linked = command("path-install", "--yes")
    check(linked.returncode == 0, f"path-install links the command: {linked.stderr!r}")
    removal = command(shell=REMOVAL)
    check(removal.returncode == 0, f"the removal steps succeed: {removal.stdout!r} {removal.stderr!r}")
    check(f"Quillory Desktop stopped (pid {desktop.process.pid}; it ran without its local service)\n"
          in removal.stdout, f"stop ends the tray: {removal.stdout!r}")
    check("daemon not running" not in removal.stdout, "stop does not say nothing runs")
    # stop returned once the tray had ended: nothing is left to write the folder again.
    check(desktop.process.poll() == 0, f"the tray has ended with status 0 (got {desktop.process.poll()})")
    check(not os.path.exists(state), f"the state folder stays removed: {sorted(os.listdir(state)) if os.path.exists(state) else ''}")

    again = command("stop")
    check(again.returncode == 0 and last_line(again.stdout) == "daemon not running",
          f"a second stop finds nothing: {again.stdout!r}")


def second_instance(program, home):
    """A tray started while `serve` holds the folder's service: one `stop` ends both."""
    state = os.path.join(home, "state")
    env = dict(os.environ)
    env.update({"HOME": home, "QUILLORY_DESKTOP_HOME": state, "QUILLORY_DESKTOP_SECRETS": "memory",
                "XDG_CONFIG_HOME": os.path.join(home, ".config"), "ASAN_OPTIONS": "detect_leaks=0"})
    os.makedirs(state, mode=0o700)
    with open(os.open(os.path.join(state, "state.json"), os.O_WRONLY | os.O_CREAT | os.O_EXCL, 0o600), "w") as f:
        f.write('{"auto_update_checks": false}\n')
    serve = subprocess.Popen([program, "serve", "--addr", "127.0.0.1:0"], env=env, stdout=subprocess.PIPE,
                             stderr=subprocess.DEVNULL, text=True)
    desktop = None
    try:
        listening = serve.stdout.readline()
        if not check(listening.startswith("Daemon listening on http://127.0.0.1:"), f"serve runs: {listening!r}"):
            return
        addr = listening.split("http://", 1)[1].strip()
        desktop = Desktop(program, home, {"QUILLORY_DESKTOP_HOME": state}, state=state)
        failed = desktop.wait_for_line(r"failed to start IPC: (.*)", START_LIMIT)
        check(failed is not None and failed.group(1) == f"daemon already running (pid {serve.pid} on {addr})",
              f"the second service refuses: {failed.group(0) if failed else desktop.output()}")
        status = subprocess.run([program, "status"], env=env, capture_output=True, text=True, timeout=120)
        check("daemon_running:     true\n" in status.stdout and
              f"desktop:            running without its local service (pid {desktop.process.pid}): daemon already "
              f"running (pid {serve.pid} on {addr})\n" in status.stdout, f"status names both: {status.stdout!r} {status.stderr!r}")
        stop = subprocess.run([program, "stop"], env=env, capture_output=True, text=True, timeout=120)
        # What stop says it ended, and how it ended, never whether it had to wait first (on a loaded machine
        # it says so).
        check(stop.returncode == 0 and
              f"Quillory Desktop stopped (pid {desktop.process.pid}; it ran without its local service)\n"
              in stop.stdout and last_line(stop.stdout) == f"daemon stopped ({addr})",
              f"stop ends both: {stop.stdout!r} {stop.stderr!r}")
        check(desktop.process.poll() == 0, f"the tray has ended (got {desktop.process.poll()})")
        try:
            code = serve.wait(30)
        except subprocess.TimeoutExpired:
            code = None
        check(code == 0, f"serve has ended with status 0 (got {code})")
        check(sorted(n for n in os.listdir(state) if n == "daemon.lock" or n.startswith("tray-")) == [],
              f"no record is left: {sorted(os.listdir(state))}")
    finally:
        if desktop:
            desktop.stop()
        if serve.poll() is None:
            serve.kill()
            serve.wait()


if __name__ == "__main__":
    sys.exit(main())

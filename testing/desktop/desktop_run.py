"""Starts quillory-desktop as a user would, in a home of its own, and follows what it prints."""

import os
import re
import subprocess
import threading
import time

LISTENING = re.compile(r"IPC listening on http://127\.0\.0\.1:(\d+)")


class Desktop:
    def __init__(self, program, home, extra_env=None, args=(), state=None):
        self.home = home
        self.state = state or os.path.join(home, "state")
        os.makedirs(self.state, mode=0o700, exist_ok=True)
        # Update checks off: a test that is not about updates makes no feed request.
        state_file = os.path.join(self.state, "state.json")
        if not os.path.exists(state_file):
            with open(os.open(state_file, os.O_WRONLY | os.O_CREAT | os.O_EXCL, 0o600), "w") as f:
                f.write('{"auto_update_checks": false}\n')
        env = dict(os.environ)
        env.update({
            "HOME": home,
            "QUILLORY_DESKTOP_HOME": self.state,
            "QUILLORY_DESKTOP_IPC_ADDR": "127.0.0.1:0",
            "QUILLORY_DESKTOP_SECRETS": "memory",
            "XDG_CONFIG_HOME": os.path.join(home, ".config"),
            "ASAN_OPTIONS": "detect_leaks=0",
        })
        env.update(extra_env or {})
        self.lines = []
        self._lock = threading.Lock()
        self.started_at = time.monotonic()
        self.process = subprocess.Popen([program, *args], env=env, stdin=subprocess.DEVNULL,
                                        stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, text=True)
        self._reader = threading.Thread(target=self._read, daemon=True)
        self._reader.start()

    def _read(self):
        for line in self.process.stderr:
            with self._lock:
                self.lines.append(line.rstrip("\n"))

    def output(self):
        with self._lock:
            return list(self.lines)

    def wait_for_line(self, pattern, timeout):
        deadline = time.monotonic() + timeout
        while time.monotonic() < deadline:
            for line in self.output():
                match = re.search(pattern, line)
                if match:
                    return match
            if self.process.poll() is not None:
                time.sleep(0.1)
                return next((m for m in (re.search(pattern, l) for l in self.output()) if m), None)
            time.sleep(0.02)
        return None

    def lock_file(self):
        return os.path.join(self.state, "daemon.lock")

    def stop(self):
        if self.process.poll() is None:
            self.process.kill()
            self.process.wait()

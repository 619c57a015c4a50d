"""What the Agents window looks like: starts the real quillory-desktop on a virtual display, once in the
light appearance and once in the dark one, takes a screenshot of the screen and checks that the page is
styled: the sidebar and the content column carry the paper colours of the design tokens, where an
unstyled page would be plain white; and that from its first frame until the page paints, the window shows
only the page's paper, never the toolkit's grey. Also checks the start-up order: when the tray item registers, no
WebKit helper process runs yet. Then reads the window's check boxes and radios (controls.py). The
screenshots are kept in ARTIFACT_DIR for a person to look at.

Run under own_session.py (a display and a D-Bus session of its own), with Debian's /usr/bin/python3
(python3-gi, gir1.2-gtk-3.0, gir1.2-atspi-2.0).

  look.py PROGRAM ARTIFACT_DIR
"""

import os
import sys
import tempfile
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

import atspi_text  # noqa: E402
from checks import check, failures  # noqa: E402
import controls  # noqa: E402
import desktop_run  # noqa: E402
import first_paint  # noqa: E402
import sn_watcher  # noqa: E402

HEADLINE_SIGNED_OUT = "Connect this computer to Quillory"

# The design tokens (web/vendor/design/tokens.css): --paper-deep behind the sidebar, --paper behind the
# content column, for each appearance.
THEMES = {
    "light": {"env": {}, "sidebar": (0xEF, 0xEA, 0xE0), "paper": (0xF7, 0xF4, 0xEE)},
    "dark": {"env": {"GTK_THEME": "Adwaita:dark"}, "sidebar": (0x21, 0x1F, 0x1A), "paper": (0x1A, 0x18, 0x15)},
}
TOLERANCE = 3  # per channel
SHARE = 0.6  # of the sampled pixels that must carry the colour

def webkit_helpers(pid):
    """The WebKit helper processes started by `pid` (directly or below it)."""
    parents = {}
    names = {}
    for entry in os.listdir("/proc"):
        if not entry.isdigit():
            continue
        try:
            with open(f"/proc/{entry}/stat") as f:
                stat = f.read()
            with open(f"/proc/{entry}/cmdline", "rb") as f:
                names[int(entry)] = f.read().replace(b"\0", b" ").decode(errors="replace")
        except OSError:
            continue
        parents[int(entry)] = int(stat[stat.rindex(")") + 2:].split()[1])

    def descends(p):
        seen = 0
        while p in parents and seen < 64:
            p = parents[p]
            if p == pid:
                return True
            seen += 1
        return False

    return [names[p] for p in names if descends(p) and "WebKit" in names[p]]


def share_of(pixbuf, box, colour):
    """The share of the pixels in box (x0, y0, x1, y1) within TOLERANCE of colour, sampled every 4 px."""
    x0, y0, x1, y1 = box
    data = pixbuf.get_pixels()
    stride, channels = pixbuf.get_rowstride(), pixbuf.get_n_channels()
    hits = total = 0
    for y in range(max(y0, 0), min(y1, pixbuf.get_height()), 4):
        for x in range(max(x0, 0), min(x1, pixbuf.get_width()), 4):
            i = y * stride + x * channels
            total += 1
            if all(abs(data[i + c] - colour[c]) <= TOLERANCE for c in range(3)):
                hits += 1
    return hits / total if total else 0.0


def window_frame(app):
    """The screen rectangle (x, y, width, height) of the window "Quillory Agents"."""
    for child in atspi_text._children(app):
        try:
            if child.get_name() == "Quillory Agents":
                rect = child.get_extents(atspi_text.Atspi.CoordType.SCREEN)
                return rect.x, rect.y, rect.width, rect.height
        except Exception:
            continue
    return None


def look(program, theme, artifact_dir, watcher, screen):
    spec = THEMES[theme]
    seen_helpers = []
    watcher.items.clear()
    watcher.on_register = lambda sender: seen_helpers.append(webkit_helpers(desktop.process.pid))
    with tempfile.TemporaryDirectory(prefix=f"desktop-look-{theme}-") as home:
        watch = first_paint.Watch(screen, spec["sidebar"])
        software = controls.fake_agent_software(os.path.join(home, "bin"))
        env = {**spec["env"], "PATH": software + os.pathsep + os.environ.get("PATH", "")}
        desktop = desktop_run.Desktop(program, home, env)
        try:
            # From the first frame of the window to the page's own, the window shows the page's paper and
            # nothing else: no toolkit grey, no white.
            painted = watch.run(desktop.started_at, 90, lambda: desktop.process.poll() is None)
            if check(painted, f"{theme}: the page paints (sidebar in --paper-deep) within 90 s"):
                first = max(watch.first.items(), key=lambda kv: kv[1])[0]
                check(first_paint.near(first, spec["paper"]),
                      f"{theme}: the window's first frame is --paper {first_paint.hex_colour(spec['paper'])} "
                      f"(mostly {first_paint.hex_colour(first)})")
                strays = watch.strays(spec["paper"])
                seen = ", ".join(f"{first_paint.hex_colour(c)} ×{n}" for n, c in strays[:4]) or "none"
                check(not strays,
                      f"{theme}: before the page painted the window showed only --paper (other colours: {seen})")
                print(f"      shown at {watch.shown_at:.2f} s, page painted at {watch.painted_at:.2f} s")
            item = watcher.wait_for_item(60, desktop.process.pid)
            if check(item is not None, f"{theme}: the tray item registers"):
                check(seen_helpers == [[]],
                      f"{theme}: no WebKit helper process runs when the tray item registers: {seen_helpers}")
            app = None
            sn_watcher.wait_until(lambda: atspi_text.application(desktop.process.pid) is not None, 60, 0.2)
            app = atspi_text.application(desktop.process.pid)
            if not check(app is not None, f"{theme}: the program is on the accessibility bus"):
                return
            check(sn_watcher.wait_until(lambda: (atspi_text.headings(app) or [""])[0] == HEADLINE_SIGNED_OUT,
                                        60, 0.1),
                  f"{theme}: the page shows {HEADLINE_SIGNED_OUT!r}")
            frame = window_frame(app)
            if not check(frame is not None and frame[2] >= 720 and frame[3] >= 520,
                         f"{theme}: the window has a usable size: {frame}"):
                return
            x, y, w, h = frame
            # The sidebar is 9 to 12 rem wide and empty between its tabs and its foot. The content column
            # keeps 32 px of padding on its right, left of where a scroll bar would be.
            sidebar = (x + 8, y + h * 2 // 5, x + 130, y + h * 4 // 5)
            paper = (x + w - 30, y + h // 2, x + w - 18, y + h - 4)
            shot = None
            ok = False
            deadline = time.monotonic() + 30
            while time.monotonic() < deadline:
                shot = screen.grab()
                side_share = share_of(shot, sidebar, spec["sidebar"])
                paper_share = share_of(shot, paper, spec["paper"])
                if side_share >= SHARE and paper_share >= SHARE:
                    ok = True
                    break
                sn_watcher.wait_until(lambda: False, 0.3, 0.05)
            path = os.path.join(artifact_dir, f"agents-{theme}.png")
            if shot is not None:
                shot.savev(path, "png", [], [])
                print(f"      screenshot: {path}")
            check(ok, f"{theme}: sidebar in --paper-deep {spec['sidebar']} ({side_share:.0%} of {sidebar}) and "
                      f"content in --paper {spec['paper']} ({paper_share:.0%} of {paper})")
            if item is not None:
                controls.Reader(app, item, screen, artifact_dir, theme).read_all()
        finally:
            quit_app(desktop, watcher)
            print(f"---- quillory-desktop ({theme}) said:")
            for line in desktop.output():
                print("  " + line)


def quit_app(desktop, watcher):
    item = watcher.items[-1] if watcher.items else None
    if item is not None and desktop.process.poll() is None:
        try:
            entry = next((e for e in item.layout() if e["label"] == "Quit Quillory Desktop"), None)
            if entry is not None:
                item.click(entry["id"])
                desktop.process.wait(20)
        except Exception as error:  # the program is killed below
            print(f"      quit from the tray failed: {error}")
    desktop.stop()


def main():
    program, artifact_dir = sys.argv[1], sys.argv[2]
    os.makedirs(artifact_dir, exist_ok=True)
    watcher = sn_watcher.FakeWatcher()
    screen = first_paint.Screen()
    for theme in THEMES:
        look(program, theme, artifact_dir, watcher, screen)
    if failures:
        print(f"{len(failures)} check(s) failed")
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main())

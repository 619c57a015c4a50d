"""The window's check boxes and radios as the screen shows them. On the dark page a control drawn in the
toolkit's light look is a white square or a white disc, and a white disc reads as chosen; on the light page
an unticked control needs an outline that stands out from the ground it sits on. The controls are found on
the accessibility bus, and read from a screenshot of the virtual display:

- the switches of Settings ("Open Quillory when I log in", ticked in a fresh home) and Diagnostics ("Keep
  checking my agent software", off);
- the radios of the new-agent wizard's first step (nothing chosen when it opens), and one of them after a
  click on it.

Each is read in the system's appearance and again after the page's own Theme buttons chose the other one.
Needs Debian's /usr/bin/python3 with gi (gir1.2-atspi-2.0, gir1.2-gtk-3.0) on the display.
"""

import os
import time

import atspi_text
from atspi_text import Atspi
from checks import check
import sn_watcher

CONTRAST = 3.0  # the least contrast of a control's outline against its ground (WCAG's non-text contrast)
WAIT = 30  # s for the page to show what was asked of it
OPPOSITE = {"light": "dark", "dark": "light"}


def fake_agent_software(directory):
    """A folder of programs named as the agent software the wizard offers; nothing runs them."""
    os.makedirs(directory, exist_ok=True)
    for name in ("codex", "claude"):
        path = os.path.join(directory, name)
        with open(path, "w") as f:
            f.write("#!/bin/sh\nexit 1\n")
        os.chmod(path, 0o755)
    return directory


def _luminance(rgb):
    def channel(c):
        c /= 255
        return c / 12.92 if c <= 0.03928 else ((c + 0.055) / 1.055) ** 2.4

    r, g, b = (channel(c) for c in rgb)
    return 0.2126 * r + 0.7152 * g + 0.0722 * b


def contrast(a, b):
    la, lb = sorted((_luminance(a), _luminance(b)), reverse=True)
    return (la + 0.05) / (lb + 0.05)


def _accented(rgb):
    # The accent of either theme (#d9482b, #e9603f): red well above green and blue.
    r, g, b = rgb
    return r > 0x90 and r - g > 0x50 and r - b > 0x50


def _hex(rgb):
    return "#%02x%02x%02x" % tuple(rgb)


def _pixels(pixbuf):
    data = pixbuf.get_pixels()
    stride, channels = pixbuf.get_rowstride(), pixbuf.get_n_channels()
    return lambda x, y: tuple(data[y * stride + x * channels + c] for c in range(3))


def control_box(pixbuf, row, side):
    """Where the control is drawn in `row` (x, y, width, height), the box the accessibility bus gives for
    the control and its label together: the first run of columns, from the `side` end ("left" or "right")
    inward, that holds anything other than the row's ground. None when nothing is drawn there."""
    at = _pixels(pixbuf)
    x0, y0, w, h = row
    # Clear of the row's rounded corners and its rule, which are not the control.
    ys = range(y0 + 10, y0 + h - 10)
    xs = range(x0, x0 + min(w, 80)) if side == "left" else range(x0 + w - 1, x0 + w - min(w, 80), -1)
    counts = {}
    for x in xs:
        for y in ys:
            counts[at(x, y)] = counts.get(at(x, y), 0) + 1
    ground = max(counts.items(), key=lambda kv: kv[1])[0]
    drawn_in = lambda x: [y for y in ys if max(abs(a - b) for a, b in zip(at(x, y), ground)) > 8]
    columns = []
    for x in xs:
        marks = drawn_in(x)
        if len(marks) == len(ys) and not columns:
            continue  # the row's own border, drawn from top to bottom
        if marks:
            columns.append((x, marks))
        elif columns:
            break
    if not columns:
        return None
    left, right = min(x for x, _ in columns), max(x for x, _ in columns)
    top, bottom = min(min(m) for _, m in columns), max(max(m) for _, m in columns)
    return left, top, right - left + 1, bottom - top + 1


class Look:
    """How the control in `box` (x, y, width, height) is drawn in `pixbuf`: the colour at its middle, the
    ground around it (the most common colour of a ring 3 px outside it), and the shares of its pixels that
    are near white, in the accent, and in contrast with the ground."""

    def __init__(self, pixbuf, box):
        at = _pixels(pixbuf)
        self.box = box
        x0, y0, w, h = box
        x1, y1 = x0 + w, y0 + h
        ring = [at(x, y) for x in range(x0 - 3, x1 + 3) for y in (y0 - 3, y1 + 2)]
        ring += [at(x, y) for y in range(y0 - 3, y1 + 3) for x in (x0 - 3, x1 + 2)]
        self.ground = max(set(ring), key=ring.count)
        self.middle = at(x0 + w // 2, y0 + h // 2)
        inside = [at(x, y) for y in range(y0, y1) for x in range(x0, x1)]
        self.white = sum(min(c) >= 0xE6 for c in inside) / len(inside)
        self.accent = sum(_accented(c) for c in inside) / len(inside)
        self.outline = sum(contrast(c, self.ground) >= CONTRAST for c in inside) / len(inside)

    def __str__(self):
        return (f"at {self.box}: middle {_hex(self.middle)}, {self.white:.0%} near white, "
                f"{self.accent:.0%} in the accent, {self.outline:.0%} at {CONTRAST}:1 against the ground "
                f"{_hex(self.ground)}")


def unticked_faults(look, appearance):
    """What is wrong with an unticked control drawn on the `appearance` page; empty when nothing is."""
    faults = []
    if appearance == "dark":
        if max(look.middle) >= 0x70:
            faults.append("not dark inside")
        if look.white >= 0.05:
            faults.append("a white surface")
    elif min(look.middle) <= 0xC0:
        faults.append("not light inside")
    if look.outline < 0.05:
        faults.append("no outline that stands out")
    # Only the middle: a focused control wears the accent ring around it.
    if _accented(look.middle):
        faults.append("looks chosen")
    return faults


def ticked_faults(look):
    return [] if look.accent >= 0.2 else ["does not carry the accent"]


def _find(app, wanted):
    """The first node below app, in tree order, for which wanted(role, name) holds."""
    for node in atspi_text.walk(app, 8000):
        try:
            if wanted(node.get_role(), node.get_name() or ""):
                return node
        except Exception:  # a node that went away while it was read
            continue
    return None


def _box(node):
    try:
        rect = node.get_extents(Atspi.CoordType.SCREEN)
    except Exception:
        return None
    if rect.width < 8 or rect.height < 8 or rect.x < 3 or rect.y < 3:
        return None
    return rect.x, rect.y, rect.width, rect.height


def _checked(node):
    try:
        return node.get_state_set().contains(Atspi.StateType.CHECKED)
    except Exception:
        return None


def _press(node):
    try:
        action = node.get_action_iface()
        return action is not None and action.do_action(0)
    except Exception:
        return False


def switch(label):
    return lambda role, name: role in (Atspi.Role.CHECK_BOX, Atspi.Role.TOGGLE_BUTTON) and name.startswith(label)


def radio(label):
    return lambda role, name: role == Atspi.Role.RADIO_BUTTON and name.startswith(label + " ")


def button(label):
    roles = (Atspi.Role.PUSH_BUTTON, Atspi.Role.RADIO_BUTTON, Atspi.Role.PAGE_TAB)
    return lambda role, name: role in roles and name == label


# The controls read, each with the end of its row it sits at.
OPEN_AT_LOGIN = (switch("Open Quillory when I log in"), "right")  # ticked in a fresh home
KEEP_CHECKING = (switch("Keep checking my agent software"), "right")  # off by default
# The wizard offers one radio a piece of agent software found on PATH (`fake_agent_software`).
RADIOS = {label: (radio(label), "left") for label in ("Codex", "Claude Code")}


class Reader:
    """Reads controls of one running program: `app` on the accessibility bus, `item` its tray item."""

    def __init__(self, app, item, screen, artifact_dir, theme):
        self.app, self.item, self.screen = app, item, screen
        self.artifact_dir, self.theme = artifact_dir, theme

    def menu(self, label):
        entry = next((e for e in self.item.layout() if e["label"] == label), None)
        if entry is not None:
            self.item.click(entry["id"])
        return check(entry is not None, f"{self.theme}: the tray menu has {label!r}")

    def node(self, wanted):
        """Waits for a node on screen; (node, the box of it and its label) or (None, None)."""
        found = [None, None]

        def shown():
            found[0] = _find(self.app, wanted)
            found[1] = _box(found[0]) if found[0] is not None else None
            return found[1] is not None

        sn_watcher.wait_until(shown, WAIT, 0.2)
        return found[0], found[1]

    def press(self, label):
        node, _ = self.node(button(label))
        return check(node is not None and _press(node), f"{self.theme}: {label!r} can be pressed")

    def read(self, what, control, faults_of, ticked):
        """Reads the control until it looks right or the time is up, and says which; the screenshot."""
        wanted, side = control
        look, faults, shot = None, ["not on screen"], None
        deadline = time.monotonic() + 10
        while time.monotonic() < deadline:
            node, row = self.node(wanted)
            if row is None:
                break
            shot = self.screen.grab()
            box = control_box(shot, row, side)
            state = _checked(node)
            look = Look(shot, box) if box else None
            faults = [] if state == ticked else [f"the accessibility bus says checked is {state}"]
            faults += faults_of(look) if look else ["nothing drawn beside its label"]
            if not faults:
                break
            sn_watcher.wait_until(lambda: False, 0.3, 0.05)
        check(not faults, f"{self.theme}: {what}: {', '.join(faults) or 'drawn for the page'} ({look})")
        return shot

    def keep(self, shot, name):
        if shot is not None:
            path = os.path.join(self.artifact_dir, f"{name}.png")
            shot.savev(path, "png", [], [])
            print(f"      screenshot: {path}")

    def read_all(self):
        """The switches and the wizard's radios in the system's appearance, then in the other one as the
        page's Theme buttons choose it."""
        other_look = OPPOSITE[self.theme]
        for choice, appearance in (("System", self.theme), (other_look.capitalize(), other_look)):
            where = f"on the {appearance} page ({choice} chosen)"
            unticked = lambda look: unticked_faults(look, appearance)
            if not self.menu("Settings…") or not self.press(choice):
                return
            self.read(f"ticked switch {where}", OPEN_AT_LOGIN, ticked_faults, True)
            if not self.press("Diagnostics"):
                return
            shot = self.read(f"unticked switch {where}", KEEP_CHECKING, unticked, False)
            self.keep(shot, f"diagnostics-{self.theme}-{choice.lower()}")

            if not self.menu("Open Quillory Agents…"):
                return
            for label, control in RADIOS.items():
                shot = self.read(f"unchosen radio {label!r} {where}", control, unticked, False)
            self.keep(shot, f"wizard-{self.theme}-{choice.lower()}")
            chosen, other = RADIOS
            node, _ = self.node(RADIOS[chosen][0])
            if check(node is not None and _press(node), f"{self.theme}: the radio {chosen!r} can be chosen"):
                self.read(f"chosen radio {chosen!r} {where}", RADIOS[chosen], ticked_faults, True)
                self.read(f"radio {other!r} beside it {where}", RADIOS[other], unticked, False)
            if not self.press("Cancel"):
                return

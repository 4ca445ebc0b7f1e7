#!/usr/bin/python3
"""Clicks and keys as people make them, in the real window (the harness of
window_test.py): the X server's own pointer, whose presses GTK counts with the
user's double-click time and distance, and the keyboard.

    click_patterns_test.py <qel-launcher> <case>

One press is one action: the second and later clicks of one multiple click start
nothing, a key pressed again while its action runs starts nothing, and a press on
another control acts.
"""

import os
import subprocess
import sys
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import journey_test as journey  # noqa: E402
import window_test as harness  # noqa: E402
from window_test import check, wait_for  # noqa: E402

# The user's double-click time, set for the program as a desktop would set it: long
# enough that a slow double click and a burst are counted as one multiple click on
# a loaded machine, too.
DOUBLE_CLICK_MS = 1000
# A burst's clicks this far apart: its third comes later than the longest
# default double-click time after its first, so that only the platform's count
# says it belongs to the same multiple click.
BURST_GAP_S = 0.3
# A slow double click: its second click this long after the first.
SLOW_SECOND_S = 0.55
# A repeated Enter: its second press this long after the first.
ENTER_AGAIN_S = 0.12
# Two quick presses on two controls.
QUICK_NEXT_S = 0.15


def make_project(root, name, project_id):
    directory = os.path.join(root, "Projects", name)
    os.makedirs(directory)
    with open(os.path.join(directory, "qelProject"), "w") as out:
        out.write('Project {\n unsigned_int32 %%FormatVersion{1}\n string %%ID{"%s"}\n string %%Name{"%s"}\n'
                  ' unsigned_int32 %%EngineVersion{1, 4, 0}\n}\n' % (project_id, name))
    return os.path.join(os.path.realpath(directory), "qelProject")


# What reaches the page, kept from here on: each press, click and key with the
# count the platform gave it, and each command the page sends.
RECORD = """
if (!window.__patterns) {
  const log = window.__patterns = [];
  const name = (e) => e && e.tagName ? e.tagName.toLowerCase() + ' "' + (e.textContent || '').trim().slice(0, 30) + '"'
                                      : String(e);
  for (const type of ['mousemove', 'mousedown', 'click', 'keydown'])
    window.addEventListener(type, (event) => log.push({type, detail: event.detail, key: event.key,
      x: event.clientX, y: event.clientY, target: name(event.target), t: Math.round(performance.now())}), true);
  const handlers = Object.getPrototypeOf(window.webkit.messageHandlers.qel);
  const send = handlers.postMessage;
  handlers.postMessage = function (message) {
    log.push({type: 'command', cmd: message && message.cmd, t: Math.round(performance.now())});
    return send.call(this, message);
  };
}
return window.__patterns.length;
"""


class Pointer:
    """The X server's pointer over the page (the harness's), with what the page
    received from it."""

    def __init__(self, page):
        self.page = page
        self.d = page.d
        self.d.execute_script(RECORD)
        self.window, self.inner = harness.x_pointer(self.d)

    def screen(self, x, y):
        left, top, _, _ = harness.window_origin(self.window)
        return left + self.inner[0] + x, top + self.inner[1] + y

    @staticmethod
    def xdotool(*args):
        subprocess.run(["xdotool", *args], check=True, timeout=harness.TIMEOUT)

    def mark(self):
        return self.d.execute_script("return window.__patterns.length")

    def since(self, mark):
        """What the page received since `mark`, but the pointer's moves."""
        return self.d.execute_script(
            "return window.__patterns.slice(arguments[0]).filter((e) => e.type !== 'mousemove')", mark)

    def moves(self, mark):
        return self.d.execute_script(
            "return window.__patterns.slice(arguments[0]).filter((e) => e.type === 'mousemove')", mark)

    def commands(self, mark, cmd):
        return [e for e in self.since(mark) if e["type"] == "command" and e["cmd"] == cmd]

    def clicks(self, mark):
        """The count the platform gave each click the page received since `mark`."""
        return [e["detail"] for e in self.since(mark) if e["type"] == "click"]

    def places(self, buttons):
        """Where on the screen the pointer presses each of `buttons`, brought in
        view whole together."""
        found = self.d.execute_script("""
            const buttons = [...arguments];
            for (const b of buttons) b.scrollIntoView({block: 'nearest'});
            return buttons.map((b) => {
              const r = b.getBoundingClientRect();
              const whole = r.top >= 0 && r.bottom <= innerHeight && r.left >= 0 && r.right <= innerWidth;
              return whole ? [Math.round(r.left + r.width / 2), Math.round(r.top + r.height / 2)] : null;
            });""", *buttons)
        check(all(found), "the buttons in view together: %r" % found)
        return [self.screen(x, y) for x, y in found]

    # When the last gesture's last click was made.
    last = 0.0

    def gesture(self, *steps):
        """One run of xdotool: ("click", button, times, gap) presses `times` at the
        button's place, `gap` seconds apart; ("pause", seconds). It begins a
        multiple click of its own: a button brought in view where the last gesture
        pressed would otherwise count on from it."""
        time.sleep(max(0.0, Pointer.last + DOUBLE_CLICK_MS / 1000 + 0.05 - time.monotonic()))
        args = []
        places = iter(self.places([step[1] for step in steps if step[0] == "click"]))
        for step in steps:
            if step[0] == "pause":
                args += ["sleep", "%.3f" % step[1]]
                continue
            _, button, times, gap = step
            x, y = next(places)
            args += ["mousemove", str(x), str(y)]
            for n in range(times):
                if n:
                    args += ["sleep", "%.3f" % gap]
                args += ["click", "1"]
        # Then away, to the page's corner: once the page has seen the pointer there,
        # it has handled every click before (the events come in order), also those a
        # disabled button took without an event.
        rest = (2, 2)
        mark = self.mark()
        self.xdotool(*args, "mousemove", *(str(v) for v in self.screen(*rest)))
        Pointer.last = time.monotonic()
        wait_for(lambda: [e for e in self.moves(mark) if abs(e["x"] - rest[0]) <= 1 and abs(e["y"] - rest[1]) <= 1],
                 "the pointer at rest")


def card_button(page, card, label):
    return page.button_when_ready(label, "%s//" % card)


def favorites(app):
    return {p["name"]: p["favorite"] for p in app.ok("project_list")}


def case_click_patterns(binary, home):
    """On the Projects page, with the user's double-click time at 1 s: a burst of
    four clicks (counted 1 to 4) and one of three on Favorite, and a slow double
    click (its second at 550 ms, counted 2), each toggle once; Enter pressed twice
    120 ms apart on Unfavorite unfavorites once; Favorite on one card and 150 ms
    later on another both toggle. On the Engine page: Set default on one card and
    Launch Editor on another 150 ms later, and the Editor is launched."""
    harness.set_double_click_time(home, DOUBLE_CLICK_MS)
    work = os.path.join(home.root, "work")
    _, bin_old = journey.make_engine(work, "1.4.0")
    _, bin_new = journey.make_engine(work, "1.5.2")
    projects = {"Alpha": "0a1b2c3d-4e5f-4a6b-8c7d-000000000001", "Beta": "0a1b2c3d-4e5f-4a6b-8c7d-000000000002"}
    app = harness.Launcher(binary, home)
    try:
        page = journey.Page(app)
        for path in (bin_old, bin_new):
            check(app.ok("engine_register", {"path": path}) is None, "register " + path)
        for name, project_id in projects.items():
            check(app.ok("project_import", {"path": make_project(work, name, project_id)}) is None, "import " + name)
        page.nav("Projects")
        cards = {name: "//article[@aria-label='%s']" % name for name in projects}
        for card in cards.values():
            card_button(page, card, "Favorite")
        pointer = Pointer(page)

        def toggled(name, label, steps, what, counts):
            """`steps` (a gesture on the card's button `label`) sent project_favorite
            once, with the platform's counts `counts` for the clicks the page saw,
            and the card's button reads the other label."""
            button = card_button(page, cards[name], label)
            mark = pointer.mark()
            pointer.gesture(*steps(button))
            seen = pointer.clicks(mark)
            # A click on a button disabled by its action reaches the page not at all;
            # those that reach it carry the platform's count.
            check(seen and seen[0] == 1 and set(seen) <= set(counts) and seen == sorted(set(seen)),
                  "%s: the platform counted the clicks the page saw %r, made as %r; the events %r" % (
                      what, seen, counts, pointer.since(mark)))
            sent = pointer.commands(mark, "project_favorite")
            check(len(sent) == 1, "%s on %s's %s sent project_favorite %d times; the events %r" % (
                what, name, label, len(sent), pointer.since(mark)))
            card_button(page, cards[name], "Unfavorite" if label == "Favorite" else "Favorite")
            wait_for(lambda: favorites(app)[name] == (label == "Favorite"), "%s favorite" % name)

        toggled("Alpha", "Favorite", lambda b: [("click", b, 4, BURST_GAP_S)], "a burst of four clicks", [1, 2, 3, 4])
        toggled("Beta", "Favorite", lambda b: [("click", b, 3, BURST_GAP_S)], "a burst of three clicks", [1, 2, 3])
        toggled("Alpha", "Unfavorite", lambda b: [("click", b, 2, SLOW_SECOND_S)], "a slow double click", [1, 2])

        # Enter pressed again on the focused button before its action has answered.
        from selenium.webdriver.common.action_chains import ActionChains
        from selenium.webdriver.common.keys import Keys
        unfavorite = card_button(page, cards["Beta"], "Unfavorite")
        page.d.execute_script("arguments[0].scrollIntoView({block: 'center'}); arguments[0].focus()", unfavorite)
        mark = pointer.mark()
        ActionChains(page.d).key_down(Keys.ENTER).key_up(Keys.ENTER).pause(ENTER_AGAIN_S) \
            .key_down(Keys.ENTER).key_up(Keys.ENTER).perform()
        keys = wait_for(lambda: (lambda k: len(k) == 2 and k)(
            [e for e in pointer.since(mark) if e["type"] == "keydown" and e["key"] == "Enter"]), "the two Enters")
        sent = pointer.commands(mark, "project_favorite")
        check(len(sent) == 1, "Enter twice %d ms apart on Unfavorite sent project_favorite %d times; the events %r" % (
            keys[1]["t"] - keys[0]["t"], len(sent), pointer.since(mark)))
        card_button(page, cards["Beta"], "Favorite")
        wait_for(lambda: not favorites(app)["Beta"], "Beta unfavorited")

        # Two presses on two cards, the second before the first has answered.
        mark = pointer.mark()
        pointer.gesture(("click", card_button(page, cards["Alpha"], "Favorite"), 1, 0), ("pause", QUICK_NEXT_S),
                        ("click", card_button(page, cards["Beta"], "Favorite"), 1, 0))
        try:
            wait_for(lambda: favorites(app) == {"Alpha": True, "Beta": True}, "both projects favorite", 10)
        except AssertionError as failure:
            raise AssertionError("%s: %r; the events %r" % (failure, favorites(app), pointer.since(mark))) from None
        for card in cards.values():
            card_button(page, card, "Unfavorite")

        # Set default on one engine's card, then Launch Editor on the other's.
        page.nav("Engine")
        engines = app.ok("engine_list")
        first, second = ("//li[@aria-label='Engine #%d']" % e["id"] for e in engines)
        check(engines[0]["is_default"], "%r" % engines)
        set_default = card_button(page, second, "Set default")
        launch = card_button(page, first, "Launch Editor")
        mark = pointer.mark()
        pointer.gesture(("click", set_default, 1, 0), ("pause", QUICK_NEXT_S), ("click", launch, 1, 0))
        try:
            started = wait_for(lambda: app.ok("engine_processes"), "the Editor launched", 10)
        except AssertionError as failure:
            raise AssertionError("%s; the events %r" % (failure, pointer.since(mark))) from None
        check([(p["installation_id"], p["tool"]) for p in started] == [(engines[0]["id"], "editor")], "%r" % started)
        wait_for(lambda: app.ok("engine_list")[1]["is_default"], "the second engine default")
        journey.release(bin_old, started[0]["pid"], 0)
        journey.ended(app, started[0]["id"])
        app.activities_end()
        check(page.alerts() == [], "errors shown: %r" % page.alerts())
    finally:
        app.close()


CASES = {name[len("case_"):]: fn for name, fn in globals().items() if name.startswith("case_")}


if __name__ == "__main__":
    harness.main(__file__, CASES)

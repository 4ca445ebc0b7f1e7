#!/usr/bin/python3
"""The page's answer time, under Xvfb on a private session bus, driven by
WebKitWebDriver (the harness of the real-window tests), with the README's demo
data: the demo repository saved in Settings, two local engine builds registered,
a project imported.

    desktop_answer_bench.py <qel-launcher> [ROUNDS] [CPUS]

For each action, ROUNDS times (16 unless given): from the page's receipt of a
click of the X server's pointer (the click event's time) to the frame drawn after
the answer a user reads is in the page; and beside it, in the same round, the bare
bridge round trip of the command the click sent, the same message posted from the
page and awaited. Median and p90 of each. The actions: Set default (the card reads
"· Default"), Favorite (the card's button reads the other label), Load compatible
stable releases (the releases listed), Verify and save ("Repository verified and
saved."), and opening Engine (the engine cards), Projects (the project's card) and
Settings ("Installed version: " with a version).

CPUS (processors as taskset -c takes them, such as 2,3 or 2-3) pins the whole run,
the X server, the program, its web process and the driver, to those processors.
"""

import os
import shutil
import statistics
import sys
import tempfile
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "apps", "desktop", "tests",
                                "window"))
import journey_test as journey  # noqa: E402
import window_test as harness  # noqa: E402

PROJECT_ID = "0a1b2c3d-4e5f-4a6b-8c7d-00000000b001"
# The toolkit's own double-click time, as a desktop left at its defaults has it:
# the home's, and what the clicks wait out.
harness.PLATFORM_DOUBLE_CLICK_MS = 400

# Before a click: the commands the page sends from here on, and a promise that
# resolves, once the answer (an XPath that finds something) is in the page and the
# frame that shows it has been drawn, with [the click event's time, the time then],
# on the page's clock. The answer is looked for as each frame begins (its animation
# callbacks): found there, it is in that frame, whose drawing follows the callbacks
# in the same task; a task queued from them runs once it is drawn.
WATCH = """
const [answer] = arguments;
const found = () => document.evaluate(answer, document, null, XPathResult.FIRST_ORDERED_NODE_TYPE, null)
  .singleNodeValue;
window.__benchSent = [];
if (!window.__benchSending) {
  window.__benchSending = true;
  const handlers = Object.getPrototypeOf(window.webkit.messageHandlers.qel);
  const send = handlers.postMessage;
  handlers.postMessage = function (message) {
    window.__benchSent.push(message);
    return send.call(this, message);
  };
}
window.__benchAnswer = new Promise((resolve) => {
  let clicked = null;
  addEventListener('click', (event) => { clicked = event.timeStamp; }, {capture: true, once: true});
  const look = () => {
    if (clicked !== null && found()) {
      setTimeout(() => resolve([clicked, performance.now()]), 0);
      return;
    }
    requestAnimationFrame(look);
  };
  requestAnimationFrame(look);
});
"""

FRAMES = """
const done = arguments[arguments.length - 1];
requestAnimationFrame(() => requestAnimationFrame(() => done(null)));
"""

ANSWERED = """
const done = arguments[arguments.length - 1];
window.__benchAnswer.then(done);
"""

# The message the click sent for `cmd`, posted again from the page: its round trip
# in milliseconds.
ROUND_TRIP = """
const [cmd, done] = arguments;
const message = window.__benchSent.find((m) => m && m.cmd === cmd);
if (!message) { done(null); return; }
const start = performance.now();
window.webkit.messageHandlers.qel.postMessage(message).then(() => done(performance.now() - start),
                                                             () => done(performance.now() - start));
"""


class Bench:
    def __init__(self, app):
        self.app = app
        self.page = journey.Page(app)
        self.d = app.driver
        self.pointer = harness.x_pointer(self.d)
        self.clicks = {}
        self.trips = {}

    def find(self, xpath):
        return harness.wait_for(lambda: [e for e in self.d.find_elements(self.page.By.XPATH, xpath)
                                         if e.is_enabled()], xpath)[0]

    def measure(self, what, control, answer, cmd):
        """A click on `control` (an XPath) to the painted `answer`, then the round
        trip of the `cmd` it sent."""
        element = self.find(control)
        # In view, as a person scrolls to it, and the page's frame after that drawn.
        place = None
        while place is None:
            self.d.execute_script(harness._INTO_VIEW, element)
            self.d.execute_async_script(FRAMES)
            place = self.d.execute_script(harness._CLICK_PLACE, element)
        self.d.execute_script(WATCH, answer)
        harness.pointer_click(self.pointer, place)
        clicked, painted = self.d.execute_async_script(ANSWERED)
        trip = self.d.execute_async_script(ROUND_TRIP, cmd)
        harness.check(trip is not None, "%s sent no %s: %r" % (
            what, cmd, self.d.execute_script("return window.__benchSent")))
        self.clicks.setdefault(what, []).append(painted - clicked)
        self.trips.setdefault(what, []).append(trip)
        # The next click is a gesture of its own, past the platform's double-click
        # time (the home's).
        time.sleep(harness.PLATFORM_DOUBLE_CLICK_MS / 1000 + 0.05)

    def nav(self, name):
        return "//nav[@aria-label='Workspace']//button[normalize-space(.)=%s]" % self.page._literal(name)

    def round(self, engines):
        page, ok = self.page, self.app.ok
        # Opening each page from another.
        page.nav("Home")
        self.measure("open Engine", self.nav("Engine"), "//li[@aria-label='Engine #%d']" % engines[0], "engine_list")
        page.nav("Home")
        self.measure("open Projects", self.nav("Projects"), "//article[@aria-label='Bench Project']", "project_list")
        page.nav("Home")
        # The line is drawn with the page, the version once its read answers: a
        # version has a digit, "Unknown" and "Reading…" none.
        version = "substring-after(., 'Installed version: ')"
        self.measure("open Settings", self.nav("Settings"),
                     "//p[starts-with(., 'Installed version: ') and translate(%s, '0123456789', '') != %s]"
                     % (version, version), "update_status")

        # Favorite, and back, on the project's card.
        page.nav("Projects")
        card = "//article[@aria-label='Bench Project']"
        favorite = ok("project_list")[0]["favorite"]
        label, other = ("Unfavorite", "Favorite") if favorite else ("Favorite", "Unfavorite")
        self.measure("Favorite", "%s//button[normalize-space(.)='%s']" % (card, label),
                     "%s//button[normalize-space(.)='%s' and not(@disabled)]" % (card, other), "project_favorite")

        # Set default on the card that is not the default.
        page.nav("Engine")
        listed = ok("engine_list")
        target = next(e["id"] for e in listed if not e["is_default"])
        card = "//li[@aria-label='Engine #%d']" % target
        self.measure("Set default", card + "//button[normalize-space(.)='Set default']",
                     card + "//h3[contains(., '· Default')]", "engine_default")

        # The saved repository's releases, on a page opened afresh.
        self.measure("Load releases", "//button[normalize-space(.)='Load compatible stable releases']",
                     "//section[@aria-labelledby='releases-heading']//li", "distribution_catalog")

        # The repository saved again from the Settings form, on a page opened afresh.
        page.nav("Settings")
        panel = "//section[h2[normalize-space(.)='Distribution repository']]//"
        box = self.find(panel + "label[starts-with(normalize-space(.), "
                        "'I independently obtained this trust root')]//input")
        if not box.is_selected():
            box.click()
        self.measure("Verify and save", panel + "button[normalize-space(.)='Verify and save']",
                     panel + "*[@role='status' and normalize-space(.)='Repository verified and saved.']",
                     "set_repository_preferences")


def percentile(values, share):
    ordered = sorted(values)
    return ordered[min(len(ordered) - 1, int(len(ordered) * share))]


def load_average():
    with open("/proc/loadavg") as text:
        return " ".join(text.read().split()[:3])


def inner(launcher, rounds):
    root = tempfile.mkdtemp(prefix="qel-answer-bench-")
    try:
        home = harness.Home(root)
        work = os.path.join(root, "work")
        builds = [journey.make_engine(work, version)[1] for version in ("1.4.0", "1.5.2")]
        project = os.path.join(work, "Projects", "Bench Project")
        os.makedirs(project)
        with open(os.path.join(project, "qelProject"), "w") as out:
            out.write('Project {\n unsigned_int32 %%FormatVersion{1}\n string %%ID{"%s"}\n'
                      ' string %%Name{"Bench Project"}\n unsigned_int32 %%EngineVersion{1, 4, 0}\n}\n' % PROJECT_ID)
        signed = os.path.join(root, "signed")
        harness.make_repositories(signed, "demo")
        app = harness.Launcher(launcher, home)
        try:
            for build in builds:
                app.ok("engine_register", {"path": build})
            app.ok("project_import", {"path": os.path.join(project, "qelProject")})
            journey.save_in_settings(journey.Page(app), os.path.join(signed, "repository"),
                                     os.path.join(signed, "root.json"))
            engines = [e["id"] for e in app.ok("engine_list")]
            bench = Bench(app)
            load_before = load_average()
            for _ in range(rounds):
                bench.round(engines)
            load = "%s .. %s" % (load_before, load_average())
        finally:
            app.close()
    finally:
        shutil.rmtree(root, ignore_errors=True)
    med = statistics.median
    for what in ("Set default", "Favorite", "Load releases", "Verify and save", "open Engine", "open Projects",
                 "open Settings"):
        clicks, trips = bench.clicks[what], bench.trips[what]
        print("%-16s click to painted answer median %7.1f ms p90 %7.1f ms   bridge round trip median %6.1f ms "
              "p90 %6.1f ms   difference of medians %7.1f ms   rounds %d   load %s"
              % (what, med(clicks), percentile(clicks, 0.9), med(trips), percentile(trips, 0.9),
                 med(clicks) - med(trips), len(clicks), load))
    print("(the page's clock; the click from the page's receipt of it; load is /proc/loadavg's 1, 5 and 15 minutes "
          "at the run's start and end; pinned to %s)" % (os.environ.get("QEL_BENCH_CPUS") or "no processors"))


def main():
    if len(sys.argv) >= 2 and sys.argv[1] == "--inner":
        inner(sys.argv[2], int(sys.argv[3]))
        return
    launcher = os.path.abspath(sys.argv[1])
    rounds = int(sys.argv[2]) if len(sys.argv) > 2 else 16
    if len(sys.argv) > 3:
        # Inherited by the X server, the session bus, the driver and the program.
        cpus = {int(c) for part in sys.argv[3].split(",") for c in
                (range(int(part.split("-")[0]), int(part.split("-")[-1]) + 1))}
        os.sched_setaffinity(0, cpus)
        os.environ["QEL_BENCH_CPUS"] = sys.argv[3]
    sys.exit(harness.in_session(["/usr/bin/python3", os.path.abspath(__file__), "--inner", launcher, str(rounds)]))


if __name__ == "__main__":
    main()

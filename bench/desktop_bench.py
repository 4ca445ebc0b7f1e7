#!/usr/bin/python3
"""Desktop program benchmark, under Xvfb on a private session bus, driven by
WebKitWebDriver: qel-launcher beside its peer (webview_peer: one WebKitGTK window
with a static page and a message handler that answers at once).

    desktop_bench.py <qel-launcher> <webview_peer> [ROUNDS] [CALLS]

- start to first paint: from the program's start to the page's first contentful
  paint, for a first start on an empty home (the database is created), median of
  ROUNDS starts (15 unless given) taking turns with the peer;
- page navigation to first paint: the same starts, from the page's navigation;
- bridge round trip: CALLS sequential calls of `lifecycle_status` from the page,
  each awaited before the next, median and p99; the peer answers the same calls;
- burst of keys to the last character painted: in every start, 65 characters sent
  at once into a text field (ours: "Repository" on the Settings page, once the page
  has its panels; the peer: its page's one field), from the driver's call to the
  first frame drawn after the field holds the whole text, median of ROUNDS.
"""

import os
import shutil
import statistics
import sys
import tempfile

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "apps", "desktop", "tests",
                                "window"))
import window_test as harness  # noqa: E402

FIRST_PAINT = """
const done = arguments[arguments.length - 1];
const look = () => {
  const paint = performance.getEntriesByType('paint').find(e => e.name === 'first-contentful-paint');
  if (paint) done([performance.timeOrigin + paint.startTime, paint.startTime]); else setTimeout(look, 10);
};
look();
"""

ROUND_TRIPS = """
const done = arguments[arguments.length - 1];
(async () => {
  const times = [];
  const first = performance.now();
  for (let i = 0; i < arguments[0]; i++) {
    const start = performance.now();
    await window.webkit.messageHandlers.qel.postMessage({cmd: 'lifecycle_status', args: {}});
    times.push(performance.now() - start);
  }
  return {times, total: performance.now() - first};
})().then(done);
"""


BURST = "/srv/mirrors/qel/key-burst/0123456789/abcdefghijklmnopqrstuvwxyz/"
assert len(BURST) == 65

# Resolves with the page's clock (ms since the epoch) once the frame after the field
# came to hold the whole burst has been drawn: the task after a frame's callbacks runs
# once that frame's layout and painting are done.
WATCH_BURST = """
const [field, text] = arguments;
window.__qelBurst = new Promise((resolve) => {
  const seen = () => {
    if (field.value !== text) return;
    field.removeEventListener('input', seen);
    requestAnimationFrame(() => setTimeout(() => resolve(performance.timeOrigin + performance.now()), 0));
  };
  field.addEventListener('input', seen);
});
"""

BURST_PAINTED = """
const done = arguments[arguments.length - 1];
window.__qelBurst.then(done);
"""


def burst_field(app, ours):
    """The field the burst goes into, with its page settled: ours is the Settings
    page's "Repository" field once the panels around it have read their state."""
    from selenium.webdriver.common.by import By
    if not ours:
        return app.driver.find_element(By.ID, "field")
    app.driver.find_element(By.XPATH, "//nav[@aria-label='Workspace']//button[normalize-space(.)='Settings']").click()
    field = "//section[h2[normalize-space(.)='Distribution repository']]//label[starts-with(normalize-space(.), " \
            "'Repository')]//input"
    settled = ("//h3[normalize-space(.)='Archive cache'] | //*[starts-with(normalize-space(.), 'Installed version: ')"
               " and not(contains(., 'Unknown'))]")
    harness.wait_for(lambda: len(app.driver.find_elements(By.XPATH, settled)) == 2
                     and app.driver.find_elements(By.XPATH, field), "the Settings page's panels")
    return app.driver.find_element(By.XPATH, field)


def key_burst(app, ours):
    """Milliseconds from sending the burst to the frame that shows its last character."""
    import time
    field = burst_field(app, ours)
    field.click()
    app.driver.execute_script(WATCH_BURST, field, BURST)
    sent = time.time() * 1000
    field.send_keys(BURST)
    return app.driver.execute_async_script(BURST_PAINTED) - sent


def one_start(binary, calls, ours):
    root = tempfile.mkdtemp(prefix="qel-bench-")
    try:
        app = harness.Launcher(binary, harness.Home(root))
        try:
            painted_ms, after_navigation = app.driver.execute_async_script(FIRST_PAINT)
            first_paint = painted_ms - app.started_ns / 1e6
            trips = app.driver.execute_async_script(ROUND_TRIPS, calls) if calls else {"times": [], "total": 0}
            burst = key_burst(app, ours)
        finally:
            app.close()
    finally:
        shutil.rmtree(root, ignore_errors=True)
    return first_paint, after_navigation, trips, burst


def p99(values):
    ordered = sorted(values)
    return ordered[min(len(ordered) - 1, int(len(ordered) * 0.99))]


def load_average():
    """The 1-, 5- and 15-minute load averages of /proc/loadavg, as printed there."""
    with open("/proc/loadavg") as text:
        return " ".join(text.read().split()[:3])


def line(what, ours, peer, unit, starts, load):
    # The page's clock counts whole milliseconds, so a fast peer can read 0.
    ratio = "%6.2f" % (ours / peer) if peer else "   n/a"
    print("%-34s qel-launcher %9.3f %s   peer %9.3f %s   ratio %s   starts %d   load %s"
          % (what, ours, unit, peer, unit, ratio, starts, load))


def inner(launcher, peer, rounds, calls):
    paints = {launcher: [], peer: []}
    navigations = {launcher: [], peer: []}
    trips = {launcher: [], peer: []}
    totals = {launcher: 0.0, peer: 0.0}
    bursts = {launcher: [], peer: []}
    load_before = load_average()
    for r in range(rounds):
        for binary in (launcher, peer) if r % 2 == 0 else (peer, launcher):
            paint, navigation, measured, burst = one_start(binary, calls if r == 0 else 0, binary == launcher)
            paints[binary].append(paint)
            navigations[binary].append(navigation)
            trips[binary].extend(measured["times"])
            totals[binary] += measured["total"]
            bursts[binary].append(burst)
    med = statistics.median
    # The load over the run: at its start and at its end.
    load = "%s .. %s" % (load_before, load_average())
    line("start to first paint (median)", med(paints[launcher]), med(paints[peer]), "ms", rounds, load)
    line("page navigation to first paint", med(navigations[launcher]), med(navigations[peer]), "ms", rounds, load)
    line("key burst to last char painted", med(bursts[launcher]), med(bursts[peer]), "ms", rounds, load)
    line("bridge round trip (median)", med(trips[launcher]), med(trips[peer]), "ms", 1, load)
    line("bridge round trip (p99)", p99(trips[launcher]), p99(trips[peer]), "ms", 1, load)
    line("bridge round trip (mean)", totals[launcher] / calls, totals[peer] / calls, "ms", 1, load)
    print("(%d starts each, the program's start including the driver's session set-up; %d calls each in the first "
          "start; a burst of %d characters in every start; load is /proc/loadavg's 1, 5 and 15 minutes at the run's "
          "start and end; the page's clock counts whole milliseconds, so median and p99 are coarse and the mean is "
          "total time / calls)"
          % (rounds, calls, len(BURST)))


def main():
    if len(sys.argv) >= 2 and sys.argv[1] == "--inner":
        inner(sys.argv[2], sys.argv[3], int(sys.argv[4]), int(sys.argv[5]))
        return
    launcher, peer = os.path.abspath(sys.argv[1]), os.path.abspath(sys.argv[2])
    rounds = int(sys.argv[3]) if len(sys.argv) > 3 else 15
    calls = int(sys.argv[4]) if len(sys.argv) > 4 else 1000
    sys.exit(harness.in_session(["/usr/bin/python3", os.path.abspath(__file__), "--inner", launcher, peer,
                                 str(rounds), str(calls)]))


if __name__ == "__main__":
    main()

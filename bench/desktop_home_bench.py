#!/usr/bin/python3
"""Desktop Home benchmark, under Xvfb on a private session bus, driven by
WebKitWebDriver (the harness of the real-window tests):

    desktop_home_bench.py <qel-launcher> <desktop_home_seed> [ROUNDS] [CALLS]

- start to Home: a home seeded beforehand (desktop_home_seed, through the core) with
  100 registered engine builds and 1,000 projects; from the program's start to the
  moment the Home page shows its 100 engine lines and its 5 recent projects; median
  of ROUNDS starts on the same home (target: under 1.5 s);
- project_list: a home seeded with 10,000 projects; CALLS sequential calls of
  `project_list` through the page's bridge, each awaited before the next, median
  (each call reads every manifest again).

The Home check starts once the harness has seen the page loaded; a start whose
counts were already shown at the first look is marked, its figure being an upper
bound.
"""

import os
import shutil
import statistics
import subprocess
import sys
import tempfile

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "apps", "desktop", "tests",
                                "window"))
import window_test as harness  # noqa: E402

ENGINES = 100
PROJECTS = 1000
MANY_PROJECTS = 10000
RECENT = 5

# Resolves with [page time in ms since the epoch, whether the first look already
# found them, ms since the page's navigation began] once Home lists `engines` engine lines and `recent` recent projects.
HOME_SHOWN = """
const [engines, recent, done] = arguments;
const count = (title) => {
  const heading = [...document.querySelectorAll('h2')].find(h => h.textContent === title);
  const section = heading && document.querySelector('section[aria-labelledby="' + heading.id + '"]');
  return section ? section.querySelectorAll('li').length : -1;
};
const shown = () => count('Engine installations') === engines && count('Recent projects') === recent;
let first = true;
const look = () => {
  if (shown()) done([performance.timeOrigin + performance.now(), first, performance.now()]);
  else { first = false; requestAnimationFrame(look); }
};
look();
"""

LIST_CALLS = """
const [calls, done] = arguments;
(async () => {
  const times = [];
  let length = -1;
  for (let i = 0; i < calls; i++) {
    const start = performance.now();
    const envelope = JSON.parse(await window.webkit.messageHandlers.qel.postMessage({cmd: 'project_list', args: {}}));
    times.push(performance.now() - start);
    length = envelope.ok ? envelope.ok.length : -1;
  }
  return {times, length};
})().then(done);
"""


def seed(seeder, home, engines, projects):
    work = os.path.join(home.root, "work")
    result = subprocess.run([seeder, str(engines), str(projects), work], env=home.env, capture_output=True,
                            text=True)
    if result.returncode != 0:
        sys.exit("seeding failed: " + result.stderr)
    print("  " + result.stdout.strip())


def start_to_home(launcher, seeder, rounds):
    home = harness.Home(tempfile.mkdtemp(prefix="qel-home-bench-"))
    try:
        seed(seeder, home, ENGINES, PROJECTS)
        figures = []
        for _ in range(rounds):
            app = harness.Launcher(launcher, home)
            try:
                shown_ms, at_first_look, in_page = app.driver.execute_async_script(HOME_SHOWN, ENGINES, RECENT)
                figures.append((shown_ms - app.started_ns / 1e6, at_first_look, in_page))
            finally:
                app.close()
            harness.wait_for(lambda: not app.running() or None, "the program to end", 30)
        return figures
    finally:
        shutil.rmtree(home.root, ignore_errors=True)


def project_list_calls(launcher, seeder, calls):
    home = harness.Home(tempfile.mkdtemp(prefix="qel-list-bench-"))
    try:
        seed(seeder, home, 0, MANY_PROJECTS)
        app = harness.Launcher(launcher, home)
        try:
            app.driver.set_script_timeout(600)
            result = app.driver.execute_async_script(LIST_CALLS, calls)
        finally:
            app.close()
        if result["length"] != MANY_PROJECTS:
            sys.exit("project_list listed %d projects" % result["length"])
        return result["times"], listing_events(home)
    finally:
        shutil.rmtree(home.root, ignore_errors=True)


def listing_events(home):
    """The fields of every "project registry listed" event in the program's log."""
    events = []
    for line in home.log_text().splitlines():
        if "project registry listed" in line:
            fields = dict(part.split("=", 1) for part in line.split() if "=" in part)
            events.append(fields)
    return events


def inner(launcher, seeder, rounds, calls):
    print("start to Home with %d engines and %d projects (%d starts):" % (ENGINES, PROJECTS, rounds))
    figures = start_to_home(launcher, seeder, rounds)
    for ms, at_first_look, in_page in figures:
        print("  %8.1f ms, of which %6.1f ms after the page's navigation began%s"
              % (ms, in_page, "  (shown at the first look: an upper bound)" if at_first_look else ""))
    median = statistics.median(ms for ms, _, _ in figures)
    print("  median %.1f ms (target under 1500 ms)%s" % (median, "" if median < 1500 else "  OVER TARGET"))

    print("project_list over %d projects through the bridge (%d calls):" % (MANY_PROJECTS, calls))
    times, events = project_list_calls(launcher, seeder, calls)
    print("  calls: " + ", ".join("%.1f" % t for t in times) + " ms")
    print("  median %.1f ms" % statistics.median(times))
    # The core's own account of the same calls: the query, the manifest reads and the
    # whole listing; the rest of a call is the result's JSON and the bridge.
    # (The Home page's own listing at start comes first.)
    events = events[-calls:]
    if len(events) == calls:
        for field in ("database_us", "manifest_read_us", "elapsed_us"):
            print("  core %-17s median %8.1f ms" % (field, statistics.median(int(e[field]) for e in events) / 1000))


def main():
    if len(sys.argv) >= 2 and sys.argv[1] == "--inner":
        inner(sys.argv[2], sys.argv[3], int(sys.argv[4]), int(sys.argv[5]))
        return
    if len(sys.argv) < 3:
        sys.exit(__doc__)
    launcher, seeder = os.path.abspath(sys.argv[1]), os.path.abspath(sys.argv[2])
    rounds = int(sys.argv[3]) if len(sys.argv) > 3 else 5
    calls = int(sys.argv[4]) if len(sys.argv) > 4 else 5
    sys.exit(harness.in_session(["/usr/bin/python3", os.path.abspath(__file__), "--inner", launcher, seeder,
                                 str(rounds), str(calls)]))


if __name__ == "__main__":
    main()

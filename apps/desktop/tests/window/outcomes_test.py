#!/usr/bin/python3
"""Where an action's outcome lands, in the real window, on the harness of
window_test.py:

    outcomes_test.py <qel-launcher> outcomes_in_view

In the smallest window the program allows, each page is scrolled to its foot and its
lowest action that reports how it ended is started there; the element that shows the
outcome (a failure, a status, a finished install, a page built afresh) must then lie
inside the window, also after the page has moved under it.
"""

import os
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import window_test as harness  # noqa: E402
from journey_test import Page, make_package_engine, plan_release, save_repository  # noqa: E402
from window_test import check, wait_for  # noqa: E402

MISSING = "[not_found] No such file or directory"


class Window:
    """The page's scroll position and the rectangles of what it shows."""

    def __init__(self, page):
        self.page = page
        self.d = page.d

    # Scrolls to the foot and answers, two frames later (after the frame's scroll
    # events and size observers), whether the window is still there.
    SCROLL_TO_FOOT = (
        "const done = arguments[arguments.length - 1];"
        "window.scrollTo(0, document.documentElement.scrollHeight);"
        "requestAnimationFrame(() => requestAnimationFrame(() => done("
        "(window.scrollY > 0 || !arguments[0]) &&"
        " Math.ceil(window.scrollY + window.innerHeight) >= document.documentElement.scrollHeight)));")

    def to_foot(self, taller=True):
        """Scrolls to the foot of the page, which is taller than the window unless
        `taller` is false, until the window stays there. Each poll asks for the foot
        again: the page may grow or move after a scroll."""
        wait_for(lambda: self.d.execute_async_script(self.SCROLL_TO_FOOT, taller), "the foot of the page")

    def where(self, element):
        return self.d.execute_script(
            "const r = arguments[0].getBoundingClientRect();"
            "return {top: r.top, bottom: r.bottom, left: r.left, right: r.right, height: r.height,"
            " window: [window.innerWidth, window.innerHeight], scrolled: window.scrollY};", element)

    # Where an element stands in the next frame the page draws: read in that frame's
    # size observers, after the page's own hold (an older observer) has made up for
    # what moved above it. A script run between a change and that frame would see it
    # where no frame showed it, and take that for its place.
    DRAWN_TOP = ("const element = arguments[0], done = arguments[arguments.length - 1];"
                 "new ResizeObserver((_, observer) => { observer.disconnect();"
                 " done(element.getBoundingClientRect().top); }).observe(element);")

    def drawn_top(self, element):
        return self.d.execute_async_script(self.DRAWN_TOP, element)

    def shows(self, xpath, what, timeout=10):
        """Waits for the one element `xpath` to be inside the window. The window
        scrolls by whole pixels and lines of fractional height lay out at fractional
        places, so an element brought to an edge may stand a fraction of a pixel past it."""
        # One script call a poll, not a lookup and a measure: the driver's calls are
        # what a long wait spends, and under load the fewer it makes the better.
        def found():
            return self.d.execute_script(
                "const found = document.evaluate(arguments[0], document, null,"
                " XPathResult.ORDERED_NODE_SNAPSHOT_TYPE, null);"
                "if (found.snapshotLength !== 1) return null;"
                "const e = found.snapshotItem(0), r = e.getBoundingClientRect();"
                "return r.height > 0 && r.top > -1 && r.left > -1 && r.bottom < window.innerHeight + 1"
                " && r.right < window.innerWidth + 1 ? e : null;", xpath)
        def inside():
            try:
                return wait_for(found, what + " inside the window", timeout)
            except AssertionError as failure:
                elements = self.d.find_elements(self.page.By.XPATH, xpath)
                raise AssertionError("%s; it stands at %r" % (failure, [self.where(e) for e in elements])) from None
        return self.page.while_watching(inside)


def case_outcomes_in_view(binary, home):
    work = os.path.join(home.root, "work")
    os.makedirs(work)
    signed = os.path.join(work, "signed")
    harness.make_repositories(signed, "demo")
    engine_dir = make_package_engine(work)
    missing = os.path.join(work, "no-such-folder")

    app = harness.Launcher(binary, home)
    try:
        page = Page(app)
        By = page.By
        d = page.d
        window = Window(page)
        check(app.ok("engine_register", {"path": engine_dir}) is None, "register")
        save_repository(app, page, {"kind": "local", "path": os.path.join(signed, "repository")},
                        os.path.join(signed, "root.json"))
        d.set_window_size(760, 520)
        wait_for(lambda: d.execute_script("return window.innerHeight") <= 520, "the smallest window")
        # From here on the page is not loaded again: what moves the window is kept
        # for every wait on where an outcome stands.
        page.watch_scrolls()

        # Projects: a failed discovery and import, shown at the top of the page.
        page.nav("Projects")
        field = d.find_element(By.XPATH, "//input[@aria-label='Project path']")
        field.send_keys(missing)
        for action in ("Discover", "Import"):
            window.to_foot()
            page.click_when_ready(action)
            alert = "//*[@role='alert' and starts-with(normalize-space(.), %s)]" % page._literal(MISSING)
            wait_for(lambda: d.find_elements(By.XPATH, alert), "the failure of " + action)
            window.shows(alert, "the failure of " + action)
            # The next action clears it first.
            page.click_when_ready("Refresh", "//section[@aria-labelledby='projects-heading']//")
            wait_for(lambda: not page.alerts(), "the failure to be cleared")

        # Engine: a signed install, whose registered engine's card comes above the
        # panel that says so; then "View installed engines", which builds the page
        # afresh from its top.
        page.nav("Engine")
        plan_release(page)
        registered = "//section[@aria-labelledby='installed-heading']"
        page.watch_scrolls(registered)
        window.to_foot()
        page.click("Install selected components")
        try:
            wait_for(lambda: d.find_elements(By.XPATH, registered), "the installation")
        except AssertionError as failure:
            raise AssertionError("%s; alerts %r" % (failure, page.alerts())) from None
        managed = [e for e in app.ok("engine_list") if e["managed"]]
        check(len(managed) == 1, "%r" % app.ok("engine_list"))
        wait_for(lambda: d.find_elements(By.XPATH, "//li[@aria-label='Engine #%d']" % managed[0]["id"]),
                 "the installed engine's card")
        page.wait_idle()
        shown = window.shows(registered, "the registered installation")
        # One card more above it, as another install would add: it keeps its place.
        before = window.drawn_top(shown)
        d.execute_script(
            "const cards = document.querySelector('ul.cards');"
            "const more = cards.firstElementChild.cloneNode(true); more.id = 'one-card-more';"
            "cards.prepend(more);")
        def in_place():
            window.shows(registered, "the registered installation below one card more")
            wait_for(lambda: abs(window.where(shown)["top"] - before) < 2, "the registered installation in its place")

        try:
            page.while_watching(in_place)
        except AssertionError:
            d.execute_script("document.getElementById('one-card-more').remove()")
            raise
        # The card goes as the user scrolls to the foot, before the page has drawn a
        # frame: where the user scrolled to is where the window stays.
        check(d.execute_async_script("document.getElementById('one-card-more').remove();" + Window.SCROLL_TO_FOOT,
                                     True), "the window left the foot it was scrolled to as a card above went")
        window.to_foot()
        page.click_when_ready("View installed engines")
        wait_for(lambda: d.execute_script("return window.scrollY === 0"), "the page at its top")
        # The places kept at the top for the operations banner and the page's messages
        # leave the registered engines below the fold of the smallest window.
        window.shows("//h1", "the Engine page's heading")

        # Plugins: a plugin package installed from its review.
        page.nav("Plugins")
        within = "//section[@aria-label='Plugin catalog']//"
        page.click_when_ready("Load signed catalog", within)
        page.click_when_ready("Details", within)
        page.click_when_ready("Review installation", within)
        wait_for(lambda: d.find_elements(By.XPATH, within + "button[normalize-space(.)='Install package version']"),
                 "the package plan review")
        window.to_foot()
        page.click("Install package version", within)
        window.shows(within + "*[@role='status' and .='Plugin package installed and verified.']",
                     "the installed plugin package", timeout=harness.TIMEOUT)

        # Samples: a signed sample installed, then a project created from it, which
        # opens the Projects page at its top.
        page.nav("Samples")
        within = "//section[@aria-label='Reference projects']//"
        page.click_when_ready("Load signed library", within)
        page.click_when_ready("Select", within)
        wait_for(lambda: d.find_elements(By.XPATH, within + "button[normalize-space(.)='Install signed reference']"),
                 "the selected sample")
        window.to_foot()
        page.click("Install signed reference", within)
        window.shows(within + "*[@role='status' and .='Reference package installed and verified.']",
                     "the installed sample", timeout=harness.TIMEOUT)
        folder = d.find_element(By.XPATH, within + "input[@type='text']")
        folder.send_keys(os.path.join(work, "Projects", "Starter Copy"))
        window.to_foot()
        page.click_when_ready("Create project", within)
        wait_for(lambda: page.heading() == "Projects", "the Projects page")
        window.shows("//h1", "the Projects page's heading")

        # Downloads: the jobs' recovery.
        page.nav("Downloads")
        window.to_foot(taller=False)
        page.click_when_ready("Recover interrupted jobs")
        window.shows("//section[contains(@class, 'maintenance')]//*[@role='status' and .='No interrupted download job was left to recover.']",
                     "the recovery's status", timeout=harness.TIMEOUT)

        # Settings: the support report, collected at the foot of the page.
        page.nav("Settings")
        window.to_foot()
        page.click_when_ready("Collect diagnostics")
        window.shows("//section[@aria-labelledby='support-heading']//dl", "the collected report",
                     timeout=harness.TIMEOUT)

        # Home, which the window holds whole: "Manage Engine" opens the Engine page
        # at its top.
        page.nav("Home")
        page.click_when_ready("Manage Engine")
        wait_for(lambda: page.heading() == "Engine", "the Engine page")
        window.shows("//h1", "the Engine page's heading")

        app.activities_end()
    finally:
        app.close()


CASES = {"outcomes_in_view": case_outcomes_in_view}

if __name__ == "__main__":
    harness.main(__file__, CASES)

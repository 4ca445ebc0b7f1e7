#!/usr/bin/python3
"""The Settings page with the real program, through its own controls and the
desktop's real choosers, on the harness of window_test.py:

    settings_journey_test.py <qel-launcher> <case>
"""

import hashlib
import json
import os
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import window_test as harness  # noqa: E402
from journey_test import Page  # noqa: E402
from window_test import check, wait_for  # noqa: E402

DESTINATION = "Select support report destination"
BOX = "I independently obtained this trust root and verified its publisher."


class Settings(Page):
    """The Settings page's panels and labelled controls."""

    def section(self, heading):
        found = self.d.find_elements(
            self.By.XPATH, "//section[h2[normalize-space(.)=%s]]" % self._literal(heading))
        return found[0] if len(found) == 1 else None

    def within(self, heading):
        return "//section[h2[normalize-space(.)=%s]]//" % self._literal(heading)

    def control(self, label, heading):
        found = self.d.find_elements(
            self.By.XPATH, "%slabel[starts-with(normalize-space(.), %s)]//*[self::input or self::select]"
            % (self.within(heading), self._literal(label)))
        check(len(found) == 1, "%d controls %r" % (len(found), label))
        return found[0]

    def type(self, label, heading, text):
        from selenium.webdriver.common.keys import Keys
        field = self.control(label, heading)
        field.send_keys(Keys.CONTROL, "a")
        field.send_keys(Keys.BACKSPACE)
        field.send_keys(text)
        wait_for(lambda: field.get_attribute("value") == text, "%s to read %r" % (label, text))

    def status(self, heading):
        lines = self.d.find_elements(self.By.XPATH, self.within(heading) + "*[@role='status']")
        return lines[0].text if lines else None

    def panel_alerts(self, heading):
        return [a.text for a in self.d.find_elements(self.By.XPATH, self.within(heading) + "*[@role='alert']")]


def case_settings_repository(binary, home):
    """Save a signed local mirror with its provisioned root (chosen in the real file
    chooser), with Verify and save held back until the origin box is ticked and
    unticked again by an edit; then clear it."""
    harness.make_repositories(os.path.join(home.root, "signed"), "demo")
    root = os.path.realpath(os.path.join(home.root, "signed", "root.json"))
    mirror = os.path.realpath(os.path.join(home.root, "signed", "repository"))
    with open(root, "rb") as source:
        identity = hashlib.sha256(source.read()).hexdigest()

    app = harness.Launcher(binary, home)
    try:
        page = Settings(app)
        page.nav("Settings")
        panel = "Distribution repository"
        wait_for(lambda: page.section(panel), "the repository panel")
        storage = "//label[starts-with(normalize-space(.), 'Storage target')]"
        wait_for(lambda: page.d.find_elements(page.By.XPATH, storage), "the archive cache's storage target")
        boxes = page.text_boxes_in_flex()
        check(boxes == [], "text boxes in flex boxes: %r" % boxes)
        check(page.control("Source", panel).get_attribute("value") == "local", "starts as a local mirror")
        check(page.control("Engine release channel", panel).get_attribute("value") == "stable", "starts on Stable")
        check(not page.d.find_elements(page.By.XPATH, page.within(panel) + "button[.='Clear repository']"),
              "Clear repository shown with nothing saved")

        # The trust root from the desktop's chooser, the mirror typed.
        page.click("Choose trust root", page.within(panel))
        harness.answer_chooser("Select independently provisioned TUF root", root)
        wait_for(lambda: page.control("Provisioned trust root", panel).get_attribute("value") == root,
                 "the chosen root in its field")
        page.type("Repository", panel, mirror + "x")
        save = page.button("Verify and save", page.within(panel))
        check(not save.is_enabled(), "Verify and save without the box")
        box = page.control(BOX, panel)
        box.click()
        wait_for(lambda: save.is_enabled(), "Verify and save once the box is ticked")
        page.type("Repository", panel, mirror)
        wait_for(lambda: not box.is_selected() and not save.is_enabled(), "an edit to untick the box")
        box.click()
        wait_for(lambda: save.is_enabled(), "Verify and save ticked again")
        save.click()
        wait_for(lambda: page.status(panel) == "Repository verified and saved.",
                 "the saved status (alerts %r)" % page.panel_alerts(panel))
        check(not box.is_selected(), "the box stays ticked after saving")
        anchor = page.d.find_element(page.By.XPATH, page.within(panel) + "details")
        anchor.find_element(page.By.TAG_NAME, "summary").click()
        wait_for(lambda: identity in anchor.text, "the saved trust anchor")
        saved = app.ok("repository_preferences")
        check(saved == {"source": {"kind": "local", "path": mirror}, "trusted_root": root, "channel": "stable",
                        "root_identity": identity}, "saved %r" % saved)

        # Away and back: the form starts from what was saved.
        page.nav("Home")
        page.nav("Settings")
        wait_for(lambda: page.section(panel), "the repository panel again")
        check(page.control("Repository", panel).get_attribute("value") == mirror, "the saved location")

        page.click("Clear repository", page.within(panel))
        wait_for(lambda: page.status(panel) == "Repository preference cleared.", "the cleared status")
        wait_for(lambda: not page.d.find_elements(page.By.XPATH, page.within(panel) + "button[.='Clear repository']"),
                 "Clear repository to go")
        check(app.ok("repository_preferences") is None, "still saved after a clear")
        check(page.panel_alerts(panel) == [], "alerts %r" % page.panel_alerts(panel))
    finally:
        app.close()


# Where an element stands in the window once the page has drawn the frame it owes
# (and its size observers have done what they do in it).
IN_WINDOW = ("const done = arguments[arguments.length - 1];"
             "requestAnimationFrame(() => requestAnimationFrame(() => done(arguments[0].getBoundingClientRect().top)));")


def case_settings_support(binary, home):
    """Collect diagnostics, then export a fresh report into a folder chosen in the
    desktop's folder chooser; a cancelled chooser writes nothing."""
    folder = os.path.join(home.root, "reports")
    os.makedirs(folder)
    app = harness.Launcher(binary, home)
    try:
        page = Settings(app)
        page.nav("Settings")
        panel = "Diagnostics and support"
        within = page.within(panel)
        check(not page.button("Export fresh report", within).is_enabled(), "export before a collection")
        page.click("Collect diagnostics", within)
        wait_for(lambda: page.button("Export fresh report", within).is_enabled(), "a collected report")
        summary = [d.text for d in page.d.find_elements(page.By.XPATH, within + "dd")]
        check(summary == ["0.1.0", "linux / x86_64", "available", "available"], "summary %r" % summary)

        page.wait_idle()
        # The busy line that comes and goes below the button, above the collected
        # report, moves neither the button nor the window.
        export = page.button("Export fresh report", within)
        before = page.d.execute_async_script(IN_WINDOW, export)
        export.click()
        wait_for(lambda: page.status(panel) == "Collecting or exporting diagnostics…", "the busy line")
        during = page.d.execute_async_script(IN_WINDOW, export)
        harness.answer_chooser(DESTINATION, None)
        wait_for(lambda: not harness.visible_windows(DESTINATION), "the chooser to close")
        wait_for(lambda: page.button("Export fresh report", within).is_enabled(), "the cancelled export to end")
        after = page.d.execute_async_script(IN_WINDOW, export)
        check(before == during == after, "the button stood at %r, then %r while busy, then %r" % (before, during, after))
        check(page.status(panel) is None and page.panel_alerts(panel) == [], "a cancelled export showed something")
        check(os.listdir(folder) == [], "a cancelled export wrote %r" % os.listdir(folder))

        page.wait_idle()
        page.click("Export fresh report", within)
        harness.answer_chooser(DESTINATION, folder)
        line = wait_for(lambda: (page.status(panel) or "").startswith("Saved ") and page.status(panel),
                        "the saved line (alerts %r)" % page.panel_alerts(panel))
        names = os.listdir(folder)
        check(len(names) == 1 and names[0].startswith("qel-launcher-support-") and names[0].endswith(".json"),
              "written %r" % names)
        path = os.path.join(os.path.realpath(folder), names[0])
        size = os.path.getsize(path)
        check(line == "Saved %d bytes to %s" % (size, path), line)
        with open(path) as written:
            report = json.load(written)
        check(report["launcher_version"] == "0.1.0" and report["registry"]["status"] == "available", "%r" % report)
        check("ok" in app.call("lifecycle_status") and app.ok("lifecycle_status")["active"] == [],
              "the export's activity outlived it")
    finally:
        app.close()


CASES = {name[len("case_"):]: fn for name, fn in globals().items() if name.startswith("case_")}


if __name__ == "__main__":
    harness.main(__file__, CASES)

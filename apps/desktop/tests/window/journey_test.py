#!/usr/bin/python3
"""A user's first session with the real program, end to end, under Xvfb on a private
session bus with a temporary home (the harness of window_test.py):

    journey_test.py <qel-launcher> <case>

The page is driven through its own controls in the journeys' main steps; steps that
only set the scene, or check what the page offers no view of, are calls through the
page's bridge, as the page makes them.
"""

import json
import os
import subprocess
import sys
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import window_test as harness  # noqa: E402
from window_test import TIMEOUT, check, wait_for  # noqa: E402

# A fake engine tool: it records its working directory and arguments in
# "runs/<pid>.args" beside itself, then stays running until the test writes the
# exit status it should end with into "runs/<pid>.release" (or a minute passes).
FAKE_TOOL = """#!/bin/sh
here=$(dirname "$0")
mkdir -p "$here/runs"
{ echo "cwd=$(pwd)"; for a in "$@"; do echo "arg=$a"; done; } > "$here/runs/$$.tmp"
mv "$here/runs/$$.tmp" "$here/runs/$$.args"
echo "fake tool started"
i=0
while [ ! -e "$here/runs/$$.release" ] && [ $i -lt 1200 ]; do sleep 0.05; i=$((i + 1)); done
[ -e "$here/runs/$$.release" ] || exit 9
exit "$(cat "$here/runs/$$.release")"
"""

PROJECT_ID = "6f1d7c2a-3b4e-4f50-8a61-92b3c4d5e6f7"


def make_engine(root, version):
    """An engine source root with "version.txt" and "Data", and its build directory
    "Output/Bin/Linux" holding a fake Editor and Player."""
    sdk = os.path.join(root, "QEL-" + version)
    binary = os.path.join(sdk, "Output", "Bin", "Linux")
    os.makedirs(binary)
    os.makedirs(os.path.join(sdk, "Data"))
    with open(os.path.join(sdk, "version.txt"), "w") as out:
        out.write(version + "\n")
    for tool in ("qelEditor", "qelPlayer"):
        path = os.path.join(binary, tool)
        with open(path, "w") as out:
            out.write(FAKE_TOOL)
        os.chmod(path, 0o755)
    return os.path.realpath(sdk), os.path.realpath(binary)


def make_project(root, name, engine_version):
    directory = os.path.join(root, "Projects", name)
    os.makedirs(directory)
    major, minor, patch = engine_version.split(".")
    with open(os.path.join(directory, "qelProject"), "w") as out:
        out.write('Project {\n unsigned_int32 %%FormatVersion{1}\n string %%ID{"%s"}\n string %%Name{"%s"}\n'
                  ' string %%Description{"Made by the journey test"}\n'
                  ' unsigned_int32 %%EngineVersion{%s, %s, %s}\n}\n'
                  % (PROJECT_ID, name, major, minor, patch))
    return os.path.realpath(directory)


class Page:
    """The page as a user sees it: buttons by their text, headings, panel texts."""

    def __init__(self, app):
        from selenium.webdriver.common.by import By
        self.app = app
        self.d = app.driver
        self.By = By

    # What moves the window, kept in the page until it is read: each scroll the page's
    # code asks for (with what asked and where the window went), each scroll event,
    # each change of the body's height, and, for the elements named, each frame in
    # which one of them stands elsewhere in the window. A wait on where something
    # stands prints it when it fails: the order of these says who moved it.
    WATCH_SCROLLS = """
        const watched = arguments[0];
        if (!window.__qelScrolls) {
          const log = window.__qelScrolls = {t0: performance.now(), lines: [], watched: []};
          const note = (what) => {
            log.lines.push(Math.round(performance.now() - log.t0) + ' ms ' + what + ' (at ' + Math.round(scrollY)
                           + ' of ' + document.documentElement.scrollHeight + ')');
            if (log.lines.length > 400) log.lines.shift();
          };
          log.note = note;
          for (const name of ['scrollBy', 'scrollTo']) {
            const own = window[name].bind(window);
            window[name] = (...args) => {
              const from = Math.round(scrollY);
              own(...args);
              note(name + '(' + args.map((a) => JSON.stringify(a)).join(', ') + ') from ' + from);
            };
          }
          const into = Element.prototype.scrollIntoView;
          Element.prototype.scrollIntoView = function (...args) {
            const from = Math.round(scrollY);
            into.apply(this, args);
            const title = this.querySelector('h2, button, [role]')?.textContent ?? '';
            note('scrollIntoView of ' + this.tagName.toLowerCase() + ' "' + title.slice(0, 40) + '" from ' + from);
          };
          addEventListener('scroll', () => note('scroll event'), {passive: true});
          new ResizeObserver(() => note('body height ' + Math.round(document.body.getBoundingClientRect().height)))
            .observe(document.body);
          const frame = () => {
            for (const w of log.watched) {
              const found = document.evaluate(w.xpath, document, null, XPathResult.FIRST_ORDERED_NODE_TYPE, null)
                .singleNodeValue;
              const top = found ? Math.round(found.getBoundingClientRect().top) : null;
              if (top !== w.top) note(w.xpath + ' stands at ' + top + ' (was ' + w.top + ')');
              w.top = top;
            }
            requestAnimationFrame(frame);
          };
          requestAnimationFrame(frame);
        }
        for (const xpath of watched)
          if (!window.__qelScrolls.watched.some((w) => w.xpath === xpath))
            window.__qelScrolls.watched.push({xpath, top: undefined});
    """

    def watch_scrolls(self, *xpaths):
        """Starts keeping what moves the window (above), with each frame's place of
        the elements `xpaths` finds; again after the page was loaded afresh."""
        self.d.execute_script(self.WATCH_SCROLLS, list(xpaths))

    def scrolls(self):
        """What `watch_scrolls` kept, a line each, oldest first."""
        lines = self.d.execute_script("return window.__qelScrolls ? window.__qelScrolls.lines : null")
        return "\n".join(lines) if lines is not None else "(the page kept no scrolls: it was loaded afresh)"

    def while_watching(self, wait):
        """Runs `wait` (a wait on where something stands), printing what moved the
        window when it fails."""
        try:
            return wait()
        except AssertionError as failure:
            if "\nwhat moved the window:\n" in str(failure):
                raise  # an inner wait printed it
            raise AssertionError("%s\nwhat moved the window:\n%s" % (failure, self.scrolls())) from None

    def _literal(self, text):
        check("'" not in text, "quote in " + text)
        return "'" + text + "'"

    def button(self, text, within="//"):
        found = self.d.find_elements(self.By.XPATH, "%sbutton[normalize-space(.)=%s]" % (within, self._literal(text)))
        check(len(found) == 1, "%d buttons %r" % (len(found), text))
        return found[0]

    def _click_found(self, find):
        """Clicks what `find()` answers. A button the page drew afresh between the
        look and the click (a card rendered again as its lines come) was never
        clicked: the driver refuses the click on the node that went, and the button
        drawn in its stead is found and clicked instead."""
        deadline = time.monotonic() + TIMEOUT
        while True:
            try:
                return find().click()
            except Exception as error:  # noqa: BLE001
                if type(error).__name__ != "StaleElementReferenceException" or time.monotonic() >= deadline:
                    raise
            time.sleep(0.05)

    def click(self, text, within="//"):
        self._click_found(lambda: self.button(text, within))

    @staticmethod
    def acts(button):
        """Whether `button` takes a click: enabled, and not shown disabled while it
        keeps its focus (a busy one is aria-disabled)."""
        return button.is_enabled() and button.get_attribute("aria-disabled") != "true"

    def button_when_ready(self, text, within="//"):
        """The button once it is shown and takes a click (after the reply that brings it)."""
        xpath = "%sbutton[normalize-space(.)=%s]" % (within, self._literal(text))
        return wait_for(lambda: [b for b in self.d.find_elements(self.By.XPATH, xpath) if self.acts(b)],
                        "the button %r" % text)[0]

    def click_when_ready(self, text, within="//"):
        """Clicks the button once it is shown and enabled."""
        self._click_found(lambda: self.button_when_ready(text, within))

    def nav(self, page):
        self.click(page, "//nav[@aria-label='Workspace']//")
        wait_for(lambda: self.heading() == page, "the page " + page)
        current = self.d.find_elements(self.By.XPATH, "//nav//button[@aria-current='page']")
        check([b.text for b in current] == [page], "current page marked %r" % [b.text for b in current])

    def heading(self):
        return self.d.find_element(self.By.TAG_NAME, "h1").text

    def panel_lines(self, title):
        """The rows of a Home panel, each as its text followed by " | " and the
        label of every button in it; or its empty text as the single line."""
        return self.d.execute_script("""
            const heading = [...document.querySelectorAll('h2')].find(h => h.textContent === arguments[0]);
            const section = heading && document.querySelector('section[aria-labelledby="' + heading.id + '"]');
            if (!section) return null;
            const rows = [...section.querySelectorAll('li')];
            if (rows.length === 0) return [...section.querySelectorAll('p')].map(p => p.textContent);
            return rows.map(row => {
              const text = row.cloneNode(true);
              text.querySelectorAll('button').forEach(b => b.remove());
              return [text.textContent, ...[...row.querySelectorAll('button')].map(b => b.textContent)].join(' | ');
            });""", title)

    def shows(self, title, lines):
        try:
            return wait_for(lambda: self.panel_lines(title) == lines or None, "%s to show %r" % (title, lines))
        except AssertionError as failure:
            raise AssertionError("%s; it shows %r; the page's alerts: %r" % (failure, self.panel_lines(title),
                                                                            self.alerts())) from None

    def text_boxes_in_flex(self):
        """The text boxes of the page that a flex or grid box lays out, by their
        labels: such a box is laid out and painted whole again at every key typed
        into it, and a run of typing lags behind the keys."""
        return self.d.execute_script("""
            const laidOutBy = (element) => {
              let parent = element.parentElement;
              while (parent && getComputedStyle(parent).display === 'contents') parent = parent.parentElement;
              return parent ? getComputedStyle(parent).display : '';
            };
            return [...document.querySelectorAll('main input, main textarea')]
              .filter((box) => !['checkbox', 'radio', 'file'].includes(box.type))
              .filter((box) => /(flex|grid)$/.test(laidOutBy(box)))
              .map((box) => box.closest('label')?.textContent.trim() || box.getAttribute('aria-label') || box.outerHTML);
            """)

    def alerts(self):
        """The error boxes shown."""
        return [a.text for a in self.d.find_elements(self.By.XPATH, "//*[@role='alert']")]

    def rows(self, xpath):
        """Each element `xpath` finds, as {"text": its text without its buttons,
        "buttons": each button's label, with " (off)" after a disabled one}."""
        return self.d.execute_script("""
            const found = document.evaluate(arguments[0], document, null, XPathResult.ORDERED_NODE_SNAPSHOT_TYPE, null);
            const rows = [];
            for (let i = 0; i < found.snapshotLength; i++) {
              const row = found.snapshotItem(i);
              const text = row.cloneNode(true);
              text.querySelectorAll('button').forEach(b => b.remove());
              rows.push({text: text.textContent,
                         buttons: [...row.querySelectorAll('button')].map(b => b.textContent + (b.disabled ? ' (off)' : ''))});
            }
            return rows;""", xpath)

    def maintenance_status(self):
        """The maintenance panel's first status line, or None."""
        return self.d.execute_script(
            "const s = document.querySelector('.maintenance [role=status]:not(:empty)'); return s && s.textContent;")

    def wait_maintenance_status(self, text):
        """Until the maintenance panel's action ends with the status `text`, and the
        page is idle again."""
        try:
            wait_for(lambda: self.maintenance_status() == text, "the maintenance status %r" % text)
        except AssertionError as failure:
            raise AssertionError("%s; it reads %r, alerts %r" % (failure, self.maintenance_status(),
                                                                self.alerts())) from None
        self.wait_idle()

    def wait_idle(self):
        """Until no operation runs. The banner of running operations goes with the
        page's next lifecycle poll, moving nothing: the clicks after this one need not
        wait for it."""
        self.app.activities_end()


def args_of(binary, pid):
    path = os.path.join(binary, "runs", "%d.args" % pid)
    text = wait_for(lambda: os.path.exists(path) and open(path).read(), "the arguments of %d" % pid)
    return text.splitlines()


def release(binary, pid, status):
    path = os.path.join(binary, "runs", "%d.release" % pid)
    with open(path + ".tmp", "w") as out:
        out.write("%d\n" % status)
    os.rename(path + ".tmp", path)


def process(app, process_id):
    entries = [p for p in app.ok("engine_processes") if p["id"] == process_id]
    check(len(entries) == 1, "process %s listed %d times" % (process_id, len(entries)))
    return entries[0]


def ended(app, process_id):
    return wait_for(lambda: (lambda p: p if p["state"] != "running" else None)(process(app, process_id)),
                    "process %s to end" % process_id)


def case_journey(binary, home):
    """Register two local builds, see them on Home, move the default, take a project
    in from a second launch, import it, launch the Editor with it and open it, and
    see each process listed while it runs and its end recorded."""
    work = os.path.join(home.root, "work")
    sdk_old, bin_old = make_engine(work, "1.4.0")
    sdk_new, bin_new = make_engine(work, "1.5.2")
    project = make_project(work, "Harbor Demo", "1.4.0")
    manifest = os.path.join(project, "qelProject")

    app = harness.Launcher(binary, home)
    try:
        page = Page(app)
        check(page.heading() == "Home", "starts on " + page.heading())
        page.shows("Engine installations",
                   ["Install an Engine release from a trusted repository or register a local build."])
        page.shows("Recent projects", ["Import a project or create one to get started."])
        wait_for(lambda: page.d.find_element(page.By.CLASS_NAME, "version").text == "v0.1.0", "the version")

        # The Engine page: find the builds under a source root, register them.
        page.click("Manage Engine")
        wait_for(lambda: page.heading() == "Engine", "the Engine page")
        found = app.ok("engine_discover", {"path": sdk_new})
        check([(c["binary_dir"], c["sdk_root"], c["source_version"], c["tools"]) for c in found] ==
              [(bin_new, sdk_new, "1.5.2", ["editor", "player"])], "discovered %r" % found)
        check(app.ok("engine_register", {"path": bin_old}) is None, "register " + bin_old)
        # The newer build from the page: its source root chosen in the desktop's folder
        # chooser, discovered and registered.
        discover = "//section[@aria-labelledby='discover-heading']//"
        page.click("Browse…", discover)
        # With the trailing slash the typed path names the folder to choose, not one
        # for the chooser to open.
        harness.answer_chooser(harness.PICK_TITLES["engine_directory"], sdk_new + "/")
        field = page.d.find_element(page.By.XPATH, discover + "input")
        try:
            wait_for(lambda: field.get_attribute("value") == sdk_new, "the chosen folder in its field")
        except AssertionError as failure:
            raise AssertionError("%s; it holds %r, chooser %r, alerts %r" % (failure, field.get_attribute("value"),
                harness.visible_windows(harness.PICK_TITLES["engine_directory"]), page.alerts())) from None
        page.click("Discover", discover)
        candidate = (found[0].get("configuration") or "Custom build") + bin_new
        wait_for(lambda: page.rows(discover + "li") == [{"text": candidate, "buttons": ["Register"]}],
                 "the discovered build")
        page.click("Register", discover)
        wait_for(lambda: page.rows(discover + "li") == [{"text": candidate, "buttons": ["Registered (off)"]}],
                 "the build registered")
        check(app.ok("engine_register", {"path": bin_old}) is None, "register " + bin_old + " again")
        engines = app.ok("engine_list")
        check([(e["binary_dir"], e["sdk_root"], e["is_default"], e["managed"], e["diagnostic"]) for e in engines] ==
              [(bin_old, sdk_old, True, False, None), (bin_new, sdk_new, False, False, None)], "%r" % engines)
        old_id, new_id = engines[0]["id"], engines[1]["id"]

        page.nav("Home")
        page.shows("Engine installations", ["QEL 1.4.0 · Default", "QEL 1.5.2"])

        check(app.ok("engine_default", {"id": new_id}) is None, "default")
        # Home reads the engine list each time it is shown.
        page.nav("Plugins")
        page.nav("Home")
        page.shows("Engine installations", ["QEL 1.4.0", "QEL 1.5.2 · Default"])

        # A second launch with the project folder: the running window offers it.
        second = subprocess.run([binary, "--project", project], env=home.env, cwd=work, capture_output=True,
                                timeout=TIMEOUT)
        check(second.returncode == 0, "second launch status %d" % second.returncode)
        panel = wait_for(lambda: page.d.find_elements(page.By.XPATH, "//section[@aria-label='External activation']"),
                         "the activation panel")[0]
        check(panel.find_element(page.By.TAG_NAME, "h2").text == "Project open request", panel.text)
        check(manifest in panel.text, panel.text)
        page.click("Review project")
        wait_for(lambda: page.heading() == "Projects", "the Projects page")
        wait_for(lambda: not page.d.find_elements(page.By.XPATH, "//section[@aria-label='External activation']"),
                 "the activation panel to close")
        check(app.ok("activation_next") is None, "the activation is still pending")

        # The Projects page imports the requested manifest.
        check(app.ok("project_import", {"path": manifest}) is None, "import")
        listed = app.ok("project_list")
        check(len(listed) == 1, "%r" % listed)
        entry = listed[0]
        check((entry["id"], entry["manifest_path"], entry["name"], entry["engine_version"], entry["installation_id"],
               entry["favorite"], entry["last_launched"], entry["diagnostic"]) ==
              (PROJECT_ID, manifest, "Harbor Demo", "1.4.0", None, False, None, None), "%r" % entry)
        check(entry["manifest"]["description"] == "Made by the journey test", "%r" % entry["manifest"])
        page.nav("Home")
        page.shows("Recent projects", ["Harbor Demo | Project readiness"])

        # The Engine page launches the older build's Editor with the project folder.
        page.nav("Engine")
        launched = app.ok("engine_launch", {"id": old_id, "tool": "editor", "project": project})
        check((launched["installation_id"], launched["tool"], launched["state"], launched["exit_code"],
               launched["error"]) == (old_id, "editor", "running", None, None), "%r" % launched)
        check(launched["log"] == os.path.join(home.logs, "process-%s.log" % launched["id"]), launched["log"])
        check(args_of(bin_old, launched["pid"]) == ["cwd=" + bin_old, "arg=-project", "arg=" + manifest],
              "Editor arguments")
        check(process(app, launched["id"])["state"] == "running", "not listed as running")
        release(bin_old, launched["pid"], 0)
        done = ended(app, launched["id"])
        check((done["state"], done["exit_code"], done["error"]) == ("exited", 0, None), "%r" % done)
        wait_for(lambda: "fake tool started" in open(launched["log"]).read(), "the process log")

        # Opening the project from the Projects page: no pin, so the default build,
        # which is newer in minor version and so suits the project.
        page.nav("Projects")
        boxes = page.text_boxes_in_flex()
        check(boxes == [], "text boxes in flex boxes: %r" % boxes)
        before = time.time()
        opened = app.ok("project_open", {"id": PROJECT_ID, "installation": None, "tool": "editor",
                                         "allowUnknown": False})
        check((opened["installation_id"], opened["tool"], opened["state"]) == (new_id, "editor", "running"),
              "%r" % opened)
        check(args_of(bin_new, opened["pid"]) == ["cwd=" + bin_new, "arg=-project", "arg=" + manifest],
              "open arguments")
        both = app.ok("engine_processes")
        check(sorted(p["id"] for p in both) == sorted([launched["id"], opened["id"]]) and
              [p["id"] for p in both] == sorted(p["id"] for p in both), "process table %r" % both)
        release(bin_new, opened["pid"], 3)
        done = ended(app, opened["id"])
        check((done["state"], done["exit_code"], done["error"]) == ("failed", 3, None), "%r" % done)
        check(process(app, launched["id"])["state"] == "exited", "the first process changed")

        # The launch is recorded; Home shows it as the user's local date, and the
        # readiness button hands the project to the Projects page.
        entry = app.ok("project_list")[0]
        check(entry["last_launched"] is not None and before - 5 <= entry["last_launched"] <= time.time() + 5,
              "last launched %r" % entry["last_launched"])
        check(entry["installation_id"] is None, "open pinned the project")
        page.nav("Home")
        local_date = page.d.execute_script("return new Date(arguments[0] * 1000).toLocaleDateString()",
                                           entry["last_launched"])
        page.shows("Recent projects", ["Harbor Demo Last opened %s | Project readiness" % local_date])
        page.shows("Engine installations", ["QEL 1.4.0", "QEL 1.5.2 · Default"])
        page.click("Project readiness")
        wait_for(lambda: page.heading() == "Projects", "the Projects page")

        # Nothing held an activity past its command, so quit is granted.
        app.activities_end()
        check(page.alerts() == [], "errors shown: %r" % page.alerts())
        app.post("lifecycle_quit")
        check(app.status() == 0, "exit status")
    finally:
        app.close()


def case_journey_refusals(binary, home):
    """What the journey's user meets when a step goes wrong, through the same calls:
    the failures arrive as command errors with their codes, and nothing changes."""
    work = os.path.join(home.root, "work")
    _, binary_dir = make_engine(work, "2.0.0")
    project = make_project(work, "Old Demo", "1.4.0")
    app = harness.Launcher(binary, home)
    try:
        page = Page(app)
        check(app.ok("engine_register", {"path": binary_dir}) is None, "register")
        engine_id = app.ok("engine_list")[0]["id"]
        check(app.ok("project_import", {"path": project}) is None, "import")
        not_a_build = os.path.join(work, "Projects")
        cases = [
            ("engine_register", {"path": not_a_build},
             {"code": "invalid_input", "message": "Directory has no QEL Editor or Player executable"}),
            ("engine_default", {"id": engine_id + 7}, "storage"),
            ("engine_launch", {"id": engine_id, "tool": "player", "project": None},
             {"code": "invalid_input", "message": "Player requires a project directory"}),
            ("engine_launch", {"id": engine_id, "tool": "inspector", "project": project},
             {"code": "invalid_input", "message": "Requested executable is missing or not executable"}),
            ("project_open", {"id": PROJECT_ID, "installation": None, "tool": "editor", "allowUnknown": False},
             {"code": "invalid_input", "message": "No compatible build with known source version; explicitly "
                                                  "select an installation to use an unknown version"}),
            ("project_open", {"id": PROJECT_ID, "installation": engine_id, "tool": "editor", "allowUnknown": True},
             {"code": "invalid_input", "message": "Selected engine source version is incompatible with this project"}),
            ("project_open", {"id": PROJECT_ID, "installation": None, "tool": "mcp", "allowUnknown": False},
             {"code": "invalid_input", "message": "Project launch supports Editor or Player"}),
        ]
        for cmd, args, expected in cases:
            envelope = app.call(cmd, args)
            check("error" in envelope, "%s %r succeeded: %r" % (cmd, args, envelope))
            if isinstance(expected, str):
                check(envelope["error"]["code"] == expected and
                      envelope["error"]["message"].startswith("database operation failed: "),
                      "%s: %r" % (cmd, envelope))
            else:
                check(envelope["error"] == expected, "%s %r: %r" % (cmd, args, envelope))
        check(app.ok("engine_processes") == [], "a refused launch started a process")
        check(not os.path.exists(os.path.join(binary_dir, "runs")), "a refused launch ran a tool")
        entry = app.ok("project_list")[0]
        check(entry["last_launched"] is None, "a refused open recorded a launch")
        check([e["is_default"] for e in app.ok("engine_list")] == [True], "the default moved")
        # Home reads its lists when it is shown, so leave it and come back.
        page.nav("Projects")
        page.nav("Home")
        page.shows("Engine installations", ["QEL 2.0.0 · Default"])
        page.shows("Recent projects", ["Old Demo | Project readiness"])
    finally:
        app.close()


RELEASE = "qel-5.4.0-linux"
RELEASE_ROW = "QEL 5.4.0 · shipping%s · linux/x86_64 | Select" % RELEASE


def save_repository(app, page, source, root):
    """Saves the signed repository `source` with its trusted root, as the Settings page
    does, and reloads the page, which reads the saved repository when it starts."""
    saved = app.ok("set_repository_preferences", {"preferences": {
        "source": source, "trusted_root": root, "channel": "stable"}})
    check(saved["trusted_root"] == os.path.realpath(root), "%r" % saved)
    app.driver.refresh()
    wait_for(lambda: [h.text for h in page.d.find_elements(page.By.TAG_NAME, "h1")] == ["Home"],
             "the page after reloading")


def plan_release(page, configure=None):
    """On the Engine page: the saved repository's catalog, its one release selected,
    configured by `configure()` (else left at its default components), and its plan."""
    page.click_when_ready("Load compatible stable releases")
    page.shows("Available releases", [RELEASE_ROW])
    page.click("Select")
    wait_for(lambda: page.d.find_elements(page.By.ID, "configure-heading"), "the release preview")
    if configure:
        configure()
    page.click("Resolve installation plan")
    wait_for(lambda: page.d.find_elements(page.By.ID, "install-plan"), "the plan")


def install_planned(page):
    """Installs the plan on screen and waits until it is registered."""
    page.click("Install selected components")
    try:
        wait_for(lambda: page.d.find_elements(page.By.ID, "installed-heading"), "the installation")
    except AssertionError as failure:
        raise AssertionError("%s; alerts %r" % (failure, page.alerts())) from None
    page.wait_idle()


def case_signed_install(binary, home):
    """Save a signed HTTPS repository, install a release with a profile from the Engine
    page and see it as a managed build; then cancel a second installation in the middle
    of an archive's transfer and install again, which resumes that transfer; launch the
    second installation's Editor from its card and see it listed until it ends."""
    import glob
    from selenium.webdriver.support.ui import Select
    work = os.path.join(home.root, "work")
    cert, key = harness.trust_test_ca(os.path.join(work, "ca"), home)
    signed = os.path.join(work, "signed")
    harness.make_repositories(signed, "demo")
    server = harness.HttpsServer(cert, key, signed, work)
    app = harness.Launcher(binary, home)
    try:
        page = Page(app)
        save_repository(app, page, {"kind": "https", "url": server.url("repository/")},
                        os.path.join(signed, "root.json"))

        def runtime_only():
            profile = Select(page.d.find_element(page.By.XPATH, "//label[contains(., 'Installation profile')]//select"))
            check([o.text for o in profile.options] == ["Customize Engine components", "Starter kit", "Runtime only"],
                  "profiles %r" % [o.text for o in profile.options])
            profile.select_by_visible_text("Runtime only")
            runtime = page.d.find_element(page.By.XPATH, "//label[normalize-space(.)='runtime' or starts-with(normalize-space(.), 'runtime · ')]/input")
            check(runtime.is_selected() and not runtime.is_enabled(), "runtime not locked")
            # The profile adds its components to the release's defaults; leave the editor out.
            editor = page.d.find_element(page.By.XPATH, "//label[normalize-space(.)='editor (requires tools)']/input")
            check(editor.is_selected() and editor.is_enabled(), "the editor is not a free choice")
            editor.click()

        page.nav("Engine")
        plan_release(page, runtime_only)
        wait_for(lambda: [d.text for d in page.d.find_elements(page.By.TAG_NAME, "dd")][:1] == ["runtime"],
                 "the runtime plan")
        check(page.button("Queue archives only").is_enabled(), "queueing not offered beside the install")
        install_planned(page)
        check(page.alerts() == [], "errors shown: %r" % page.alerts())
        engines = app.ok("engine_list")
        check(len(engines) == 1 and engines[0]["managed"] and engines[0]["is_default"], "%r" % engines)

        # The selection installs once, and Install says so beside it. A budget that is
        # no size says so beside its field, on a line kept for it, so the buttons below
        # stay where the pointer is.
        from selenium.webdriver.common.keys import Keys
        described = "return document.getElementById(arguments[0].getAttribute('aria-describedby') || '')?.textContent ?? null"
        install = page.button("Install selected components")
        check(not install.is_enabled() and page.d.execute_script(described, install) ==
              "Installed. Select the release again to install another copy.",
              "Install after the install: %r" % page.d.execute_script(described, install))
        budget = page.d.find_element(page.By.XPATH, "//section[@aria-labelledby='configure-heading']"
                                     "//label[normalize-space(.)='Maximum installed size (GiB)']/input")
        # How far below the field the button stands: what the message can move, and
        # nothing else can (the lists above, read again after the install, move both).
        below = ("return arguments[1].getBoundingClientRect().top"
                 " - arguments[0].getBoundingClientRect().bottom;")
        resolve = page.button("Resolve installation plan")
        before = page.d.execute_script(below, budget, resolve)
        budget.send_keys(Keys.CONTROL, "a")
        budget.send_keys("0")
        wait_for(lambda: page.d.execute_script(described, budget) == "Enter a positive number of GiB.",
                 "the budget's message")
        after = page.d.execute_script(below, budget, resolve)
        check(after == before, "the message moved Resolve from %r to %r below the field" % (before, after))
        budget.send_keys(Keys.CONTROL, "a")
        budget.send_keys("50")
        wait_for(lambda: page.d.execute_script(described, budget) is None, "the budget's message to go")
        page.click("View installed engines")
        wait_for(lambda: page.heading() == "Engine", "the Engine page")
        # The cards come with the engine list, which the page reads after it is shown.
        wait_for(lambda: any("Managed" in cards.text for cards in page.d.find_elements(page.By.CLASS_NAME, "cards")),
                 "the managed card")
        page.nav("Home")
        page.shows("Engine installations", ["QEL 5.4.0 · Default"])

        # The editor's archives are not cached yet: hold the first one mid-way.
        page.nav("Engine")
        plan_release(page)
        served = glob.glob(os.path.join(signed, "repository", "targets", "archives", RELEASE, "*.tools.zip"))
        check(len(served) == 1, "%r" % served)
        sha = os.path.basename(served[0]).split(".")[0]
        with open(served[0] + ".fault", "w") as out:
            out.write("stall 40")
        partial = os.path.join(home.env["XDG_CACHE_HOME"], "qellauncher", "distribution-archives", sha + ".partial")
        page.click("Install selected components")
        wait_for(lambda: page.d.find_elements(page.By.ID, "install-progress-heading"), "the progress panel")
        try:
            wait_for(lambda: os.path.exists(partial) and os.path.getsize(partial) == 40, "the partial transfer")
        except AssertionError:
            cache = os.path.dirname(partial)
            raise AssertionError("no partial transfer; cache %r, alerts %r, page %r" % (
                os.listdir(cache) if os.path.isdir(cache) else None, page.alerts(),
                page.d.find_element(page.By.TAG_NAME, "main").text[-600:])) from None
        check(page.d.find_element(page.By.ID, "install-progress-heading").text == "Downloading Engine archives",
              "progress heading")
        check(app.ok("lifecycle_status")["active"] == [{"label": "Install engine", "count": 1}], "activity")
        # The banner of running operations comes with the page's next poll, around
        # this click: it moves nothing, so the click does not wait for it.
        page.click_when_ready("Cancel download")
        # A cancel the user asked for is the install's outcome beside its button, not an error.
        outcome = "//section[@id='install-plan']//*[contains(@class, 'install-outcome')]//*[@role='status']"
        try:
            wait_for(lambda: [s.text for s in page.d.find_elements(page.By.XPATH, outcome)] == ["Download cancelled"],
                     "the cancellation")
        except AssertionError as failure:
            raise AssertionError("%s; alerts %r, page %r" % (failure, page.alerts(), page.d.find_element(
                page.By.TAG_NAME, "main").text[-600:])) from None
        check(page.alerts() == [], "the cancel shown as an error: %r" % page.alerts())
        check(os.path.getsize(partial) == 40, "the partial file changed")
        check(len(app.ok("engine_list")) == 1, "a cancelled installation registered")

        os.remove(served[0] + ".fault")
        install_planned(page)
        check("bytes=40-" in server.ranges(), "no resumed transfer: %r" % server.ranges())
        engines = app.ok("engine_list")
        check(len(engines) == 2, "the second installation is not registered")
        full = engines[1]
        check(full["managed"] and "editor" in full["build"]["tools"], "%r" % full)

        # The full installation's Editor, launched from its card: it prints its version
        # and ends, and the page lists it with its end.
        page.click("View installed engines")
        card = "//li[@aria-label='Engine #%d']//" % full["id"]
        page.click_when_ready("Launch Editor", card)
        started = wait_for(lambda: app.ok("engine_processes"), "the Editor's process")
        check([(p["installation_id"], p["tool"]) for p in started] == [(full["id"], "editor")], "%r" % started)
        done = ended(app, started[0]["id"])
        check((done["state"], done["exit_code"], done["error"]) == ("exited", 0, None), "%r" % done)
        pid = " · PID %d" % done["pid"] if done["pid"] is not None else ""
        page.shows("Processes started in this Launcher session",
                   ["Editor · exited%sExit code: 0Log: %s" % (pid, done["log"])])
        wait_for(lambda: "editor 5.4.0" in open(done["log"]).read(), "the Editor's output in its log")
        check(page.alerts() == [], "errors shown: %r" % page.alerts())
        app.activities_end()
    finally:
        app.close()
        server.stop()


CLOSE_DETAIL = "Close all applications using this installation. Registry and inventory checks still apply."
PURGE_DETAIL = ("Permanently delete this journaled quarantine. Untracked files block initial purge. "
                "This cannot be undone.")


MAINTENANCE_PANEL = "//section[contains(@class, 'maintenance')]//"
MAINTENANCE_TABS = MAINTENANCE_PANEL + "*[@aria-label='Installation maintenance']//"


def in_view(page, xpath):
    """Until the one element `xpath` finds stands whole inside the window."""
    inside = """const found = document.evaluate(arguments[0], document, null, XPathResult.ORDERED_NODE_SNAPSHOT_TYPE, null);
                if (found.snapshotLength !== 1) return null;
                const r = found.snapshotItem(0).getBoundingClientRect();
                return [Math.round(r.top), Math.round(r.bottom), innerHeight];"""
    try:
        wait_for(lambda: (lambda at: at and 0 <= at[0] and at[1] <= at[2])(page.d.execute_script(inside, xpath)),
                 "%s inside the window" % xpath)
    except AssertionError as failure:
        raise AssertionError("%s; it stands at %r (top, bottom, window)" % (
            failure, page.d.execute_script(inside, xpath))) from None


def confirmation_in_view(page, about):
    """The confirmation panel stands whole inside the window, at its foot, with the
    element `about` (the buttons or the row it is about) in view above it."""
    places = page.d.execute_script("""
        const panel = document.querySelector("section[aria-label='Confirm operation']");
        const about = arguments[0];
        if (!panel || !about.isConnected) return null;
        const p = panel.getBoundingClientRect(), a = about.getBoundingClientRect();
        return {panel: [Math.round(p.top), Math.round(p.bottom)], about: [Math.round(a.top), Math.round(a.bottom)],
                window: innerHeight};""", about)
    check(places is not None, "no confirmation shown")
    check(0 <= places["panel"][0] and places["panel"][1] <= places["window"] and
          0 <= places["about"][0] and places["about"][1] <= places["panel"][0],
          "the confirmation or what it is about out of view: %r" % places)


def brought_clear_of_confirmation(page, xpath, tab_from):
    """With the confirmation open at the window's foot, what is brought into view
    from below the window stands clear of it, above it: the element `xpath`, which
    the driver clicks itself (it scrolls in an element out of view, and fails a
    click that the confirmation would intercept), and the control that the Tab
    key focuses after `tab_from` (an XPath), focused without a scroll."""
    from selenium.webdriver.common.action_chains import ActionChains
    from selenium.webdriver.common.keys import Keys
    from selenium.webdriver.remote.command import Command
    d = page.d
    place = """
        const element = arguments[0] || document.activeElement;
        const panel = document.querySelector("section[aria-label='Confirm operation']");
        if (!panel || !element) return null;
        const r = element.getBoundingClientRect();
        return [Math.round(r.top), Math.round(r.bottom), Math.round(panel.getBoundingClientRect().top), innerHeight];"""
    element = d.find_element(page.By.XPATH, xpath)
    d.execute_script("scrollTo(0, 0)")
    below = d.execute_script(place, element)
    check(below is not None and below[0] >= below[3], "%s is not below the window: %r" % (xpath, below))
    # The driver's own click, not the harness's pointer.
    from selenium.common.exceptions import ElementClickInterceptedException
    try:
        element._execute(Command.CLICK_ELEMENT)
    except ElementClickInterceptedException:
        raise AssertionError("the confirmation intercepted the driver's click on %s, brought in view behind it: %r "
                             "(top, bottom, its top, window)" % (xpath, d.execute_script(place, element))) from None
    at = d.execute_script(place, element)
    check(at is not None and 0 <= at[0] and at[1] <= at[2],
          "the driver brought %s in view behind the confirmation: %r (top, bottom, its top, window)" % (xpath, at))
    d.execute_script("scrollTo(0, 0); arguments[0].focus({preventScroll: true})",
                     d.find_element(page.By.XPATH, tab_from))
    ActionChains(d).send_keys(Keys.TAB).perform()
    focused = lambda: d.execute_script(place, None)  # noqa: E731
    wait_for(lambda: (lambda at: at is not None and at[0] < at[3])(focused()), "the Tab key's control in view")
    at = focused()
    check(0 <= at[0] and at[1] <= at[2], "the Tab key focused a control behind the confirmation: %r (top, bottom, "
          "its top, window): %s" % (at, d.execute_script("return document.activeElement.outerHTML.slice(0, 120)")))


def confirm_operation(page, heading, detail, permanent=False):
    """Waits for the sticky confirmation `heading` with `detail`, ticks its boxes
    (checking that it is not confirmable before) and confirms it."""
    By = page.By
    box = "//section[@aria-label='Confirm operation']"
    shown = wait_for(lambda: page.d.find_elements(By.XPATH, box), "the confirmation")[0]
    check(shown.find_element(By.TAG_NAME, "h3").text == heading and detail in shown.text, shown.text)
    go = page.button("Confirm operation", box + "//")
    check(not go.is_enabled(), "confirmable with no box ticked")
    shown.find_element(By.XPATH, ".//label[normalize-space(.)='All affected engine applications are closed.']"
                                 "/input").click()
    permanent_box = shown.find_elements(
        By.XPATH, ".//label[normalize-space(.)='I confirm permanent deletion of this quarantine.']/input")
    check(len(permanent_box) == (1 if permanent else 0), "the permanent box: %r" % shown.text)
    if permanent:
        check(not go.is_enabled(), "a purge confirmable without the permanent box")
        permanent_box[0].click()
    wait_for(go.is_enabled, "the confirmation to be ready")
    # As every click a double click: the second press reaches nothing that the
    # operation's end moved in under it.
    go.click()


def uninstall_managed(page, installation):
    """On the Engine page: chooses `installation` among the managed engines of the
    maintenance panel and uninstalls it into quarantine, confirmed."""
    page.click("Engines", MAINTENANCE_TABS)
    choice = "#%d%s · %s" % (installation["id"], " · Default" if installation["is_default"] else "",
                             installation["binary_dir"])
    option = (MAINTENANCE_PANEL + "label[starts-with(normalize-space(.), 'Installation')]//option[.=%s]"
              % page._literal(choice))
    wait_for(lambda: page.d.find_elements(page.By.XPATH, option), "the engine among the managed engines")[0].click()
    uninstall = page.button_when_ready("Uninstall to quarantine", MAINTENANCE_PANEL)
    # The choice shows the engine's binary folder, longer than a small window is wide:
    # it is cut inside its box, and the page is not scrolled sideways.
    widths = page.d.execute_script(
        "return [document.documentElement.scrollWidth, document.documentElement.clientWidth]")
    check(widths[0] <= widths[1], "the page is %d px wide in a window of %d" % tuple(widths))
    uninstall.click()
    wait_for(lambda: page.d.find_elements(page.By.XPATH, "//section[@aria-label='Confirm operation']"),
             "the confirmation")
    confirmation_in_view(page, page.button("Uninstall to quarantine", MAINTENANCE_PANEL))
    confirm_operation(page, "Quarantine engine #%d" % installation["id"],
                      "The registry entry is removed and the installation files are retained. Pinned projects or "
                      "detected running processes block removal.")
    page.wait_maintenance_status("Installation quarantined.")


def install_from_mirror(app, page, home):
    """Saves a signed local mirror made under `home`, installs its release from the
    Engine page with its default components and returns the managed engine."""
    signed = os.path.join(home.root, "signed")
    harness.make_repositories(signed, "demo")
    save_repository(app, page, {"kind": "local", "path": os.path.join(signed, "repository")},
                    os.path.join(signed, "root.json"))
    page.nav("Engine")
    plan_release(page)
    install_planned(page)
    engines = app.ok("engine_list")
    check(len(engines) == 1 and engines[0]["managed"], "%r" % engines)
    return engines[0]


def case_maintenance(binary, home):
    """Install a release from a signed local mirror; then, in the Engine page's
    maintenance panel, uninstall it into quarantine, find it among the removed
    installations, restore it and see it back among the registered engines; uninstall
    it again and purge it: its tree, its quarantine and its registration are gone.
    Each operation waits for the sticky confirmation and its boxes."""
    import sqlite3
    app = harness.Launcher(binary, home, size=harness.SMALL_WINDOW)
    try:
        page = Page(app)
        By = page.By
        engine = install_from_mirror(app, page, home)
        managed = os.path.realpath(os.path.join(home.data, "engines"))
        root = engine["sdk_root"]
        check(os.path.dirname(root) == managed and os.path.isdir(root), "installed at %r" % root)
        uuid = os.path.basename(root)
        quarantine = os.path.join(managed, ".qel-removed-" + uuid)

        tabs = MAINTENANCE_TABS
        journal = "//section[@aria-labelledby='removal-journal-heading']//li"
        registered = "//section[@aria-labelledby='registered-heading']"

        def confirm(heading, detail, permanent=False):
            confirm_operation(page, heading, detail, permanent)

        def uninstall(installation):
            uninstall_managed(page, installation)
            check(not os.path.exists(root) and os.path.isdir(quarantine), "not quarantined: %r" % os.listdir(managed))
            check(app.ok("engine_list") == [], "still registered")

        def removal_shows(state, buttons):
            expected = [{"text": "%s · %s%s%s" % (RELEASE, state, uuid, root), "buttons": buttons}]
            try:
                wait_for(lambda: page.rows(journal) == expected, "the removal journal to show %r" % expected)
            except AssertionError as failure:
                raise AssertionError("%s; it shows %r" % (failure, page.rows(journal))) from None

        def registered_shows(text):
            refresh = page.button("Refresh", registered + "//")
            refresh.click()
            wait_for(lambda: text in page.d.find_element(By.XPATH, registered).text, "registered engines: " + text)
            # The page's busy line goes only after the process list too has come, and
            # moves what is below it: a click before that can land beside its button.
            wait_for(refresh.is_enabled, "the Engine page to be idle")

        uninstall(engine)
        registered_shows("No installations registered. Discover a build in Engine first.")
        page.click("Removed installations", tabs)
        removal_shows("quarantined", ["Restore", "Permanently purge"])
        page.click("Restore", journal + "//")
        wait_for(lambda: page.d.find_elements(By.XPATH, "//section[@aria-label='Confirm operation']"),
                 "the confirmation")
        confirmation_in_view(page, page.d.find_element(By.XPATH, journal))
        brought_clear_of_confirmation(page, journal, tabs + "button[normalize-space(.)='Removed installations']")
        confirm("Restore", CLOSE_DETAIL)
        page.wait_maintenance_status("Removal operation completed.")
        removal_shows("restored", [])
        check(os.path.isdir(root) and not os.path.exists(quarantine), "not restored: %r" % os.listdir(managed))
        engines = app.ok("engine_list")
        check([(e["managed"], e["is_default"], e["binary_dir"]) for e in engines] ==
              [(True, True, engine["binary_dir"])] and engines[0]["id"] != engine["id"], "restored as %r" % engines)
        restored = engines[0]
        registered_shows("Managed")
        check(page.d.find_elements(By.XPATH, "//li[@aria-label='Engine #%d']" % restored["id"]), "the restored card")

        uninstall(restored)
        page.click("Removed installations", tabs)
        removal_shows("quarantined", ["Restore", "Permanently purge"])
        page.click("Permanently purge", journal + "//")
        confirm("Permanently purge", PURGE_DETAIL, permanent=True)
        page.wait_maintenance_status("Removal operation completed.")
        removal_shows("purged", [])
        check(not os.path.exists(root) and not os.path.exists(quarantine), "left behind: %r" % os.listdir(managed))
        check(app.ok("engine_list") == [], "registered after the purge")
        registered_shows("No installations registered. Discover a build in Engine first.")
        database = sqlite3.connect("file:%s?mode=ro" % os.path.join(home.data, "launcher.sqlite3"), uri=True)
        try:
            rows = [database.execute("SELECT count(*) FROM %s" % table).fetchone()[0]
                    for table in ("installations", "managed_installations")]
            removals = database.execute("SELECT id, state FROM removal_jobs").fetchall()
        finally:
            database.close()
        check(rows == [0, 0] and removals == [(uuid, "purged")], "database rows %r, removals %r" % (rows, removals))
        check(page.alerts() == [], "errors shown: %r" % page.alerts())
        app.activities_end()
    finally:
        app.close()


def case_engine_changes(binary, home):
    """Install a release from a signed local mirror and see its card on the Engine page
    without a refresh; uninstall it into quarantine from the maintenance panel: the
    card and its launch buttons go from the Engine page, and Home lists no engine;
    restore it: both pages show it again. No page is refreshed by hand."""
    app = harness.Launcher(binary, home)
    try:
        page = Page(app)
        By = page.By
        engine = install_from_mirror(app, page, home)
        card = "//li[@aria-label='Engine #%d']"
        registered = "//section[@aria-labelledby='registered-heading']"
        wait_for(lambda: page.d.find_elements(By.XPATH, card % engine["id"]), "the installed engine's card")
        # The card's launch buttons come with its build's inspection; without them the
        # checks after the uninstall would hold of any page.
        launch = (card % engine["id"]) + "//button[starts-with(normalize-space(.), 'Launch ')]"
        launches = wait_for(lambda: [b.text for b in page.d.find_elements(By.XPATH, launch)],
                            "the installed engine's launch buttons")

        uninstall_managed(page, engine)
        wait_for(lambda: "No installations registered. Discover a build in Engine first." in
                 page.d.find_element(By.XPATH, registered).text, "the Engine page without the engine")
        check(not page.d.find_elements(By.XPATH, card % engine["id"]), "the quarantined engine's card is shown")
        for label in launches:
            check(not page.d.find_elements(By.XPATH, "//button[normalize-space(.)=%s]" % page._literal(label)),
                  "%s still offered" % label)
        page.nav("Home")
        page.shows("Engine installations",
                   ["Install an Engine release from a trusted repository or register a local build."])

        page.nav("Engine")
        page.click("Removed installations", MAINTENANCE_TABS)
        journal = "//section[@aria-labelledby='removal-journal-heading']//li"
        page.click_when_ready("Restore", journal + "//")
        confirm_operation(page, "Restore", CLOSE_DETAIL)
        page.wait_maintenance_status("Removal operation completed.")
        restored = app.ok("engine_list")
        check(len(restored) == 1, "restored as %r" % restored)
        wait_for(lambda: page.d.find_elements(By.XPATH, card % restored[0]["id"]), "the restored engine's card")
        page.nav("Home")
        page.shows("Engine installations", ["QEL 5.4.0 · Default"])
        check(page.alerts() == [], "errors shown: %r" % page.alerts())
        app.activities_end()
    finally:
        app.close()


# The project archive tool of the package journey's build: it copies the package's
# project ("-instantiate-project" DIR) into the new folder ("-out" DIR).
ARCHIVE_TOOL = """#!/bin/sh
mkdir -p "$4" && cp -R "$2/." "$4/"
"""


def make_package_engine(root):
    """A local build of the demo repository's engine build "qel-5.4.0-linux": its
    build manifest, a fake Editor and Player and the archive tool."""
    _, binary = make_engine(root, "5.4.0")
    manifest = {
        "schema_version": 1, "kind": "build", "product": "qel-engine", "build_id": "qel-5.4.0-linux",
        "version": "5.4.0", "revision": "a" * 40, "dirty": False, "platform": "linux", "architecture": "x86_64",
        "configuration": "shipping", "compiler": {"id": "gcc", "version": "12.2"},
        "abi": {"id": "linux-x86_64-libstdcxx", "cxx_standard": 23, "standard_library": "libstdc++",
                "runtime": "glibc-2.36"},
        "features": ["package-object-leases"],
        "entry_points": {"archive-tool": {"path": "tools/qelArchiveTool", "component": "runtime"},
                         "editor": {"path": "qelEditor", "component": "editor"}},
    }
    with open(os.path.join(binary, "qelBuildManifest.json"), "w") as out:
        json.dump(manifest, out, indent=2)
    os.makedirs(os.path.join(binary, "tools"))
    tool = os.path.join(binary, "tools", "qelArchiveTool")
    with open(tool, "w") as out:
        out.write(ARCHIVE_TOOL)
    os.chmod(tool, 0o755)
    return binary


def case_packages_journey(binary, home):
    """Browse the signed plugins of a saved repository, review and confirm a plugin's
    package plan, then install a signed sample and create a project from it, all
    through the Plugins and Samples pages."""
    work = os.path.join(home.root, "work")
    os.makedirs(work)
    signed = os.path.join(work, "signed")
    harness.make_repositories(signed, "demo")
    engine_dir = make_package_engine(work)
    destination = os.path.join(work, "Projects", "Starter Copy")

    app = harness.Launcher(binary, home)
    try:
        page = Page(app)
        By = page.By
        check(app.ok("engine_register", {"path": engine_dir}) is None, "register")
        save_repository(app, page, {"kind": "local", "path": os.path.join(signed, "repository")},
                        os.path.join(signed, "root.json"))

        def status_line(panel):
            lines = page.d.find_elements(By.XPATH, "//section[@aria-label=%s]//*[@role='status']" % page._literal(panel))
            return lines[0].text if lines else None

        # The Plugins page: load, look at the details, review and confirm.
        page.nav("Plugins")
        within = "//section[@aria-label='Plugin catalog']//"
        wait_for(lambda: page.d.find_elements(By.XPATH, within + "button[normalize-space(.)='Load signed catalog']"),
                 "the online catalog form")
        page.click("Load signed catalog", within)
        rows = wait_for(lambda: page.d.find_elements(By.XPATH, within + "li"), "the signed artifacts")
        check([r.text for r in rows] == ["Store acme.store.core 1.0.0 acme.store · tools · Available Details"],
              "rows %r" % [r.text for r in rows])
        page.click("Details", within)
        details = wait_for(lambda: page.d.find_elements(By.XPATH, "//*[@aria-label='Plugin details']"), "details")[0]
        check("acme.store · Signed catalog" in details.text and "linux / x86_64 / shipping" in details.text,
              details.text)
        page.click("Review installation", within)
        wait_for(lambda: page.d.find_elements(By.XPATH, within + "button[normalize-space(.)='Install package version']"),
                 "the package plan review")
        review = page.d.find_element(By.XPATH, "//section[@aria-label='Review package plan']").text
        check("acme.store.core" in review, review)
        page.click("Install package version", within)
        wait_for(lambda: status_line("Plugin catalog") == "Plugin package installed and verified.", "the install")
        wait_for(lambda: page.d.find_elements(By.XPATH, within + "li[contains(., 'Installed')]"), "the row installed")
        storage = "//section[@aria-label='Installed plugin packages']//"
        wait_for(lambda: [o.text for o in page.d.find_elements(By.XPATH, storage + "option")] ==
                 ["Select a package version", "Store acme.store.core 1.0.0"], "the installed plugin package")

        # The Samples page: load the library, install the sample, create a project.
        page.nav("Samples")
        within = "//section[@aria-label='Reference projects']//"
        wait_for(lambda: page.d.find_elements(By.XPATH, within + "button[normalize-space(.)='Load signed library']"),
                 "the online library form")
        page.click("Load signed library", within)
        wait_for(lambda: page.d.find_elements(By.XPATH, within + "li[contains(., 'Starter sample 1.0.0')]"),
                 "the signed sample")
        page.click("Select", within)
        page.click("Install signed reference", within)
        wait_for(lambda: status_line("Reference projects") == "Reference package installed and verified.",
                 "the sample install")
        folder = wait_for(lambda: page.d.find_elements(By.XPATH, within + "input[@type='text']"), "the folder field")
        folder[0].send_keys(destination)
        page.click("Create project", within)
        wait_for(lambda: page.heading() == "Projects", "the Projects page")
        listed = app.ok("project_list")
        check([(p["name"], p["manifest_path"]) for p in listed] ==
              [("Starter", os.path.join(destination, "qelProject"))], "projects %r" % listed)
        check(os.path.isfile(os.path.join(destination, "Content", "readme.txt")), "the project files")

        app.activities_end()
        check(page.alerts() == [], "errors shown: %r" % page.alerts())
    finally:
        app.close()


def write_build_manifest(binary_dir, version):
    """The build manifest of "qel-<version>-linux", the build the generator's signed
    plugin artifacts are made for."""
    build = {
        "schema_version": 1, "kind": "build", "product": "qel-engine", "build_id": "qel-%s-linux" % version,
        "version": version, "revision": "a" * 40, "dirty": False, "platform": "linux", "architecture": "x86_64",
        "configuration": "shipping", "compiler": {"id": "gcc", "version": "12.2"},
        "abi": {"id": "linux-x86_64-libstdcxx", "cxx_standard": 23, "standard_library": "libstdc++",
                "runtime": "glibc-2.36"},
        "features": [],
        "entry_points": {"editor": {"path": "qelEditor", "component": "editor"},
                         "player": {"path": "qelPlayer", "component": "runtime"}},
    }
    with open(os.path.join(binary_dir, "qelBuildManifest.json"), "w") as out:
        json.dump(build, out, indent=2)


def case_journey_dependencies(binary, home):
    """Import a project on the Projects page, open its dependency panel, add a plugin
    from a real signed repository, review the plan and apply it, then restore the
    locked packages offline."""
    work = os.path.join(home.root, "work")
    repositories = os.path.join(home.root, "repositories")
    harness.make_repositories(repositories)
    store = os.path.join(repositories, "package-store")
    _, binary_dir = make_engine(work, "5.4.0")
    write_build_manifest(binary_dir, "5.4.0")
    project = make_project(work, "Store Demo", "5.4.0")
    manifest = os.path.join(project, "qelProject")

    # A first session registers the build and saves the repository (the Engine and
    # Settings pages are stood in for by their calls); the shell reads the saved
    # repository when the window opens, so the journey goes on in a second session.
    first = harness.Launcher(binary, home)
    try:
        check(first.ok("engine_register", {"path": binary_dir}) is None, "register")
        saved = first.ok("set_repository_preferences", {"preferences": {
            "source": {"kind": "local", "path": os.path.join(store, "repo-1")},
            "trusted_root": os.path.join(store, "root.json"), "channel": "stable"}})
        check(saved["source"]["path"] == os.path.realpath(os.path.join(store, "repo-1")), "%r" % saved)
        first.post("lifecycle_quit")
        check(first.status() == 0, "exit status")
    finally:
        first.close()

    app = harness.Launcher(binary, home)
    try:
        page = Page(app)
        page.nav("Projects")
        field = page.d.find_element(page.By.XPATH, "//input[@placeholder='Project manifest, directory, or discovery root']")
        field.send_keys(project)
        page.click("Import")
        card = "//article[@aria-label='Store Demo']//"
        wait_for(lambda: page.d.find_elements(page.By.XPATH, card + "button"), "the project's card")
        check(manifest in page.d.find_element(page.By.XPATH, "//article[@aria-label='Store Demo']").text, "card path")

        page.click("Dependencies", card)
        panel = "//section[@aria-label='Project dependencies']//"
        label = lambda text: page.d.find_element(page.By.XPATH, panel + "label[normalize-space(text())=%s]//*[self::input or self::select]"
                                                 % page._literal(text))
        try:
            wait_for(lambda: page.d.find_elements(page.By.XPATH, panel + "label[normalize-space(text())='Plugin ID']"),
                     "the requirement form")
        except AssertionError as failure:
            raise AssertionError("%s; the page shows %r" % (failure, page.d.find_element(page.By.TAG_NAME, "main").text)) from None
        label("Plugin ID").send_keys("acme.store.render")
        label("Exact version").send_keys("1.2.0")
        page.click("Preview requirement change", panel)
        review = "//section[@aria-label='Review package plan']"
        wait_for(lambda: page.d.find_elements(page.By.XPATH, review), "the package plan")
        plan = page.d.find_element(page.By.XPATH, review).text
        check("acme.store.render 1.2.0" in plan and "acme.store.core 1.0.0" in plan, "plan %r" % plan)
        check(not os.path.exists(os.path.join(project, "RuntimeConfigs")), "a preview wrote the project")

        page.click("Apply project requirements", panel)
        applied = "Project dependencies prepared. Reopen any running Editor to activate the new selection."
        status = lambda: [p.text for p in page.d.find_elements(page.By.XPATH, panel + "p[@role='status']")]
        wait_for(lambda: applied in status(), "the applied status")
        check(not page.d.find_elements(page.By.XPATH, review), "the plan stays after applying")
        text = page.d.find_element(page.By.XPATH, "//section[@aria-label='Project dependencies']").text
        check("Local preflight ready" in text, text)
        check("acme.store.render · 1.2.0 · required" in text, text)
        ready = app.ok("project_dependencies", {"project": PROJECT_ID, "installation": None})
        check(ready["state"] == "ready" and os.path.isfile(ready["index"]), "%r" % ready)

        # The locked packages come back from the store alone. The apply's banner of
        # running operations and the page's reload after it ("Working…" above the
        # list) come and go above the panel in places kept for them: the click does
        # not wait for them to go.
        page.wait_idle()
        page.click_when_ready("Restore offline", panel)
        restored = "Exact locked packages restored from the local store."
        try:
            wait_for(lambda: restored in status() or page.alerts(), "the restored status")
        except AssertionError as failure:
            raise AssertionError("%s; the panel shows %r" % (failure, page.d.find_element(
                page.By.XPATH, "//section[@aria-label='Project dependencies']").text)) from None
        check(restored in status(), "the restore failed: %r" % page.alerts())
        again = app.ok("project_dependencies", {"project": PROJECT_ID, "installation": None})
        check(again["state"] == "ready" and again["index"] == ready["index"], "%r" % again)

        check(page.alerts() == [], "errors shown: %r" % page.alerts())
        app.activities_end()
    finally:
        app.close()


def save_in_settings(page, repository, root):
    """On the Settings page, as the README's demo has it: the local mirror
    `repository` and its provisioned trust root `root` typed into the form, the
    origin box ticked, Verify and save."""
    panel = "//section[h2[normalize-space(.)='Distribution repository']]//"
    page.nav("Settings")

    def field(label):
        return wait_for(lambda: page.d.find_elements(
            page.By.XPATH, "%slabel[starts-with(normalize-space(.), %s)]//input" % (panel, page._literal(label))),
            "the field " + label)[0]
    for label, text in (("Repository", repository), ("Provisioned trust root", root)):
        field(label).send_keys(text)
        wait_for(lambda: field(label).get_attribute("value") == text, "%s to read %r" % (label, text))
    field("I independently obtained this trust root and verified its publisher.").click()
    page.click_when_ready("Verify and save", panel)
    status = panel + "*[@role='status']"
    try:
        wait_for(lambda: [s.text for s in page.d.find_elements(page.By.XPATH, status)] ==
                 ["Repository verified and saved."], "the saved repository")
    except AssertionError as failure:
        raise AssertionError("%s; alerts %r" % (failure, page.alerts())) from None


def choose_profile(page, name):
    """On the Engine page's release preview: the installation profile `name`."""
    from selenium.webdriver.support.ui import Select
    Select(page.d.find_element(page.By.XPATH, "//label[contains(., 'Installation profile')]//select")) \
        .select_by_visible_text(name)


def case_demo_sample(binary, home):
    """The README's demo through to a project, in the small window it was followed
    in: save the demo repository in the Settings form, install its "Starter kit"
    from the Engine page, launch the Editor from the new engine's card, select the
    Starter sample it installed on the Samples page, create a project from it in a
    new folder, see it registered on the Projects page and open it there in the
    installed Editor from the window's foot; verify the engine's files from its card.
    Create project and Open Editor are clicked twice, as a double click."""
    destination = os.path.join(home.root, "QEL Projects", "My Starter")
    manifest = os.path.join(destination, "qelProject")
    app = harness.Launcher(binary, home, size=harness.SMALL_WINDOW)
    try:
        page = Page(app)
        By = page.By
        signed = os.path.join(home.root, "signed")
        harness.make_repositories(signed, "demo")
        save_in_settings(page, os.path.join(signed, "repository"), os.path.join(signed, "root.json"))
        page.nav("Engine")
        plan_release(page, lambda: choose_profile(page, "Starter kit"))
        install_planned(page)
        engines = app.ok("engine_list")
        check(len(engines) == 1 and engines[0]["managed"], "%r" % engines)

        # The new engine's card, and its Editor launched from it.
        page.click("View installed engines")
        wait_for(lambda: page.heading() == "Engine", "the Engine page")
        page.click_when_ready("Launch Editor", "//li[@aria-label='Engine #%d']//" % engines[0]["id"])
        launched = wait_for(lambda: app.ok("engine_processes"), "the Editor's process")
        check([(p["installation_id"], p["tool"]) for p in launched] == [(engines[0]["id"], "editor")],
              "%r" % launched)
        done = ended(app, launched[0]["id"])
        check((done["state"], done["exit_code"]) == ("exited", 0), "%r" % done)
        pid = " · PID %d" % done["pid"] if done["pid"] is not None else ""
        page.shows("Processes started in this Launcher session",
                   ["Editor · exited%sExit code: 0Log: %s" % (pid, done["log"])])

        page.nav("Samples")
        within = "//section[@aria-label='Reference projects']//"
        try:
            wait_for(lambda: page.rows(within + "li") == [{"text": "Starter sample 1.0.0 Installed ",
                                                           "buttons": ["Select"]}], "the installed sample")
        except AssertionError as failure:
            raise AssertionError("%s; it lists %r" % (failure, page.rows(within + "li"))) from None
        page.click("Select", within)
        folder = wait_for(lambda: page.d.find_elements(By.XPATH, within + "input[@type='text']"), "the folder field")
        folder[0].send_keys(destination)
        create = page.button_when_ready("Create project", within)
        create.click()
        try:
            wait_for(lambda: page.heading() == "Projects" or page.alerts(), "the Projects page")
        except AssertionError as failure:
            raise AssertionError("%s; the panel shows %r" % (failure, page.d.find_element(
                By.XPATH, "//section[@aria-label='Reference projects']").text)) from None
        check(page.alerts() == [], "the creation failed: %r" % page.alerts())

        # The archive tool made the folder a project of its own: the folder's name, a
        # new ID, the sample's files.
        listed = app.ok("project_list")
        check([(p["name"], p["manifest_path"], p["installation_id"]) for p in listed] ==
              [("My Starter", manifest, None)], "projects %r" % listed)
        check(listed[0]["id"] != "2b9f6c1e-3d4a-4f5b-8c7d-9e0a1b2c3d4e", "the sample's project ID kept")
        check(open(os.path.join(destination, "Content", "readme.txt")).read() ==
              "A sample project of the demo repository.\n", "the sample's files")
        logs = [f for f in os.listdir(home.logs) if f.startswith("create-project-")]
        check(len(logs) == 1 and "instantiated" in open(os.path.join(home.logs, logs[0])).read(),
              "the creation log %r" % logs)

        card = "//article[@aria-label='My Starter']"
        shown = wait_for(lambda: page.d.find_elements(By.XPATH, card), "the project's card")[0]
        check(manifest in shown.text, shown.text)
        page.wait_idle()
        # Open Editor of a project never launched, as every click a double click:
        # the line its launch adds to the card comes without moving the button from
        # under the second press, which opens no second Editor.
        open_editor = page.button_when_ready("Open Editor", card + "//")
        # At the window's foot, as low as the window lets a control be brought in
        # view: what the launch brings to the card still comes in view, and the
        # button stays under the pointer for the second press.
        at_foot = page.d.execute_script("""
            const button = arguments[0];
            const padding = parseFloat(getComputedStyle(document.documentElement).scrollPaddingBottom) || 0;
            scrollBy(0, Math.ceil(button.getBoundingClientRect().bottom - (innerHeight - padding)));
            return innerHeight - padding - button.getBoundingClientRect().bottom;""", open_editor)
        check(abs(at_foot) <= 1, "Open Editor stands %r px above the window's foot" % at_foot)
        lines = [card + "//p[starts-with(normalize-space(.), %s)]" % page._literal(line)
                 for line in ("Process started. See Engine for session status.", "Last launched: ")]
        page.watch_scrolls(*lines)
        open_editor.click()
        launches = 1
        for line in lines:
            page.while_watching(lambda: in_view(page, line))
        opened = lambda: [p for p in app.ok("engine_processes") if p["id"] != launched[0]["id"]]  # noqa: E731
        try:
            started = wait_for(lambda: len(opened()) == launches and opened(), "the Editor's processes")
        except AssertionError as failure:
            raise AssertionError("%s: %d launches, processes %r" % (failure, launches, opened())) from None
        check([(p["installation_id"], p["tool"]) for p in started] == [(engines[0]["id"], "editor")] * launches,
              "%r" % started)
        for process in started:
            done = ended(app, process["id"])
            check((done["state"], done["exit_code"], done["error"]) == ("exited", 0, None), "%r" % done)
            wait_for(lambda: "editor 5.4.0 -project %s" % manifest in open(done["log"]).read(),
                     "the Editor's arguments in its log")

        # The engine verified from its card: the result comes in view below it.
        page.nav("Engine")
        engine_card = "//li[@aria-label='Engine #%d']" % engines[0]["id"]
        page.click_when_ready("Verify files", engine_card + "//")
        in_view(page, engine_card + "//div[@class='verification']/p[starts-with(., 'Inventory verified · ')]")
        page.wait_idle()
        check(page.alerts() == [], "errors shown: %r" % page.alerts())
        app.activities_end()
    finally:
        app.close()


DEMO_SCRIPT = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "..", "..", "scripts",
                           "demo-repository.sh")


class StalledDownload:
    """The README's large demo repository (scripts/demo-repository.sh --archive-mib
    `archive_mib`) served over HTTPS on 127.0.0.1, its runtime archive's transfer
    stopped after `held` bytes as a slow origin's would stop, until `resume()`;
    where the launcher keeps that archive's partial transfer, and the launcher
    started (in a window of `size`). `close()` ends both."""

    def __init__(self, binary, home, archive_mib=8, held=3 << 20, size=None):
        import glob
        self.work = os.path.join(home.root, "work")
        cert, key = harness.trust_test_ca(os.path.join(self.work, "ca"), home)
        self.signed = os.path.join(self.work, "signed")
        self.made = subprocess.run(["bash", DEMO_SCRIPT, "--archive-mib", str(archive_mib), self.signed],
                                   capture_output=True, text=True, timeout=2 * TIMEOUT)
        check(self.made.returncode == 0, "the demo script: " + self.made.stderr[-2000:])
        self.served = glob.glob(os.path.join(self.signed, "repository", "targets", "archives", RELEASE,
                                             "*.runtime.zip"))
        check(len(self.served) == 1, "the served runtime archives %r" % self.served)
        self.held = held
        with open(self.served[0] + ".fault", "w") as out:
            out.write("stall %d" % held)
        self.partial = os.path.join(home.env["XDG_CACHE_HOME"], "qellauncher", "distribution-archives",
                                    os.path.basename(self.served[0]).split(".")[0] + ".partial")
        self.server = harness.HttpsServer(cert, key, self.signed, self.work)
        try:
            self.app = harness.Launcher(binary, home, size=size)
        except BaseException:
            self.server.stop()
            raise

    def save(self, page):
        """The repository saved as the Settings page saves it."""
        save_repository(self.app, page, {"kind": "https", "url": self.server.url("repository/")},
                        os.path.join(self.signed, "root.json"))

    def hold(self):
        """The next transfer of the archive sends a little, then a byte a second,
        until `resume()`."""
        with open(self.served[0] + ".fault", "w") as out:
            out.write("hold")

    def silence(self):
        """The next request for the archive is taken and never answered: its
        response head never comes."""
        with open(self.served[0] + ".fault", "w") as out:
            out.write("silent")

    def resume(self):
        os.remove(self.served[0] + ".fault")

    def close(self):
        self.app.close()
        self.server.stop()


def case_demo_download(binary, home):
    """The README's large demo download: scripts/demo-repository.sh --archive-mib makes
    the release's runtime archive that large; its install from the Engine page shows
    the transfer in the progress card, "Cancel download" ends it and leaves the partial
    archive, which the archive cache on the Settings page counts, and the next install
    resumes that archive where it stopped."""
    # The transfer stops after 3 MiB, as a slow origin would, until the fault goes.
    stalled = StalledDownload(binary, home, archive_mib=8, size=harness.SMALL_WINDOW)
    app, server, held, partial = stalled.app, stalled.server, stalled.held, stalled.partial
    try:
        check("Runtime archive:                   8 MiB" in stalled.made.stdout.splitlines(), stalled.made.stdout)
        check(os.path.getsize(stalled.served[0]) == 8 << 20, "%r" % stalled.served)
        for refused in ("0", "4096", "8.5", "x"):
            wrong = subprocess.run(["bash", DEMO_SCRIPT, "--archive-mib", refused,
                                    os.path.join(stalled.work, "refused")],
                                   capture_output=True, text=True, timeout=TIMEOUT)
            check(wrong.returncode == 2 and "from 1 to 4095" in wrong.stderr,
                  "--archive-mib %s: %r" % (refused, wrong))
        page = Page(app)
        By = page.By
        stalled.save(page)
        page.nav("Engine")

        def runtime_only():
            choose_profile(page, "Runtime only")
            # The profile adds its components to the release's defaults; leave the editor out.
            page.d.find_element(By.XPATH, "//label[normalize-space(.)='editor (requires tools)']/input").click()

        plan_release(page, runtime_only)
        progress = "//section[@aria-labelledby='install-progress-heading']"
        page.watch_scrolls(progress)
        page.click("Install selected components")
        # Of this release the plan reaches below the fold: the progress card that comes
        # below it is brought into view with its Cancel. The card must not grow as its
        # lines (the archive, its byte count) come, which would push the Cancel out of
        # the window again: where the Cancel stands in its card is read with it.
        cancel_shown = """const b = [...document.querySelectorAll('button')].find(b => b.textContent === 'Cancel download');
                          if (!b) return false;
                          const r = b.getBoundingClientRect();
                          return r.top >= 0 && r.bottom <= window.innerHeight
                                 && r.top - b.closest('section').getBoundingClientRect().top;"""
        arrived = page.while_watching(lambda: wait_for(lambda: page.d.execute_script(cancel_shown),
                                                       "Cancel download inside the window"))
        # The origin's read timeout resumes a stalled transfer after a while: the cancel
        # below comes well before.
        wait_for(lambda: os.path.exists(partial) and os.path.getsize(partial) == held, "the partial transfer")
        bar = """const bar = document.querySelector("progress[aria-label='Current archive download']");
                 return bar && [bar.value, bar.max];"""
        try:
            wait_for(lambda: (lambda shown: shown and 0 < shown[0] <= held and shown[1] == 8 << 20)(
                page.d.execute_script(bar)), "the transfer in the progress card")
        except AssertionError as failure:
            raise AssertionError("%s; the page shows %r" % (failure, page.d.find_element(
                By.TAG_NAME, "main").text[-600:])) from None
        measured = page.while_watching(lambda: wait_for(lambda: page.d.execute_script(cancel_shown),
                                                        "Cancel download inside the window with the transfer shown"))
        check(abs(measured - arrived) < 1, "the progress card's lines moved its Cancel from %r to %r" % (arrived, measured))
        page.click_when_ready("Cancel download")
        outcome = "//section[@id='install-plan']//*[contains(@class, 'install-outcome')]//*[@role='status']"
        wait_for(lambda: [s.text for s in page.d.find_elements(By.XPATH, outcome)] == ["Download cancelled"],
                 "the cancellation")
        check(os.path.getsize(partial) == held, "the partial archive changed")
        check(app.ok("engine_list") == [], "a cancelled installation registered")
        page.wait_idle()

        # The archive cache counts the partial archive.
        page.nav("Settings")
        facts = "//section[@aria-labelledby='archive-cache-heading']//dl/div"
        wait_for(lambda: ["Partials", "0.00 GiB · 1 files"] in
                 [[d.text for d in row.find_elements(By.XPATH, "./*")] for row in page.d.find_elements(By.XPATH, facts)],
                 "the partial archive in the archive cache")

        stalled.resume()
        page.nav("Engine")
        install_planned(page)
        check("bytes=%d-" % held in server.ranges(), "no resumed transfer: %r" % server.ranges())
        check(not os.path.exists(partial), "the partial archive stayed")
        engines = app.ok("engine_list")
        check(len(engines) == 1 and engines[0]["managed"], "%r" % engines)
        check(page.alerts() == [], "errors shown: %r" % page.alerts())
        app.activities_end()
    finally:
        stalled.close()


def case_reload_during_install(binary, home):
    """A reload while an install runs (as after a restarted web process): the page
    built afresh opens Engine on the running install's progress card, in the window
    with its Cancel, and holds the install flow's buttons; the Cancel stops the
    install, and the next install, taken up by a page reloaded once more, ends with
    its "Installation registered" card there."""
    # The transfer stops after 3 MiB and holds its connection until the install is cancelled.
    stalled = StalledDownload(binary, home)
    app, server, held, partial = stalled.app, stalled.server, stalled.held, stalled.partial
    try:
        page = Page(app)
        stalled.save(page)
        page.nav("Engine")

        def runtime_only():
            choose_profile(page, "Runtime only")
            page.d.find_element(page.By.XPATH, "//label[normalize-space(.)='editor (requires tools)']/input").click()

        plan_release(page, runtime_only)
        page.click("Install selected components")
        wait_for(lambda: os.path.exists(partial) and os.path.getsize(partial) == held, "the partial transfer")

        harness.reload_page(page.d, "the reloaded page")
        page.nav("Engine")
        progress = "//section[@aria-labelledby='install-progress-heading']"
        wait_for(lambda: [h.text for h in page.d.find_elements(page.By.XPATH, progress + "//h2")]
                 == ["Downloading Engine archives"], "the running install's progress card after the reload")
        wait_for(lambda: "for this archive" in page.d.find_element(page.By.XPATH, progress).text,
                 "the archive and its bytes on the card after the reload")
        # The Engine page opened on the card, which stands below its catalog steps.
        in_view(page, progress)
        load = page.button("Load compatible stable releases")
        check(not page.acts(load), "the install flow takes another action while the install runs")
        page.click_when_ready("Cancel download", progress + "//")
        wait_for(lambda: not page.d.find_elements(page.By.XPATH, progress), "the progress card gone after the cancel")
        wait_for(lambda: page.acts(page.button("Load compatible stable releases")), "the install flow free again")
        check(app.ok("engine_list") == [], "a cancelled installation registered")
        check(os.path.getsize(partial) == held, "the partial archive changed")

        # The next install resumes the transfer, which is held until the page is
        # reloaded once more; the page built afresh shows the card of the install it
        # took up once that one has registered its engine.
        stalled.hold()
        plan_release(page, runtime_only)
        page.click("Install selected components")
        wait_for(lambda: server.ranges() == ["bytes=%d-" % held], "the resumed transfer")
        harness.reload_page(page.d, "the page reloaded again")
        page.nav("Engine")
        wait_for(lambda: page.d.find_elements(page.By.XPATH, progress), "the resumed install's progress card")
        stalled.resume()
        registered = "//section[@aria-labelledby='installed-heading']"
        wait_for(lambda: [h.text for h in page.d.find_elements(page.By.XPATH, registered + "//h2")]
                 == ["Installation registered"], "the card of the install taken up")
        engines = app.ok("engine_list")
        check(len(engines) == 1 and engines[0]["managed"], "%r" % engines)
        check(page.alerts() == [], "errors shown: %r" % page.alerts())
        page.click_when_ready("View installed engines", registered + "//")
        wait_for(lambda: page.d.find_elements(page.By.XPATH, "//li[@aria-label='Engine #%d']" % engines[0]["id"]),
                 "the installed engine's card")
        app.activities_end()
    finally:
        stalled.close()


def runtime_only(page):
    """The release's "Runtime only" profile, without the editor its defaults add."""
    choose_profile(page, "Runtime only")
    page.d.find_element(page.By.XPATH, "//label[normalize-space(.)='editor (requires tools)']/input").click()


INSTALL_PROGRESS = "//section[@aria-labelledby='install-progress-heading']"


def case_web_process_killed_during_install(binary, home):
    """The window's web content process killed while an install runs (as a crash
    ends it): the shell loads the page again in a new one, whose clicks act and
    which shows the running install's progress card with its Cancel, on Engine and
    on Downloads; while the install runs quit is blocked, the Cancel stops it, and
    then "Quit Launcher" ends the program with 0."""
    # The transfer stops after 3 MiB and holds its connection until the install is cancelled.
    stalled = StalledDownload(binary, home)
    app, held, partial = stalled.app, stalled.held, stalled.partial
    try:
        page = Page(app)
        stalled.save(page)
        page.nav("Engine")
        plan_release(page, lambda: runtime_only(page))
        page.click("Install selected components")
        wait_for(lambda: os.path.exists(partial) and os.path.getsize(partial) == held, "the partial transfer")

        harness.kill_web_process(app, "the page in a new web process")
        page = Page(app)  # on the new driver session
        check(page.heading() == "Engine", "the new page opens on %r, not where the user was" % page.heading())
        page.nav("Engine")
        wait_for(lambda: [h.text for h in page.d.find_elements(page.By.XPATH, INSTALL_PROGRESS + "//h2")]
                 == ["Downloading Engine archives"], "the running install's progress card in the new page")
        # The transfer is held: no payload comes, and the card shows the archive and
        # its bytes as the shell kept them.
        wait_for(lambda: "for this archive" in page.d.find_element(page.By.XPATH, INSTALL_PROGRESS).text
                 and page.d.find_elements(page.By.XPATH, INSTALL_PROGRESS + "//progress[@aria-label='Current archive download']"),
                 "the archive and its bytes on the card in the new page")
        check(not page.acts(page.button("Load compatible stable releases")),
              "the install flow takes another action while the install runs")
        check(app.call("lifecycle_quit") ==
              {"error": {"code": "lifecycle", "message": "Quit blocked while Launcher operations are active"}},
              "quit while the install runs")
        # The refusal's notice comes in the banner above the card with the next
        # status read: once it is there, nothing moves the card's Cancel.
        wait_for(lambda: page.d.find_elements(
            page.By.XPATH, "//*[starts-with(normalize-space(.), 'Quit blocked while Launcher operations are active')]"),
            "the quit-blocked notice")
        page.nav("Downloads")
        page.click_when_ready("Cancel download", INSTALL_PROGRESS + "//")
        wait_for(lambda: not page.d.find_elements(page.By.XPATH, INSTALL_PROGRESS), "the progress card gone")
        wait_for(lambda: [p.text for p in page.d.find_elements(page.By.CSS_SELECTOR, ".install-outcome [role=status]")]
                 == ["Download cancelled"], "the cancel's outcome")
        app.activities_end()
        check(app.ok("engine_list") == [], "a cancelled installation registered")
        check(os.path.getsize(partial) == held, "the partial archive changed")
        check(page.alerts() == [], "errors shown: %r" % page.alerts())

        page.nav("Settings")
        quit_button = page.button_when_ready("Quit Launcher")
        try:
            quit_button.click()
        except Exception:  # noqa: BLE001
            pass  # the program may end before the driver has its answer
        check(app.status() == 0, "exit status")
    finally:
        stalled.close()


def case_cancel_unanswered_download(binary, home):
    """An install whose archive request the server takes and never answers (its
    head never comes): "Cancel download" shows at once that it was asked for (the
    card's heading ends in " (cancelling)" and its button is busy) and ends the
    install within seconds, where the transfer's read timeout would have taken half
    a minute; the plan stays for another install."""
    stalled = StalledDownload(binary, home)
    app, server = stalled.app, stalled.server
    try:
        stalled.silence()
        page = Page(app)
        stalled.save(page)
        page.nav("Engine")
        plan_release(page, lambda: runtime_only(page))
        page.click("Install selected components")
        archive = os.path.basename(stalled.served[0])
        wait_for(lambda: any(archive in request["url"] for request in server.requests()), "the archive asked for")
        page.button_when_ready("Cancel download", INSTALL_PROGRESS + "//")
        # Every state the card passes through, with its Cancel's, from before the click.
        page.d.execute_script("""
            const seen = window.__cardStates = [];
            const note = () => {
              const heading = document.getElementById('install-progress-heading');
              const cancel = heading && [...heading.closest('section').querySelectorAll('button')]
                .find((b) => b.textContent === 'Cancel download');
              const state = heading ? heading.textContent + (cancel ? (cancel.disabled ? ' [busy]' : ' [enabled]') : '')
                : null;
              if (seen.at(-1) !== state) seen.push(state);
            };
            new MutationObserver(note).observe(document.body, {subtree: true, childList: true, characterData: true,
                                                               attributes: true});
            note();""")
        page.click("Cancel download", INSTALL_PROGRESS + "//")
        # The read timeout would end the transfer after 30 s; the cancel ends it at once.
        wait_for(lambda: not page.d.find_elements(page.By.XPATH, INSTALL_PROGRESS),
                 "the progress card gone after the cancel", timeout=15)
        states = page.d.execute_script("return window.__cardStates")
        # Its phase is the one before the transfer: the first piece never came.
        stage = states[0].removesuffix(" [enabled]")
        check(stage in ("Preparing profile packages", "Downloading Engine archives") and
              states[1:] == [stage + " (cancelling) [busy]", None],
              "the card's states (the cancel shown at once, until the install ended) %r" % states)
        wait_for(lambda: [p.text for p in page.d.find_elements(page.By.CSS_SELECTOR, ".install-outcome [role=status]")]
                 == ["Download cancelled"], "the cancel's outcome")
        check(page.alerts() == [], "errors shown: %r" % page.alerts())
        check(page.button_when_ready("Install selected components").is_enabled(), "the plan for another install")
        app.activities_end()
        check(app.ok("engine_list") == [], "a cancelled installation registered")
    finally:
        stalled.close()

def case_failure_while_left(binary, home):
    """"Set default" made slow by a held database write lock, and its page left
    before it fails: the failure is shown on the Engine page when it is shown again,
    with the error the session kept for it, and only once."""
    import sqlite3
    work = os.path.join(home.root, "work")
    _, first = make_engine(work, "5.4.0")
    _, second = make_engine(work, "5.5.0")
    app = harness.Launcher(binary, home)
    try:
        page = Page(app)
        By = page.By
        for path in (first, second):
            check(app.ok("engine_register", {"path": path}) is None, "register " + path)
        engines = app.ok("engine_list")
        other = next(engine for engine in engines if not engine["is_default"])
        page.nav("Engine")
        card = "//li[@aria-label='Engine #%d']//" % other["id"]
        held = sqlite3.connect(os.path.join(home.data, "launcher.sqlite3"), isolation_level=None, timeout=30)
        try:
            held.execute("BEGIN IMMEDIATE")
            page.click_when_ready("Set default", card)
            wait_for(lambda: any(r["command"] == "engine_default" and r["state"] == "running"
                                 for r in app.ok("lifecycle_status")["recent"]), "the change to run")
            page.nav("Home")
            ended = wait_for(lambda: next((r for r in app.ok("lifecycle_status")["recent"]
                                           if r["command"] == "engine_default" and r["state"] == "ended"), None),
                             "the change to fail")
        finally:
            held.execute("ROLLBACK")
            held.close()
        error = ended["error"]
        check(error is not None and ended["result"] is None, "the change ended with %r" % ended)
        page.nav("Engine")
        line = "[%s] %s" % (error["code"], error["message"])
        wait_for(lambda: any(alert.startswith(line) for alert in page.alerts()), "the failure shown: " + line)
        check(not app.ok("engine_list")[[e["id"] for e in engines].index(other["id"])]["is_default"],
              "the failed change took effect")
        page.nav("Home")
        page.nav("Engine")
        wait_for(lambda: page.button("Refresh", "//section[@aria-labelledby='registered-heading']//").is_enabled(),
                 "the Engine page to be idle")
        check(not any(alert.startswith(line) for alert in page.alerts()), "the failure shown again")
        app.activities_end()
    finally:
        app.close()


CASES = {name[len("case_"):]: fn for name, fn in globals().items() if name.startswith("case_")}


if __name__ == "__main__":
    harness.main(__file__, CASES)

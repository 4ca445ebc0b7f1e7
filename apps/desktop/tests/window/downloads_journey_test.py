#!/usr/bin/python3
"""The download queue with the real program, end to end, on the harness of
window_test.py:

    downloads_journey_test.py <qel-launcher> downloads

A signed release is queued through the page's bridge (the Engine page queues it so
once its control is enabled), then run from its row on the Downloads page with a
double click over the loopback HTTPS server while the server holds the first
archive's transfer open; the run is cancelled from its row, requeued and run to
completion with "Run next job", and the archive cache is
trimmed from the Settings page's cache form.
"""

import glob
import json
import os
import re
import shutil
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import window_test as harness  # noqa: E402
from journey_test import RELEASE, Page  # noqa: E402
from window_test import check, wait_for  # noqa: E402
from selenium.webdriver.common.keys import Keys  # noqa: E402


def served(repo, pattern):
    found = glob.glob(os.path.join(repo, "targets", pattern))
    check(len(found) == 1, "one served %s: %r" % (pattern, found))
    return found[0]


def job_rows(page):
    return page.rows("//li[starts-with(@aria-label, 'Download job')]")


def case_downloads(binary, home):
    work = os.path.join(home.root, "work")
    cert, key = harness.trust_test_ca(work, home)
    generated = os.path.join(work, "generated")
    harness.make_repositories(generated)
    scenario = os.path.join(generated, "engine-releases")
    repo = os.path.join(scenario, "repo-1")
    catalog = json.load(open(served(repo, "catalog/*.stable.json")))
    digest = [r for r in catalog["releases"] if r["release_id"] == RELEASE][0]["manifest"]["sha256"]
    runtime = served(repo, "archives/*.runtime.zip")
    # The first archive of the plan: its transfer stops after 4000 bytes and stays open.
    with open(runtime + ".fault", "w") as out:
        out.write("stall 4000\n")
    server = harness.HttpsServer(cert, key, scenario, work)
    app = harness.Launcher(binary, home, size=harness.SMALL_WINDOW)
    try:
        page = Page(app)
        queued = app.ok("download_enqueue", {
            "request": {"repository": server.url("repo-1/"), "https": True,
                        "trusted_root": os.path.join(scenario, "root.json"), "channel": "stable",
                        "release": RELEASE, "components": []},
            "expectedSha256": digest})
        check(queued["state"] == "queued" and queued["total_archives"] == 3, "queued %r" % queued)
        job = queued["id"]

        page.nav("Downloads")
        wait_for(lambda: [r["text"] for r in job_rows(page)] ==
                 ["%s · queued%s · Attempts: 0" % (RELEASE, job) +
                  "0 / 3 verified archives · 0.00 GiB / %.2f GiB" % (queued["total_bytes"] / 1024 ** 3)] or None,
                 "the queued job")
        check(job_rows(page)[0]["buttons"] == ["Run", "Cancel"], "queued buttons %r" % job_rows(page))

        # Run, as every click a double click: the second press lands where Run
        # was as the job runs, and reaches nothing there (not the row's Cancel).
        row = "//li[@aria-label='Download job %s']" % job
        page.button("Run", row + "//").click()
        # Live progress: the transfer line of the held archive, and the job running.
        wait_for(lambda: page.d.execute_script(
            "const t = document.querySelector('.transfer p'); return t && t.textContent.startsWith('archives/runtime.zip: ')")
            or None, "the transfer line")
        wait_for(lambda: "%s · running" % RELEASE in job_rows(page)[0]["text"] or None, "the running job")
        check(any(r["url"].endswith(os.path.basename(runtime)) for r in server.requests()), "the archive requested")
        # The native side runs one job at a time: a second run waits, saying why.
        described = ("return document.getElementById(arguments[0].getAttribute('aria-describedby') || '')"
                     "?.textContent ?? null")
        next_job = page.button("Run next job")
        check(not page.acts(next_job) and page.d.execute_script(described, next_job) ==
              "A download job runs; others wait until it ends.",
              "Run next job while the job runs: %r" % page.d.execute_script(described, next_job))

        page.click("Cancel", "//li[@aria-label='Download job %s']//" % job)
        page.wait_maintenance_status("Download cancelled: %s" % RELEASE)
        rows = job_rows(page)
        check(rows[0]["buttons"] == ["Requeue"], "cancelled buttons %r" % rows)
        partial = glob.glob(os.path.join(home.env["XDG_CACHE_HOME"], "qellauncher", "distribution-archives", "*.partial"))
        check(len(partial) == 1 and os.path.getsize(partial[0]) >= 4000, "the partial archive kept: %r" % partial)

        os.remove(runtime + ".fault")
        page.click("Requeue")
        wait_for(lambda: job_rows(page)[0]["buttons"] == ["Run", "Cancel"] or None, "the requeued job")
        page.click("Run next job")
        page.wait_maintenance_status("Download completed: %s" % RELEASE)
        wait_for(lambda: job_rows(page)[0]["text"].startswith("%s · completed%s · Attempts: 2" % (RELEASE, job))
                 or None, "the completed job")
        ranged = [r for r in server.requests() if r["url"].endswith(os.path.basename(runtime))
                  and any(k.lower() == "range" for k, _ in r["headers"])]
        check(ranged and dict((k.lower(), v) for k, v in ranged[-1]["headers"])["range"].startswith("bytes=4000-"),
              "the retry resumed the partial archive")

        page.nav("Settings")
        facts = lambda: page.d.execute_script(  # noqa: E731
            "return [...document.querySelectorAll('.maintenance dl div')].map(d => d.textContent)")
        wait_for(lambda: facts()[:2] and facts()[0].startswith("Archives") and facts()[0].endswith(" · 3 files")
                 or None, "three cached archives")
        target = page.d.find_element(page.By.XPATH, "//label[contains(., 'Storage target (GiB)')]/input")
        # Typed over the whole field rather than cleared first: a render of the page
        # between the clear and the typing (the snapshot's poll) puts the old value
        # back, and the typed digit then follows it.
        target.send_keys(Keys.CONTROL, "a")
        target.send_keys("0")
        wait_for(lambda: target.get_attribute("value") == "0" or None, "the storage target 0")
        page.click("Trim cache")
        # The trim says what it freed: the three archives, a few KiB.
        freed = re.compile(r"Cache trimmed\. [0-9.]+ (B|KiB) freed\.")
        wait_for(lambda: freed.fullmatch(page.maintenance_status() or "") or None,
                 "the trim's status (it reads %r)" % page.maintenance_status())
        page.wait_idle()
        wait_for(lambda: facts() == ["Archives0.00 GiB · 0 files", "Partials0.00 GiB · 0 files", "QuotaUnlimited"]
                 or None, "an empty cache (it shows %r)" % facts())
        check(page.alerts() == [], "no error shown: %r" % page.alerts())
    finally:
        app.close()
        server.stop()
        shutil.rmtree(generated, ignore_errors=True)


CASES = {"downloads": case_downloads}

if __name__ == "__main__":
    harness.main(__file__, CASES)

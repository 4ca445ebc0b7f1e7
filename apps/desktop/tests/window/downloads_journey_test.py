#!/usr/bin/python3
"""The download queue with the real program, end to end, on the harness of
window_test.py:

    downloads_journey_test.py <qel-launcher> <repository generator> <https server>

A signed release is queued through the page's bridge (the Engine page queues it so
once its control is enabled), then run from the Downloads page over the loopback
HTTPS server while the server holds the first archive's transfer open; the run is
cancelled from its row, requeued and run to completion, and the archive cache is
trimmed from the Settings page's cache form.

The program trusts the test's own certificate authority only inside this test's
mount namespace, where the system bundle is replaced by a copy with it appended.
"""

import ctypes
import glob
import json
import os
import shutil
import subprocess
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import window_test as harness  # noqa: E402
from journey_test import Page  # noqa: E402
from window_test import check, wait_for  # noqa: E402

RELEASE = "qel-5.4.0-linux"
SYSTEM_BUNDLE = "/etc/ssl/certs/ca-certificates.crt"


def openssl(*args):
    subprocess.run(["openssl", *args], check=True, capture_output=True)


def make_certificates(directory):
    """A CA and a server certificate for 127.0.0.1 issued by it."""
    ec = ["-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes"]
    ca, ca_key = os.path.join(directory, "ca.pem"), os.path.join(directory, "ca.key")
    cert, key = os.path.join(directory, "server.pem"), os.path.join(directory, "server.key")
    csr, ext = os.path.join(directory, "server.csr"), os.path.join(directory, "server.ext")
    openssl("req", "-x509", *ec, "-keyout", ca_key, "-out", ca, "-days", "2", "-subj", "/CN=QEL journey CA",
            "-addext", "basicConstraints=critical,CA:TRUE", "-addext", "keyUsage=critical,keyCertSign,cRLSign")
    with open(ext, "w") as out:
        out.write("subjectAltName=IP:127.0.0.1\nbasicConstraints=CA:FALSE\n"
                  "keyUsage=critical,digitalSignature\nextendedKeyUsage=serverAuth\n")
    openssl("req", *ec, "-keyout", key, "-out", csr, "-subj", "/CN=127.0.0.1")
    openssl("x509", "-req", "-in", csr, "-CA", ca, "-CAkey", ca_key, "-CAcreateserial", "-days", "2",
            "-out", cert, "-extfile", ext)
    return ca, cert, key


def trust_in_this_namespace(ca, directory):
    """Enters a private mount namespace whose system CA bundle also holds `ca`."""
    bundle = os.path.join(directory, "ca-certificates.crt")
    with open(bundle, "w") as out:
        out.write(open(SYSTEM_BUNDLE).read() + "\n" + open(ca).read())
    libc = ctypes.CDLL("libc.so.6", use_errno=True)
    clone_newns, ms_rec, ms_private, ms_bind = 0x00020000, 0x4000, 0x40000, 0x1000
    check(libc.unshare(clone_newns) == 0, "unshare: %s" % os.strerror(ctypes.get_errno()))
    check(libc.mount(None, b"/", None, ms_rec | ms_private, None) == 0, "private mounts")
    check(libc.mount(bundle.encode(), SYSTEM_BUNDLE.encode(), None, ms_bind, None) == 0, "bind the bundle")
    for name in ("https_proxy", "HTTPS_PROXY", "all_proxy", "ALL_PROXY", "no_proxy", "NO_PROXY"):
        os.environ.pop(name, None)


class Server:
    """server.js serving `root` under /repo/."""

    def __init__(self, script, cert, key, root, directory):
        self.log = os.path.join(directory, "requests.log")
        self.process = subprocess.Popen(["node", script, "--cert", cert, "--key", key, "--log", self.log,
                                         "--root", root], stdout=subprocess.PIPE, text=True)
        self.port = int(self.process.stdout.readline())

    def requests(self):
        return [json.loads(line) for line in open(self.log)]

    def stop(self):
        self.process.terminate()
        self.process.wait()


def served(repo, pattern):
    found = glob.glob(os.path.join(repo, "targets", pattern))
    check(len(found) == 1, "one served %s: %r" % (pattern, found))
    return found[0]


def job_rows(page):
    return page.d.execute_script("""
        return [...document.querySelectorAll('li[aria-label^="Download job"]')].map(row => {
          const text = row.cloneNode(true);
          text.querySelectorAll('button').forEach(b => b.remove());
          return {text: text.textContent,
                  buttons: [...row.querySelectorAll('button')].map(b => b.textContent + (b.disabled ? ' (off)' : ''))};
        });""")


def status_line(page):
    return page.d.execute_script(
        "const s = document.querySelector('.maintenance [role=status]:not(:empty)');"
        " return s && s.textContent;")


def wait_status(page, text):
    return wait_for(lambda: status_line(page) == text or None, "the status %r (it reads %r)" % (text, status_line(page)))


def case_downloads(binary, home, generator, server_script):
    work = os.path.join(home.root, "work")
    os.makedirs(work)
    ca, cert, key = make_certificates(work)
    trust_in_this_namespace(ca, work)
    for name in ("https_proxy", "HTTPS_PROXY", "all_proxy", "ALL_PROXY", "no_proxy", "NO_PROXY"):
        home.env.pop(name, None)
    generated = os.path.join(work, "generated")
    subprocess.run(["node", generator, generated], check=True, capture_output=True)
    scenario = os.path.join(generated, "engine-releases")
    repo = os.path.join(scenario, "repo-1")
    catalog = json.load(open(served(repo, "catalog/*.stable.json")))
    digest = [r for r in catalog["releases"] if r["release_id"] == RELEASE][0]["manifest"]["sha256"]
    runtime = served(repo, "archives/*.runtime.zip")
    # The first archive of the plan: its transfer stops after 4000 bytes and stays open.
    with open(runtime + ".fault", "w") as out:
        out.write("stall 4000\n")
    server = Server(server_script, cert, key, scenario, work)
    app = harness.Launcher(binary, home)
    try:
        page = Page(app)
        queued = app.ok("download_enqueue", {
            "request": {"repository": "https://127.0.0.1:%d/repo/repo-1/" % server.port, "https": True,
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

        page.click("Run next job")
        # Live progress: the transfer line of the held archive, and the job running.
        wait_for(lambda: page.d.execute_script(
            "const t = document.querySelector('.transfer p'); return t && t.textContent.startsWith('archives/runtime.zip: ')")
            or None, "the transfer line")
        wait_for(lambda: "%s · running" % RELEASE in job_rows(page)[0]["text"] or None, "the running job")
        check(any(r["url"].endswith(os.path.basename(runtime)) for r in server.requests()), "the archive requested")
        check(page.button("Run next job").get_attribute("disabled") is not None, "one action at a time")

        page.click("Cancel", "//li[@aria-label='Download job %s']//" % job)
        wait_status(page, "Download cancelled: %s" % RELEASE)
        rows = job_rows(page)
        check(rows[0]["buttons"] == ["Requeue"], "cancelled buttons %r" % rows)
        partial = glob.glob(os.path.join(home.env["XDG_CACHE_HOME"], "qellauncher", "distribution-archives", "*.partial"))
        check(len(partial) == 1 and os.path.getsize(partial[0]) >= 4000, "the partial archive kept: %r" % partial)

        os.remove(runtime + ".fault")
        page.click("Requeue")
        wait_for(lambda: job_rows(page)[0]["buttons"] == ["Run", "Cancel"] or None, "the requeued job")
        page.click("Run", "//li[@aria-label='Download job %s']//" % job)
        wait_status(page, "Download completed: %s" % RELEASE)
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
        target.clear()
        target.send_keys("0")
        page.click("Trim cache")
        wait_status(page, "Cache trimmed.")
        wait_for(lambda: facts() == ["Archives0.00 GiB · 0 files", "Partials0.00 GiB · 0 files", "QuotaUnlimited"]
                 or None, "an empty cache (it shows %r)" % facts())
        check(page.alerts() == [], "no error shown: %r" % page.alerts())
    finally:
        app.close()
        server.stop()
        shutil.rmtree(generated, ignore_errors=True)


def main():
    if len(sys.argv) == 6 and sys.argv[1] == "--inner":
        binary, generator, server_script = sys.argv[2], sys.argv[4], sys.argv[5]
        harness.CASES["downloads"] = lambda b, home: case_downloads(b, home, generator, server_script)
        harness.inner(binary, "downloads")
        return
    binary, generator, server_script = (os.path.abspath(a) for a in sys.argv[1:4])
    sys.exit(harness.in_session(["/usr/bin/python3", os.path.abspath(__file__), "--inner", binary, "downloads",
                                 generator, server_script]))


if __name__ == "__main__":
    main()

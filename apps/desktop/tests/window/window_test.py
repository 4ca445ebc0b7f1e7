#!/usr/bin/python3
"""Real-window tests of qel-launcher: the program itself under Xvfb on a private
session bus, with a temporary home, driven by WebKitWebDriver through Selenium.

    window_test.py <qel-launcher> <case>

Each case runs in a fresh X server (picked with -displayfd, so parallel runs never
collide) and a fresh session bus, so the single-instance guard of one case never
sees another's. The bus starts no service of the machine's on demand: a case has
the desktop services it starts itself (desktop_services.py) and no others.
"""

import faulthandler
import json
import os
import shutil
import signal
import subprocess
import sys
import tempfile
import threading
import time
import traceback

TIMEOUT = 60
HERE = os.path.dirname(os.path.abspath(__file__))

# CTest ends a case at 600 s (CMakeLists.txt), room for two sessions, and says nothing
# of where it stood. A case still running after WATCHDOG seconds prints where every
# process of it stands and ends it, so that a hang is a failure that can be read; the
# session around it is ended at SESSION_LIMIT whatever the case does. One WebDriver call (whose scripts end
# at TIMEOUT) may take at most WEBDRIVER_CALL seconds.
WATCHDOG = 220
SESSION_LIMIT = 285
WEBDRIVER_CALL = 2 * TIMEOUT
# The status of a case's session whose WebDriver call outlasted its deadline while
# every process waited: the answer was lost inside WebKitWebDriver (the recording
# relay shows the program had answered the driver's last command), and such a case
# starts again once on a fresh session. CTest's limit for a case (CMakeLists.txt)
# leaves room for two sessions.
IDLE_HANG = 75


def fail(message):
    raise AssertionError(message)


def check(condition, message):
    if not condition:
        fail(message)


def wait_for(predicate, what, timeout=TIMEOUT):
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        try:
            value = predicate()
        except Exception as error:  # noqa: BLE001
            # An element the page replaced while the driver read it: read again.
            if type(error).__name__ != "StaleElementReferenceException":
                raise
            value = None
        if value:
            return value
        time.sleep(0.05)
    fail("timed out waiting for " + what)


def reload_page(d, what):
    """Reloads the page, as a restarted web process has it built afresh, and waits for
    the new one to be complete. A look at the page that its unload cuts short (the
    driver says its callback "was not called before the unload event") looked at
    the page that is going: one more look follows."""
    def cut_by_unload(error):
        return type(error).__name__ == "NoSuchFrameException" and "unload" in str(error)

    try:
        d.execute_script("window.__before = 1; location.reload()")
    except Exception as error:  # noqa: BLE001
        if not cut_by_unload(error):
            raise

    def reloaded():
        try:
            return d.execute_script("return window.__before === undefined && document.readyState === 'complete'")
        except Exception as error:  # noqa: BLE001
            if not cut_by_unload(error):
                raise
            return False

    wait_for(reloaded, what)


def web_processes(pid):
    """The web content processes below the program `pid`."""
    return [child for child in _descendants(pid) if "WebKitWebProcess" in _command_line(child)]


def kill_web_process(app, what):
    """Kills the page's web content process, as a crash would end it (every
    WebKitWebProcess below the program), and waits for the page loaded afresh in a
    new one, driven by a new driver session (the engine ends the one whose page
    went); returns the processes killed."""
    killed = wait_for(lambda: web_processes(app.pid), "the program's web process")
    for pid in killed:
        os.kill(pid, signal.SIGKILL)
    wait_for(lambda: [pid for pid in web_processes(app.pid) if pid not in killed], "a new web process")
    app.reattach()
    wait_for(lambda: app.driver.execute_script("return document.readyState") == "complete", what)
    return killed


# ---- a hang made readable ----

# WebKit's own log channels recorded for the program, its web process and the driver.
# This WebKit writes its log to the system journal, which a test machine may not
# run: each case receives the journal's messages itself (see `_Logs.start`).
WEBKIT_LOG_CHANNELS = "Loading,ResourceLoading,Process,ProcessSwapping"
TAIL_LINES = 120


def _tail(path, lines):
    try:
        with open(path, encoding="utf-8", errors="replace") as text:
            return text.readlines()[-lines:]
    except OSError:
        return []


class _Logs:
    """What a case's driver and program say while it runs, kept in files of the
    case's home and printed when the case fails: the automation protocol between the
    driver and the program (automation_relay.py), WebKit's log channels, the driver's
    output and the program's stderr (where a program in automation mode traces its
    bridge's answers and progress deliveries and its page loads)."""

    def __init__(self):
        self.automation = self.webkit = self.driver = os.devnull
        self.stderr_files = []
        self.pid_files = []
        self.channels = None  # for the driver and the program it starts, once received

    def start(self, root):
        self.automation = os.path.join(root, "automation.log")
        self.webkit = os.path.join(root, "webkit.log")
        self.driver = os.path.join(root, "driver.log")
        if not self._receive_journal():
            with open(self.webkit, "w") as out:
                out.write("(WebKit's log is not received: no mount namespace of our own)\n")
            return
        self.channels = WEBKIT_LOG_CHANNELS

    def _receive_journal(self):
        """In a mount namespace of this process and its children: a journal socket of
        our own under /run/systemd, its messages written to `self.webkit`."""
        import ctypes
        import socket
        libc = ctypes.CDLL("libc.so.6", use_errno=True)
        clone_newns, ms_rec, ms_private = 0x00020000, 0x4000, 0x40000
        if libc.unshare(clone_newns) != 0 or libc.mount(None, b"/", None, ms_rec | ms_private, None) != 0:
            return False
        if libc.mount(b"tmpfs", b"/run/systemd", b"tmpfs", 0, b"mode=0755") != 0:
            return False
        os.makedirs("/run/systemd/journal")
        journal = socket.socket(socket.AF_UNIX, socket.SOCK_DGRAM)
        journal.setsockopt(socket.SOL_SOCKET, socket.SO_PASSCRED, 1)
        journal.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 8 << 20)
        journal.bind("/run/systemd/journal/socket")
        threading.Thread(target=self._journal, args=(journal, open(self.webkit, "a", buffering=1)),
                         daemon=True).start()
        return True

    @staticmethod
    def _journal(journal, out):
        import array
        import socket
        while True:
            data, ancillary, _, _ = journal.recvmsg(1 << 20, socket.CMSG_SPACE(12) + socket.CMSG_SPACE(16))
            pid = 0
            for level, kind, value in ancillary:
                if level == socket.SOL_SOCKET and kind == socket.SCM_CREDENTIALS:
                    pid = int.from_bytes(value[:4], "little")
                elif level == socket.SOL_SOCKET and kind == socket.SCM_RIGHTS:
                    # A message too large for a datagram comes as a sealed memory file.
                    for fd in array.array("i", value[:len(value) - len(value) % 4]):
                        os.lseek(fd, 0, os.SEEK_SET)
                        chunks = []
                        while chunk := os.read(fd, 1 << 16):
                            chunks.append(chunk)
                        os.close(fd)
                        data = b"".join(chunks)
            fields, i = {}, 0
            while i < len(data):
                end = data.find(b"\n", i)
                end = len(data) if end < 0 else end
                line = data[i:end]
                if b"=" in line:
                    key, _, value = line.partition(b"=")
                    i = end + 1
                else:  # a binary field: its 64-bit little-endian size, then its bytes
                    size = int.from_bytes(data[end + 1:end + 9], "little")
                    key, value = line, data[end + 9:end + 9 + size]
                    i = end + 9 + size + 1
                fields[key] = value.decode(errors="replace")
            out.write("%.3f pid %d %s: %s\n" % (time.monotonic(), pid, fields.get(b"WEBKIT_CHANNEL", "-"),
                                                 fields.get(b"MESSAGE", "")))

    def ask_programs(self, seconds=5):
        """Asks each program still running to trace its state and probe its page
        (see the shell's automation mode) before its stacks are taken, and gives the
        answers `seconds` to come."""
        asked = False
        for pid_file in self.pid_files:
            try:
                os.kill(int(open(pid_file).read()), signal.SIGWINCH)
                asked = True
            except (OSError, ValueError):
                pass
        if asked:
            time.sleep(seconds)

    def keep(self, directory, case):
        """Copies the logs into a folder of `directory` (QEL_WINDOW_LOGS), if given."""
        if not directory:
            return
        kept = os.path.join(directory, "%s-%d" % (case, os.getpid()))
        os.makedirs(kept, exist_ok=True)
        for n, path in enumerate([self.automation, self.webkit, self.driver, *self.stderr_files]):
            if os.path.isfile(path):
                shutil.copy(path, os.path.join(kept, "%d-%s" % (n, os.path.basename(path))))

    def print_tails(self, out):
        for what, path, lines in (("the automation protocol", self.automation, TAIL_LINES),
                                  ("WebKit's log", self.webkit, TAIL_LINES),
                                  ("the driver's output", self.driver, 30),
                                  *(("the program's stderr", p, TAIL_LINES) for p in self.stderr_files)):
            tail = _tail(path, lines)
            out.write("\n==== %s (%s), its last %d lines ====\n" % (what, path, len(tail)))
            out.writelines(tail)
        out.flush()


_logs = _Logs()

_dumped = threading.Event()
_dump_done = threading.Event()
# Set when a WebDriver call outlasted its deadline and the dump found every process waiting.
_idle_hang = threading.Event()


def _descendants(pid):
    """Every living process below `pid`, parents before their children."""
    children = {}
    for entry in os.listdir("/proc"):
        if entry.isdigit():
            try:
                # The parent is the 2nd field after the parenthesised name, which may hold spaces.
                parent = int(open("/proc/%s/stat" % entry).read().rsplit(")", 1)[1].split()[1])
            except (OSError, IndexError, ValueError):
                continue
            children.setdefault(parent, []).append(int(entry))
    found, todo = [], [pid]
    while todo:
        for child in children.get(todo.pop(0), []):
            found.append(child)
            todo.append(child)
    return found


def _command_line(pid):
    try:
        return open("/proc/%d/cmdline" % pid, "rb").read().replace(b"\0", b" ").decode(errors="replace")[:200]
    except OSError:
        return "?"


def _cpu_ticks(pid):
    try:
        fields = open("/proc/%d/stat" % pid).read().rsplit(")", 1)[1].split()
        return int(fields[11]) + int(fields[12])  # utime + stime
    except (OSError, IndexError, ValueError):
        return None


# A process that waits still wakes now and then: the page's pollers run in the web
# process every second, and a loaded machine stretches each wake-up. What works on
# an answer uses a good part of a processor; a share below this one is waiting.
BUSY_SHARE = 0.1


def busy_processes(seconds=3):
    """The processes below this one that used more than BUSY_SHARE of a processor
    within `seconds`, each as "pid command (ticks)"; empty when all of them waited."""
    pids = [pid for pid in _descendants(os.getpid()) if "automation_relay.py" not in _command_line(pid)]
    before = {pid: _cpu_ticks(pid) for pid in pids}
    time.sleep(seconds)
    limit = BUSY_SHARE * seconds * os.sysconf("SC_CLK_TCK")
    busy = []
    for pid in pids:
        after = _cpu_ticks(pid)
        if before[pid] is not None and after is not None and after - before[pid] > limit:
            busy.append("%d %s (%d ticks)" % (pid, _command_line(pid)[:80], after - before[pid]))
    return busy


def dump_stacks(reason):
    """Prints, once, this process's Python stacks and the native stacks of every
    process below it (the driver, the program and its web processes, the servers), to
    stderr."""
    if _dumped.is_set():
        return
    _dumped.set()
    out = sys.stderr
    out.write("\n==== %s; the stacks follow ====\n" % reason)
    out.flush()
    faulthandler.dump_traceback(file=out, all_threads=True)
    busy = busy_processes()
    out.write("\n==== %s ====\n" % ("busy within 3 s: " + "; ".join(busy) if busy else "every process waiting for 3 s"))
    if not busy and reason.startswith("the WebDriver call"):
        _idle_hang.set()
    _logs.ask_programs()
    gdb = shutil.which("gdb")
    # The web processes first, then the program: the program's many threads take
    # long to print.
    pids = [pid for pid in _descendants(os.getpid()) if "automation_relay.py" not in _command_line(pid)]
    pids.sort(key=lambda pid: 0 if "WebKitWebProcess" in _command_line(pid) else
              1 if "--automation" in _command_line(pid) else 2)
    for pid in pids:
        out.write("\n==== pid %d: %s ====\n" % (pid, _command_line(pid)))
        out.flush()
        if not gdb:
            out.write("(gdb is not installed)\n")
            continue
        try:
            subprocess.run([gdb, "-batch", "-nx", "-p", str(pid), "-ex", "thread apply all bt 30"], stdout=out,
                           stderr=subprocess.STDOUT, stdin=subprocess.DEVNULL, timeout=90)
        except subprocess.TimeoutExpired:
            out.write("(gdb did not finish within 90 s)\n")
        out.flush()
    _logs.print_tails(out)
    _dump_done.set()


def _end_descendants():
    for pid in _descendants(os.getpid()):
        try:
            os.kill(pid, signal.SIGKILL)
        except ProcessLookupError:
            pass


def start_watchdog(case):
    """After WATCHDOG seconds: the stacks, then every process below this one killed,
    so that whatever the case waits for fails and it unwinds through its own clean-up.
    Should even that hang, the interpreter's own timer ends this process shortly
    after."""
    def fire():
        if _dumped.is_set():
            # A dump that is under way is let finish, until shortly before the end.
            _dump_done.wait(SESSION_LIMIT - WATCHDOG - 20)
        dump_stacks("watchdog: the case %s still runs after %d s" % (case, WATCHDOG))
        _end_descendants()
    timer = threading.Timer(WATCHDOG, fire)
    timer.daemon = True
    timer.start()
    faulthandler.dump_traceback_later(SESSION_LIMIT - 10, exit=True)


def bound_webdriver_calls():
    """Every WebDriver HTTP call ends after WEBDRIVER_CALL seconds; one that does
    dumps the stacks first. Set before the first driver is made, which takes the
    timeout when it connects."""
    import urllib3
    from selenium.webdriver.remote.remote_connection import RemoteConnection
    if getattr(RemoteConnection, "_bounded", False):
        return
    RemoteConnection.set_timeout(WEBDRIVER_CALL)
    execute = RemoteConnection.execute

    def bounded(self, command, params):
        try:
            return execute(self, command, params)
        except (urllib3.exceptions.TimeoutError, urllib3.exceptions.MaxRetryError) as error:
            if isinstance(error, urllib3.exceptions.TimeoutError) or \
                    isinstance(error.reason, urllib3.exceptions.TimeoutError):
                dump_stacks("the WebDriver call %s outlasted %d s" % (command, WEBDRIVER_CALL))
            raise
    RemoteConnection.execute = bounded
    RemoteConnection._bounded = True


# Before each click the driver performs, the page is let finish the frame it owes:
# a change it has made is laid out and drawn, and what the page does in that frame
# (an outcome held in place scrolls the window by what changed above it) has been
# done, so that the driver aims at where the element is drawn and stays. Then the
# page keeps what it received of the click: the element asked for, where it stood
# when asked and when the press came, and each mouse event with the element it
# reached, for the check after the click.
_CLICK_INTENT = """
const element = arguments[0];
const DOUBLE_CLICK_OVER_MS = arguments[1];
const done = arguments[arguments.length - 1];
// An option is chosen by the driver without mouse events.
if (element.tagName === 'OPTION') { done(null); return; }
const place = (e) => { const r = e.getBoundingClientRect();
                       return [Math.round(r.left), Math.round(r.top), Math.round(r.width), Math.round(r.height)]; };
const name = (e) => !e || !e.tagName ? String(e) :
  e.tagName.toLowerCase() + (e.className ? '.' + String(e.className).split(' ').join('.') : '') +
  ' "' + (e.textContent || '').trim().slice(0, 40) + '"';
if (!window.__qelInput) {
  window.__qelInput = [];
  window.__qelClicks = 0;
  const note = (event) => {
    const intent = window.__qelIntent;
    const entry = {type: event.type, at: [event.clientX, event.clientY], scroll: window.scrollY, detail: event.detail,
                   t: Math.round(performance.now()), target: name(event.target),
                   intended: !!intent && intent.element.contains(event.target),
                   // Whether it reached something that acts on a click of its own.
                   acts: !!event.target.closest && !!event.target.closest(
                     'button, a[href], input, select, textarea, summary, label, [role=button], [onclick]'),
                   place: intent && intent.element.isConnected ? place(intent.element) : null,
                   // Whether it went on to the page's own handlers (seen again as
                   // it bubbles to the window), or the page took it away first.
                   passed: false};
    if (event.type === 'click') {
      window.__qelClicks += 1;
      entry.no = window.__qelClicks;
      // A command sent while the click is dispatched (window.event) is the click's.
      event.__qelClick = entry.no;
      if (entry.intended && !intent.samples) watchPlace(intent, entry.t);
    }
    window.__qelInput.push(entry);
    const passed = () => { entry.passed = true; };
    window.addEventListener(event.type, passed, {once: true});
    // What its default action did, whoever's handlers it reached: a box it
    // ticked or unticked, a disclosure it opened or closed, a selector it opened
    // (on the press). Read once the event and its default action are over.
    const target = event.target instanceof Element ? event.target : null;
    const box = event.type === 'click' && target && target.matches('input[type=checkbox], input[type=radio]') &&
                !target.disabled ? target : null;
    const summary = event.type === 'click' && target && target.closest('summary');
    const disclosure = summary && summary.parentElement && summary.parentElement.tagName === 'DETAILS' ?
                       summary.parentElement : null;
    const wasOpen = disclosure ? disclosure.open : null;
    const selector = event.type === 'mousedown' && target && target.closest('select');
    setTimeout(() => {
      window.removeEventListener(event.type, passed);
      if (box && !event.defaultPrevented) entry.changed = (box.checked ? 'ticked ' : 'unticked ') + name(box);
      else if (disclosure && disclosure.open !== wasOpen)
        entry.changed = (disclosure.open ? 'opened ' : 'closed ') + name(summary);
      else if (selector && !selector.disabled && !event.defaultPrevented) entry.changed = 'opened ' + name(selector);
    });
  };
  // Where the element clicked stands in each frame drawn after the click, for as
  // long as a second click may follow, looked at in the frame's size observers (as
  // `_KEPT_AFTER_CLICK` looks): a harness that comes to look late, on a loaded
  // machine, still sees what moved in time.
  const watchPlace = (intent, began) => {
    intent.samples = [];
    const frame = () => requestAnimationFrame(() => {
      const drawn = new ResizeObserver(() => {
        drawn.disconnect();
        if (performance.now() - began >= intent.watch) return;
        intent.samples.push(window.__qelPlaceNow(intent.element, intent.asked));
        frame();
      });
      drawn.observe(document.body);
    });
    frame();
  };
  for (const type of ['mousedown', 'mouseup', 'click']) window.addEventListener(type, note, true);
  // Every command the page sends, with the click it was sent for. On the
  // handlers' prototype: the handler's own script object is made afresh once
  // collected, and would lose what was put on it.
  const bridge = window.webkit && window.webkit.messageHandlers && window.webkit.messageHandlers.qel;
  if (bridge) {
    const handlers = Object.getPrototypeOf(bridge);
    const send = handlers.postMessage;
    handlers.postMessage = function (message) {
      window.__qelInput.push({type: 'command', cmd: message && message.cmd,
                              by: (window.event && window.event.__qelClick) || null, t: Math.round(performance.now())});
      return send.call(this, message);
    };
  }
}
window.__qelName = name;
// How the element asked for stands now: the page's heading, the window's scroll
// and how far it can scroll, the element's place (null: gone or hidden), and the
// control that stands where it stood when it is gone (null: none).
window.__qelPlaceNow = (element, asked) => {
  const shown = element.isConnected && element.getClientRects().length > 0;
  const state = {t: performance.now(), heading: document.querySelector('h1')?.textContent ?? null,
                 scroll: window.scrollY, bottom: document.documentElement.scrollHeight - window.innerHeight,
                 place: shown ? place(element) : null, taker: null};
  if (!shown && asked) {
    const [left, top, width, height] = asked.place;
    const under = document.elementFromPoint(left + width / 2, top + height / 2);
    const taker = under && under.closest ?
      under.closest('button, a[href], input, select, textarea, summary, label, [role=button]') : null;
    if (taker && !taker.contains(element)) state.taker = name(taker);
  }
  return state;
};
let finished = false;
const finish = (frames) => {
  if (finished) return;
  finished = true;
  window.__qelIntent = {element, watch: DOUBLE_CLICK_OVER_MS};
  // What came before is let go here, and only here: a click's events, and a second
  // press after it, are read from its place on, which must not shift under them.
  if (window.__qelInput.length > 60) window.__qelInput.splice(0, window.__qelInput.length);
  window.__qelIntent.asked = {type: 'asked', target: name(element), place: place(element), scroll: window.scrollY,
                          t: Math.round(performance.now()), frames,
                          heading: document.querySelector('h1')?.textContent ?? null,
                          // Whether it takes a double click as a person makes it: a
                          // control that acts, not a field typed into, a choice (a
                          // box or a radio button, or the label that hands it the
                          // click) or a disclosure, which the platform's second click
                          // sets back.
                          double: element.matches('button, a[href], [role=button]') ||
                                  (element.matches('label') &&
                                   !element.control?.matches('input[type=checkbox], input[type=radio]'))};
  window.__qelInput.push(window.__qelIntent.asked);
  done(window.__qelInput.length - 1);
};
// A person's next click comes after the double click before it is over: a
// click on the same place sooner is that double click's. (On the same place the
// X server's pointer waits out the platform's double-click time too: `x_press`.)
const clicks = window.__qelInput.filter((e) => e.type === 'click');
const after = clicks.length ? clicks.at(-1).t + DOUBLE_CLICK_OVER_MS - performance.now() : 0;
// The second frame starts after the first has run its size observers and drawn.
setTimeout(() => requestAnimationFrame(() => requestAnimationFrame(() => finish(true))), Math.max(0, after));
// A window that draws no frames (hidden) is clicked as it stands.
setTimeout(() => finish(false), 5000 + Math.max(0, after));
"""

_CLICK_OUTCOME = "return (window.__qelInput || []).slice(arguments[0]);"

# After a click the element keeps its place for as long as the second click of a
# double click may follow (the desktop's double-click time, 400 ms by default), and
# for at least two frames. Excused are another page opened, and a scroll of the
# window (the user's, or the page bringing an outcome into view) unless the page
# grew so short that the window was pushed up: that moves what is under the
# pointer all the same. An element that went (Run once its job runs) or was hidden
# leaves its place empty: no other control may come under the pointer in its
# stead. The answer is null when it kept its place, else what moved or what took
# its place.
_KEEPS_PLACE_MS = 400
# The page keeps the pressed control's place for its double-click time (500 ms),
# while the second click of a double click may still come: a frame drawn after it
# shows what came later, and a person's next click comes after it.
_DOUBLE_CLICK_MS = 500
_KEPT_AFTER_CLICK = """
const [start, keep, held] = [arguments[0], arguments[1], arguments[2] - 10];
const done = arguments[arguments.length - 1];
const asked = (window.__qelInput || [])[start];
const intent = window.__qelIntent;
if (!asked || asked.type !== 'asked' || !intent) { done(null); return; }
const element = intent.element;
const [left, top] = asked.place;
const name = window.__qelName;
// From the click, the first of a double click.
const clicked = (window.__qelInput || []).slice(start).find((e) => e.type === 'click' && e.intended);
const began = clicked ? clicked.t : performance.now();
let frames = 0;
let finished = false;
// Of a state (window.__qelPlaceNow): undefined while it stands where it stood;
// null once excused or gone cleanly.
const judge = (state) => {
  if (state.heading !== asked.heading) return null;
  const scrolled = () => ', the window scrolled from ' + asked.scroll + ' to ' + Math.round(state.scroll);
  if (state.scroll !== asked.scroll && !(state.scroll < asked.scroll && state.scroll >= state.bottom - 1)) return null;
  if (state.place) {
    const now = state.place;
    if (Math.abs(now[0] - left) <= 1 && Math.abs(now[1] - top) <= 1) return undefined;
    return name(element) + ' moved after the click from ' + JSON.stringify(asked.place) + ' to ' +
           JSON.stringify(now) + ' (left, top, width, height)' + scrolled();
  }
  if (state.taker)
    return name(element) + ' went after the click and ' + state.taker + ' took its place ' +
           JSON.stringify(asked.place) + scrolled();
  return null;
};
const look = () => judge(window.__qelPlaceNow(element, asked));
const finish = (found) => { if (!finished) { finished = true; done(found === undefined ? null : found); } };
// What the frames drawn since the click showed, before this look began.
for (const state of intent.samples || []) {
  if (state.t - began >= held) break;
  const found = judge(state);
  if (found !== undefined) { finish(found); return; }
}
// Each frame is looked at in its size observers, after the page's own (older)
// observers have made up for what moved, as the frame is drawn.
const frame = () => {
  if (finished) return;
  frames += 1;
  const since = performance.now() - began;
  if (since >= held) { finish(null); return; }
  const found = look();
  if (found !== undefined || (frames >= 2 && since >= keep)) finish(found);
  else next();
};
const next = () => requestAnimationFrame(() => {
  const drawn = new ResizeObserver(() => { drawn.disconnect(); frame(); });
  drawn.observe(document.body);
});
next();
// A window that draws no frames (hidden) is looked at once.
setTimeout(() => finish(performance.now() - began < held ? look() : null), Math.max(0, began + keep - performance.now()));
"""


class ClickMissed(AssertionError):
    pass


# ---- the X server's own pointer ----

# A driver's clicks are made by the browser engine without the platform, which
# counts each of them as a click of its own (`detail` 1): a person's double click
# is the X server's pointer pressed twice, which GTK counts 1 and 2 with the
# user's double-click time and distance. Per driver session: the program's window
# and where the page's origin stands inside it, or None where the page is not
# reached through it (a hidden window).
_pointers = {}

_POINTER_SEEN = """
window.__qelPointerSeen = null;
window.addEventListener('mousemove', (event) => { window.__qelPointerSeen = [event.clientX, event.clientY]; },
                        {capture: true, once: true});
"""


def xdotool(*args):
    return subprocess.run(["xdotool", *args], check=True, capture_output=True, text=True, timeout=TIMEOUT).stdout


def window_origin(window):
    at = dict(line.split("=", 1) for line in xdotool("getwindowgeometry", "--shell", window).split())
    return int(at["X"]), int(at["Y"]), int(at["WIDTH"]), int(at["HEIGHT"])


def x_pointer(driver):
    """(window, (x, y)): the program's window that shows the driver's page, and the
    page's origin inside it, found by moving the pointer over it; None when none
    does."""
    if driver.session_id in _pointers:
        return _pointers[driver.session_id]
    found = None
    for window in visible_windows("QEL Launcher"):
        left, top, width, height = window_origin(window)
        driver.execute_script(_POINTER_SEEN)
        # Twice, so that the pointer moves even where it stood already.
        for x, y in ((left + width // 2 + 1, top + height // 2 + 1), (left + width // 2, top + height // 2)):
            xdotool("mousemove", str(x), str(y))
        deadline = time.monotonic() + 2
        seen = None
        while seen is None and time.monotonic() < deadline:
            seen = driver.execute_script("return window.__qelPointerSeen")
            time.sleep(0.02)
        if seen is not None:
            found = (window, (x - left - seen[0], y - top - seen[1]))
            _x_display()  # opened before a second click needs it
            break
    _pointers[driver.session_id] = found
    return found


def screen_place(pointer, at):
    """The screen's place of the page's place `at`."""
    window, (dx, dy) = pointer
    left, top, _, _ = window_origin(window)
    return left + dx + at[0], top + dy + at[1]


def pointer_click(pointer, at):
    """A press and release of the X server's pointer at the page's place `at`, the
    first click of a gesture of its own."""
    on_screen = screen_place(pointer, at)
    wait_out_last_press(on_screen)
    x_press(on_screen)


_x_displays = {}


def _x_display():
    """libX11, its test extension (which xdotool uses too) and a connection of this
    process's own to the X server of DISPLAY."""
    import ctypes
    import ctypes.util
    name = os.environ["DISPLAY"]
    if name not in _x_displays:
        x11 = ctypes.CDLL(ctypes.util.find_library("X11"))
        xtst = ctypes.CDLL(ctypes.util.find_library("Xtst"))
        xtst.XTestFakeButtonEvent.argtypes = [ctypes.c_void_p, ctypes.c_uint, ctypes.c_int, ctypes.c_ulong]
        xtst.XTestFakeMotionEvent.argtypes = [ctypes.c_void_p, ctypes.c_int, ctypes.c_int, ctypes.c_int,
                                              ctypes.c_ulong]
        x11.XSync.argtypes = [ctypes.c_void_p, ctypes.c_int]
        x11.XOpenDisplay.restype = ctypes.c_void_p
        x11.XOpenDisplay.argtypes = [ctypes.c_char_p]
        x11.XDefaultRootWindow.restype = ctypes.c_ulong
        x11.XDefaultRootWindow.argtypes = [ctypes.c_void_p]
        window, place, keys = ctypes.POINTER(ctypes.c_ulong), ctypes.POINTER(ctypes.c_int), ctypes.POINTER(ctypes.c_uint)
        x11.XQueryPointer.argtypes = [ctypes.c_void_p, ctypes.c_ulong, window, window, place, place, place, place, keys]
        display = x11.XOpenDisplay(name.encode())
        check(display, "no connection to the X server " + name)
        _x_displays[name] = (x11, xtst, display)
    return _x_displays[name]


# The last two presses of the X server's pointer, the later last: when the X server
# had taken each, by this process's clock, and where on the screen.
_presses = []


def x_press(at=None):
    """A press and release of the pointer's first button, at the screen's place `at`
    (else where the pointer stands), made over this process's own connection and
    waited for until the X server has taken it: the X server stamps the time the
    platform counts a double click by when it takes the events, which a program
    started for each click would put off on a loaded machine."""
    x11, xtst, display = _x_display()
    if at is not None:
        xtst.XTestFakeMotionEvent(display, -1, at[0], at[1], 0)
    xtst.XTestFakeButtonEvent(display, 1, 1, 0)
    x11.XSync(display, 0)
    where = at if at is not None else (_presses[-1][1] if _presses else None)
    _presses[:] = _presses[-1:] + [(time.monotonic(), where)]
    # Held a moment, as a finger holds it (and as xdotool's click does), so that
    # the press is taken in before its release comes.
    time.sleep(0.012)
    xtst.XTestFakeButtonEvent(display, 1, 0, 0)
    x11.XSync(display, 0)


def wait_out_last_press(at):
    """A press on the screen's place `at` that the platform would count with the
    last ones is put off until it would not: the first click of a gesture of its
    own. Within the double-click distance, the toolkit counts a press a double
    click's second within its double-click time of the press before, and a triple
    click's third within twice that time of the first of a double click."""
    def near(place):
        return place is not None and max(abs(at[0] - place[0]), abs(at[1] - place[1])) <= PLATFORM_DOUBLE_CLICK_PX + 2
    over = [t + span * PLATFORM_DOUBLE_CLICK_MS / 1000 + 0.05
            for (t, place), span in zip(reversed(_presses), (1, 2)) if near(place)]
    if over:
        time.sleep(max(0.0, max(over) - time.monotonic()))


def pointer_in(pointer):
    """Whether the pointer stands over the program's window, no other window (a
    chooser a click opened) over it there: the X server's top-level window under
    the pointer, asked in one round trip, so that the look costs the second click
    of a double click no time to speak of."""
    import ctypes
    x11, _, display = _x_display()
    root, child = ctypes.c_ulong(), ctypes.c_ulong()
    at = [ctypes.c_int() for _ in range(4)]
    keys = ctypes.c_uint()
    x11.XQueryPointer(display, x11.XDefaultRootWindow(display), ctypes.byref(root), ctypes.byref(child),
                      *(ctypes.byref(v) for v in at), ctypes.byref(keys))
    return child.value == int(pointer[0])


# Brings the element in view as the driver's own click does, before the page is
# let finish its frame (_CLICK_INTENT): what the page does on that scroll is done
# before the press.
_INTO_VIEW = """
const element = arguments[0];
if (element.tagName === 'OPTION') return;
const r = element.getClientRects()[0] || element.getBoundingClientRect();
if (r.top < 0 || r.bottom > innerHeight || r.left < 0 || r.right > innerWidth)
  element.scrollIntoView({block: 'end', inline: 'nearest'});
"""

# The middle of the element's first box in the window; null when that is not in
# the window (a page opened scrolls to its top after it is drawn).
_CLICK_PLACE = """
const element = arguments[0];
const r = element.getClientRects()[0] || element.getBoundingClientRect();
const [x, y] = [Math.floor(r.left + r.width / 2), Math.floor(r.top + r.height / 2)];
return x >= 0 && y >= 0 && x < innerWidth && y < innerHeight ? [x, y] : null;
"""


# How long a click's events may take to reach the page after the driver clicked.
_CLICK_ARRIVES_S = 3


def check_clicks():
    """Every element click the driver performs waits for the page's frame (above)
    and is followed by a look at what the page received. Nothing on a page moves
    under the pointer: a click whose press or release the page moved away from the
    element asked for fails the case at once, and so does a click that reached
    another control or reached the page not at all, with the events the page saw
    and, for a move, what moved, from where to where, instead of as a wait for an
    outcome that the click never started."""
    from selenium.webdriver.remote.webelement import WebElement
    if getattr(WebElement, "_checked", False):
        return
    click = WebElement.click

    def attempt(element):
        """(None, the index of its events) when the click reached the element,
        else (the page's events, None)."""
        # A control that acts is clicked with the X server's pointer, as a person
        # clicks it (its second click follows below); a field or a choice by the
        # driver. Where the page took the window elsewhere after the element was
        # brought in view, it is brought in view again.
        pointer = place = None
        # Waited out before the page is let finish its frame, so that the press
        # comes right after it; looked at only while a press is recent enough.
        if _presses and time.monotonic() - _presses[-1][0] < 2 * PLATFORM_DOUBLE_CLICK_MS / 1000 + 0.05:
            try:
                ahead, aim = x_pointer(element.parent), element.parent.execute_script(_CLICK_PLACE, element)
                if ahead is not None and aim is not None:
                    wait_out_last_press(screen_place(ahead, aim))
            except Exception:
                pass  # a stale element and the like: the click itself says so
        for _ in range(3):
            try:
                element.parent.execute_script(_INTO_VIEW, element)
                start = element.parent.execute_async_script(_CLICK_INTENT, element, _DOUBLE_CLICK_MS + 50)
            except Exception:
                start = None  # a stale element and the like: the click itself says so
            if start is None or not element.parent.execute_script(
                    "return !!((window.__qelInput || [])[arguments[0]] || {}).double", start):
                break
            pointer = x_pointer(element.parent)
            if pointer is None:
                break
            place = element.parent.execute_script(_CLICK_PLACE, element)
            if place is not None:
                break
        if pointer is None or place is None:
            click(element)
        else:
            pointer_click(pointer, place)
        if start is None:
            return None, None
        # On a loaded machine the driver can answer before the page has handled the
        # events it sent: the click's own event is waited for, a while.
        deadline = time.monotonic() + _CLICK_ARRIVES_S
        while True:
            try:
                events = element.parent.execute_script(_CLICK_OUTCOME, start)
            except Exception:
                return None, None  # the click navigated, or ended the program
            if (not events or any(e["type"] == "click" for e in events[1:])
                    or time.monotonic() >= deadline):
                break
            time.sleep(0.05)
        if not events or events[0].get("type") != "asked":
            return None, None  # the page was loaded again by the click
        received = [e for e in events[1:] if e["type"] in ("mousedown", "mouseup", "click")]
        first = next((e for e in received if e["type"] == "click" and e["intended"]), None)
        if first is not None and pointer is not None and place is not None and first["detail"] > 1:
            # The page rightly starts nothing on it: the harness clicked too soon.
            raise ClickMissed("the click on %s was counted %d by the platform: a click on the same place came "
                              "within its double-click time before it" % (events[0]["target"], first["detail"]))
        if first is not None:
            return None, start
        return events, None

    def described(events):
        received = [e for e in events[1:] if e["type"] in ("mousedown", "mouseup", "click")]
        if not received:
            return "no mouse event reached the page"
        return "; ".join("%s %s at %s scroll %s: %s%s" % (
            e["t"], e["type"], e.get("at", e.get("place")), e["scroll"], e["target"],
            " (the element asked for)" if e.get("intended") or e["type"] == "asked" else
            ", the element asked for at %s" % (e["place"],))
            for e in events if e["type"] in ("asked", "mousedown", "mouseup", "click"))

    def moved(events):
        """What moved between the driver's aim and the press: the element, from its
        place in the window to its place then, and how far the window scrolled."""
        asked = events[0]
        for e in events[1:]:
            place = e.get("place")
            if e["type"] not in ("mousedown", "mouseup", "click") or place is None:
                continue
            if place != asked["place"] or e["scroll"] != asked["scroll"]:
                return "%s moved from %s to %s (left, top, width, height), the window scrolled from %s to %s; " % (
                    asked["target"], asked["place"], place, asked["scroll"], e["scroll"])
        return ""

    def kept(element, start):
        """None when the element clicked kept its place after the click (above),
        else what moved."""
        try:
            return element.parent.execute_async_script(_KEPT_AFTER_CLICK, start, _KEEPS_PLACE_MS, _DOUBLE_CLICK_MS)
        except Exception:
            return None  # the click navigated, or ended the program

    def checked(self):
        events, start = attempt(self)
        if events is None:
            second = double_click_second(self, start) if start is not None else None
            after = kept(self, start) if start is not None else None
            if after:
                raise ClickMissed("the click reached it, then the page moved it: " + after)
            if second:
                raise ClickMissed(second)
            return
        raise ClickMissed("the click on %s did not reach it: %s%s" % (events[0]["target"], moved(events),
                                                                     described(events)))
    WebElement.click = checked
    WebElement._checked = True


# A person's double click: the second click this long after the first.
_DOUBLE_CLICK_S = 0.2
# A second click that could not be made this soon after the first (a loaded
# machine) could be a click of its own, after the double click: it is not made.
# Well inside the platform's double-click time, which the X server's own clock
# measures, behind whatever the load holds up.
_DOUBLE_CLICK_LATEST_S = 0.6


def double_click_second(element, start):
    """Makes every click on a control that acts a person's double click: the
    second click of it with the X server's pointer at the place of the first,
    _DOUBLE_CLICK_S after it, which the platform counts 2 (`detail`). Answers None when it started nothing: it sent no command as it was dispatched, and
    it went on to no control but the one clicked (the page may take it away
    before its handlers, wherever it lands); else what it did."""
    driver = element.parent
    try:
        found = driver.execute_script(
            "const events = (window.__qelInput || []).slice(arguments[0]);"
            "if (!events.length || events[0].type !== 'asked' || !events[0].double) return null;"
            "const click = events.find((e) => e.type === 'click' && e.intended);"
            "return click ? {at: click.at, no: click.no, target: events[0].target,"
            " since: performance.now() - click.t} : null;", start)
    except Exception:
        return None  # the click navigated, or ended the program
    if not found:
        return None
    # Since the first click reached the page, by the page's clock, taken over to
    # this one's: the lateness is looked at again right before the second press,
    # after whatever the look at the pointer cost.
    # The page may take the first click in late on a loaded machine, while the
    # platform counts from when the X server had it: the earlier of the two.
    first = min(time.monotonic() - found["since"] / 1000, _presses[-1][0] if _presses else float("inf"))
    x, y = (int(v) for v in found["at"])
    pointer = _pointers.get(driver.session_id)
    if pointer is None:
        return None  # the first click was the driver's: a second would be counted one

    def late():
        elapsed = time.monotonic() - first
        if elapsed <= _DOUBLE_CLICK_LATEST_S:
            return False
        print("the second click of a double click on %s not made: %.2f s after the first" % (
            found["target"], elapsed), file=sys.stderr)
        return True
    if late():
        return None
    time.sleep(max(0.0, first + _DOUBLE_CLICK_S - time.monotonic()))
    if not pointer_in(pointer):
        print("the second click of a double click on %s not made: a window came over the program's" % (
            found["target"]), file=sys.stderr)
        return None
    if late():
        return None
    # The pointer stands where the first click left it.
    x_press()
    read = ("return (window.__qelInput || []).filter((e) => e.no > arguments[0] ||"
            " (e.type === 'mouseup' || e.type === 'mousedown') && e.t >= arguments[1]);")
    first_t = driver.execute_script(
        "return ((window.__qelInput || []).find((e) => e.no === arguments[0]) || {}).t ?? null", found["no"])
    if first_t is None:
        return None  # the page was loaded again
    # The second press and release come after the first click's events; a
    # disabled control takes the press without an event, and the release then
    # comes to the page all the same.
    later = lambda: driver.execute_script(read, found["no"], first_t + 1)  # noqa: E731
    # A press on a control the first click disabled (its action runs) gives the page
    # no event at all: nothing is waited for there, since nothing will come.
    on_disabled = driver.execute_script(
        "const at = document.elementFromPoint(arguments[0], arguments[1]);"
        "const control = at && at.closest('button, input, select, textarea, fieldset');"
        "return !!(control && (control.disabled || control.matches(':disabled')));", x, y)
    try:
        events = later() if on_disabled else wait_for(
            lambda: [e for e in later() if e["type"] in ("mouseup", "click")] and later(), "the second click", 5)
    except AssertionError:
        events = later()
    # A second press that the platform counted as a click of its own (it came
    # after the double-click time on a loaded machine) is not a double click's.
    pressed = [e for e in events if e["type"] == "mousedown"]
    if pressed and pressed[0]["detail"] == 1:
        print("the second click of a double click on %s came %d ms after the first: a click of its own" % (
            found["target"], pressed[0]["t"] - first_t), file=sys.stderr)
        return None
    seconds = [e["no"] for e in events if e["type"] == "click"]
    sent = driver.execute_script(
        "return (window.__qelInput || []).filter((e) => e.type === 'command' && arguments[0].includes(e.by))"
        ".map((e) => e.cmd);", seconds)
    if sent:
        return "the second click of a double click on %s at %s sent %s" % (found["target"], [x, y], ", ".join(sent))
    # Wherever it landed, the one clicked included: a page that lets it through
    # unhandled still ticks, opens or closes what it reached. Read again: what the
    # default actions did is noted in the task after them.
    changed = [e["changed"] for e in later() if e.get("changed")]
    if changed:
        return "the second click of a double click on %s at %s %s" % (found["target"], [x, y], ", ".join(changed))
    strays = [e for e in events if e["type"] in ("mousedown", "mouseup", "click") and not e["intended"]
              and e["acts"] and e["passed"]]
    if strays:
        return "the second click of a double click on %s at %s reached %s" % (found["target"], [x, y], ", ".join(
            "%s (scroll %s, the element at %s)" % (e["target"], e["scroll"], e["place"]) for e in strays))
    return None


# The user's double-click time and distance in every case's home, as a desktop
# sets them: long enough that the second click of a person's double click is
# counted 2 by the platform on a loaded machine too.
PLATFORM_DOUBLE_CLICK_MS = 1000
PLATFORM_DOUBLE_CLICK_PX = 5


def set_double_click_time(home, ms):
    """The user's GTK settings, read by the program as it starts (without a settings
    daemon on the display, as under Xvfb)."""
    directory = os.path.join(home.env["XDG_CONFIG_HOME"], "gtk-3.0")
    os.makedirs(directory, exist_ok=True)
    with open(os.path.join(directory, "settings.ini"), "w") as out:
        out.write("[Settings]\ngtk-double-click-time=%d\ngtk-double-click-distance=%d\n" % (
            ms, PLATFORM_DOUBLE_CLICK_PX))


class Home:
    """A temporary home with its own XDG directories; the program's paths inside."""

    def __init__(self, root):
        self.root = root
        self.env = dict(os.environ)
        for name, sub in (("HOME", ""), ("XDG_DATA_HOME", "data"), ("XDG_CONFIG_HOME", "config"),
                          ("XDG_CACHE_HOME", "cache"), ("XDG_RUNTIME_DIR", "runtime")):
            path = os.path.join(root, sub) if sub else root
            os.makedirs(path, exist_ok=True)
            self.env[name] = path
        os.chmod(self.env["XDG_RUNTIME_DIR"], 0o700)
        self.data = os.path.join(self.env["XDG_DATA_HOME"], "qellauncher")
        self.logs = os.path.join(self.data, "logs")
        set_double_click_time(self, PLATFORM_DOUBLE_CLICK_MS)

    def log_text(self):
        if not os.path.isdir(self.logs):
            return ""
        return "".join(open(os.path.join(self.logs, f), encoding="utf-8", errors="replace").read()
                       for f in sorted(os.listdir(self.logs)))


# The small window in which the README's demo is followed: what a user meets there
# (an outcome below the window's foot, a control at its edge) the default size hides.
SMALL_WINDOW = (900, 600)


def window_state_file(home):
    return os.path.join(home.env["XDG_DATA_HOME"], "com.qeltechnologies.launcher", "window-state.json")


def store_window_size(home, width, height):
    """The main window's size as the program stores it, for its next start."""
    os.makedirs(os.path.dirname(window_state_file(home)), exist_ok=True)
    with open(window_state_file(home), "w") as out:
        json.dump({"main": {"width": width, "height": height}}, out)


class Launcher:
    """The program started by WebKitWebDriver, through a wrapper that records its pid
    and, when it ends, its exit status."""

    def __init__(self, binary, home, extra_args=(), deleted_cwd=None, size=None):
        """`size` (width, height): the window's size, stored for the program to
        restore as it starts, as a size the user left it at."""
        from selenium import webdriver
        from selenium.webdriver.webkitgtk.options import Options

        self.home = home
        if size is not None:
            store_window_size(home, *size)
        run = tempfile.mkdtemp(dir=home.root, prefix="run-")
        self.pid_file = os.path.join(run, "pid")
        self.status_file = os.path.join(run, "status")
        self.stderr_file = os.path.join(run, "stderr")
        started_file = os.path.join(run, "started")
        wrapper = os.path.join(run, "launcher.sh")
        # The driver's connection to the program passes through automation_relay.py,
        # which records the automation protocol (AUTOMATION_LOG); without the relay
        # (it did not start) the program is reached directly.
        relay_port = os.path.join(run, "relay-port")
        # Where the driver reaches the program, for a later session (`reattach`).
        self.inspector_file = os.path.join(run, "inspector")
        with open(wrapper, "w") as out:
            out.write('#!/bin/sh\ndate +%%s%%N > "%s"\necho "$WEBKIT_INSPECTOR_SERVER" > "%s"\n'
                      'if [ -n "$WEBKIT_INSPECTOR_SERVER" ]; then\n'
                      '  /usr/bin/python3 "%s" "$WEBKIT_INSPECTOR_SERVER" "%s" "%s" &\n'
                      '  i=0; while [ ! -e "%s" ] && [ $i -lt 400 ]; do sleep 0.05; i=$((i+1)); done\n'
                      '  [ -e "%s" ] && WEBKIT_INSPECTOR_SERVER=127.0.0.1:$(cat "%s") && export WEBKIT_INSPECTOR_SERVER\n'
                      'fi\n'
                      '"%s" "$@" 2>>"%s" &\npid=$!\necho $pid > "%s"\n'
                      'wait $pid\necho $? > "%s"\n'
                      % (started_file, self.inspector_file, os.path.join(HERE, "automation_relay.py"), _logs.automation, relay_port,
                         relay_port, relay_port, relay_port, binary, self.stderr_file, self.pid_file,
                         self.status_file))
        os.chmod(wrapper, 0o755)
        _logs.stderr_files.append(self.stderr_file)
        _logs.pid_files.append(self.pid_file)

        options = Options()
        options.binary_location = wrapper
        options.add_argument("--automation")
        for arg in extra_args:
            options.add_argument(arg)
        options.set_capability("browserName", "QEL Launcher")
        saved, saved_cwd = dict(os.environ), os.getcwd()
        os.environ.clear()
        os.environ.update(home.env)
        if _logs.channels:
            os.environ["WEBKIT_DEBUG"] = _logs.channels
        if deleted_cwd:
            # Inherited by the driver and so by the program, which starts in a
            # directory that no longer exists.
            os.chdir(deleted_cwd)
            os.rmdir(deleted_cwd)
        bound_webdriver_calls()
        check_clicks()
        try:
            self.driver = webdriver.WebKitGTK(executable_path="/usr/bin/WebKitWebDriver", options=options,
                                              service_log_path=_logs.driver)
        finally:
            os.chdir(saved_cwd)
            os.environ.clear()
            os.environ.update(saved)
        self.driver.set_script_timeout(TIMEOUT)
        self.pid = int(wait_for(lambda: open(self.pid_file).read().strip() if os.path.exists(self.pid_file) else None,
                                "the program's pid"))
        # When the program was started, in nanoseconds of the real-time clock.
        self.started_ns = int(open(started_file).read())
        wait_for(lambda: self.driver.execute_script("return document.readyState") == "complete", "the page")
        if size is not None:
            wait_for(lambda: (lambda s: (s["width"], s["height"]))(self.driver.get_window_size()) == tuple(size),
                     "the window at its stored size %dx%d" % tuple(size))

    def reattach(self):
        """A new driver session on the running program, in place of one the program
        ended (as it ends a session whose page's web process went); its window is
        the same."""
        from selenium import webdriver
        from selenium.webdriver.webkitgtk.options import Options

        try:
            self.driver.quit()
        except Exception:  # noqa: BLE001
            pass
        options = Options()
        options.set_capability("browserName", "QEL Launcher")
        # The driver reaches the program where the first one did, and starts none.
        saved = dict(os.environ)
        os.environ.update(self.home.env)
        os.environ["WEBDRIVER_TARGET_ADDR"] = open(self.inspector_file).read().strip()
        try:
            self.driver = webdriver.WebKitGTK(executable_path="/usr/bin/WebKitWebDriver", options=options,
                                              service_log_path=_logs.driver)
        finally:
            os.environ.clear()
            os.environ.update(saved)
        self.driver.set_script_timeout(TIMEOUT)

    def call(self, cmd, args=None):
        """The bridge's envelope for one call: the page receives it as JSON text."""
        return self.driver.execute_async_script(
            "const done = arguments[arguments.length - 1];"
            "window.webkit.messageHandlers.qel.postMessage({cmd: arguments[0], args: arguments[1]})"
            ".then(text => done(JSON.parse(text)), e => done({thrown: String(e)}));", cmd,
            args if args is not None else {})

    def post(self, cmd, args=None):
        """Sends a call without waiting for its answer (for calls that end the program)."""
        self.driver.execute_script(
            "setTimeout(() => window.webkit.messageHandlers.qel.postMessage({cmd: arguments[0], args: arguments[1]}),"
            " 100)", cmd, args if args is not None else {})

    def ok(self, cmd, args=None):
        envelope = self.call(cmd, args)
        check("ok" in envelope, "%s failed: %r" % (cmd, envelope))
        return envelope["ok"]

    def activities_end(self):
        """Until no operation runs. A command's activity ends only when its answer is
        ready, which can be after the test has seen its work done (a launched process
        listed, or already ended), so this waits rather than reads once."""
        try:
            wait_for(lambda: self.ok("lifecycle_status")["active"] == [], "the activities to end")
        except AssertionError as failure:
            raise AssertionError("%s; running %r" % (failure, self.ok("lifecycle_status")["active"])) from None

    def status(self, timeout=TIMEOUT):
        text = wait_for(lambda: os.path.exists(self.status_file) and open(self.status_file).read().strip(),
                        "the program to end", timeout)
        return int(text)

    def running(self):
        return not os.path.exists(self.status_file)

    def close(self):
        try:
            self.driver.quit()
        except Exception:
            pass
        if self.running():
            try:
                os.kill(self.pid, 9)
            except ProcessLookupError:
                pass


# ---- desktop services on the test's bus, and the window as the X server sees it ----

class Service:
    """One of desktop_services.py's services, recording what it receives."""

    def __init__(self, kind, home):
        self.record = os.path.join(home.root, kind + ".jsonl")
        open(self.record, "w").close()
        self.process = subprocess.Popen(["/usr/bin/python3", os.path.join(HERE, "desktop_services.py"), kind,
                                         self.record], stdout=subprocess.PIPE, text=True)
        check(self.process.stdout.readline().strip() == "ready", kind + " service did not start")

    def calls(self, method):
        entries = [json.loads(line) for line in open(self.record, encoding="utf-8") if line.strip()]
        return [e for e in entries if e["method"] == method]

    def stop(self):
        self.process.kill()
        self.process.wait()


class TrayMenu:
    """The tray icon as a panel sees it: the item the watcher was given, and its menu."""

    def __init__(self, watcher):
        import dbus
        self.dbus = dbus
        registered = wait_for(lambda: watcher.calls("RegisterStatusNotifierItem"), "the tray icon to register")
        check(len(registered) == 1, "registrations %r" % registered)
        bus = dbus.SessionBus()
        item = bus.get_object(registered[0]["sender"], registered[0]["path"])
        self.properties = dbus.Interface(item, dbus.PROPERTIES_IFACE).GetAll("org.kde.StatusNotifierItem")
        self.menu = dbus.Interface(bus.get_object(registered[0]["sender"], self.properties["Menu"]),
                                   "com.canonical.dbusmenu")

    def items(self):
        """(id, properties) of each top-level item, in order."""
        _, layout = self.menu.GetLayout(0, -1, [])
        return [(int(child[0]), {str(k): v for k, v in child[1].items()}) for child in layout[2]]

    def choose(self, label):
        ids = [i for i, props in self.items() if str(props.get("label", "")) == label]
        check(len(ids) == 1, "menu item %s: %r" % (label, self.items()))
        self.menu.Event(ids[0], "clicked", self.dbus.Int32(0, variant_level=1), self.dbus.UInt32(0))


def visible_windows(title):
    """The ids of the mapped windows with exactly this title."""
    found = subprocess.run(["xdotool", "search", "--onlyvisible", "--name", "^%s$" % title],
                           capture_output=True, text=True)
    return found.stdout.split()


def main_visible():
    return bool(visible_windows("QEL Launcher"))


def run_direct(binary, home, args=(), cwd=None, timeout=TIMEOUT):
    return subprocess.run([binary, *args], env=home.env, cwd=cwd or home.root, capture_output=True,
                          timeout=timeout, text=True, errors="replace")


# ---- signed repositories and a loopback HTTPS origin, for the journeys ----

TESTS_DIR = os.path.join(HERE, "..", "..", "..", "..", "libs", "qel-distribution", "tests")
GENERATOR = os.path.join(TESTS_DIR, "tuf-repo", "make-repositories.js")
HTTPS_SERVER = os.path.join(TESTS_DIR, "support", "https", "server.js")
SYSTEM_BUNDLE = "/etc/ssl/certs/ca-certificates.crt"
PROXY_VARIABLES = ("https_proxy", "HTTPS_PROXY", "all_proxy", "ALL_PROXY", "no_proxy", "NO_PROXY")


def make_repositories(out, *mode):
    """Signed test repositories from the independent generator, written into `out`:
    every scenario, or one mode such as "demo" (a release with profiles, a plugin and
    a sample)."""
    # It signs some twenty thousand files: on two loaded cores that can take more than
    # a minute.
    made = subprocess.run(["node", GENERATOR, out, *mode], capture_output=True, text=True, timeout=2 * TIMEOUT)
    check(made.returncode == 0, "the repository generator: " + made.stderr[-2000:])


def openssl(directory, *args):
    subprocess.run(["openssl", *args], cwd=directory, check=True, capture_output=True)


def trust_test_ca(directory, home):
    """A test CA and a server certificate for 127.0.0.1 issued by it; returns the
    certificate's and its key's paths. This process and its children, the program
    among them, enter a mount namespace of their own in which the system bundle also
    holds the CA, and they see no proxy."""
    import ctypes
    os.makedirs(directory, exist_ok=True)
    ec = ["-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes"]
    openssl(directory, "req", "-x509", *ec, "-keyout", "ca.key", "-out", "ca.pem", "-days", "2",
            "-subj", "/CN=QEL journey CA", "-addext", "basicConstraints=critical,CA:TRUE",
            "-addext", "keyUsage=critical,keyCertSign,cRLSign")
    with open(os.path.join(directory, "server.ext"), "w") as out:
        out.write("subjectAltName=IP:127.0.0.1\nbasicConstraints=CA:FALSE\n"
                  "keyUsage=critical,digitalSignature\nextendedKeyUsage=serverAuth\n")
    openssl(directory, "req", *ec, "-keyout", "server.key", "-out", "server.csr", "-subj", "/CN=127.0.0.1")
    openssl(directory, "x509", "-req", "-in", "server.csr", "-CA", "ca.pem", "-CAkey", "ca.key", "-CAcreateserial",
            "-days", "2", "-out", "server.pem", "-extfile", "server.ext")

    bundle = os.path.join(directory, "ca-certificates.crt")
    with open(bundle, "w") as out:
        out.write(open(SYSTEM_BUNDLE).read() + "\n" + open(os.path.join(directory, "ca.pem")).read())
    libc = ctypes.CDLL("libc.so.6", use_errno=True)
    clone_newns, ms_rec, ms_private, ms_bind = 0x00020000, 0x4000, 0x40000, 0x1000
    check(libc.unshare(clone_newns) == 0, "unshare: %s" % os.strerror(ctypes.get_errno()))
    check(libc.mount(None, b"/", None, ms_rec | ms_private, None) == 0, "private mounts")
    check(libc.mount(bundle.encode(), SYSTEM_BUNDLE.encode(), None, ms_bind, None) == 0, "bind the bundle")
    for name in PROXY_VARIABLES:
        os.environ.pop(name, None)
        home.env.pop(name, None)
    return os.path.join(directory, "server.pem"), os.path.join(directory, "server.key")


class HttpsServer:
    """server.js serving `root` under /repo/ on a port of its choosing, with the
    certificate of `trust_test_ca`; each request is logged as one JSON line."""

    def __init__(self, cert, key, root, directory):
        self.log = os.path.join(directory, "requests.log")
        self.process = subprocess.Popen(["node", HTTPS_SERVER, "--cert", cert, "--key", key, "--log", self.log,
                                         "--root", root], stdout=subprocess.PIPE, text=True)
        self.port = int(self.process.stdout.readline())

    def url(self, path):
        return "https://127.0.0.1:%d/repo/%s" % (self.port, path)

    def requests(self):
        return [json.loads(line) for line in open(self.log)]

    def ranges(self):
        """The values of every Range header received, in order."""
        return [value for request in self.requests() for name, value in request["headers"]
                if name.lower() == "range"]

    def stop(self):
        self.process.terminate()
        try:
            self.process.wait(TIMEOUT)
        except subprocess.TimeoutExpired:
            self.process.kill()
            self.process.wait()


# ---- cases ----

def painting_threads(app):
    """The names of the painting threads in the program's web processes (WebKit's
    and the software renderer's), once the page has been painted."""
    names = set()
    for pid in _descendants(app.driver.service.process.pid):
        try:
            if open("/proc/%d/comm" % pid).read().strip() != "WebKitWebProces":
                continue
            tasks = os.listdir("/proc/%d/task" % pid)
        except OSError:
            continue
        for task in tasks:
            try:
                name = open("/proc/%d/task/%s/comm" % (pid, task)).read().strip()
            except OSError:
                continue
            if name.startswith("Skia") or name.startswith("llvmpipe"):
                names.add(name)
    return sorted(names)


def case_starts(binary, home):
    """It starts: the embedded page under its policy, the window at its configured
    size and never below its minimum, the start-up events in order, and a command
    round trip through the bridge."""
    app = Launcher(binary, home)
    try:
        d = app.driver
        check(d.current_url == "qel-app://localhost/index.html", "page: " + d.current_url)
        check(d.title == "QEL Launcher", "title: " + d.title)
        size = d.get_window_size()
        check((size["width"], size["height"]) == (1180, 760), "default size %r" % size)
        d.set_window_size(500, 400)
        size = wait_for(lambda: (lambda s: s if s["width"] >= 760 else None)(d.get_window_size()), "a resize")
        check(size["width"] == 760 and size["height"] == 520, "minimum size %r" % size)

        # An inline script is not the stored script, so the policy refuses it.
        check(d.execute_script(
            "const s = document.createElement('script'); s.textContent = 'window.__inline = 1';"
            "document.head.appendChild(s); return window.__inline === undefined;"), "inline script ran")

        # The page is painted on the processor: no GL painting thread runs in its
        # process (on software GL they crash it now and then).
        painters = wait_for(lambda: painting_threads(app), "the page's painting threads")
        check("SkiaGPUWorker" not in painters, "the page's process paints through GL: %r" % painters)
        # Nor does the software renderer run threads of its own: its compositor draws.
        check(not [name for name in painters if name.startswith("llvmpipe")],
              "the software renderer draws in threads of its own: %r" % painters)

        status = app.ok("lifecycle_status")
        check(set(status) == {"active", "tray_ready", "close_to_tray", "notifications", "notice", "recent"}, repr(status))
        check(status["active"] == [] and status["tray_ready"] is False and status["notice"] is None, repr(status))
        check(app.call("lifecycle_Status") == {"error": "Command lifecycle_Status not found"}, "case-sensitive name")
        check(app.call("lifecycle_preferences", {"closeToTray": False}) ==
              {"error": "invalid args `notifications` for command `lifecycle_preferences`: "
                        "command lifecycle_preferences missing required key notifications"}, "argument text")
        check(app.ok("lifecycle_preferences", {"closeToTray": False, "notifications": True})["notifications"] is True,
              "preferences")
        # No tray in this build: closing to the tray cannot be switched on.
        check(app.call("lifecycle_preferences", {"closeToTray": True, "notifications": True}) ==
              {"error": {"code": "lifecycle", "message": "The system tray is unavailable"}}, "tray refusal")
        check(app.call("lifecycle_hide")["error"]["message"] == "The system tray is unavailable", "hide refusal")
        wait_for(lambda: "system tray unavailable; normal window lifecycle retained "
                         "error=no StatusNotifier watcher on the session bus" in home.log_text(), "the tray warning")

        log = home.log_text()
        order = [log.find(m) for m in ("native startup phase completed phase=native_bootstrap",
                                       "application storage initialized",
                                       "desktop setup phase completed phase=desktop_setup")]
        check(-1 not in order and order == sorted(order), "start-up events out of order:\n" + log)
        # Written beside the start: waited for.
        entry = os.path.join(home.env["XDG_DATA_HOME"], "applications", "com.qeltechnologies.launcher.desktop")
        defaults = os.path.join(home.env["XDG_CONFIG_HOME"], "mimeapps.list")
        wait_for(lambda: os.path.exists(entry) and "MimeType=x-scheme-handler/qel;" in open(entry).read()
                 and os.path.exists(defaults)
                 and "x-scheme-handler/qel=com.qeltechnologies.launcher.desktop\n" in open(defaults).read(),
                 "the link handler's registration")
    finally:
        app.close()


def check_page_works(app, after):
    """The bridge answers and the page's own controls work, so its script runs."""
    from selenium.webdriver.common.by import By
    d = app.driver
    check("ok" in app.call("lifecycle_status"), "bridge after " + after)
    # A page loaded again opens where the user was: the click goes to another page.
    shown = d.execute_script("return document.querySelector('h1')?.textContent")
    target = "Downloads" if shown == "Engine" else "Engine"
    d.find_element(By.XPATH, "//nav[@aria-label='Workspace']//button[normalize-space(.)='%s']" % target).click()
    wait_for(lambda: d.execute_script("return document.querySelector('h1').textContent") == target,
             "the %s page after %s" % (target, after))


def case_reload(binary, home):
    """The first page comes with the window's navigation, a reload from the scheme:
    both times the same page under the same policy, with the bridge answering."""
    app = Launcher(binary, home)
    try:
        d = app.driver
        inline_refused = ("const s = document.createElement('script'); s.textContent = 'window.__inline = 1';"
                          "document.head.appendChild(s); return window.__inline === undefined;")
        check(d.execute_script(inline_refused), "inline script ran in the first page")
        reload_page(d, "the reloaded page")
        check(d.current_url == "qel-app://localhost/index.html", "page: " + d.current_url)
        check(d.execute_script(inline_refused), "inline script ran in the reloaded page")
        check(d.execute_script("return document.querySelector('h1').textContent") == "Home", "no shell")
        # The reloaded page has its script (the first page's waits for the first
        # frame; a reload's is answered at once): its controls work.
        check_page_works(app, "the reload")
    finally:
        app.close()


# The program's log line for a navigation it refuses (gtk/shell.cpp).
REFUSED_NAVIGATION = "navigation away from the embedded interface refused"


def case_foreign_origin(binary, home):
    """Only the embedded origin is answered, and the view never leaves it."""
    app = Launcher(binary, home)
    try:
        d = app.driver
        # Navigations the page itself starts are refused; the page stays where it is.
        # (Frames of another origin are refused as well, but the policy's default-src
        # already stops them before any navigation is asked for.)
        # A refusal changes nothing to wait for, so each navigation is followed by
        # what comes after its decision: a timer set behind it fires once the
        # navigation has started (then this WebKit has refused it itself, or asked the
        # program), and a bridge call made from there is answered only after the
        # program, reading the page's messages in order, has decided it.
        d.execute_script("window.__marker = 1")
        refused_before = home.log_text().count(REFUSED_NAVIGATION)
        for target in ("http://127.0.0.1:9/", "data:text/html,<p>x</p>", "file:///etc/hostname",
                       "qel-app://localhost@example.com/index.html", "qel-app://other/index.html"):
            decided = d.execute_async_script("""
                const done = arguments[arguments.length - 1];
                location.href = arguments[0];
                setTimeout(() => window.webkit.messageHandlers.qel.postMessage({cmd: 'lifecycle_status', args: {}})
                  .then(text => done('ok' in JSON.parse(text)), e => done(String(e))));""", target)
            check(decided is True, "no answer after the navigation to %s: %r" % (target, decided))
        # Its own scheme's foreign hosts can only be refused by the program. Its log is
        # written by a thread of its own, so a refusal's line may come after the answer.
        refused = lambda: home.log_text().count(REFUSED_NAVIGATION) - refused_before  # noqa: E731
        try:
            wait_for(lambda: refused() >= 2, "the program's refusals in its log")
        except AssertionError:
            fail("the program refused %d navigations" % refused())
        check(d.current_url == "qel-app://localhost/index.html", "navigated to " + d.current_url)
        check(d.execute_script("return window.__marker") == 1, "the page was replaced")
        d.execute_script("window.open('http://127.0.0.1:9/'); window.open('qel-app://localhost/index.html');")
        check(len(d.window_handles) == 1, "a second window was opened")
        check("ok" in app.call("lifecycle_status"), "own origin refused")

        d.get("about:blank")  # inert, and not the embedded origin
        check(d.current_url == "about:blank", d.current_url)
        check(app.call("lifecycle_status") == {"error": "IPC call from a foreign origin refused"}, "foreign call")
        check(app.call("activation_next") == {"error": "IPC call from a foreign origin refused"}, "foreign call")
    finally:
        app.close()


def case_missing_asset(binary, home):
    """An asset the program does not hold is refused to the page, by a load and by a
    fetch alike, and the program goes on: the trace names what was asked for, and
    the page and the bridge still work."""
    app = Launcher(binary, home)
    try:
        d = app.driver
        outcome = d.execute_async_script("""
            const done = arguments[arguments.length - 1];
            const image = new Promise(settled => {
              const img = document.createElement('img');
              img.onload = () => settled('loaded');
              img.onerror = () => settled('refused');
              img.src = '/no-such-image.png';
              document.body.appendChild(img);
            });
            const fetched = fetch('/no-such-asset.js').then(r => 'answered ' + r.status, () => 'refused');
            Promise.all([image, fetched]).then(done);""")
        check(outcome == ["refused", "refused"], "the missing assets were answered: %r" % outcome)
        stderr = lambda: open(app.stderr_file, errors="replace").read()  # noqa: E731
        for uri in ("qel-app://localhost/no-such-image.png", "qel-app://localhost/no-such-asset.js"):
            wait_for(lambda: "scheme not found " + uri + "\n" in stderr(), "the trace of " + uri)
        check(app.running(), "the program ended:\n" + stderr()[-4000:])
        check_page_works(app, "the missing assets")
    finally:
        app.close()


def drain(app):
    """The destinations of every pending activation, acknowledged one by one."""
    queued = []
    while True:
        item = app.ok("activation_next")
        if item is None:
            return queued
        queued.append(item["destination"])
        check(app.ok("activation_acknowledge", {"id": item["id"]}) is True, "acknowledge %r" % item)


HELD = "Verify engine files"


def hold_another(app, count):
    """Starts one more `window_test_hold` call and waits until it runs as the
    activity's `count`th. Starting an activity clears the notice of a refused exit,
    so a later wait for the notice waits for a refusal that comes after this one;
    `window_test_release` ends every held call. The call's answer is the page's
    `__held<count>`."""
    app.driver.execute_script("window['__held' + arguments[0]] = window.webkit.messageHandlers.qel.postMessage("
                              "{cmd: 'window_test_hold', args: {}}).then(text => JSON.parse(text))", count)
    wait_for(lambda: app.ok("lifecycle_status")["active"] == [{"label": HELD, "count": count}],
             "held call %d to run" % count)
    check(app.ok("lifecycle_status")["notice"] is None, "the notice outlived a new activity")


def case_second_launch(binary, home):
    """A second launch hands its arguments and working directory to the running
    instance, which queues them behind its own, and exits 0 without a window. A
    working directory that no longer exists is no working directory, for the first
    instance and for a second launch: relative arguments are then ignored."""
    # The first instance starts in a directory that has been deleted.
    gone = os.path.join(home.root, "gone")
    os.makedirs(gone)
    app = Launcher(binary, home, extra_args=["qel://engine", "relative/qelProject", "/srv/first/qelProject"],
                   deleted_cwd=gone)
    try:
        check(drain(app) == [{"kind": "workspace", "page": "Engine"},
                             {"kind": "project", "path": "/srv/first/qelProject"}], "own arguments")

        work = os.path.join(home.root, "work")
        os.makedirs(work)
        second = subprocess.run(
            [binary, "--project", "/srv/game", b"broken-\xff/qelProject", "relative/qelProject", "--bogus"],
            env=home.env, cwd=work, capture_output=True, timeout=TIMEOUT)
        check(second.returncode == 0, "second launch status %d: %s" % (second.returncode, second.stderr[-2000:]))
        check(len(app.driver.window_handles) == 1, "second launch opened a window")
        check(drain(app) == [
            {"kind": "project", "path": "/srv/game/qelProject"},
            # The second launch's arguments arrive as text: an invalid byte becomes the
            # replacement character, and the path is then taken as written.
            {"kind": "project", "path": work + "/broken-\ufffd/qelProject"},
            {"kind": "project", "path": work + "/relative/qelProject"},
        ], "second launch")

        # A second launch from a deleted directory.
        gone = os.path.join(home.root, "gone-too")
        os.makedirs(gone)
        script = "import os, sys; os.chdir(sys.argv[1]); os.rmdir(sys.argv[1]); os.execv(sys.argv[2], sys.argv[2:])"
        second = subprocess.run(["/usr/bin/python3", "-c", script, gone, binary, "relative/qelProject",
                                 "qel://samples"], env=home.env, capture_output=True, timeout=TIMEOUT)
        check(second.returncode == 0, "second launch status %d" % second.returncode)
        check(drain(app) == [{"kind": "workspace", "page": "Samples"}], "from a deleted directory")

        # A link that names nothing is answered in the window, shown safely; the
        # scheme and the page name are taken in either case.
        second = subprocess.run([binary, "qel://engine\u202e;$(id)", "QEL://ENGINE", "--bogus", "https://x/y"],
                                env=home.env, cwd=work, capture_output=True, timeout=TIMEOUT)
        check(second.returncode == 0, "second launch status %d" % second.returncode)
        notice = wait_for(lambda: app.driver.execute_script(
            "return document.querySelector('[aria-label=\"Link not recognised\"] [role=status]')?.textContent"),
            "the notice of the link not recognised")
        check(notice == "Link not recognised: qel://engine\\u{202e};$(id)", "notice %r" % notice)
        # The page took the notice's activation itself; the request behind it waits.
        wait_for(lambda: ((app.ok("activation_next") or {}).get("destination") or {}).get("kind") != "unrecognised",
                 "the notice taken")
        check(drain(app) == [{"kind": "workspace", "page": "Engine"}], "behind the notice")
        check(app.running(), "the first instance ended")
    finally:
        app.close()


# Where the page's panels stand under the heading and each other, and the height of
# the maintenance panel's message line, with the computed line height (px).
BANDS = """
const box = (e) => e.getBoundingClientRect();
const main = document.querySelector('.main');
const panels = [...main.querySelectorAll('section.panel')].filter((s) => !s.closest('.dock, .header'));
const processes = document.querySelector('#processes-heading')?.closest('section');
const next = processes && panels.find((s) => box(s).top >= box(processes).bottom);
const slot = document.querySelector('.maintenance .message-slot');
return {
  heading: box(panels[0]).top - box(document.querySelector('.header')).bottom,
  between: next ? box(next).top - box(processes).bottom : null,
  maintenance: slot ? box(slot).height : null,
  line: parseFloat(getComputedStyle(main).lineHeight),
  gap: parseFloat(getComputedStyle(main).rowGap),
};
"""


def open_page(d, name):
    from selenium.webdriver.common.by import By
    d.find_element(By.XPATH, "//nav[@aria-label='Workspace']//button[normalize-space(.)='%s']" % name).click()
    wait_for(lambda: d.execute_script("return document.querySelector('h1').textContent") == name, "the %s page" % name)


def case_bands(binary, home):
    """A line kept for an action's messages while none is shown is one line, no
    band: under the heading, between the processes and the releases card and under
    "Maintenance". A project request from a second launch stands compact at the
    window's foot and moves nothing of the page. At the default size and at the
    small one."""
    from selenium.webdriver.common.by import By
    app = Launcher(binary, home)
    try:
        d = app.driver
        for width, height in ((1180, 760), SMALL_WINDOW):
            d.set_window_size(width, height)
            wait_for(lambda: (lambda s: (s["width"], s["height"]))(d.get_window_size()) == (width, height),
                     "the window at %dx%d" % (width, height))
            open_page(d, "Engine")
            wait_for(lambda: d.find_elements(By.CSS_SELECTOR, ".maintenance .message-slot")
                     and d.find_elements(By.ID, "processes-heading"), "the Engine page's panels")
            # What is wrong at this size, said together at its end.
            faults = []
            bands = d.execute_script(BANDS)
            room = bands["gap"] + bands["line"] + 1
            if not (bands["heading"] <= room and bands["between"] is not None and bands["between"] <= room
                    and bands["maintenance"] <= bands["line"] + 1):
                faults.append("bands %r" % bands)

            open_page(d, "Home")
            place = "return document.querySelector('#recent-heading').getBoundingClientRect().top"
            before = d.execute_script(place)
            project = os.path.join(home.root, "game", "qelProject")
            second = subprocess.run([binary, "--project", project], env=home.env, capture_output=True,
                                    timeout=TIMEOUT)
            check(second.returncode == 0, "second launch status %d" % second.returncode)
            panel = wait_for(lambda: d.find_elements(By.XPATH, "//section[@aria-label='External activation']"),
                             "the activation panel")[0]
            wait_for(lambda: project in panel.text, "the requested path in the panel")
            shown = d.execute_script(
                "const panel = arguments[0].getBoundingClientRect();"
                "return {height: panel.height, bottom: panel.bottom, window: window.innerHeight,"
                " line: parseFloat(getComputedStyle(arguments[0]).lineHeight)};", panel)
            # Its heading, the path and the buttons on one line; the path of a small
            # window on two.
            if not (shown["height"] <= 2 * shown["line"] + 24 and shown["bottom"] <= shown["window"]):
                faults.append("the activation panel %r" % shown)
            after = d.execute_script(place)
            if after != before:
                faults.append("the page moved under the activation panel: %r -> %r" % (before, after))
            panel.find_element(By.XPATH, ".//button[normalize-space(.)='Dismiss']").click()
            wait_for(lambda: not d.find_elements(By.XPATH, "//section[@aria-label='External activation']"),
                     "the activation panel to close")
            check(not faults, "at %dx%d: %s" % (width, height, "; ".join(faults)))
    finally:
        app.close()


def case_startup_failures(binary, home):
    """A start-up that cannot prepare its directories ends with 1 before logging or
    any window, and so does one without a display; a database that cannot be opened
    ends with 101 after setup fails."""
    blocker = os.path.join(home.root, "not-a-directory")
    open(blocker, "w").close()
    unwritable = Home(os.path.join(home.root, "unwritable"))
    unwritable.env["XDG_DATA_HOME"] = blocker
    result = run_direct(binary, unwritable)
    check(result.returncode == 1, "status %d: %s" % (result.returncode, result.stderr))
    check(result.stderr.startswith("Error: AppError::Io: cannot prepare application directories: "), result.stderr)
    check(not os.path.exists(os.path.join(blocker, "qellauncher")), "created below a file")

    # No display: the shell cannot be built.
    headless = Home(os.path.join(home.root, "headless"))
    headless.env.pop("DISPLAY", None)
    headless.env.pop("WAYLAND_DISPLAY", None)
    result = run_direct(binary, headless)
    check(result.returncode == 1, "status %d: %s" % (result.returncode, result.stderr))
    check(result.stderr.startswith("Error: cannot open the display"), result.stderr)

    broken = Home(os.path.join(home.root, "broken"))
    os.makedirs(broken.data)
    with open(os.path.join(broken.data, "launcher.sqlite3"), "wb") as out:
        out.write(b"this is not a database file" * 100)
    result = run_direct(binary, broken)
    check(result.returncode == 101, "status %d: %s" % (result.returncode, result.stderr))
    lines = [line for line in result.stderr.splitlines() if line.startswith("Failed to setup app: ")]
    check(len(lines) == 1 and "not a database" in lines[0], result.stderr)
    check("native startup phase completed" in broken.log_text(), "logging started before setup")
    check("desktop setup phase completed" not in broken.log_text(), "setup reported success")


def size_at_start(binary, home):
    app = Launcher(binary, home)
    try:
        size = app.driver.get_window_size()
        return size["width"], size["height"]
    finally:
        app.close()


def case_geometry(binary, home):
    """The window's size and maximized state come back in the next run; a hidden
    state never does, and a damaged state file gives the defaults."""
    app = Launcher(binary, home)
    try:
        app.driver.set_window_size(900, 640)
        wait_for(lambda: app.driver.get_window_size()["width"] == 900, "the resize")
        time.sleep(0.3)
        app.post("lifecycle_quit")
        check(app.status() == 0, "exit status")
    finally:
        app.close()
    state_file = window_state_file(home)
    state = json.load(open(state_file))
    check(state["main"]["width"] == 900 and state["main"]["height"] == 640, "stored %r" % state)

    check(size_at_start(binary, home) == (900, 640), "not restored")
    with open(state_file, "w") as out:
        out.write('{"main": {"width": 100, "height": "tall"}}')
    check(size_at_start(binary, home) == (1180, 760), "no defaults after damage")


def case_window_close_exits(binary, home):
    """Without a tray, closing the window is an exit request: granted while idle, the
    program ends with 0."""
    app = Launcher(binary, home)
    try:
        app.driver.execute_script("setTimeout(() => window.close(), 100)")
        check(app.status() == 0, "exit status")
    finally:
        app.close()


def case_progress(binary, home):
    """Progress payloads reach the page's channel function in order, all of them
    before the call's answer, and none after it."""
    app = Launcher(binary, home)
    try:
        # The command's thread tries once more when the page, holding the answer, asks
        # for it. A payload let through would be queued for the page before the
        # asking call's answer, which says the try was made: the page reads its
        # payloads when that answer comes.
        result = app.driver.execute_async_script("""
            const done = arguments[arguments.length - 1];
            const got = [];
            const call = (cmd, args) => window.webkit.messageHandlers.qel.postMessage({cmd, args})
              .then(text => JSON.parse(text));
            window.__qelChannel = (id, index, payload) => got.push([id, index, payload]);
            call('window_test_progress', {count: 40, progress: {__qelChannel: 7}})
              .then(envelope => {
                const atAnswer = got.slice();
                return call('window_test_progress_late', {})
                  .then(late => done({envelope, atAnswer, late, later: got.slice()}));
              });""")
        check(result["envelope"] == {"ok": {"sent": 40}}, "answer %r" % result["envelope"])
        check(result["late"] == {"ok": {"late_sent": True}}, "the late try %r" % result["late"])
        expected = [[7, i, {"n": i}] for i in range(40)]
        check(result["atAnswer"] == expected, "payloads at the answer %r" % result["atAnswer"])
        check(result["later"] == expected, "payloads after the answer %r" % result["later"][40:])
        check(app.call("window_test_progress", {"count": 1}) ==
              {"error": "invalid args `progress` for command `window_test_progress`: "
                        "command window_test_progress missing required key progress"}, "channel argument")
    finally:
        app.close()


def case_activities(binary, home):
    """While an activity runs, the main-thread commands still answer at once, and
    every exit request is refused: the quit command with its error and the notice,
    a window close by keeping the window. Once it ends, the notice clears and quit
    ends the program with 0."""
    app = Launcher(binary, home)
    try:
        d = app.driver
        d.execute_script("window.__held = window.webkit.messageHandlers.qel.postMessage("
                         "{cmd: 'window_test_hold', args: {}})")
        wait_for(lambda: app.ok("lifecycle_status")["active"] == [{"label": "Verify engine files", "count": 1}],
                 "the activity")
        # The session keeps it by its command, running until it ends.
        held = {"id": 1, "command": "window_test_hold", "label": "Verify engine files", "state": "running",
                "cancel_requested": False, "result": None, "error": None, "ended": 0}
        check(app.ok("lifecycle_status")["recent"] == [held], "recent %r" % app.ok("lifecycle_status")["recent"])
        check(app.call("lifecycle_quit") ==
              {"error": {"code": "lifecycle", "message": "Quit blocked while Launcher operations are active"}},
              "quit while busy")
        check(app.ok("lifecycle_status")["notice"] == "Quit blocked while Launcher operations are active. "
                                                       "Wait for completion or cancel a cancellable download.",
              "notice")

        # The close is refused once it has set the notice again; until it has been
        # handled, a bridge call can run into it.
        hold_another(app, 2)
        d.execute_script("setTimeout(() => window.close(), 10)")
        wait_for(lambda: app.ok("lifecycle_status")["notice"] is not None, "the refused close")
        check(app.running() and len(d.window_handles) == 1, "a window close ended the program while busy")
        check("ok" in app.call("lifecycle_status"), "the page stopped answering")

        check(app.ok("window_test_release") is None, "release")
        check(d.execute_async_script("window.__held.then(text => arguments[arguments.length - 1](JSON.parse(text)))") == {"ok": None},
              "held call")
        check(d.execute_async_script("window.__held2.then(arguments[arguments.length - 1])") == {"ok": None},
              "second held call")
        status = app.ok("lifecycle_status")
        check(status["active"] == [] and status["notice"] is None, "after the activity %r" % status)
        # Both ended with the answer their command gave, which the page received too.
        # Each end took the next end number, in whichever order the two ended.
        ends = sorted(record.pop("ended") for record in status["recent"])
        outcome = {key: value for key, value in held.items() if key != "ended"}
        check(status["recent"] == [dict(outcome, state="ended"), dict(outcome, id=2, state="ended")] and ends == [1, 2],
              "recent %r, ends %r" % (status["recent"], ends))
        app.post("lifecycle_quit")
        check(app.status() == 0, "exit status")
    finally:
        app.close()


TRAY_ITEMS = ["Show QEL Launcher", "Projects", "Engine", "Downloads", "Maintenance", "Quit Launcher"]


def case_tray(binary, home):
    """With a StatusNotifier watcher on the bus the tray is built: its six items in
    order, each routing or showing the window; a page chosen twice before the first
    is acknowledged is queued once; quitting from the tray while an operation runs
    shows the window instead; closing to the tray hides the window while busy, and
    the tray brings it back; with closing to the tray off a close is an exit
    request; once idle, "Quit Launcher" ends the program with 0."""
    watcher = Service("watcher", home)
    app = Launcher(binary, home)
    try:
        tray = TrayMenu(watcher)
        check(tray.properties["Id"] == "qel-launcher" and tray.properties["Title"] == "QEL Launcher",
              "item %r" % tray.properties)
        # The application's icon by its name, in the user's icon theme, which the item
        # names as its theme path for a host that looks only there.
        icons = os.path.join(home.env["XDG_DATA_HOME"], "icons")
        check(str(tray.properties["IconName"]) == "com.qeltechnologies.launcher"
              and str(tray.properties["IconAccessibleDesc"]) == "QEL Launcher"
              and str(tray.properties["IconThemePath"]) == icons, "icon %r" % tray.properties)
        with open(os.path.join(icons, "hicolor", "64x64", "apps", "com.qeltechnologies.launcher.png"), "rb") as png:
            head = png.read(24)
        check(head[:8] == b"\x89PNG\r\n\x1a\n" and head[16:24] == (64).to_bytes(4, "big") * 2, "icon file %r" % head)
        items = tray.items()
        check([str(p.get("label")) for _, p in items] == TRAY_ITEMS, "menu %r" % items)
        for _, props in items:
            check(props.get("enabled", True) and props.get("visible", True) and "shortcut" not in props
                  and props.get("type", "standard") == "standard", "item %r" % props)
        status = app.ok("lifecycle_status")
        check(status["tray_ready"] is True and status["close_to_tray"] is False, "status %r" % status)

        app.driver.execute_script("window.__held = window.webkit.messageHandlers.qel.postMessage("
                                  "{cmd: 'window_test_hold', args: {}})")
        wait_for(lambda: app.ok("lifecycle_status")["active"] != [], "the activity")
        for label in ("Engine", "Engine", "Maintenance", "Quit Launcher"):
            tray.choose(label)
        # The menu's choices reach the program in order: once the refused quit has set
        # the notice, the three page choices before it have been routed.
        wait_for(lambda: app.ok("lifecycle_status")["notice"] is not None, "the refused quit")
        check(app.running() and main_visible(), "quit from the tray while busy")
        check(drain(app) == [{"kind": "workspace", "page": "Engine"}, {"kind": "workspace", "page": "Settings"}],
              "tray pages")

        check(app.ok("lifecycle_preferences", {"closeToTray": True, "notifications": False})["close_to_tray"],
              "close to tray")
        app.driver.execute_script("setTimeout(() => window.close(), 10)")
        wait_for(lambda: not main_visible(), "the window to hide")
        check(app.running() and "ok" in app.call("lifecycle_status"), "closing to the tray ended the program")
        tray.choose("Show QEL Launcher")
        wait_for(main_visible, "the window to come back")
        check(app.ok("lifecycle_hide") is None, "hide")
        wait_for(lambda: not main_visible(), "the window to hide")
        tray.choose("Projects")
        wait_for(main_visible, "the window to come back for a page")
        check(drain(app) == [{"kind": "workspace", "page": "Projects"}], "projects page")

        # Closing to the tray off: a close is an exit request, refused while busy. The
        # refused quit's notice is cleared first, so that the wait is for the close.
        app.ok("lifecycle_preferences", {"closeToTray": False, "notifications": False})
        hold_another(app, 2)
        app.driver.execute_script("setTimeout(() => window.close(), 10)")
        wait_for(lambda: app.ok("lifecycle_status")["notice"] is not None, "the refused close")
        check(app.running() and main_visible(), "a close while busy hid or ended the program")

        check(app.ok("window_test_release") is None, "release")
        app.activities_end()
        tray.choose("Quit Launcher")
        check(app.status() == 0, "exit status")
        check("system tray unavailable" not in home.log_text(), "tray warning with a watcher")
    finally:
        app.close()
        watcher.stop()


def case_tray_follows_the_panel(binary, home):
    """A panel that starts after the program gets the tray icon, and closing to the
    tray can be switched on then; a panel that goes takes the tray with it: the
    window hidden to it comes back, closing to the tray is off, and a close is an
    exit request again."""
    app = Launcher(binary, home)
    try:
        wait_for(lambda: "system tray unavailable; normal window lifecycle retained "
                         "error=no StatusNotifier watcher on the session bus" in home.log_text(), "the tray warning")
        check(app.ok("lifecycle_status")["tray_ready"] is False, "a tray without a panel")
        watcher = Service("watcher", home)
        try:
            tray = TrayMenu(watcher)
            check([str(p.get("label")) for _, p in tray.items()] == TRAY_ITEMS, "menu %r" % tray.items())
            wait_for(lambda: app.ok("lifecycle_status")["tray_ready"], "the tray to be ready")
            check(app.ok("lifecycle_preferences", {"closeToTray": True, "notifications": False})["close_to_tray"],
                  "close to tray with a late panel")
            app.driver.execute_script("setTimeout(() => window.close(), 10)")
            wait_for(lambda: not main_visible(), "the window to hide")
        finally:
            watcher.stop()
        wait_for(main_visible, "the window to come back when the panel went")
        status = app.ok("lifecycle_status")
        check(status["tray_ready"] is False and status["close_to_tray"] is False, "status %r" % status)
        check(app.call("lifecycle_hide")["error"]["message"] == "The system tray is unavailable", "hide refusal")
        wait_for(lambda: "system tray unavailable; normal window lifecycle retained "
                         "error=the StatusNotifier watcher left the session bus" in home.log_text(), "the warning")
        app.driver.execute_script("setTimeout(() => window.close(), 10)")
        check(app.status() == 0, "a close without the panel is an exit")
    finally:
        app.close()


def case_tray_panel_goes(binary, home):
    """The panel that ran first goes while the window is hidden to it: the window
    comes back, and closing to the tray is off."""
    watcher = Service("watcher", home)
    app = Launcher(binary, home)
    try:
        TrayMenu(watcher)
        wait_for(lambda: app.ok("lifecycle_status")["tray_ready"], "the tray to be ready")
        app.ok("lifecycle_preferences", {"closeToTray": True, "notifications": False})
        check(app.ok("lifecycle_hide") is None, "hide")
        wait_for(lambda: not main_visible(), "the window to hide")
        watcher.stop()
        wait_for(main_visible, "the window to come back when the panel went")
        status = app.ok("lifecycle_status")
        check(status["tray_ready"] is False and status["close_to_tray"] is False, "status %r" % status)
    finally:
        app.close()
        watcher.stop()


NOTIFICATIONS = [
    ("installation_completed", "Installation completed", "A managed QEL engine has been registered."),
    ("installation_failed", "Installation failed", "Open Launcher to review the installation result."),
    ("repair_completed", "Repair completed", "A verified replacement engine is registered."),
    ("upgrade_completed", "Upgrade completed", "A new QEL engine version is registered."),
    ("download_completed", "Download completed", "The selected archives have been verified."),
    ("download_failed", "Download failed", "Open Maintenance to review the job."),
    ("download_operation_failed", "Download operation failed", "Open Maintenance to review the result."),
]


def case_notifications(binary, home):
    """Notifications reach the session's notification service with their title and
    body and nothing else, only while switched on."""
    service = Service("notifications", home)
    app = Launcher(binary, home)
    try:
        check(app.ok("window_test_notify", {"which": "download_failed"}) is None, "raised while off")
        check(service.calls("Notify") == [], "shown while off")
        app.ok("lifecycle_preferences", {"closeToTray": False, "notifications": True})
        for which, _, _ in NOTIFICATIONS:
            check(app.ok("window_test_notify", {"which": which}) is None, which)
        # Sent as the command ends, without waiting for the service: each reaches it
        # a moment after its command answered.
        shown = wait_for(lambda: (lambda calls: calls if len(calls) >= len(NOTIFICATIONS) else None)(
            service.calls("Notify")), "the notifications")
        check([(n["summary"], n["body"]) for n in shown] == [(t, b) for _, t, b in NOTIFICATIONS],
              "shown %r" % shown)
        for n in shown:
            check(n["app_name"] == "QEL Launcher" and n["app_icon"] == "" and n["actions"] == []
                  and n["replaces_id"] == 0 and n["expire_timeout"] == -1, "fields %r" % n)
        app.ok("lifecycle_preferences", {"closeToTray": False, "notifications": False})
        app.ok("window_test_notify", {"which": "download_completed"})
        # Switched on again, a last one: once it has come, the one raised while off
        # would have come before it.
        app.ok("lifecycle_preferences", {"closeToTray": False, "notifications": True})
        app.ok("window_test_notify", {"which": "repair_completed"})
        wait_for(lambda: len(service.calls("Notify")) > len(NOTIFICATIONS), "the last notification")
        check([n["summary"] for n in service.calls("Notify")[len(NOTIFICATIONS):]] == ["Repair completed"],
              "shown after switching off %r" % service.calls("Notify"))
        check("native notification unavailable" not in home.log_text(), "warning with a service")
    finally:
        app.close()
        service.stop()


def case_notifications_unanswered(binary, home):
    """A notification service that never answers holds back nothing: the command
    that raised the notification answers at once, another one still reaches the
    service, and each is given up on its own with the warning."""
    service = Service("unanswered-notifications", home)
    app = Launcher(binary, home)
    try:
        app.ok("lifecycle_preferences", {"closeToTray": False, "notifications": True})
        for which in ("installation_completed", "download_completed"):
            started = time.monotonic()
            check(app.ok("window_test_notify", {"which": which}) is None, which)
            took = time.monotonic() - started
            check(took < 2.5, "the command waited %.2f s for the notification service" % took)
        wait_for(lambda: len(service.calls("Notify")) == 2, "both notifications at the service")
        warnings = wait_for(lambda: (lambda found: found if len(found) == 2 else None)(
            [line for line in home.log_text().splitlines() if "native notification unavailable error=" in line]),
            "the two warnings")
        check(all("Timeout" in line or "timed out" in line for line in warnings), "warnings %r" % warnings)
        check("ok" in app.call("lifecycle_status"), "the program stopped answering")
    finally:
        app.close()
        service.stop()


def case_notifications_missing(binary, home):
    """Without a notification service a notification is only the warning; the command
    that raised it answers as usual."""
    app = Launcher(binary, home)
    try:
        app.ok("lifecycle_preferences", {"closeToTray": False, "notifications": True})
        check(app.ok("window_test_notify", {"which": "installation_completed"}) is None, "raised")
        warnings = wait_for(lambda: [line for line in home.log_text().splitlines() if "notification" in line],
                            "the warning")
        check(len(warnings) == 1 and "native notification unavailable error=" in warnings[0]
              and "org.freedesktop.Notifications" in warnings[0], "warnings %r" % warnings)
        check("ok" in app.call("lifecycle_status"), "the program stopped answering")
    finally:
        app.close()


PICK_TITLES = {
    "project_manifest": "Select qelProject manifest",
    "plugin_environment": "Select a local plugin environment index",
    "project_directory": "Select project or discovery directory",
    "engine_directory": "Select QEL engine directory",
    "repository_directory": "Select signed repository directory",
    "trusted_root": "Select independently provisioned TUF root",
}


def pick(app, kind, keys):
    """Asks for a path of `kind`, and answers the real chooser from the keyboard (see
    `answer_chooser`)."""
    app.driver.execute_script("window.__pick = window.webkit.messageHandlers.qel.postMessage("
                              "{cmd: 'pick_native_path', args: {kind: arguments[0]}}).then(t => JSON.parse(t))", kind)
    title = PICK_TITLES[kind if isinstance(kind, str) else next(iter(kind))]
    answer_chooser(title, keys)
    answer = app.driver.execute_async_script("window.__pick.then(arguments[arguments.length - 1])")
    wait_for(lambda: not visible_windows(title), "the chooser to close")
    return answer


def answer_chooser(title, keys):
    """Answers the open chooser titled `title` from the keyboard: `keys` is a
    location to type and Enter (or a list of them, typed one after the other into
    the location entry), or None for Escape."""
    chooser = wait_for(lambda: visible_windows(title), "the chooser " + title)
    check(len(chooser) == 1, "choosers %r" % chooser)
    subprocess.run(["xdotool", "windowfocus", "--sync", chooser[0]], check=True)
    if keys is None:
        subprocess.run(["xdotool", "key", "--delay", "50", "Escape"], check=True)
    else:
        # From the recent files (where a chooser opens, and where a folder cannot be
        # chosen) to the home folder, then the location entry, as a user would; with a
        # pause before each step and before Enter: keys sent while the chooser is
        # changing its view, making the entry or completing the typed name are lost.
        # (Pauses to let the chooser settle, not measurements: nothing here depends on
        # how long anything takes.)
        time.sleep(0.5)
        subprocess.run(["xdotool", "key", "alt+Home"], check=True)
        time.sleep(0.5)
        subprocess.run(["xdotool", "key", "ctrl+l"], check=True)
        time.sleep(0.5)
        subprocess.run(["xdotool", "key", "ctrl+a"], check=True)
        for typed in [keys] if isinstance(keys, str) else keys:
            subprocess.run(["xdotool", "type", "--delay", "30", typed], check=True)
            time.sleep(0.5)
            subprocess.run(["xdotool", "key", "--delay", "50", "Return"], check=True)
            time.sleep(0.5)


def tree(root):
    return sorted((d, sorted(f), os.path.getsize(os.path.join(d, f[0])) if f else 0)
                  for d, _, f in os.walk(root))


def case_picker(binary, home):
    """The desktop's chooser of each kind, with its title: cancelling answers null; a
    chosen file or folder comes back as its path; a manifest pick of another name is
    refused with its text; nothing is written anywhere."""
    files = os.path.join(home.root, "files")
    project = os.path.join(files, "game")
    os.makedirs(os.path.join(files, "engine"))
    os.makedirs(project)
    for name in ("qelProject", "qelProject.txt", "root.json", "index.json"):
        with open(os.path.join(project if name.startswith("qel") else files, name), "w") as out:
            out.write("{}\n")
    before = tree(files)
    app = Launcher(binary, home)
    try:
        for kind in PICK_TITLES:
            check(pick(app, kind, None) == {"ok": None}, "cancel " + kind)
        check(pick(app, {"trusted_root": None}, None) == {"ok": None}, "the object form of the kind")
        manifest = os.path.join(project, "qelProject")
        check(pick(app, "project_manifest", manifest) == {"ok": manifest}, "manifest")
        check(pick(app, "project_manifest", manifest + ".txt") ==
              {"error": {"code": "platform", "message": "Select the extensionless file named qelProject"}},
              "manifest of another name")
        # Other file kinds take any file name.
        check(pick(app, "plugin_environment", manifest + ".txt") == {"ok": manifest + ".txt"}, "environment")
        root = os.path.join(files, "root.json")
        check(pick(app, "trusted_root", root) == {"ok": root}, "trusted root")
        engine = os.path.join(files, "engine")
        check(pick(app, "engine_directory", engine) == {"ok": engine}, "engine folder")
        check(app.call("pick_native_path", {"kind": "qel_project"})["error"].startswith(
            "invalid args `kind` for command `pick_native_path`: unknown variant `qel_project`"), "unknown kind")
        check(not visible_windows(PICK_TITLES["project_manifest"]), "a chooser for a refused kind")
        check(tree(files) == before, "the pickers changed files")
        check("ok" in app.call("lifecycle_status"), "the program stopped answering")
    finally:
        app.close()


def case_picker_without_portal_chooser(binary, home):
    """Where the chooser goes through the desktop portal (GTK_USE_PORTAL=1) and the
    portal has no file chooser, the toolkit's own chooser opens in its place, with
    the kind's title: cancelling answers null, a chosen file or folder comes back as
    its path, and the log says why."""
    files = os.path.join(home.root, "files")
    os.makedirs(os.path.join(files, "engine"))
    with open(os.path.join(files, "root.json"), "w") as out:
        out.write("{}\n")
    portal = Service("portal", home)
    home.env["GTK_USE_PORTAL"] = "1"
    app = Launcher(binary, home)
    try:
        check(pick(app, "trusted_root", None) == {"ok": None}, "cancel")
        root = os.path.join(files, "root.json")
        check(pick(app, "trusted_root", root) == {"ok": root}, "trusted root")
        engine = os.path.join(files, "engine")
        check(pick(app, "engine_directory", engine) == {"ok": engine}, "engine folder")
        asked = [c for c in portal.calls("Get") if c["interface"] == "org.freedesktop.portal.FileChooser"]
        check(len(asked) == 3, "the portal was asked %r" % portal.calls("Get"))
        warnings = [line for line in home.log_text().splitlines() if "file chooser portal unavailable" in line]
        check(len(warnings) == 3 and "No such interface" in warnings[0], "warnings %r" % warnings)
    finally:
        app.close()
        portal.stop()


def case_picker_not_unicode(binary, home):
    """On a file system whose names are in a legacy encoding, the chooser hands back
    a path that is not UTF-8: every kind refuses it with its text."""
    legacy = os.path.join(home.root, "files").encode() + b"/caf\xe9"
    os.makedirs(legacy)
    with open(legacy + b"/qelProject", "w") as out:
        out.write("{}\n")
    home.env["G_FILENAME_ENCODING"] = "ISO-8859-1"
    app = Launcher(binary, home)
    try:
        # The folder's name is completed by the chooser from its own listing (typing a
        # letter outside the keyboard's map is not reliable): Enter accepts the
        # completion "caf\u00e9/" and opens the folder.
        partial = os.path.join(home.root, "files", "caf")
        refusal = {"error": {"code": "platform", "message": "Selected path is not Unicode"}}
        check(pick(app, "project_manifest", [partial, "qelProject"]) == refusal, "manifest")
        check(pick(app, "plugin_environment", [partial, "qelProject"]) == refusal, "environment")
        check(pick(app, "project_directory", [partial, ""]) == refusal, "folder")
    finally:
        app.close()


# The program's log lines for a web process that ended (gtk/shell.cpp).
PAGE_LOADED_AGAIN = "the page is loaded again"
PAGE_GIVEN_UP = "the page is not loaded again"


def case_web_process_ends(binary, home):
    """A web content process that ends is replaced: the page is loaded again in a new
    one, whose controls and bridge work. One that keeps ending is not replaced for
    ever: after three loads within a minute, the next end leaves the window with a
    native message in place of the page, and the program running."""
    app = Launcher(binary, home)
    try:
        for n in range(1, 4):
            kill_web_process(app, "the page in a new web process (%d)" % n)
            check(home.log_text().count(PAGE_LOADED_AGAIN) == n, "log: " + home.log_text()[-2000:])
            check_page_works(app, "web process end %d" % n)
        killed = wait_for(lambda: web_processes(app.pid), "the program's web process")
        for pid in killed:
            os.kill(pid, signal.SIGKILL)
        wait_for(lambda: PAGE_GIVEN_UP in home.log_text(), "the page given up")
        check(home.log_text().count(PAGE_LOADED_AGAIN) == 3, "log: " + home.log_text()[-2000:])
        check(app.running(), "the program ended with its page: status %r" % (
            open(app.status_file).read().strip() if os.path.exists(app.status_file) else None))
        wait_for(main_visible, "the window with its message")
        check(app.running(), "the program ended after its page")
    finally:
        app.close()


def case_click_moved(binary, home):
    """A click whose element the page moves as the press comes, or right after it,
    or whose place another control takes as it goes, fails the case at once, naming
    what moved and from where to where; so does the second click of the double
    click every click is made as, when it sends a command or ticks, opens or closes
    what it lands on; a click on an element that stays where it is passes."""
    from selenium.webdriver.common.by import By
    app = Launcher(binary, home)
    try:
        d = app.driver
        nav = lambda name: wait_for(  # noqa: E731
            lambda: d.find_elements(By.XPATH, "//nav//button[normalize-space(.)='%s']" % name), name)[0]
        nav("Settings").click()
        wait_for(lambda: d.find_elements(By.XPATH, "//h1[.='Settings']"), "the Settings page")
        # As the press comes, a block goes in above the navigation, as a line that
        # came with a poll would push the page.
        d.execute_script(
            "window.addEventListener('pointerdown', () => {"
            "  const block = document.createElement('div'); block.style.height = '120px';"
            "  document.querySelector('nav').before(block); }, {capture: true, once: true});")
        try:
            nav("Projects").click()
        except ClickMissed as missed:
            text = str(missed)
            check('button.nav-item "Projects" moved from' in text, "the failure names what moved: " + text)
        else:
            raise AssertionError("a click whose element moved under the pointer passed")
        check(d.find_elements(By.XPATH, "//h1[.='Settings']"), "the moved click opened a page")

        # After the click, as its action's outcome would come: a line goes in above
        # one button, and another button takes the place of a second as it goes.
        d.execute_script(
            "const box = document.createElement('div'); box.id = 'probes';"
            "box.style = 'position: fixed; left: 300px; top: 200px; z-index: 9';"
            "box.innerHTML = '<button id=\\'pushed\\'>Pushed</button><br><button id=\\'replaced\\'>Replaced</button>';"
            "document.body.append(box);"
            "document.getElementById('pushed').addEventListener('click', () => requestAnimationFrame(() =>"
            "  box.prepend(Object.assign(document.createElement('p'), {textContent: 'Saved.'}))));"
            "const replaced = document.getElementById('replaced');"
            "replaced.addEventListener('click', () => replaced.replaceWith("
            "  Object.assign(document.createElement('button'), {textContent: 'Stand-in'})));")
        # A control that acts on each click before the page's handlers can take a
        # double click's second away: the second sends a command of its own.
        d.execute_script(
            "const twice = Object.assign(document.createElement('button'), {id: 'twice', textContent: 'Twice'});"
            "document.getElementById('probes').append(twice);"
            "window.addEventListener('click', (event) => event.target === twice &&"
            "  window.webkit.messageHandlers.qel.postMessage({cmd: 'engine_list', args: {}}), true);")
        # A box, a selector and a disclosure that the first click lays over its
        # button, as an action's end could bring one under the pointer; what reaches
        # them is kept from the page's handlers, as a page that let the second click
        # through unhandled would leave it, so only its default action tells.
        d.execute_script(
            "const probes = document.getElementById('probes');"
            "for (const [id, text, cover] of [['ticks', 'Ticks', '<input type=checkbox>'],"
            "    ['opens', 'Opens', '<select><option>One</option><option>Two</option></select>'],"
            "    ['discloses', 'Discloses', '<details><summary>More</summary><p>Shown</p></details>']]) {"
            "  const button = Object.assign(document.createElement('button'), {id, textContent: text});"
            "  button.style = 'display: block; width: 120px; height: 40px; margin-top: 8px';"
            "  probes.append(button);"
            "  button.addEventListener('click', () => requestAnimationFrame(() => {"
            "    const r = button.getBoundingClientRect();"
            "    const over = document.createElement('div'); over.className = 'cover';"
            "    over.style = `position: fixed; left: ${r.left}px; top: ${r.top}px; z-index: 10; background: white`;"
            "    over.innerHTML = cover;"
            "    const control = over.firstElementChild;"
            "    (control.tagName === 'DETAILS' ? control.firstElementChild : control).style ="
            "      `display: block; margin: 0; width: ${r.width}px; height: ${r.height}px`;"
            "    document.body.append(over);"
            "  }));"
            "}"
            "for (const type of ['mousedown', 'mouseup', 'click'])"
            "  window.addEventListener(type, (event) => event.target.closest && event.target.closest('.cover') &&"
            "    event.stopImmediatePropagation(), true);")
        for probe, names in (("pushed", 'button "Pushed" moved after the click from'),
                             ("replaced", 'button "Replaced" went after the click and button "Stand-in" took its place'),
                             ("twice", 'the second click of a double click on button "Twice" at '),
                             ("ticks", 'the second click of a double click on button "Ticks" at '),
                             ("opens", 'the second click of a double click on button "Opens" at '),
                             ("discloses", 'the second click of a double click on button "Discloses" at ')):
            try:
                d.find_element(By.ID, probe).click()
            except ClickMissed as missed:
                check(names in str(missed), "the failure names what moved: " + str(missed))
                for done, what in (("ticks", " ticked input"), ("opens", " opened select"),
                                   ("discloses", " opened summary")):
                    check(probe != done or what in str(missed), "the failure names what changed: " + str(missed))
            else:
                raise AssertionError("a click whose element %s after it passed" % probe)
            if probe == "opens":
                # The selector's own menu, which holds the pointer and the keys, goes.
                subprocess.run(["xdotool", "key", "Escape"], check=True)
    finally:
        app.close()


CASES = {name[len("case_"):]: fn for name, fn in globals().items() if name.startswith("case_")}


def inner(binary, case):
    start_watchdog(case)
    root = tempfile.mkdtemp(prefix="qel-window-")
    _logs.start(root)
    try:
        CASES[case](binary, Home(root))
    except BaseException:
        if not _dumped.is_set():
            _logs.print_tails(sys.stderr)
        if not _idle_hang.is_set():
            raise
        traceback.print_exc()
    finally:
        # What a failing case did not get to stop.
        _end_descendants()
        _logs.keep(os.environ.get("QEL_WINDOW_LOGS"), case)
        shutil.rmtree(root, ignore_errors=True)
    if _idle_hang.is_set():
        sys.stderr.flush()
        os._exit(IDLE_HANG)
    check(not _dumped.is_set(), "the case was stopped by a deadline (stacks above)")
    print("ok", case)


# The session bus of a case: like the desktop's, but its services are only those in a
# folder of the case's own, left empty. An installed notification daemon, portal or
# tray host is then never started by the bus on a name's first use, so a case sees
# the services it started itself and no others, whatever the machine has installed.
BUS_CONFIG = """<!DOCTYPE busconfig PUBLIC "-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN"
 "http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd">
<busconfig>
  <type>session</type>
  <keep_umask/>
  <listen>unix:tmpdir=%(folder)s</listen>
  <auth>EXTERNAL</auth>
  <servicedir>%(services)s</servicedir>
  <policy context="default">
    <allow send_destination="*" eavesdrop="true"/>
    <allow eavesdrop="true"/>
    <allow own="*"/>
  </policy>
</busconfig>
"""


def write_bus_config(folder):
    """A session bus configuration in `folder`, with an empty service folder beside
    it; returns the configuration file's path."""
    services = os.path.join(folder, "services")
    os.makedirs(services, exist_ok=True)
    path = os.path.join(folder, "session.conf")
    with open(path, "w", encoding="utf-8") as out:
        out.write(BUS_CONFIG % {"folder": folder, "services": services})
    return path


def in_session(argv, limit=1800):
    """Runs argv under a fresh X server and a fresh session bus; returns its status.
    A case passes SESSION_LIMIT; a benchmark of many starts keeps the longer default."""
    bus_folder = tempfile.mkdtemp(prefix="qel-bus-")
    read, write = os.pipe()
    # Without auto-repeat ("-r"): under load a key typed into a chooser can reach the
    # server released more than its repeat delay after it was pressed, and the server
    # would then type it twice ("…/qel-window-6kkprrdy8/…" for "…6kkprdy8…").
    xvfb = subprocess.Popen(["Xvfb", "-displayfd", str(write), "-screen", "0", "1920x1080x24", "-nolisten", "tcp",
                             "-r"], pass_fds=(write,), stderr=subprocess.DEVNULL)
    os.close(write)
    try:
        display = os.read(read, 64).decode().strip()
        check(display, "Xvfb did not start")
        env = dict(os.environ, DISPLAY=":" + display)
        env.pop("WAYLAND_DISPLAY", None)
        # A group of its own, so that the session is ended whole: when it outlasts its
        # limit, and whatever of it outlives its end.
        session = subprocess.Popen(["dbus-run-session", "--config-file=" + write_bus_config(bus_folder), "--", *argv],
                                   env=env, start_new_session=True)
        try:
            return session.wait(limit)
        except subprocess.TimeoutExpired:
            sys.stderr.write("the session outlasted %d s and is ended\n" % limit)
            return 1
        finally:
            try:
                os.killpg(session.pid, signal.SIGKILL)
            except ProcessLookupError:
                pass
            session.wait()
    finally:
        xvfb.terminate()
        xvfb.wait()
        shutil.rmtree(bus_folder, ignore_errors=True)


def main(script, cases):
    """The command line of this file and of each case module beside it,
    `<script> <qel-launcher> <case>`: the case runs in a fresh session, in a second
    run of `script`."""
    if len(sys.argv) == 4 and sys.argv[1] == "--inner":
        CASES.update(cases)
        inner(sys.argv[2], sys.argv[3])
        return
    binary, case = os.path.abspath(sys.argv[1]), sys.argv[2]
    if case not in cases:
        sys.exit("unknown case %s; cases: %s" % (case, ", ".join(sorted(cases))))
    argv = ["/usr/bin/python3", os.path.abspath(script), "--inner", binary, case]
    status = in_session(argv, SESSION_LIMIT)
    if status == IDLE_HANG:
        print("%s: a WebDriver call hung with every process waiting (stacks and logs above); "
              "the case starts again once on a fresh session" % case, flush=True)
        status = in_session(argv, SESSION_LIMIT)
        if status == IDLE_HANG:
            status = 1
    sys.exit(status)


if __name__ == "__main__":
    main(__file__, CASES)
